// The simulated GSC-IS v2 card.
#include "tl/sim/gscv2_card.h"

#include "tl/sim/card_manager.h"
#include "tl/sim/gscv2_aca.h"

namespace tl::sim {

const Bytes kGscCccAid = {0xA0, 0x00, 0x00, 0x01, 0x16, 0xDB, 0x00};
const Bytes kGscAcaAid = {0xA0, 0x00, 0x00, 0x00, 0x79, 0x10, 0x00};
const Bytes kGscRid = {0xA0, 0x00, 0x00, 0x00, 0x79};

namespace {

constexpr uint8_t kInsReadBuffer = 0x52;
constexpr uint8_t kInsUpdateBuffer = 0x58;
constexpr uint8_t kInsGetProperties = 0x56;
constexpr uint8_t kInsSelect = 0xA4;
const Bytes kSelectFci = {0x6F, 0x00};

// Null stands for an unknown buffer kind; BufferCommand turns it into 6A86.
Bytes* Target(BufferPair& pair, uint8_t kind) {
  if (kind == 1) return &pair.tags;
  if (kind == 2) return &pair.values;
  return nullptr;
}

}  // namespace

// The tag buffer receives tag and length, the value buffer the bare value, so both must grow in
// the same order for a reader to pair them up. Lengths from 255 on take FF and two bytes, low byte
// first: 300 bytes (012C) are written as FF 2C 01.
void BufferPair::Add(uint8_t tag, const Bytes& value) {
  tags.push_back(tag);
  if (value.size() < 0xFF) {
    tags.push_back(static_cast<uint8_t>(value.size()));
  } else {
    tags.push_back(0xFF);
    tags.push_back(static_cast<uint8_t>(value.size()));
    tags.push_back(static_cast<uint8_t>(value.size() >> 8));
  }
  values.insert(values.end(), value.begin(), value.end());
}

// Puts the content's two-byte length, low byte first, in front of it, as the buffer looks to the
// host. A kind other than 1 reads the values, so callers check the kind through Target first.
Bytes BufferPair::Stored(uint8_t kind) const {
  const Bytes& b = kind == 1 ? tags : values;
  Bytes out{static_cast<uint8_t>(b.size()), static_cast<uint8_t>(b.size() >> 8)};
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Returns nothing for a command that is not a buffer command, so the applet can go on to its own
// fallback answer.
std::optional<Answer> BufferCommand(BufferPair& pair, const Apdu& apdu) {
  if (apdu.cla != 0x80) return std::nullopt;
  // The offset counts the two length bytes as well, so the content itself starts at offset 2.
  const size_t offset = static_cast<size_t>(apdu.p1) << 8 | apdu.p2;
  if (apdu.ins == kInsReadBuffer) {
    if (apdu.data.size() != 2) return Answer::Sw(kSwWrongLength);
    const uint8_t kind = apdu.data[0];
    if (Target(pair, kind) == nullptr) return Answer::Sw(kSwIncorrectP1P2);
    const Bytes stored = pair.Stored(kind);
    const size_t n = apdu.data[1];
    // The offset is tested first so that the subtraction cannot wrap below zero. A read that
    // reaches past the end is refused whole instead of being shortened.
    if (offset > stored.size() || n > stored.size() - offset) return Answer::Sw(kSwIncorrectP1P2);
    return Answer::Ok(Bytes(stored.begin() + static_cast<long>(offset), stored.begin() + static_cast<long>(offset + n)));
  }
  if (apdu.ins == kInsUpdateBuffer) {
    if (apdu.data.empty()) return Answer::Sw(kSwWrongLength);
    Bytes* target = Target(pair, apdu.data[0]);
    if (target == nullptr) return Answer::Sw(kSwIncorrectP1P2);
    // The write goes to a copy that includes the length prefix, so the host can change length and
    // content with the same command.
    Bytes stored = pair.Stored(apdu.data[0]);
    const Bytes data(apdu.data.begin() + 1, apdu.data.end());
    // A write past the end grows the copy, and a gap between the old end and the offset is filled
    // with zeros.
    if (offset + data.size() > stored.size()) stored.resize(offset + data.size(), 0);
    std::copy(data.begin(), data.end(), stored.begin() + static_cast<long>(offset));
    // The length bytes, as they stand after the write, decide what is kept. Writing 03 00 at
    // offset 0 of an empty buffer leaves three zero bytes, and 70 02 01 at offset 2 then fills
    // them; bytes beyond the stated length are dropped.
    const size_t length = stored[0] | stored[1] << 8;
    stored.resize(2 + length, 0);
    target->assign(stored.begin() + 2, stored.end());
    return Answer::Sw(kSwOk);
  }
  return std::nullopt;
}

// The true flag makes the card hold the FCI back and answer with a bare 61xx; without select61_
// the answer is a plain 9000.
Answer CccApplet::Select(const Apdu&, Session&) {
  if (select61_) return Answer{kSelectFci, kSwOk, true};
  return Answer::Sw(kSwOk);
}

// Passes on READ BUFFER alone, so an UPDATE BUFFER is answered as an unsupported instruction and
// the host cannot change the CCC.
Answer CccApplet::Process(const Apdu& apdu, Session&) {
  if (apdu.ins == kInsReadBuffer) {
    if (auto a = BufferCommand(pair_, apdu)) return *a;
  }
  return Answer::Sw(kSwInsNotSupported);
}

Answer PropertiesApplet::Process(const Apdu& apdu, Session&) {
  if (apdu.cla != 0x80 || apdu.ins != kInsGetProperties) return Answer::Sw(kSwInsNotSupported);
  auto it = properties_.find(apdu.p1);
  if (it == properties_.end()) return Answer::Sw(kSwIncorrectP1P2);
  return Answer::Ok(it->second);
}

void ContainerApplet::AddObject(uint16_t oid, BufferPair pair) { objects_.emplace_back(oid, std::move(pair)); }

// The first object with the OID wins, and null means there is none.
BufferPair* ContainerApplet::Object(uint16_t oid) {
  for (auto& [id, pair] : objects_) {
    if (id == oid) return &pair;
  }
  return nullptr;
}

Answer ContainerApplet::Select(const Apdu&, Session&) {
  // Selecting the applet again goes back to its first object, whichever one was current before.
  current_ = 0;
  if (select9000_) return Answer::Sw(kSwOk);
  return Answer{kSelectFci, kSwOk, true};
}

// The order matters: object selection comes before the guard and so cannot be blocked by it, then
// the guard, the added handlers, GET PROPERTIES and last the buffer commands. A handler can
// therefore replace the built-in behaviour of a command.
Answer ContainerApplet::Process(const Apdu& apdu, Session& session) {
  if (apdu.cla == 0x00 && apdu.ins == kInsSelect && apdu.p1 == 0x02) {
    if (apdu.data.size() != 2) return Answer::Sw(kSwWrongLength);
    const uint16_t oid = static_cast<uint16_t>(apdu.data[0] << 8 | apdu.data[1]);
    for (size_t i = 0; i < objects_.size(); ++i) {
      if (objects_[i].first == oid) {
        current_ = i;
        return Answer::Sw(kSwOk);
      }
    }
    // current_ is unchanged here, so a failed selection leaves the previous object selected.
    return Answer::Sw(kSwFileNotFound);
  }
  // An answer from the guard ends the command before a handler sees it; no answer lets it through.
  if (guard_) {
    if (auto a = guard_(*this, apdu, session)) return *a;
  }
  for (auto& handler : handlers_) {
    if (auto a = handler(*this, apdu, session)) return *a;
  }
  if (apdu.cla == 0x80 && apdu.ins == kInsGetProperties) {
    if (apdu.p1 != 0x40 && apdu.p1 != 0x01) return Answer::Sw(kSwIncorrectP1P2);
    return Answer::Ok(properties_);
  }
  // With no objects current_ is 0 and fails this test, so the command falls through to the
  // unsupported answer.
  if (current_ < objects_.size()) {
    if (auto a = BufferCommand(objects_[current_].second, apdu)) return *a;
  }
  return Answer::Sw(kSwInsNotSupported);
}

// Builds 16 bytes: RID 5, type 1, OID 2, application ID 2, access profile 1, PIN ID 1, key
// information 4. The two-byte fields are high byte first, unlike the buffer lengths. rid5 must
// hold at least 5 bytes and keyInfo at least 4, as the copies do not check.
Bytes CardUrl(const Bytes& rid5, uint8_t appType, uint16_t oid, uint16_t appId, uint8_t accessProfile, uint8_t pinId,
              const Bytes& keyInfo) {
  Bytes url(rid5.begin(), rid5.begin() + 5);
  url.push_back(appType);
  url.push_back(static_cast<uint8_t>(oid >> 8));
  url.push_back(static_cast<uint8_t>(oid));
  url.push_back(static_cast<uint8_t>(appId >> 8));
  url.push_back(static_cast<uint8_t>(appId));
  url.push_back(accessProfile);
  url.push_back(pinId);
  url.insert(url.end(), keyInfo.begin(), keyInfo.begin() + 4);
  return url;
}

BufferPair StandardCcc(const GscV2Options& options) {
  BufferPair ccc;
  // 5 + 1 + 1 + 14 = 21 bytes; each filler byte equals its own index, 07 to 14 hex, so the ID is
  // the same on every run.
  Bytes cardId = kGscRid;  // RID || maker || card type || id14
  cardId.push_back(0x01);
  cardId.push_back(0x02);
  while (cardId.size() < 21) cardId.push_back(static_cast<uint8_t>(cardId.size()));
  ccc.Add(0xF0, cardId);
  ccc.Add(0xF1, {0x21});
  ccc.Add(0xF2, {0x21});
  for (const auto& c : options.containers) ccc.Add(0xF3, CardUrl(kGscRid, c.type, c.oid, c.appId));
  ccc.Add(0xF5, {options.dataModel});
  if (options.withAca) {
    // A length byte, the 7-byte AID and zeros up to 17 bytes.
    Bytes f6(17, 0);
    f6[0] = static_cast<uint8_t>(kGscAcaAid.size());
    std::copy(kGscAcaAid.begin(), kGscAcaAid.end(), f6.begin() + 1);
    ccc.Add(0xF6, f6);
  }
  for (const auto& [tag, value] : options.extraCcc) ccc.Add(tag, value);
  // The empty FE entry closes the list, so the extra entries have to be added before it.
  ccc.Add(0xFE, {});
  return ccc;
}

// Containers with the same application ID share one applet that holds several objects.
// card.containers still gets an entry for each option, so index i means the same container in both
// lists.
GscV2Card MakeGscV2Card(const GscV2Options& options) {
  GscV2Card card;
  card.sim = MakeCardManagerCard(options.card);
  card.ccc = std::make_shared<CccApplet>();
  card.ccc->SetBuffers(StandardCcc(options));
  card.sim->AddApplet(kGscCccAid, card.ccc);
  if (options.withAca) {
    card.aca = std::make_shared<AcaApplet>();  // with the rule tables
    // Kind 01, version, PIN field length 8, PIN policy, attributes, v2 card.
    card.aca->SetProperties(0x40, FromHex("01050001000000300108310406080100320403 03FFFF250101"));
    card.sim->AddApplet(kGscAcaAid, card.aca);
  }
  for (const auto& c : options.containers) {
    Bytes aid = kGscRid;
    aid.push_back(static_cast<uint8_t>(c.appId >> 8));
    aid.push_back(static_cast<uint8_t>(c.appId));
    std::shared_ptr<ContainerApplet> applet;
    // Runs over the containers already built, whose positions match those in options.containers.
    for (size_t i = 0; i < card.containers.size(); ++i) {
      if (options.containers[i].appId == c.appId) applet = card.containers[i];
    }
    if (applet == nullptr) {
      applet = std::make_shared<ContainerApplet>("c" + Hex({aid[5], aid[6]}));
      applet->SetAid(aid);
      card.sim->AddApplet(aid, applet);
    }
    applet->AddObject(c.oid);
    // An empty 2048-bit PKI object.
    const std::string oid = Hex({static_cast<uint8_t>(c.oid >> 8), static_cast<uint8_t>(c.oid)});
    // Inside the 51 item, 43 03 00 20 00 is the key item: 20 hex is the length in units of 64
    // bits, 32 x 64 = 2048, and the last byte is the key-present flag, which the key commands
    // change later.
    applet->SetProperties(FromHex("01050001000000 5110 4102" + oid + "42050000040008 4303002000"));
    card.containers.push_back(applet);
  }
  return card;
}

}  // namespace tl::sim
