/*
 * Answers the commands of a simulated PIV application from in-memory maps of data objects and RSA
 * keys. Process joins chained blocks first and then hands the assembled data to the handler for
 * the instruction. The handlers meet in shared security state: VERIFY opens PIN-bound objects and
 * keys, while an answered 9B challenge opens PUT DATA and key generation. Deselect and Reset drop
 * both. The public setters store directly, without those checks or the room limits.
 */
#include "tl/sim/piv_card.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstring>

#include "tl/sim/card_manager.h"
#include "tl/sim/gscv2_pin.h"

namespace tl::sim {

const Bytes kPivAid{0xA0, 0x00, 0x00, 0x03, 0x08, 0x00, 0x00, 0x10, 0x00, 0x01, 0x00};

namespace {

constexpr uint8_t kInsVerify = 0x20;
constexpr uint8_t kInsChange = 0x24;
constexpr uint8_t kInsResetRetry = 0x2C;
constexpr uint8_t kInsGenerate = 0x47;
constexpr uint8_t kInsGeneralAuth = 0x87;
constexpr uint8_t kInsGetData = 0xCB;
constexpr uint8_t kInsPutData = 0xDB;
constexpr uint8_t kClaChained = 0x10;
constexpr uint8_t kPinRef = 0x80;
constexpr uint8_t kAdminKeyRef = 0x9B;
constexpr size_t kPinField = 8;
constexpr uint16_t kSwWrongData = 0x6A80;
constexpr uint16_t kSwNotEnoughMemory = 0x6A84;
constexpr uint16_t kSwRefNotFound = 0x6A88;
constexpr size_t kMaxChain = 32768;

// The application property template: application id, coexistent tag
// allocation authority.
const Bytes kSelectAnswer{0x61, 0x11, 0x4F, 0x06, 0x00, 0x00, 0x10, 0x00, 0x01, 0x00,
                          0x79, 0x07, 0x4F, 0x05, 0xA0, 0x00, 0x00, 0x03, 0x08};

// Objects that need the PIN to be read, and each object's room.
struct ObjectRule {
  uint32_t tag;
  bool pin;
  size_t room;
};
constexpr ObjectRule kObjectRules[] = {
    {kPivTagCcc, false, 298},          {kPivTagChuid, false, 3397},       {kPivTagPivAuthCert, false, 1904},
    {kPivTagSignCert, false, 1904},    {kPivTagKeyMgmtCert, false, 1904}, {kPivTagCardAuthCert, false, 1904},
    {kPivTagFingerprints, true, 4006}, {kPivTagPrintedInfo, true, 120},   {kPivTagFacialImage, true, 12710},
    {kPivTagSecurityObject, false, 1008},
};
constexpr size_t kDefaultRoom = 4096;

// Null means the tag has no rule: no PIN is needed to read it, and PutData allows it kDefaultRoom.
const ObjectRule* RuleOf(uint32_t tag) {
  for (const auto& r : kObjectRules)
    if (r.tag == tag) return &r;
  return nullptr;
}

// Writes the shortest BER form: 19 becomes 13, 200 becomes 81 C8 and 300 becomes 82 01 2C. Two
// length bytes are the most it writes, so n must stay below 65536.
void PutLength(Bytes* out, size_t n) {
  if (n < 0x80) {
    out->push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out->insert(out->end(), {0x81, static_cast<uint8_t>(n)});
  } else {
    out->insert(out->end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  }
}

Bytes Tlv(uint8_t tag, const Bytes& value) {
  Bytes out{tag};
  PutLength(&out, value.size());
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

// One BER-TLV item with a one-byte tag at pos; false when malformed.
bool ReadItem(const Bytes& b, size_t* pos, uint8_t* tag, Bytes* value) {
  if (*pos + 2 > b.size()) return false;
  *tag = b[(*pos)++];
  size_t n = b[(*pos)++];
  // With the high bit set, the low seven bits count the length bytes that follow: 82 01 2C gives 1
  // << 8 | 0x2C = 300. A count of zero or above two is refused.
  if (n & 0x80) {
    const size_t count = n & 0x7F;
    if (count == 0 || count > 2 || *pos + count > b.size()) return false;
    n = 0;
    for (size_t i = 0; i < count; ++i) n = n << 8 | b[(*pos)++];
  }
  if (*pos + n > b.size()) return false;
  value->assign(b.begin() + static_cast<long>(*pos), b.begin() + static_cast<long>(*pos + n));
  *pos += n;
  return true;
}

// The members of a 7C template, in order.
bool TemplateMembers(const Bytes& data, std::vector<std::pair<uint8_t, Bytes>>* members) {
  size_t pos = 0;
  uint8_t tag = 0;
  Bytes inner;
  // The 7C item has to fill the input exactly; trailing bytes make the template malformed.
  if (!ReadItem(data, &pos, &tag, &inner) || tag != 0x7C || pos != data.size()) return false;
  for (size_t p = 0; p < inner.size();) {
    Bytes v;
    if (!ReadItem(inner, &p, &tag, &v)) return false;
    members->emplace_back(tag, std::move(v));
  }
  return true;
}

// Padding is off, so an 8-byte block comes out as exactly 8 bytes and can be compared with a
// host's response as it is. The block must be a multiple of 8 bytes and the key 24 bytes long. The
// 16 spare bytes are trimmed at the end.
Bytes Des3Ecb(const Bytes& key, const Bytes& block, bool encrypt) {
  Bytes out(block.size() + 16);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  EVP_CipherInit_ex(c, EVP_des_ede3_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_CipherUpdate(c, out.data(), &n, block.data(), static_cast<int>(block.size()));
  EVP_CipherFinal_ex(c, out.data() + n, &m);
  EVP_CIPHER_CTX_free(c);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

// Zero marks an algorithm the card does not support; both callers test for it.
size_t ModulusBytes(uint8_t algorithm) { return algorithm == 0x06 ? 128 : algorithm == 0x07 ? 256 : 0; }

// Takes over the caller's reference without adding one, so the last shared_ptr frees it.
std::shared_ptr<EVP_PKEY> Own(EVP_PKEY* key) { return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free); }

}  // namespace

// PIN and PUK are held as 8-byte fields, so later compares cover the padding as well as the
// digits.
PivApplet::PivApplet(const PivOptions& options)
    : options_(options),
      pin_(GscPinField(options.pin, kPinField), options.maxTries),
      puk_(GscPinField(options.puk, kPinField), options.maxTries),
      bareTemplate_(options.bareTemplate) {}

PivApplet::~PivApplet() = default;

// The try counters are left alone: wrong PINs stay counted across a reset.
void PivApplet::DropSecurityState() {
  verified_ = false;
  signAllowed_ = false;
  admin_ = false;
  challenge_.clear();
  chain_.clear();
}

void PivApplet::SetObject(uint32_t tag, Bytes value) { objects_[tag] = std::move(value); }
void PivApplet::RemoveObject(uint32_t tag) { objects_.erase(tag); }

std::optional<Bytes> PivApplet::Object(uint32_t tag) const {
  auto it = objects_.find(tag);
  if (it == objects_.end()) return std::nullopt;
  return it->second;
}

void PivApplet::SetKey(uint8_t keyRef, EVP_PKEY* key) {
  // The extra reference is the one the map will free; the caller still owns and frees its own.
  EVP_PKEY_up_ref(key);
  keys_[keyRef] = Own(key);
}

Answer PivApplet::Select(const Apdu&, Session&) {
  Answer a = Answer::Ok(kSelectAnswer);
  a.bare61 = options_.select61;
  return a;
}

Answer PivApplet::Process(const Apdu& apdu, Session&) {
  // Chained commands gather their data until the last block (CLA 00).
  const bool chained = apdu.cla == kClaChained;
  // The last block has CLA 00 but must still join the bytes waiting in chain_, hence the second
  // condition.
  if (chained || !chain_.empty()) {
    // Another instruction abandons the pending chain, and the new command goes on with its own
    // data alone.
    if (!chain_.empty() && apdu.ins != chainIns_) chain_.clear();
    if (chain_.size() + apdu.data.size() > kMaxChain) {
      chain_.clear();
      return Answer::Sw(kSwNotEnoughMemory);
    }
    chain_.insert(chain_.end(), apdu.data.begin(), apdu.data.end());
    chainIns_ = apdu.ins;
    if (chained) {
      if (apdu.ins != kInsPutData && apdu.ins != kInsGeneralAuth) {
        chain_.clear();
        return Answer::Sw(kSwClaNotSupported);
      }
      return Answer::Sw(kSwOk);
    }
  }
  // After a chain, chain_ already holds this last block too. The clear that follows puts the
  // moved-from vector into a known empty state, which the next command's chain test relies on.
  Bytes data = chain_.empty() ? apdu.data : std::move(chain_);
  chain_.clear();
  switch (apdu.ins) {
    case kInsGetData: return GetData(apdu);
    case kInsPutData:
      if (apdu.p1 != 0x3F || apdu.p2 != 0xFF) return Answer::Sw(kSwIncorrectP1P2);
      return PutData(data);
    case kInsVerify:
    case kInsChange:
    case kInsResetRetry: return PinCommand(apdu, data);
    case kInsGeneralAuth: return GeneralAuthenticate(apdu, data);
    case kInsGenerate: return Generate(apdu);
    default: return Answer::Sw(kSwInsNotSupported);
  }
}

Answer PivApplet::GetData(const Apdu& apdu) {
  if (apdu.p1 != 0x3F || apdu.p2 != 0xFF) return Answer::Sw(kSwIncorrectP1P2);
  const Bytes& d = apdu.data;
  // The request is 5C, a length of 1 to 3 and exactly that many tag bytes: 5C 03 5F C1 02 has 2 +
  // 3 bytes and names object 5FC102.
  if (d.size() < 3 || d[0] != 0x5C || d[1] == 0 || d[1] > 3 || d.size() != 2u + d[1]) return Answer::Sw(kSwWrongData);
  uint32_t tag = 0;
  for (size_t i = 2; i < d.size(); ++i) tag = tag << 8 | d[i];
  auto it = objects_.find(tag);
  // Absence is tested before the PIN rule, so a missing PIN-bound object answers 6A82 even without
  // a VERIFY.
  if (it == objects_.end()) return Answer::Sw(kSwFileNotFound);
  const ObjectRule* rule = RuleOf(tag);
  if (rule != nullptr && rule->pin && !verified_) return Answer::Sw(kSwSecurityStatus);
  return Answer::Ok(Tlv(0x53, it->second));
}

Answer PivApplet::PutData(const Bytes& data) {
  if (!admin_) return Answer::Sw(kSwSecurityStatus);
  size_t pos = 0;
  uint8_t tag = 0;
  Bytes list, value;
  if (!ReadItem(data, &pos, &tag, &list) || tag != 0x5C || list.empty() || list.size() > 3)
    return Answer::Sw(kSwWrongData);
  if (!ReadItem(data, &pos, &tag, &value) || tag != 0x53 || pos != data.size()) return Answer::Sw(kSwWrongData);
  uint32_t object = 0;
  for (uint8_t b : list) object = object << 8 | b;
  const ObjectRule* rule = RuleOf(object);
  // Only the content of tag 53 counts against the room: 120 bytes of printed information fit,
  // while 121 are refused and the stored object stays as it was.
  if (value.size() > (rule != nullptr ? rule->room : kDefaultRoom)) return Answer::Sw(kSwNotEnoughMemory);
  // An empty value is stored, not taken as a deletion; GET DATA then answers 53 00.
  objects_[object] = std::move(value);
  return Answer::Sw(kSwOk);
}

Answer PivApplet::PinCommand(const Apdu& apdu, const Bytes& data) {
  if (apdu.p2 != kPinRef || apdu.p1 != 0x00) return Answer::Sw(kSwRefNotFound);
  if (apdu.ins == kInsVerify) {
    // VERIFY without data only asks for the state and costs no try: 9000 when verified, else 63C3
    // with three tries left.
    if (data.empty()) {
      if (verified_) return Answer::Sw(kSwOk);
      if (pin_.Blocked()) return Answer::Sw(kSwAuthBlocked);
      return Answer::Sw(static_cast<uint16_t>(0x63C0 | pin_.Tries()));
    }
    if (data.size() != kPinField) return Answer::Sw(kSwWrongLength);
    const auto r = pin_.Verify(data);
    // A wrong PIN also withdraws an earlier successful VERIFY.
    verified_ = r == PinCounter::Result::kOk;
    signAllowed_ = verified_;
    return Answer::Sw(pin_.Sw(r));
  }
  if (data.size() != 2 * kPinField) return Answer::Sw(kSwWrongLength);
  const Bytes first(data.begin(), data.begin() + kPinField);
  const Bytes second(data.begin() + kPinField, data.end());
  // CHANGE REFERENCE DATA proves the old PIN, RESET RETRY COUNTER the PUK. A wrong first field
  // costs a try on that counter, and both commands then write the PIN.
  PinCounter& check = apdu.ins == kInsChange ? pin_ : puk_;
  const auto r = check.Verify(first);
  if (r != PinCounter::Result::kOk) return Answer::Sw(check.Sw(r));
  // Set refills the tries as well, which is how the PUK unblocks a blocked PIN.
  pin_.Set(second);
  return Answer::Sw(kSwOk);
}

// Key 9B runs a challenge and response over two commands and sets admin_; other key references run
// one raw RSA operation with a stored key.
Answer PivApplet::GeneralAuthenticate(const Apdu& apdu, const Bytes& data) {
  std::vector<std::pair<uint8_t, Bytes>> members;
  if (!TemplateMembers(data, &members) || members.empty()) return Answer::Sw(kSwWrongData);
  const uint8_t algorithm = apdu.p1;
  const uint8_t keyRef = apdu.p2;
  if (keyRef == kAdminKeyRef) {
    if (algorithm != 0x03 && algorithm != 0x00) return Answer::Sw(kSwWrongData);
    if (members.size() == 1 && members[0].first == 0x81 && members[0].second.empty()) {
      challenge_.resize(8);
      RAND_bytes(challenge_.data(), 8);
      return Answer::Ok(Tlv(0x7C, Tlv(0x81, challenge_)));
    }
    if (members.size() == 1 && members[0].first == 0x82) {
      // The host must return the challenge encrypted under the 9B key. The size test fails a
      // response that has no outstanding challenge before anything is encrypted.
      const bool ok = challenge_.size() == 8 && Des3Ecb(options_.adminKey, challenge_, true) == members[0].second;
      // A challenge serves one attempt, right or wrong, and a wrong response also ends an earlier
      // authentication.
      challenge_.clear();
      admin_ = ok;
      return Answer::Sw(ok ? kSwOk : kSwSecurityStatus);
    }
    return Answer::Sw(kSwWrongData);
  }
  auto key = keys_.find(keyRef);
  if (key == keys_.end()) return Answer::Sw(kSwIncorrectP1P2);
  const size_t k = ModulusBytes(algorithm);
  // P1 has to fit the stored key: algorithm 07 needs a 256-byte modulus, so a 1024-bit key is
  // refused.
  if (k == 0 || static_cast<size_t>(EVP_PKEY_get_size(key->second.get())) != k) return Answer::Sw(kSwWrongData);
  // The order is fixed: an empty 82 asking for the result, then 81 with an input as long as the
  // modulus.
  if (members.size() != 2 || members[0].first != 0x82 || !members[0].second.empty() || members[1].first != 0x81 ||
      members[1].second.size() != k)
    return Answer::Sw(kSwWrongData);
  // 9E works without a PIN, 9A and 9D as long as the PIN is verified, and 9C once per VERIFY.
  const bool allowed = keyRef == 0x9E || ((keyRef == 0x9A || keyRef == 0x9D) && verified_) ||
                       (keyRef == 0x9C && signAllowed_);
  if (!allowed) return Answer::Sw(kSwSecurityStatus);
  // The permission is spent before the RSA operation, so one that fails uses it up too.
  if (keyRef == 0x9C) signAllowed_ = false;
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(key->second.get(), nullptr);
  Bytes result(k);
  size_t outLength = k;
  // Decryption without padding is the bare private-key operation, which serves signing and
  // deciphering alike; the host adds or strips the padding. An input not below the modulus fails
  // here.
  const bool ok = c != nullptr && EVP_PKEY_decrypt_init(c) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(c, RSA_NO_PADDING) == 1 &&
                  EVP_PKEY_decrypt(c, result.data(), &outLength, members[1].second.data(), k) == 1;
  EVP_PKEY_CTX_free(c);
  if (!ok) return Answer::Sw(kSwWrongData);
  result.resize(outLength);
  return Answer::Ok(Tlv(0x7C, Tlv(0x82, result)));
}

Answer PivApplet::Generate(const Apdu& apdu) {
  if (!admin_) return Answer::Sw(kSwSecurityStatus);
  const uint8_t keyRef = apdu.p2;
  if (keyRef != 0x9A && keyRef != 0x9C && keyRef != 0x9D && keyRef != 0x9E) return Answer::Sw(kSwIncorrectP1P2);
  size_t pos = 0;
  uint8_t tag = 0;
  Bytes control;
  if (!ReadItem(apdu.data, &pos, &tag, &control) || tag != 0xAC) return Answer::Sw(kSwWrongData);
  Bytes algorithm;
  size_t p = 0;
  // AC 03 80 01 07, for example, asks for a 2048-bit key.
  if (!ReadItem(control, &p, &tag, &algorithm) || tag != 0x80 || algorithm.size() != 1) return Answer::Sw(kSwWrongData);
  const size_t k = ModulusBytes(algorithm[0]);
  if (k == 0) return Answer::Sw(kSwWrongData);
  EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(k * 8));
  if (key == nullptr) return Answer::Sw(0x6F00);
  // The map takes ownership and replaces any earlier key in the slot. The raw pointer stays valid
  // below because the map holds it.
  keys_[keyRef] = Own(key);
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  // These calls allocate the BIGNUMs, so they are freed here, apart from the key.
  EVP_PKEY_get_bn_param(key, "n", &n);
  EVP_PKEY_get_bn_param(key, "e", &e);
  Bytes modulus(k), exponent(static_cast<size_t>(BN_num_bytes(e)));
  BN_bn2binpad(n, modulus.data(), static_cast<int>(k));
  BN_bn2bin(e, exponent.data());
  BN_free(n);
  BN_free(e);
  Bytes content = Tlv(0x81, modulus);
  const Bytes exp = Tlv(0x82, exponent);
  content.insert(content.end(), exp.begin(), exp.end());
  if (bareTemplate_) return Answer::Ok(content);
  // 7F 49 is a two-byte tag, which Tlv cannot write. For 2048 bits and exponent 65537 the content
  // is 260 + 5 = 265 bytes, so the header reads 7F 49 82 01 09.
  Bytes wrapped{0x7F, 0x49};
  PutLength(&wrapped, content.size());
  wrapped.insert(wrapped.end(), content.begin(), content.end());
  return Answer::Ok(wrapped);
}

PivCard MakePivCard(const PivOptions& options) {
  PivCard card;
  card.sim = std::shared_ptr<SimCard>(MakeCardManagerCard(options.card));
  card.piv = std::make_shared<PivApplet>(options);
  card.sim->AddApplet(kPivAid, card.piv, 5);
  return card;
}

Bytes PivCertificateObject(const Bytes& certificate, uint8_t flag) {
  Bytes out = Tlv(0x70, certificate);
  out.insert(out.end(), {0x71, 0x01, flag, 0xFE, 0x00});
  return out;
}

}  // namespace tl::sim
