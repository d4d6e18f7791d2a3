/*
 * Simulates a USB smart-card reader that speaks CCID, wholly in memory. BulkOut takes one host
 * message, has Answer run it against the inserted card, applies at most one matching injected
 * fault and queues the reply; BulkIn hands out the queued bytes, never mixing two replies in one
 * read. Only the head of replies_ is looked at, so a late head holds back those behind it. Private
 * helpers rely on their caller holding mu_, and cv_ wakes a waiting BulkIn when a reply is queued,
 * the in pipe's halt is cleared or waits are cancelled.
 */
#include "tl/sim/ccid_reader.h"

#include <algorithm>

#include "tl/sim/atr.h"
#include "tl/usbreader/ccid.h"

namespace tl::sim {

namespace {

using namespace tl::usbreader::ccid;
constexpr uint8_t kDataBlockReply = kDataBlock;
constexpr uint8_t kParametersReply = kParameters;

// Status byte bits 7-6 and CCID error bytes.
constexpr uint8_t kFailed = 0x40;
// With this status the reply is not the answer yet, and the error byte carries a multiplier
// instead of an error.
constexpr uint8_t kTimeExtension = 0x80;
constexpr uint8_t kErrIccMute = 0xFE;
// Zero means an error only together with kFailed; replies with a good status carry zero in byte 8
// too.
constexpr uint8_t kErrNotSupported = 0x00;
constexpr uint8_t kErrBadLength = 0x01;

// ICC states of the status byte, bits 1-0.
constexpr uint8_t kIccActive = 0;
constexpr uint8_t kIccInactive = 1;
constexpr uint8_t kIccAbsent = 2;

// Parameters the reader reports: Fi 1 / Di 1, then the protocol's fields.
const Bytes kParamsT0 = {0x11, 0x00, 0x00, 0x0A, 0x00};
// The sizes matter as well as the contents: kSetParameters accepts exactly 5 data bytes for T=0
// and 7 for T=1.
const Bytes kParamsT1 = {0x11, 0x10, 0x00, 0x45, 0x00, 0xFE, 0x00};

// Needs at least at + 4 bytes in b; BulkOut's ten-byte minimum ensures this for host messages.
// Each byte is widened before its shift, so a top byte of 0x80 or more stays unsigned.
uint32_t Le32(const Bytes& b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
         uint32_t{b[at + 3]} << 24;
}

}  // namespace

CcidReader::CcidReader() : info_{0x02, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0} {}

// Returns false only while the out pipe is halted; the transfer is then logged in sent_ but never
// reaches the card. Otherwise Answer runs the command before a fault is looked up, so a fault can
// alter, delay or drop the reply but not undo the command's effect on the card.
bool CcidReader::BulkOut(const Bytes& transfer) {
  std::lock_guard lock(mu_);
  sent_.push_back(transfer);
  if (out_stalled_) return false;
  // Ten bytes is the CCID header. Answer subtracts 10 from the size, which would wrap around for a
  // shorter transfer.
  if (transfer.size() < 10) return true;  // not a message: nothing to answer
  const auto now = std::chrono::steady_clock::now();
  auto ready = now;
  const uint8_t type = transfer[0];
  Bytes reply = Answer(transfer);
  CcidFault fault;
  if (!TakeFault(type, &fault)) {
    Queue(std::move(reply), ready);
    return true;
  }
  switch (fault.kind) {
    case CcidFault::Kind::kNoReply:
      return true;
    case CcidFault::Kind::kWrongSequence:
      // The cast wraps 0xFF to 0x00, so the sequence still differs from the message's.
      reply[6] = static_cast<uint8_t>(reply[6] + 1);
      break;
    case CcidFault::Kind::kWrongType:
      reply[0] = kSlotStatusReply;
      break;
    case CcidFault::Kind::kTimeExtensions:
      for (int i = 0; i < fault.count; ++i) {
        // Queued ahead of the real answer and ready at once: with count 2 the host reads two
        // extensions, then the reply queued after the switch.
        Queue(Reply(reply[0], transfer, kTimeExtension | IccStatus(), fault.value, 0, {}), now);
      }
      break;
    case CcidFault::Kind::kFailed:
      reply = Reply(reply[0], transfer, kFailed | IccStatus(), fault.value, 0, {});
      break;
    case CcidFault::Kind::kErrorByte:
      reply[8] = fault.value;
      break;
    case CcidFault::Kind::kRawReply:
      // An empty raw reply is queued too; BulkIn delivers it as a zero-length packet.
      reply = fault.raw;
      break;
    case CcidFault::Kind::kLate:
      ready = now + std::chrono::milliseconds(fault.count);
      break;
    case CcidFault::Kind::kStaleFirst: {
      // By default the reply to a slot-status poll the host gave up on.
      const Bytes poll = {kSlotStatus, 0, 0, 0, 0, 0, kSlotStatus, 0, 0, 0};
      Queue(fault.raw.empty() ? SlotStatusReply(poll) : fault.raw, now);
      break;
    }
    case CcidFault::Kind::kWrongSequenceFirst: {
      Bytes stray = reply;
      stray[6] = static_cast<uint8_t>(stray[6] + 1);
      Queue(std::move(stray), now);
      break;
    }
    case CcidFault::Kind::kCut:
      // The inner max turns a negative count into 0 before the cast would make it huge; the min
      // keeps resize from padding a short reply with zeros.
      reply.resize(std::min(reply.size(), static_cast<size_t>(std::max(fault.count, 0))));
      break;
    case CcidFault::Kind::kLongerLength: {
      // Only the declared length grows, no bytes are added: 4 data bytes with count 16 are
      // announced as 20, so byte 1 becomes 0x14.
      const uint32_t n = Le32(reply, 1) + static_cast<uint32_t>(fault.count);
      for (int i = 0; i < 4; ++i) reply[1 + i] = static_cast<uint8_t>(n >> (8 * i));
      break;
    }
    case CcidFault::Kind::kHaltThenAnswer: {
      in_stalled_ = true;
      // A ready time of max() keeps the answer back until ClearHalt replaces it with the time of
      // clearing plus the delay stored here.
      Pending held{std::move(reply), std::chrono::steady_clock::time_point::max()};
      held.ready_after_clear_ms = fault.count;
      Queue(std::move(held));
      return true;
    }
    case CcidFault::Kind::kLateThroughReset: {
      Pending late{std::move(reply), now + std::chrono::milliseconds(fault.count)};
      late.survives_reset = true;
      Queue(std::move(late));
      return true;
    }
    case CcidFault::Kind::kSlowTimeExtensions:
      // Here value is the number of extensions and count the milliseconds between them. Value 2
      // and count 10 make extensions ready at 0 and 10 ms and the answer at 20 ms.
      for (int i = 0; i < fault.value; ++i) {
        Queue(Reply(reply[0], transfer, kTimeExtension | IccStatus(), 1, 0, {}),
              now + std::chrono::milliseconds(i * fault.count));
      }
      ready = now + std::chrono::milliseconds(fault.value * fault.count);
      break;
    case CcidFault::Kind::kStrayTwoPacketsFirst: {
      // 10 + 100 bytes: a whole packet, then 46 bytes that read as a data
      // block of 36 bytes carrying this message's sequence.
      Bytes stray = Reply(kDataBlockReply, transfer, kIccActive, 0, 0, Bytes(100, 0xA5));
      // Flipping the top bit gives a sequence that cannot match the message's: 0x6F becomes 0xEF.
      stray[6] = static_cast<uint8_t>(transfer[6] ^ 0x80);
      Bytes fake = Reply(kDataBlockReply, transfer, kIccActive, 0, 0, Bytes(34, 0xEE));
      fake.push_back(0x90);
      fake.push_back(0x00);
      // Reply counted only the 34 filler bytes, so the length is corrected for the two status
      // bytes added since. Header and data make 10 + 36 = 46 bytes, just what the 110-byte stray
      // has left after its first 64.
      fake[1] = 36;
      std::copy(fake.begin(), fake.end(), stray.begin() + kCcidPacketSize);
      Queue(std::move(stray), now);
      break;
    }
    case CcidFault::Kind::kTimeoutAfterPart: {
      Pending cut{std::move(reply), ready};
      // At least 1, because BulkIn takes 0 to mean that no time-out is set.
      cut.timeout_after = static_cast<size_t>(std::max(fault.count, 1));
      Queue(std::move(cut));
      return true;
    }
    // Halts and read failures do not come here, since AddFault applies them without putting them
    // in faults_.
    default:
      break;
  }
  Queue(std::move(reply), ready);
  return true;
}

// Caller holds mu_.
void CcidReader::Queue(Bytes reply, std::chrono::steady_clock::time_point ready) {
  Queue(Pending{std::move(reply), ready});
}

// Caller holds mu_.
void CcidReader::Queue(Pending pending) {
  // A reply that fills its last packet has no short packet to mark its end, so a zero-length one
  // must follow: 64 bytes need it, 14 do not. This is settled here because BulkIn trims bytes as
  // it reads, after which the size no longer tells how the reply was packed.
  const bool whole_packets = !pending.bytes.empty() && pending.bytes.size() % kCcidPacketSize == 0;
  pending.zlp_after = zlp_ && whole_packets;
  replies_.push_back(std::move(pending));
  cv_.notify_all();
}

// Delivers up to max bytes of the head reply and leaves the rest at the head for the next read. A
// halt is reported before injected read failures, and both before any wait. A kTimeout can still
// come with bytes in out, when the head has timeout_after set.
CcidReader::In CcidReader::BulkIn(size_t max, Bytes* out, uint32_t timeout_ms) {
  std::unique_lock lock(mu_);
  out->clear();
  in_requests_.push_back(max);
  if (in_stalled_) return In::kStall;
  if (read_failures_ > 0) {
    --read_failures_;
    return In::kIoError;
  }
  // A cap of 0 means no cap.
  if (timeout_cap_ms_ != 0) timeout_ms = std::min(timeout_ms, timeout_cap_ms_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // CancelWaits changes the counter, so a wait in progress sees a difference from this snapshot. A
  // cancel that came before the read began has no effect on it.
  const uint64_t generation = cancel_generation_;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    // Tested before the cancel and the deadline, so a reply that is ready is delivered even with a
    // time-out of 0.
    if (!replies_.empty() && replies_.front().ready <= now) break;
    if (cancel_generation_ != generation || now >= deadline) return In::kTimeout;
    // A reply not yet ready is waited for when it will be within the
    // time-out; with real timing, any reply that comes within it.
    auto until = deadline;
    if (!replies_.empty() && replies_.front().ready < deadline) {
      until = replies_.front().ready;
    } else if (!real_timing_) {
      // Nothing queued is due before the deadline, so the time-out is reported without waiting: a
      // 5000 ms read of an empty queue returns at once.
      return In::kTimeout;
    }
    // The wait releases mu_, so other calls can change the queue, the card or the halts meanwhile.
    // The loop therefore looks at everything afresh after each wake-up, including spurious ones.
    cv_.wait_until(lock, until);
    if (in_stalled_) return In::kStall;
  }
  Pending& head = replies_.front();
  if (head.bytes.empty()) {  // a zero-length packet
    replies_.pop_front();
    return In::kOk;
  }
  if (head.timeout_after > 0) {
    // The transfer's time-out struck after the reply's first bytes.
    const size_t n = std::min({max, head.timeout_after, head.bytes.size() - 1});
    out->assign(head.bytes.begin(), head.bytes.begin() + static_cast<ptrdiff_t>(n));
    head.bytes.erase(head.bytes.begin(), head.bytes.begin() + static_cast<ptrdiff_t>(n));
    head.timeout_after = 0;
    return In::kTimeout;
  }
  if (overflow_ && max < head.bytes.size() && max % kCcidPacketSize != 0) {
    // The room ends inside a packet the device sends whole: babble. The
    // packets of this transfer are lost.
    const size_t lost = std::min(head.bytes.size(), (max / kCcidPacketSize + 1) * kCcidPacketSize);
    head.bytes.erase(head.bytes.begin(), head.bytes.begin() + static_cast<ptrdiff_t>(lost));
    if (head.bytes.empty()) replies_.pop_front();
    return In::kOverflow;
  }
  const size_t n = std::min(max, head.bytes.size());
  out->assign(head.bytes.begin(), head.bytes.begin() + static_cast<ptrdiff_t>(n));
  if (n == head.bytes.size()) {
    // A read that asked for more than the last bytes ended with the
    // zero-length packet; one that asked for exactly them leaves it.
    const bool zlp_left = head.zlp_after && n == max;
    replies_.pop_front();
    // Goes to the front so that it is read before the next reply.
    if (zlp_left) replies_.push_front(Pending{{}, std::chrono::steady_clock::now(), false});
  } else {
    head.bytes.erase(head.bytes.begin(), head.bytes.begin() + static_cast<ptrdiff_t>(n));
  }
  return In::kOk;
}

void CcidReader::ClearHalt(bool in) {
  std::lock_guard lock(mu_);
  if (in) {
    in_stalled_ = false;
    ++cleared_in_;
    const auto now = std::chrono::steady_clock::now();
    for (Pending& p : replies_) {
      // A negative value marks a reply that is not held for a halt; it keeps its ready time.
      if (p.ready_after_clear_ms < 0) continue;
      p.ready = now + std::chrono::milliseconds(p.ready_after_clear_ms);
      // Unmarked again, so that a second clear does not postpone the reply.
      p.ready_after_clear_ms = -1;
    }
    cv_.notify_all();
  } else {
    out_stalled_ = false;
    ++cleared_out_;
  }
}

// Models a USB reset: both halts end and ordinary queued replies are dropped, including those held
// for a cleared halt. Injected faults, remaining read failures, the mode and the inserted card
// stay.
void CcidReader::ResetDevice() {
  std::lock_guard lock(mu_);
  ++resets_;
  in_stalled_ = out_stalled_ = false;
  // A reply whose card side runs on across the reset still comes.
  std::erase_if(replies_, [](const Pending& p) { return !p.survives_reset; });
  powered_ = false;  // the reader's firmware starts again with the card deactivated
}

void CcidReader::CancelWaits() {
  std::lock_guard lock(mu_);
  ++cancel_generation_;
  cv_.notify_all();
}

void CcidReader::SetZeroLengthPackets(bool on) {
  std::lock_guard lock(mu_);
  zlp_ = on;
}

void CcidReader::SetRealTiming(bool on) {
  std::lock_guard lock(mu_);
  real_timing_ = on;
}

void CcidReader::SetPacketOverflow(bool on) {
  std::lock_guard lock(mu_);
  overflow_ = on;
}

void CcidReader::SetTimeoutCap(uint32_t ms) {
  std::lock_guard lock(mu_);
  timeout_cap_ms_ = ms;
}

// The new card starts unpowered, so kXfrBlock fails until the host sends kPowerOn. Replies already
// queued for the previous card stay in the queue.
void CcidReader::Insert(std::shared_ptr<Card> card) {
  std::lock_guard lock(mu_);
  card_ = std::move(card);
  powered_ = false;
}

void CcidReader::Remove() {
  std::lock_guard lock(mu_);
  card_.reset();
  powered_ = false;
}

// Goes through IccStatus, so a card that reports itself removed counts as absent even while card_
// still points to it.
bool CcidReader::CardPresent() const {
  std::lock_guard lock(mu_);
  return IccStatus() != kIccAbsent;
}

bool CcidReader::Powered() const {
  std::lock_guard lock(mu_);
  return IccStatus() == kIccActive;
}

void CcidReader::SetReaderInfo(Bytes data) {
  std::lock_guard lock(mu_);
  info_ = std::move(data);
}

void CcidReader::SetEscapeAnswer(uint8_t sub_code, Bytes data) {
  std::lock_guard lock(mu_);
  escape_answers_[sub_code] = std::move(data);
}

uint8_t CcidReader::Mode() const {
  std::lock_guard lock(mu_);
  return mode_;
}

// Halts and read failures act at once and belong to no message type. The other kinds wait in
// faults_ until TakeFault finds a message for them.
void CcidReader::AddFault(CcidFault fault) {
  std::lock_guard lock(mu_);
  switch (fault.kind) {
    case CcidFault::Kind::kStallIn:
      in_stalled_ = true;
      break;
    case CcidFault::Kind::kStallOut:
      out_stalled_ = true;
      break;
    case CcidFault::Kind::kReadFailures:
      read_failures_ += fault.count;
      break;
    default:
      faults_.push_back(std::move(fault));
  }
}

// Drops only the waiting faults. A halt lasts until ClearHalt or ResetDevice, and read failures
// until reads have used them up.
void CcidReader::ClearFaults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

T1CardSide& CcidReader::T1() { return t1_; }

// Queues a reply that no message asked for; it is ready at once but still comes after those
// already waiting.
void CcidReader::QueueReply(Bytes reply) {
  std::lock_guard lock(mu_);
  Queue(std::move(reply), std::chrono::steady_clock::now());
}

std::vector<Bytes> CcidReader::Sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

void CcidReader::ClearSent() {
  std::lock_guard lock(mu_);
  sent_.clear();
  in_requests_.clear();
}

std::vector<size_t> CcidReader::InRequests() const {
  std::lock_guard lock(mu_);
  return in_requests_;
}

int CcidReader::Resets() const {
  std::lock_guard lock(mu_);
  return resets_;
}

int CcidReader::ClearedHalts(bool in) const {
  std::lock_guard lock(mu_);
  return in ? cleared_in_ : cleared_out_;
}

size_t CcidReader::Queued() const {
  std::lock_guard lock(mu_);
  return replies_.size();
}

// A fault that has several uses left, or unlimited ones, counts once, while read failures count
// one each.
size_t CcidReader::PendingFaults() const {
  std::lock_guard lock(mu_);
  return faults_.size() + (in_stalled_ ? 1 : 0) + (out_stalled_ ? 1 : 0) +
         static_cast<size_t>(read_failures_);
}

// Caller holds mu_.
uint8_t CcidReader::IccStatus() const {
  if (!card_ || card_->Removed()) return kIccAbsent;
  return powered_ ? kIccActive : kIccInactive;
}

// Takes the first match in the order the faults were added; on_type 0 matches any message. Each
// message uses up one turn of one fault, so two faults for the same type serve two successive
// messages. The copy is made before the erase, which ends the entry's life.
bool CcidReader::TakeFault(uint8_t type, CcidFault* out) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->on_type != 0 && it->on_type != type) continue;
    *out = *it;
    if (it->times != CcidFault::kAlways && --it->times <= 0) faults_.erase(it);
    return true;
  }
  return false;
}

