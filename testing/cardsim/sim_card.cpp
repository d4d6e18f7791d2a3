/*
 * Simulates a smart card that answers raw command APDUs and can be told to misbehave. Transmit
 * logs the exchange, looks for a matching switch, lets some switches answer outright, runs the
 * command through Execute, and lets other switches alter the finished answer. Execute routes to
 * SELECT, GET RESPONSE or the current applet, and Encode shapes an applet's answer for the
 * protocol. Data that does not fit waits in pending until GET RESPONSE fetches it. One recursive
 * mutex guards this shared state.
 */
#include "tl/sim/sim_card.h"

#include <algorithm>

#include "tl/sim/card_manager.h"

namespace tl::sim {

namespace {

constexpr size_t kMaxChunk = 256;

// CLA bytes a simulated card takes: plain, proprietary, secure messaging,
// command chaining.
bool KnownCla(uint8_t cla) {
  // Exact values only, with no masking of channel or chaining bits: A0 is refused with 6E00.
  return cla == 0x00 || cla == 0x80 || cla == 0x84 || cla == 0x10;
}

bool IsSelectByAid(const Apdu& a) { return a.ins == 0xA4 && a.p1 == 0x04; }

void AppendSw(Bytes& out, uint16_t sw) {
  out.push_back(static_cast<uint8_t>(sw >> 8));
  out.push_back(static_cast<uint8_t>(sw));
}

Bytes SwOnly(uint16_t sw) {
  Bytes out;
  AppendSw(out, sw);
  return out;
}

// The second byte of a 61xx answer. 88 bytes left give 58, while 256 or more wrap to 00, which a
// reader takes as a full chunk.
uint8_t Announce(size_t remaining) {
  return static_cast<uint8_t>(std::min(remaining, kMaxChunk) & 0xFF);
}

// An empty prefix matches everything, so a switch without one is not limited by it.
bool StartsWith(const Bytes& b, const Bytes& prefix) {
  return b.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), b.begin());
}

}  // namespace

struct SimCard::Impl {
  struct Entry {
    Bytes aid;
    std::shared_ptr<Applet> applet;
    // Shortest partial AID that selects this entry; 0 demands the full AID.
    size_t min_prefix;
  };

  // Recursive because applets receive the card through their Session and may call its methods
  // while Transmit holds the lock on the same thread.
  mutable std::recursive_mutex mu;
  Bytes atr;
  int protocol = 1;
  std::vector<Entry> applets;
  std::shared_ptr<CardManager> manager = std::make_shared<CardManager>();
  // Null after a kRemove switch, until the next power-up.
  std::shared_ptr<Applet> current;
  Bytes pending;               // answer data waiting for GET RESPONSE
  // The applet's own status word, held back until the last piece of pending has been sent.
  uint16_t pending_sw = kSwOk;
  bool removed = false;
  Fault last_fault = Fault::kNone;
  std::vector<Switch> switches;
  std::vector<LogEntry> log;

  // A full match anywhere in the list beats a partial one, and within each pass the entry added
  // first wins. An AID longer than the registered one does not match.
  std::shared_ptr<Applet> Find(const Bytes& aid) const {
    for (const auto& e : applets)
      if (e.aid == aid) return e.applet;
    for (const auto& e : applets)
      if (e.min_prefix > 0 && aid.size() >= e.min_prefix && aid.size() <= e.aid.size() &&
          StartsWith(e.aid, aid))
        return e.applet;
    return nullptr;
  }

  // Deselects the current applet before resetting them, then falls back to the card manager.
  // Switches, log and the removed flag are left alone.
  void PowerUp() {
    pending.clear();
    if (current) current->Deselect();
    std::vector<Applet*> done;  // an applet may sit under several AIDs
    for (const auto& e : applets) {
      if (std::find(done.begin(), done.end(), e.applet.get()) != done.end()) continue;
      done.push_back(e.applet.get());
      e.applet->Reset();
    }
    current = manager;
  }

  void SelectManager() {
    if (current && current != manager) current->Deselect();
    current = manager;
  }

  // First switch matching this command, after its skip count; one-shot
  // switches are dropped as they fire.
  std::optional<Switch> Match(const Bytes& raw, const std::optional<Apdu>& apdu) {
    for (auto it = switches.begin(); it != switches.end(); ++it) {
      Switch& s = *it;
      // Works on the raw bytes, so a switch can also fire on a command that does not parse. One
      // too short to hold an INS cannot match a switch that names one.
      if (s.ins && (raw.size() < 2 || raw[1] != *s.ins)) continue;
      if (!StartsWith(raw, s.prefix)) continue;
      if (s.kind == SwitchKind::kCmLocked || s.kind == SwitchKind::kAbsentAid) {
        if (!apdu || !IsSelectByAid(*apdu)) continue;
        // Any AID that resolves to the card manager counts, so both of its registered AIDs
        // qualify.
        if (s.kind == SwitchKind::kCmLocked && Find(apdu->data) != manager) continue;
        if (s.kind == SwitchKind::kAbsentAid && !s.aid.empty() && apdu->data != s.aid) continue;
      }
      // 6Cxx corrects the expected length of a command that sends no data, so commands with data
      // pass by.
      if (s.kind == SwitchKind::kForce6C && apdu && apdu->HasData()) continue;
      // Reached only after the other conditions hold, so unrelated commands do not use up the
      // count. The search goes on, and a later switch may still fire on this command.
      if (s.skip > 0) {
        --s.skip;
        continue;
      }
      // Copied first, because s refers into the vector and erase would invalidate it.
      Switch fired = s;
      if (!s.persistent) switches.erase(it);
      if (fired.label.empty()) fired.label = SwitchKindName(fired.kind);
      return fired;
    }
    return std::nullopt;
  }

  // Puts an applet answer on the wire for this command and protocol.
  Bytes Encode(const Apdu& cmd, Answer a, const Switch* fired) {
    pending.clear();
    const size_t total = a.data.size();
    if (total == 0) return SwOnly(a.sw);
    const SwitchKind kind = fired ? fired->kind : SwitchKind::kSw;
    // Compared modulo 256, so P3 = 00 is right for 256 bytes. Three bytes asked for with P3 = 00
    // give 6C03; the data is dropped, and the resent command is processed anew.
    if (fired && kind == SwitchKind::kForce6C && cmd.p3.value_or(0) != (total & 0xFF))
      return SwOnly(static_cast<uint16_t>(0x6C00 | (total & 0xFF)));
    // Under T=0 only a command without data, whose P3 is the expected length, gets its data
    // directly. Others get a lone 61xx first and must fetch it.
    const bool bare = a.bare61 || (fired && kind == SwitchKind::kForce61) ||
                      (protocol == 0 && !(cmd.p3 && !cmd.HasData()));
    size_t first = 0;
    if (!bare) {
      first = std::min({total, cmd.le.value_or(kMaxChunk), kMaxChunk});
      // Sends n bytes, or half the data when n is 0, but at least one: 3 bytes with n = 0 give one
      // byte and 6102.
      if (fired && kind == SwitchKind::kData61)
        first = std::min(first, fired->n ? fired->n : std::max<size_t>(1, total / 2));
    }
    Bytes out(a.data.begin(), a.data.begin() + first);
    if (first >= total) {
      AppendSw(out, a.sw);
      return out;
    }
    pending.assign(a.data.begin() + first, a.data.end());
    pending_sw = a.sw;
    out.push_back(0x61);
    out.push_back(Announce(pending.size()));
    return out;
  }

  Bytes GetResponse(const Apdu& cmd) {
    // Does not go through Encode, which would clear pending. Asking for more than is left simply
    // returns the rest.
    if (pending.empty()) return SwOnly(kSwConditions);
    const size_t take = std::min(cmd.le.value_or(kMaxChunk), pending.size());
    Bytes out(pending.begin(), pending.begin() + take);
    pending.erase(pending.begin(), pending.begin() + take);
    if (pending.empty()) {
      AppendSw(out, pending_sw);
    } else {
      out.push_back(0x61);
      out.push_back(Announce(pending.size()));
    }
    return out;
  }