// Builds the ten-byte header, with the length in little-endian order, and appends data. Slot and
// sequence (bytes 5 and 6) are copied from msg so the host can pair the reply with its message.
// The meaning of b9 depends on the type; for parameters it is the protocol number.
Bytes CcidReader::Reply(uint8_t type, const Bytes& msg, uint8_t status, uint8_t error, uint8_t b9,
                        const Bytes& data) const {
  Bytes r(10 + data.size());
  r[0] = type;
  const auto n = static_cast<uint32_t>(data.size());
  r[1] = static_cast<uint8_t>(n);
  r[2] = static_cast<uint8_t>(n >> 8);
  r[3] = static_cast<uint8_t>(n >> 16);
  r[4] = static_cast<uint8_t>(n >> 24);
  r[5] = msg[5];
  r[6] = msg[6];
  r[7] = status;
  r[8] = error;
  r[9] = b9;
  std::copy(data.begin(), data.end(), r.begin() + 10);
  return r;
}

Bytes CcidReader::SlotStatusReply(const Bytes& msg) const {
  return Reply(kSlotStatusReply, msg, IccStatus(), 0, 0, {});
}

Bytes CcidReader::Answer(const Bytes& msg) {
  const size_t declared = Le32(msg, 1);
  // Uses no more than was really sent: a message declaring 20 bytes but carrying 5 yields 5. Bytes
  // beyond the declared length are ignored.
  const size_t n = std::min(declared, msg.size() - 10);
  const Bytes data(msg.begin() + 10, msg.begin() + 10 + static_cast<ptrdiff_t>(n));
  const bool card = IccStatus() != kIccAbsent;
  switch (msg[0]) {
    case kSlotStatus:
      return SlotStatusReply(msg);
    case kPowerOn:
      if (!card) return Reply(kDataBlockReply, msg, kFailed | kIccAbsent, kErrIccMute, 0, {});
      powered_ = true;
      // Each power-on takes the protocol from the ATR again, so an earlier kSetParameters choice
      // does not outlast it.
      protocol_ = ProtocolOfAtr(card_->Atr());
      card_->SetProtocol(protocol_);
      card_->Reset();
      t1_.Reset();
      return Reply(kDataBlockReply, msg, kIccActive, 0, 0, card_->Atr());
    case kPowerOff:
      powered_ = false;
      return SlotStatusReply(msg);
    case kGetParameters:
      if (!card) return Reply(kParametersReply, msg, kFailed | kIccAbsent, kErrIccMute, 0, {});
      return Reply(kParametersReply, msg, IccStatus(), 0, static_cast<uint8_t>(protocol_),
                   protocol_ == 1 ? kParamsT1 : kParamsT0);
    case kSetParameters: {
      const int protocol = msg[7];
      const size_t want = protocol == 1 ? kParamsT1.size() : kParamsT0.size();
      if (!card) return Reply(kParametersReply, msg, kFailed | kIccAbsent, kErrIccMute, 0, {});
      // A refused request leaves protocol_ and the card as they were.
      if (protocol > 1 || data.size() != want) {
        return Reply(kParametersReply, msg, kFailed | IccStatus(), kErrBadLength, 0, {});
      }
      protocol_ = protocol;
      card_->SetProtocol(protocol_);
      // Echoes the host's own values. They are not stored, so a later kGetParameters reports the
      // fixed set for the protocol.
      return Reply(kParametersReply, msg, IccStatus(), 0, static_cast<uint8_t>(protocol_), data);
    }
    case kXfrBlock: {
      if (IccStatus() != kIccActive) {
        return Reply(kDataBlockReply, msg, kFailed | IccStatus(), kErrIccMute, 0, {});
      }
      // In T=1 the data is a protocol block that t1_ handles on the card's behalf; otherwise it
      // goes to the card as it is.
      Bytes answer = protocol_ == 1 ? t1_.OnBlock(*card_, data) : card_->Transmit(data);
      // Asked after the exchange because the command itself may make the card vanish or fall mute.
      // The status is then read anew, giving absent or active accordingly.
      if (card_->Removed() || card_->LastFault() == Card::Fault::kMute) {
        return Reply(kDataBlockReply, msg, kFailed | IccStatus(), kErrIccMute, 0, {});
      }
      return Reply(kDataBlockReply, msg, kIccActive, 0, 0, answer);
    }
    case kEscape:
      return Escape(msg);
    default:
      return Reply(kSlotStatusReply, msg, kFailed | IccStatus(), kErrNotSupported, 0, {});
  }
}

// Escape sub-codes: the sub-code is byte 9 when set (set mode, card
// transmit), else the first data byte.
Bytes CcidReader::Escape(const Bytes& msg) {
  const size_t n = std::min<size_t>(Le32(msg, 1), msg.size() - 10);
  Bytes data(msg.begin() + 10, msg.begin() + 10 + static_cast<ptrdiff_t>(n));
  uint8_t sub = msg[9];
  if (sub == 0) {
    if (data.empty()) return Reply(kEscapeReply, msg, kFailed | IccStatus(), kErrBadLength, 0, {});
    sub = data[0];
    // Drops the sub-code so that both forms leave the arguments at data[0]: byte 9 = 1 with data
    // 02, and byte 9 = 0 with data 01 02, both set mode 2.
    data.erase(data.begin());
  }
  const uint8_t ok = IccStatus();
  switch (sub) {
    case 0:  // reader information
      return Reply(kEscapeReply, msg, ok, 0, 0, info_);
    case 1:  // set mode
      if (data.empty()) return Reply(kEscapeReply, msg, kFailed | ok, kErrBadLength, 0, {});
      mode_ = data[0];
      return Reply(kEscapeReply, msg, ok, 0, 0, {});
    case 2:  // get mode
      return Reply(kEscapeReply, msg, ok, 0, 0, {mode_});
    case 6:   // single shot
    case 7:   // timer mode
    // These are acknowledged but change nothing in the simulation.
    case 10:  // switch speed
      return Reply(kEscapeReply, msg, ok, 0, 0, {});
    case 8: {  // card transmit: the reader runs the APDU
      if (IccStatus() != kIccActive) {
        return Reply(kEscapeReply, msg, kFailed | ok, kErrIccMute, 0, {});
      }
      // Goes straight to the card whatever protocol_ is, without passing through t1_.
      Bytes answer = card_->Transmit(data);
      if (card_->Removed() || card_->LastFault() == Card::Fault::kMute) {
        return Reply(kEscapeReply, msg, kFailed | IccStatus(), kErrIccMute, 0, {});
      }
      return Reply(kEscapeReply, msg, ok, 0, 0, answer);
    }
    default:
      // Consulted only for sub-codes not handled above, so an answer set for one of those is not
      // used.
      if (auto it = escape_answers_.find(sub); it != escape_answers_.end()) {
        return Reply(kEscapeReply, msg, ok, 0, 0, it->second);
      }
      return Reply(kEscapeReply, msg, kFailed | ok, kErrNotSupported, 0, {});
  }
}

}  // namespace tl::sim