  Bytes Select(SimCard& card, const Apdu& cmd, const Switch* fired) {
    pending.clear();
    auto target = Find(cmd.data);
    if (!target) return SwOnly(kSwFileNotFound);
    Session session{card, protocol};
    Answer a;
    if (fired && fired->kind == SwitchKind::kCmLocked) {
      a = fired->n == 1 ? Answer{CardManager::kFci, kSwSelectedLocked, true}
                        : Answer::Sw(kSwSelectedLocked);
    } else {
      a = target->Select(cmd, session);
    }
    // The locked warning and 61xx count as success too. After any other status the previous applet
    // stays selected.
    const bool selected = a.bare61 || a.sw == kSwOk || a.sw == kSwSelectedLocked ||
                          (a.sw >> 8) == 0x61;
    // The old applet is deselected only once the new one has accepted, and selecting the same
    // applet again does not deselect it.
    if (selected && target != current) {
      if (current) current->Deselect();
      current = target;
    }
    return Encode(cmd, std::move(a), fired);
  }

  // The command after the switches that act before it.
  Bytes Execute(SimCard& card, const Bytes& raw, const std::optional<Apdu>& apdu,
                const Switch* fired) {
    // Tested before parsing, so filler leaves pending data untouched, whereas a malformed command
    // or an unknown CLA drops it.
    if (!raw.empty() && raw[0] == 0xFF) return SwOnly(kSwClaNotSupported);  // filler
    if (!apdu) {
      pending.clear();
      return SwOnly(kSwWrongLength);
    }
    const Apdu& cmd = *apdu;
    // GET RESPONSE is recognised with CLA 00 only; with another known CLA the applet receives it.
    if (cmd.cla == 0x00 && cmd.ins == 0xC0) return GetResponse(cmd);
    if (!KnownCla(cmd.cla)) {
      pending.clear();
      return SwOnly(kSwClaNotSupported);
    }
    if (IsSelectByAid(cmd)) return Select(card, cmd, fired);
    if (!current) return SwOnly(kSwInsNotSupported);
    Session session{card, protocol};
    return Encode(cmd, current->Process(cmd, session), fired);
  }
};

SimCard::SimCard(Bytes atr) : impl_(std::make_unique<Impl>()) {
  impl_->atr = std::move(atr);
  // Both entries share one manager object and require the full AID.
  impl_->applets.push_back({kCardManagerAid, impl_->manager, 0});
  impl_->applets.push_back({kCardManagerAidAlt, impl_->manager, 0});
  impl_->current = impl_->manager;
}

SimCard::~SimCard() = default;

Bytes SimCard::Atr() const {
  std::lock_guard lock(impl_->mu);
  return impl_->atr;
}

void SimCard::SetAtr(Bytes atr) {
  std::lock_guard lock(impl_->mu);
  impl_->atr = std::move(atr);
}

void SimCard::SetProtocol(int protocol) {
  std::lock_guard lock(impl_->mu);
  impl_->protocol = protocol == 0 ? 0 : 1;
}

int SimCard::Protocol() const {
  std::lock_guard lock(impl_->mu);
  return impl_->protocol;
}

// Does not put a removed card back; Insert does that.
void SimCard::Reset() {
  std::lock_guard lock(impl_->mu);
  impl_->PowerUp();
}

bool SimCard::Removed() const {
  std::lock_guard lock(impl_->mu);
  return impl_->removed;
}

Card::Fault SimCard::LastFault() const {
  std::lock_guard lock(impl_->mu);
  return impl_->last_fault;
}

void SimCard::Insert() {
  std::lock_guard lock(impl_->mu);
  impl_->removed = false;
  impl_->PowerUp();
}

// Duplicates are not rejected: for an AID already registered, the earlier entry keeps winning.
void SimCard::AddApplet(Bytes aid, std::shared_ptr<Applet> applet, size_t min_prefix) {
  std::lock_guard lock(impl_->mu);
  impl_->applets.push_back({std::move(aid), std::move(applet), min_prefix});
}

// Takes no lock, as the pointer is set at construction and not replaced. The reference is valid as
// long as the card lives.
CardManager& SimCard::Manager() { return *impl_->manager; }

std::string SimCard::Selected() const {
  std::lock_guard lock(impl_->mu);
  return impl_->current ? impl_->current->Name() : std::string();
}

void SimCard::AddSwitch(Switch s) {
  std::lock_guard lock(impl_->mu);
  impl_->switches.push_back(std::move(s));
}

void SimCard::ClearSwitches() {
  std::lock_guard lock(impl_->mu);
  impl_->switches.clear();
}

std::vector<LogEntry> SimCard::Log() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

void SimCard::ClearLog() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
}

// Empty bytes mean the card gave no answer. LastFault tells a mute or a reset apart, and describes
// the latest exchange only.
Bytes SimCard::Transmit(const Bytes& raw) {
  std::lock_guard lock(impl_->mu);
  Impl& m = *impl_;
  LogEntry entry;
  entry.time = std::chrono::system_clock::now();
  entry.protocol = m.protocol;
  entry.command = raw;
  m.last_fault = Fault::kNone;

  // Moves the entry into the log, so it may run once per exchange. The applet name is read here,
  // after the command, and thus shows a new selection.
  auto finish = [&](Bytes answer) {
    entry.answer = answer;
    entry.applet = m.current ? m.current->Name() : std::string();
    m.log.push_back(std::move(entry));
    return answer;
  };

  // Returns before Match, so armed switches are not used up while the card is out.
  if (m.removed) {
    entry.fired = "removed";
    return finish({});
  }
  const std::optional<Apdu> apdu = Apdu::Parse(raw);
  const std::optional<Switch> fired = m.Match(raw, apdu);
  if (fired) entry.fired = fired->label;
  const Switch* f = fired ? &*fired : nullptr;

  if (f) {
    switch (f->kind) {
      case SwitchKind::kSw:
        m.pending.clear();
        return finish(SwOnly(f->sw));
      case SwitchKind::kMute:
        m.last_fault = Fault::kMute;
        return finish({});
      case SwitchKind::kReset:
        // Before the fault is set; the log entry then names the card manager.
        m.PowerUp();
        m.last_fault = Fault::kReset;
        return finish({});
      case SwitchKind::kAbsentAid:
        m.pending.clear();
        return finish(SwOnly(kSwFileNotFound));
      // Goes on to Execute, so the card manager answers a command meant for the applet.
      case SwitchKind::kDeselect:
        m.SelectManager();
        break;
      default:
        break;
    }
  }

  Bytes answer = m.Execute(*this, raw, apdu, f);

  if (f) {
    switch (f->kind) {
      case SwitchKind::kShort: {
        // Execute returns at least a status word, so this cannot wrap below zero. The cut comes
        // off the end of the data: 00 01 02 90 00 with n = 2 leaves 00 90 00.
        const size_t data = answer.size() - 2;
        const size_t cut = std::min(f->n, data);
        answer.erase(answer.begin() + static_cast<long>(data - cut),
                     answer.begin() + static_cast<long>(data));
        break;
      }
      case SwitchKind::kLong:
        answer.insert(answer.end() - 2, f->n, 0x00);
        break;
      case SwitchKind::kBare:
        // Leaves the first status byte, or nothing when n is 0.
        answer = Bytes(answer.end() - 2, answer.end() - 2 + static_cast<long>(std::min<size_t>(f->n, 1)));
        break;
      // The command has already run, so its effects remain although the answer is lost.
      case SwitchKind::kRemove:
        m.removed = true;
        m.pending.clear();
        if (m.current) m.current->Deselect();
        m.current = nullptr;
        answer.clear();
        break;
      default:
        break;
    }
  }
  return finish(std::move(answer));
}

}  // namespace tl::sim
