// The simulated Open Platform card.
#include "tl/sim/op_card.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "tl/sim/card_manager.h"
#include "tl/sim/gscv2_pin.h"
#include "tl/sim/gscv2_rsa.h"

namespace tl::sim {

// The AIDs share their first five bytes and differ only in the last two. The certificate, data and
// SSO applets, all static ones, have 0x30 as sixth byte and are told apart by the seventh alone.
const Bytes kOpPinAid = {0xA0, 0x00, 0x00, 0x01, 0x67, 0x10, 0x01};
const Bytes kOpPkiAid = {0xA0, 0x00, 0x00, 0x01, 0x67, 0x20, 0x01};
const Bytes kOpCertAid = {0xA0, 0x00, 0x00, 0x01, 0x67, 0x30, 0x01};
const Bytes kOpSkiAid = {0xA0, 0x00, 0x00, 0x01, 0x67, 0x40, 0x01};
const Bytes kOpDataAid = {0xA0, 0x00, 0x00, 0x01, 0x67, 0x30, 0x02};
const Bytes kOpSsoAid = {0xA0, 0x00, 0x00, 0x01, 0x67, 0x30, 0x03};
const Bytes kOpInitialPin = {'0', '0', '0', '0', '0', '0', '0', '0'};
const Bytes kOpUnlockKey = FromHex("505152535455565758595A5B5C5D5E5F");
const Bytes kOpSkiKey = FromHex("606162636465666768696A6B6C6D6E6F");
// Laid out like the gates passed to AtLeast. At 01 00 00 16 it meets the highest gate used here,
// so RESET PIN exists and the unlock-key rule comes from the properties.
const Bytes kOpVersionCurrent = {0x01, 0x00, 0x00, 0x16};

namespace {

constexpr uint8_t kCla = 0x80;
constexpr uint8_t kInsProperties = 0x56;
constexpr uint8_t kInsReadBuffer = 0x52;
constexpr uint8_t kInsUpdateBuffer = 0x58;
constexpr uint8_t kInsVerify = 0x20;
constexpr uint8_t kInsChange = 0x24;
constexpr uint8_t kInsResetPin = 0x38;
constexpr uint8_t kInsChallenge = 0x84;
constexpr uint8_t kInsAuthenticate = 0x42;  // unblock, SKI external auth, PKI private-key operation
constexpr uint8_t kInsPutKey = 0xD8;
constexpr uint8_t kInsUpdateProperties = 0x26;
constexpr uint8_t kInsGetCode = 0x46;
constexpr uint8_t kInsGetCertificate = 0x36;
constexpr uint16_t kSwWrongCrypt = 0x6300;
constexpr uint16_t kSwNotInitialised = 0x6981;
// Handlers and builders write fixed offsets as high as byte 48, so a shorter array would be
// overrun.
constexpr size_t kAnswerSize = 49;

// Version bytes compared as a byte string.
bool AtLeast(const Bytes& props, const Bytes& gate) {
  // Byte 0 is the type and bytes 1 to 4 the version, so a shorter array holds no full version and
  // counts as older than the gate.
  if (props.size() < 5) return false;
  // Negating "less than" gives "at least", and an equal version passes. For example 01 00 00 16
  // passes the gate 01 00 00 0E, because 0x16 is above 0x0E in the first byte that differs.
  return !std::lexicographical_compare(props.begin() + 1, props.begin() + 5, gate.begin(), gate.end());
}

// The version must hold at least four bytes, as the copy does not check. Everything after byte 4
// starts as zero, and a rule left at zero means free access in Allowed.
Bytes Answer49(uint8_t type, const Bytes& version) {
  Bytes p(kAnswerSize, 0);
  p[0] = type;
  std::copy(version.begin(), version.begin() + 4, p.begin() + 1);
  return p;
}

// An 8-byte key K becomes K || K. Triple-DES with two equal halves gives the same result as single
// DES, so one cipher call serves both key lengths. Other lengths pass through as they are.
Bytes Key16(const Bytes& key) {
  if (key.size() == 8) {
    Bytes k = key;
    k.insert(k.end(), key.begin(), key.end());
    return k;
  }
  return key;
}

Bytes Challenge() {
  Bytes c(8);
  if (RAND_bytes(c.data(), 8) != 1) c.assign(8, 0x5A);
  return c;
}

}  // namespace

// ---- common -----------------------------------------------------------------

OpApplet::OpApplet(std::string name, Bytes properties, std::shared_ptr<OpSecurity> security)
    : security_(std::move(security)), name_(std::move(name)), props_(std::move(properties)) {}

// Asking can change state: rule 5 spends the one use that a successful VERIFY granted, so a second
// call for the same command would be refused. Rule 6 lasts as long as the PIN stays verified, and
// rule 2 follows the result of the SKI external authentication. A value without a case is refused.
bool OpApplet::Allowed(uint8_t rule) {
  switch (rule) {
    case 0: return true;
    case 2: return security_->externalAuth;
    case 5:
      if (!security_->pinForOneUse) return false;
      security_->pinForOneUse = false;
      return true;
    case 6: return security_->pinVerified;
    default: return false;
  }
}

Answer OpApplet::Process(const Apdu& apdu, Session& session) {
  if (apdu.cla == kCla && apdu.ins == kInsProperties) {
    if (apdu.p1 != 0 || apdu.p2 != 0) return Answer::Sw(kSwIncorrectP1P2);
    return Answer::Ok(props_);
  }
  // The properties above are answered without consulting a rule. An empty result from Command
  // means the applet does not know the instruction or class, and becomes the "instruction not
  // supported" status here.
  if (auto a = Command(apdu, session)) return *a;
  return Answer::Sw(kSwInsNotSupported);
}

// ---- static -------------------------------------------------------------------

void OpStaticApplet::AddEntry(const Bytes& tag5, const Bytes& value) {
  pair_.tags.insert(pair_.tags.end(), tag5.begin(), tag5.end());
  // Lengths up to 254 take one byte. From 255 on, 0xFF announces a two-byte length, low byte
  // first: 300 bytes (0x012C) are written as FF 2C 01.
  if (value.size() < 0xFF) {
    pair_.tags.push_back(static_cast<uint8_t>(value.size()));
  } else {
    pair_.tags.push_back(0xFF);
    pair_.tags.push_back(static_cast<uint8_t>(value.size()));
    pair_.tags.push_back(static_cast<uint8_t>(value.size() >> 8));
  }
  // Values are joined without separators, so a reader finds one by adding up the lengths before
  // it. Tags and values must therefore be appended in the same order.
  pair_.values.insert(pair_.values.end(), value.begin(), value.end());
}

std::optional<Answer> OpStaticApplet::Command(const Apdu& apdu, Session&) {
  if (apdu.cla != kCla) return std::nullopt;
  if (apdu.ins == kInsReadBuffer) {
    // The length is tested before the rule, which keeps data[0] in range and keeps a malformed
    // read from spending a one-use PIN permission.
    if (apdu.data.size() != 2) return Answer::Sw(kSwWrongLength);
    // A first data byte of 1 selects the tags, guarded by the low half of byte 5. Anything else is
    // guarded by the high half of byte 6, so tags may be readable while values still need the PIN.
    const uint8_t rule = apdu.data[0] == 1 ? Low(5) : High(6);
    if (!Allowed(rule)) return Answer::Sw(kSwSecurityStatus);
    return BufferCommand(pair_, apdu);
  }
  if (apdu.ins == kInsUpdateBuffer) {
    if (!Allowed(High(5))) return Answer::Sw(kSwSecurityStatus);
    return BufferCommand(pair_, apdu);
  }
  return std::nullopt;
}

// ---- PIN ----------------------------------------------------------------------

OpPinApplet::OpPinApplet(Bytes properties, std::shared_ptr<OpSecurity> security, const Bytes& pin, int maxTries)
    : OpApplet("pin", std::move(properties), std::move(security)), counter_(Bytes{}, maxTries) {
  // The reference is stored in its fixed-length field form, because VERIFY and CHANGE hand the
  // received field to the counter without converting it.
  counter_.Set(Field(pin));
}

// The shared object is overwritten in place and the pointer kept, so the other applets lose the
// PIN and external authentication state at the same moment. The try counter and the unlock key are
// not touched.
void OpPinApplet::Reset() {
  *security_ = OpSecurity{};
  challenge_.clear();
}

// Byte 19 counts only from version 01 00 00 0E on and when it is not zero; otherwise the field is
// 8 bytes. VERIFY, CHANGE and unblock all take their expected lengths from here.
size_t OpPinApplet::FieldLength() const {
  const Bytes& p = Properties();
  if (!AtLeast(p, {0x01, 0x00, 0x00, 0x0E}) || p.size() < 20 || p[19] == 0) return 8;
  return p[19];
}

Bytes OpPinApplet::Field(const Bytes& pin) const { return GscPinField(pin, FieldLength()); }

std::optional<Answer> OpPinApplet::Command(const Apdu& apdu, Session&) {
  if (apdu.cla != kCla) return std::nullopt;
  const size_t l = FieldLength();
  switch (apdu.ins) {
    case kInsVerify: {
      // An empty VERIFY reports the state without costing a try. The order of the tests sets the
      // priority: a verified PIN hides a block, and a block hides the initial-PIN status.
      if (apdu.data.empty()) {  // state query
        if (security_->pinVerified) return Answer::Sw(kSwOk);
        if (counter_.Blocked()) return Answer::Sw(kSwAuthBlocked);
        if (initialPin) return Answer::Sw(kSwNotInitialised);
        // The low four bits carry the tries left, so two remaining tries answer 6302.
        return Answer::Sw(static_cast<uint16_t>(0x6300 | (counter_.Tries() & 0x0F)));
      }
      if (apdu.data.size() != l) return Answer::Sw(kSwWrongLength);
      const auto r = counter_.Verify(apdu.data);
      // Both flags are rewritten on each attempt, so a wrong PIN also withdraws an earlier
      // verification. Success grants the lasting permission of rule 6 and a single use for rule 5.
      security_->pinVerified = r == PinCounter::Result::kOk;
      security_->pinForOneUse = security_->pinVerified;
      return Answer::Sw(counter_.Sw(r, true));
    }
    case kInsChange: {
      if (apdu.p1 != 0x01) return Answer::Sw(kSwIncorrectP1P2);
      if (apdu.data.size() != 2 * l) return Answer::Sw(kSwWrongLength);
      // The data is the old field followed by the new one: with a length of 8, bytes 0 to 7 are
      // checked and bytes 8 to 15 stored. The check goes through the counter, so a wrong old PIN
      // is counted as in VERIFY.
      const auto r = counter_.Verify(Bytes(apdu.data.begin(), apdu.data.begin() + static_cast<long>(l)));
      if (r == PinCounter::Result::kOk) {
        counter_.Set(Bytes(apdu.data.begin() + static_cast<long>(l), apdu.data.end()));
        initialPin = false;
        security_->pinVerified = true;
      }
      return Answer::Sw(counter_.Sw(r, true));
    }
    case kInsResetPin:
      // Older versions lack this instruction, and returning nothing gives them the same answer as
      // an unknown one.
      if (!AtLeast(Properties(), {0x01, 0x00, 0x00, 0x16})) return std::nullopt;
      security_->pinVerified = false;
      security_->pinForOneUse = false;
      return Answer::Sw(kSwOk);
    case kInsChallenge:
      if (apdu.p3.value_or(0) != 8) return Answer::Sw(kSwWrongLength);
      challenge_ = Challenge();
      return Answer::Ok(challenge_);
    case kInsAuthenticate: {  // unblock: response [|| new field]
      if (apdu.data.size() != 8 && apdu.data.size() != 8 + l) return Answer::Sw(kSwWrongLength);
      // Unblocking needs both a stored key and a challenge fetched beforehand with GET CHALLENGE.
      if (unlockKey.empty() || challenge_.empty()) return Answer::Sw(kSwConditions);
      const Bytes expected = GscTdesEcb(unlockKey, challenge_);
      // The challenge is dropped before the comparison, so each one allows a single attempt
      // whether it succeeds or not. The next attempt needs a new GET CHALLENGE.
      challenge_.clear();
      if (CRYPTO_memcmp(expected.data(), apdu.data.data(), 8) != 0) return Answer::Sw(kSwWrongCrypt);
      counter_.Unblock();
      if (apdu.data.size() > 8) counter_.Set(Bytes(apdu.data.begin() + 8, apdu.data.end()));
      return Answer::Sw(kSwOk);
    }
    case kInsPutKey: {  // 00 81 10 key16 00
      // The 20 bytes are three header bytes, sixteen key bytes and one trailing byte, which is why
      // the key is taken from offsets 3 to 18. The size is tested first so that the indexing stays
      // in range.
      if (apdu.data.size() != 0x14 || apdu.data[1] != 0x81 || apdu.data[2] != 0x10) return Answer::Sw(kSwWrongLength);
      // From version 01 00 00 16 on, the rule is the low half of byte 32. Before that it is 4,
      // which has no case in Allowed, so the command is refused and the key can only be set
      // through the member.
      const uint8_t rule = AtLeast(Properties(), {0x01, 0x00, 0x00, 0x16}) ? Low(32) : 4;
      if (!Allowed(rule)) return Answer::Sw(kSwSecurityStatus);
      unlockKey.assign(apdu.data.begin() + 3, apdu.data.begin() + 19);
      return Answer::Sw(kSwOk);
    }
    case kInsUpdateProperties: {
      Bytes& p = Properties();
      if (apdu.p1 == 0x00 && apdu.data.size() == 1) {  // change-PIN flag
        p[18] = apdu.data[0];
        return Answer::Sw(kSwOk);
      }
      // Bytes 0 and 6 of the data are ignored; the others are scattered over the properties in the
      // order noted here. Byte 18 is the same flag that the one-byte form sets.
      if (apdu.p1 == 0x01 && apdu.data.size() == 9) {  // 00 b46 b5 b6 b7 flag 00 b40 b44
        const Bytes& d = apdu.data;
        p[46] = d[1];
        p[5] = d[2];
        p[6] = d[3];
        p[7] = d[4];
        p[18] = d[5];
        p[40] = d[7];
        p[44] = d[8];
        return Answer::Sw(kSwOk);
      }
      return Answer::Sw(kSwWrongLength);
    }
    default:
      return std::nullopt;
  }
}

// ---- SKI ----------------------------------------------------------------------

std::optional<Answer> OpSkiApplet::Command(const Apdu& apdu, Session&) {
  if (apdu.cla != kCla) return std::nullopt;
  Bytes& p = Properties();
  switch (apdu.ins) {
    case kInsChallenge:
      if (apdu.p3.value_or(0) != 8) return Answer::Sw(kSwWrongLength);
      challenge_ = Challenge();
      return Answer::Ok(challenge_);
    case kInsAuthenticate: {
      if (apdu.data.size() != 8) return Answer::Sw(kSwWrongLength);
      // A missing key is reported ahead of a missing challenge, and leaves a pending challenge in
      // place.
      if (key.empty()) return Answer::Sw(kSwAuthBlocked);
      if (challenge_.empty()) return Answer::Sw(kSwConditions);
      const Bytes expected = GscTdesEcb(Key16(key), challenge_);
      challenge_.clear();
      // The result goes into the shared state, where rule 2 of every applet reads it. A failed
      // attempt also clears an earlier success.
      security_->externalAuth = CRYPTO_memcmp(expected.data(), apdu.data.data(), 8) == 0;
      return Answer::Sw(security_->externalAuth ? kSwOk : kSwWrongCrypt);
    }
    case kInsGetCode: {
      if (!Allowed(High(6))) return Answer::Sw(kSwSecurityStatus);
      if (key.empty()) return Answer::Sw(kSwAuthBlocked);
      Bytes block = apdu.data;
      // Input is cut or zero-padded to exactly one cipher block, so 3 bytes are followed by five
      // zeros.
      block.resize(8, 0);
      const Bytes code = GscTdesEcb(Key16(key), block);
      // Zero in byte 29 means the full 8 bytes, and larger values are capped at 8. A value of 6
      // returns the first six bytes of the cryptogram.
      const size_t n = std::min<size_t>(p[29] == 0 ? 8 : p[29], 8);
      return Answer::Ok(Bytes(code.begin(), code.begin() + static_cast<long>(n)));
    }
    case kInsPutKey: {  // P1 01: 00 83 L key 00; P1 02: 8-byte counter
      if (!Allowed(Low(6))) return Answer::Sw(kSwSecurityStatus);
      if (apdu.p1 == 0x01) {
        if (apdu.data.size() < 4 || apdu.data[1] != 0x83) return Answer::Sw(kSwWrongLength);
        const size_t n = apdu.data[2];
        // Zero deletes the key, 8 is expanded later by Key16, and 16 is used directly. The total
        // must be three header bytes, the key and one trailing byte, so a 16-byte key needs 20
        // bytes.
        if ((n != 0 && n != 8 && n != 16) || apdu.data.size() != n + 4) return Answer::Sw(kSwWrongLength);
        key.assign(apdu.data.begin() + 3, apdu.data.begin() + 3 + static_cast<long>(n));
        // Deleting leaves the last key length in byte 28 and clears only the presence flag in byte
        // 35. Assigning the key member directly updates neither byte.
        if (n != 0) p[28] = static_cast<uint8_t>(n);
        p[35] = n != 0 ? 1 : 0;
        return Answer::Sw(kSwOk);
      }
      if (apdu.p1 == 0x02) {
        if (apdu.data.size() != 12) return Answer::Sw(kSwWrongLength);
        // Only data bytes 3 to 6 are kept. They land in bytes 31 to 34, just below the
        // key-presence flag in byte 35.
        std::copy(apdu.data.begin() + 3, apdu.data.begin() + 7, p.begin() + 31);  // the value, then FF padding
        return Answer::Sw(kSwOk);
      }
      return Answer::Sw(kSwIncorrectP1P2);
    }
    case kInsUpdateProperties:  // key length, response length, flags, byte 48
      if (apdu.data.size() != 4) return Answer::Sw(kSwWrongLength);
      if (!Allowed(Low(5))) return Answer::Sw(kSwSecurityStatus);
      p[28] = apdu.data[0];
      p[29] = apdu.data[1];
      p[30] = apdu.data[2];
      p[48] = apdu.data[3];
      return Answer::Sw(kSwOk);
    default:
      return std::nullopt;
  }
}

// ---- PKI ----------------------------------------------------------------------

namespace {

// These numbers hold private key parts, so their memory is wiped before it is released.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn ToBn(const Bytes& b) { return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr)); }

// OPENSSL_cleanse is not optimised away as a plain fill before a clear could be. It has to run
// first, while the size still covers the bytes.
void Cleanse(Bytes& b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
  b.clear();
}

}  // namespace

OpPkiApplet::~OpPkiApplet() { Erase(); }

// Drops the key in both its forms, along with any half-received input block. The properties are
// left alone, so callers maintain the key flag in byte 46 themselves.
void OpPkiApplet::Erase() {
  Cleanse(block_);
  for (Bytes& c : components_) Cleanse(c);
  components_.clear();
  EVP_PKEY_free(key_);
  key_ = nullptr;
}

void OpPkiApplet::SetKey(EVP_PKEY* key) {
  Erase();
  key_ = key;
  // The applet takes a reference of its own; the caller keeps its reference and must still free
  // it.
  if (key_ != nullptr) EVP_PKEY_up_ref(key_);
  Bytes& p = Properties();
  const int bytes = key_ != nullptr ? EVP_PKEY_get_size(key_) : 0;
  // A 2048-bit key has 256 bytes, which does not fit in one byte, so 1 stands for it. A 1024-bit
  // key is stored as 128. GENERATE reads the same coding back.
  if (key_ != nullptr) p[28] = bytes == 256 ? 1 : static_cast<uint8_t>(bytes);
  p[46] = key_ != nullptr ? 1 : 0;
}

// Without a key object the size comes from the product of the first two components, so at least
// those two must be loaded. Two 64-byte primes with their top bits set give 128 bytes.
size_t OpPkiApplet::ModulusBytes() const {
  if (key_ != nullptr) return static_cast<size_t>(EVP_PKEY_get_size(key_));
  Bn p = ToBn(components_[0]), q = ToBn(components_[1]), n(BN_new());
  BN_CTX* ctx = BN_CTX_new();
  BN_mul(n.get(), p.get(), q.get(), ctx);
  BN_CTX_free(ctx);
  return static_cast<size_t>(BN_num_bytes(n.get()));
}

// x^d mod n, with the key or by the Chinese remainder theorem from the
// loaded components.
Bytes OpPkiApplet::Compute(const Bytes& block) const {
  if (key_ != nullptr) return RsaRawPrivate(key_, block);
  // The components are used by position, so they must have been loaded as p, q, dp, dq, qInv.
  Bn p = ToBn(components_[0]), q = ToBn(components_[1]), dp = ToBn(components_[2]), dq = ToBn(components_[3]),
     qInv = ToBn(components_[4]), c = ToBn(block);
  Bn m1(BN_new()), m2(BN_new()), h(BN_new()), m(BN_new());
  BN_CTX* ctx = BN_CTX_new();
  BN_mod_exp(m1.get(), c.get(), dp.get(), p.get(), ctx);
  BN_mod_exp(m2.get(), c.get(), dq.get(), q.get(), ctx);
  // The halves are joined as m = m2 + q * ((m1 - m2) * qInv mod p). With p=7, q=5, dp=5, dq=1,
  // qInv=3 and c=3: m1=5, m2=3, h=2*3 mod 7=6 and m=3+6*5=33, which equals 3^5 mod 35.
  BN_mod_sub(h.get(), m1.get(), m2.get(), p.get(), ctx);
  BN_mod_mul(h.get(), h.get(), qInv.get(), p.get(), ctx);
  BN_mul(m.get(), h.get(), q.get(), ctx);
  BN_add(m.get(), m.get(), m2.get());
  BN_CTX_free(ctx);
  // The result is padded on the left to the modulus length; otherwise a result with leading zero
  // bytes would come out short.
  Bytes out(ModulusBytes());
  BN_bn2binpad(m.get(), out.data(), static_cast<int>(out.size()));
  return out;
}

std::optional<Answer> OpPkiApplet::Command(const Apdu& apdu, Session&) {
  if (apdu.cla != kCla) return std::nullopt;
  Bytes& props = Properties();
  if (apdu.ins == kInsAuthenticate) {
    if (!Allowed(Low(5))) return Answer::Sw(kSwSecurityStatus);
    if (!HasKey()) return Answer::Sw(kSwAuthBlocked);
    if (apdu.p1 != 0x80 && apdu.p1 != 0x00) return Answer::Sw(kSwIncorrectP1P2);
    // P1 0x80 means more data follows and 0x00 ends the chain. A 256-byte block exceeds the 255
    // data bytes of a short command, so it may arrive as 200 bytes with 0x80 and 56 with 0x00.
    block_.insert(block_.end(), apdu.data.begin(), apdu.data.end());
    if (apdu.p1 == 0x80) return Answer::Sw(kSwOk);
    Bytes block;
    // The swap empties the collected block whatever the outcome, so a chain of the wrong total
    // length does not spill into the next one.
    block.swap(block_);
    Answer a = block.size() == ModulusBytes() ? Answer::Ok(Compute(block)) : Answer::Sw(kSwWrongLength);
    Cleanse(block);
    return a;
  }
  if (apdu.ins == kInsGetCode) {  // GENERATE
    if (!Allowed(High(5))) return Answer::Sw(kSwSecurityStatus);
    const size_t bytes = props[28] == 1 ? 256 : props[28];
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", bytes * 8);
    if (key == nullptr) return Answer::Sw(0x6F00);
    // SetKey wipes the previous key and takes its own reference, so releasing the local one
    // afterwards leaves key_ valid for reading the modulus.
    SetKey(key);
    EVP_PKEY_free(key);
    BIGNUM* n = nullptr;
    if (EVP_PKEY_get_bn_param(key_, OSSL_PKEY_PARAM_RSA_N, &n) != 1) return Answer::Sw(0x6F00);
    Bytes modulus(bytes);
    BN_bn2binpad(n, modulus.data(), static_cast<int>(bytes));
    BN_free(n);
    return Answer::Ok(modulus);
  }
  if (apdu.ins == kInsPutKey) {  // key byte, A3, n, component, 00
    if (!Allowed(Low(6))) return Answer::Sw(kSwSecurityStatus);
    // The length byte covers the component alone; the fixed 4 are the two bytes before it, the
    // length itself and the trailing byte. The minimum size is tested first to keep the indexing
    // in range.
    if (apdu.data.size() < 4 || apdu.data[1] != 0xA3 || apdu.data.size() != apdu.data[2] + 4u)
      return Answer::Sw(kSwWrongLength);
    if (apdu.data[2] == 0) {
      Erase();
      props[46] = 0;
      return Answer::Sw(kSwOk);
    }
    // Each command brings one component. The first one after a complete set or a whole key starts
    // a new load, while a partial set of one to four is extended.
    if (key_ != nullptr || components_.size() == 5) Erase();
    components_.emplace_back(apdu.data.begin() + 3, apdu.data.end() - 1);
    // The fifth component completes the key; only then are its size and the key flag published in
    // the properties.
    if (components_.size() == 5) {
      const size_t bytes = ModulusBytes();
      props[28] = bytes == 256 ? 1 : static_cast<uint8_t>(bytes);
      props[46] = 1;
    }
    return Answer::Sw(kSwOk);
  }
  if (apdu.ins == kInsGetCertificate) {
    if (certificate.empty()) return Answer::Sw(kSwNotInitialised);
    // The offset survives between commands, so a certificate replaced by a shorter one could leave
    // it past the end. Reading then restarts at the beginning.
    if (certificateOffset_ >= certificate.size()) certificateOffset_ = 0;
    const size_t asked = apdu.le.value_or(256);
    const size_t n = std::min(asked, certificate.size() - certificateOffset_);
    Answer a = Answer::Ok(Bytes(certificate.begin() + static_cast<long>(certificateOffset_),
                                certificate.begin() + static_cast<long>(certificateOffset_ + n)));
    certificateOffset_ += n;
    const size_t left = certificate.size() - certificateOffset_;
    if (left == 0) {
      certificateOffset_ = 0;
    } else {
      // The low byte tells how much is left, capped at 255. Reading 100 of 150 bytes answers 6332,
      // and reading the other 50 answers success and rewinds the offset.
      a.sw = static_cast<uint16_t>(0x6300 | std::min<size_t>(left, 0xFF));
    }
    return a;
  }
  return std::nullopt;
}

// ---- answers and the card -------------------------------------------------------

void SetOpLabel(Bytes& p, const std::string& label) {
  const size_t n = std::min<size_t>(label.size(), 16);
  p[9] = static_cast<uint8_t>(n);
  // All 16 label bytes are cleared first, so a shorter label leaves no remains of a longer one.
  // The array must reach at least byte 25.
  std::fill(p.begin() + 10, p.begin() + 26, 0);
  std::copy(label.begin(), label.begin() + static_cast<long>(n), p.begin() + 10);
}

// Byte 19 feeds FieldLength, and the low half of byte 32 is the rule for writing the unlock key.
// The update command can later overwrite several of the others.
Bytes OpPinProperties(const Bytes& version) {
  Bytes p = Answer49(kOpTypePin, version);
  p[5] = 4;     // minimum PIN length
  p[6] = 8;     // maximum
  p[7] = 1;     // weak PINs refused
  p[18] = 0;    // change-PIN flag
  p[19] = 8;    // effective PIN length
  for (int i = 0; i < 12; ++i) p[20 + i] = static_cast<uint8_t>(0xC0 + i);  // profile UID
  p[32] = 0x16;  // unlock parameter 1, unlock-key rule 6
  p[33] = 0x66;  // RESET PIN rule 6, further rule 6
  p[36] = 1;
  p[37] = 1;    // unlock mode
  p[40] = 1;    // unlock challenge allowed
  p[43] = 1;
  p[44] = 0;    // not standalone
  p[45] = 3;    // attribute 215
  p[46] = 3;    // attribute 216
  return p;
}

Bytes OpPkiProperties(const Bytes& certAid, const Bytes& version) {
  Bytes p = Answer49(kOpTypePki, version);
  p[5] = 0x66;  // generate after PIN, private key after PIN
  p[6] = 0x06;  // a3 0, key components after PIN
  SetOpLabel(p, "PKI1");
  p[28] = 0x80;  // 1024-bit
  p[29] = static_cast<uint8_t>(certAid.size());
  // The copy is not bounded. An AID of up to 16 bytes ends at byte 45, just before the key flag.
  std::copy(certAid.begin(), certAid.end(), p.begin() + 30);
  p[46] = 0;  // no key yet
  p[47] = 0;  // credential counter
  p[48] = 0;
  return p;
}

Bytes OpStaticProperties(uint8_t rules5, uint8_t rules6, uint16_t maxTags, uint16_t maxValues, const Bytes& version) {
  Bytes p = Answer49(kOpTypeStatic, version);
  p[5] = rules5;
  p[6] = rules6;
  // The version must already be in place, as the byte order depends on it. A limit of 0x0400 is
  // written as 00 04 from version 01 00 00 0B on, and as 04 00 before.
  const bool highFirst = !AtLeast(p, {0x01, 0x00, 0x00, 0x0B});
  auto put = [&](size_t at, uint16_t v) {
    p[at] = static_cast<uint8_t>(highFirst ? v >> 8 : v);
    p[at + 1] = static_cast<uint8_t>(highFirst ? v : v >> 8);
  };
  put(28, maxTags);
  put(30, maxValues);
  return p;
}

Bytes OpSkiProperties(const Bytes& version) {
  Bytes p = Answer49(kOpTypeSki, version);
  p[5] = 0x66;  // a1, properties update after PIN
  p[6] = 0x66;  // GET CODE after PIN, key write after PIN
  SetOpLabel(p, "SKI1");
  p[28] = 16;   // two-key Triple-DES
  p[29] = 8;    // code length
  p[30] = 0x01;
  p[48] = 8;
  return p;
}

OpCard MakeOpCard(const OpOptions& options) {
  OpCard card;
  card.sim = MakeCardManagerCard(options.card);
  // One security object is shared by all the applets, which is how a PIN verified in the PIN
  // applet opens the rules of the others.
  card.security = std::make_shared<OpSecurity>();
  card.pin = std::make_shared<OpPinApplet>(OpPinProperties(), card.security, options.pin);
  card.pin->initialPin = options.initialPin;
  card.pki = std::make_shared<OpPkiApplet>("pki1", OpPkiProperties(kOpCertAid), card.security);
  // Rules 0x60 and 0x00 leave both buffers free to read and require the PIN for updates. The SSO
  // applet below uses 0x66 and 0x60, so reading its tags and values needs the PIN as well.
  card.cert = std::make_shared<OpStaticApplet>("cert1", OpStaticProperties(0x60, 0x00, 0x0400, 0x1000), card.security);
  SetOpLabel(card.cert->Properties(), "CERT1");
  card.ski = std::make_shared<OpSkiApplet>("ski1", OpSkiProperties(), card.security);
  card.data = std::make_shared<OpStaticApplet>("data1", OpStaticProperties(0x60, 0x00, 0x0400, 0x0800), card.security);
  SetOpLabel(card.data->Properties(), "DATA1");
  card.sso = std::make_shared<OpStaticApplet>("sso1", OpStaticProperties(0x66, 0x60, 0x0200, 0x0400), card.security);
  SetOpLabel(card.sso->Properties(), "SSO1");
  card.sim->AddApplet(kOpPinAid, card.pin);
  card.sim->AddApplet(kOpPkiAid, card.pki);
  card.sim->AddApplet(kOpCertAid, card.cert);
  card.sim->AddApplet(kOpSkiAid, card.ski);
  card.sim->AddApplet(kOpDataAid, card.data);
  card.sim->AddApplet(kOpSsoAid, card.sso);
  return card;
}

// The first number becomes the Family value in the registry text, for example 3 for the PIN
// container. The three static applets share family 2.
std::vector<OpProfileContainer> OpProfileContainers() {
  return {
      {"CM", kCardManagerAid, 6, 0, 0},  {"PIN", kOpPinAid, 3, 0, 0},   {"PKI1", kOpPkiAid, 1, 1, 0},
      {"CERT1", kOpCertAid, 2, 0, 0},    {"SKI1", kOpSkiAid, 0, 1, 0},  {"DATA1", kOpDataAid, 2, 1, 0},
      {"SSO1", kOpSsoAid, 2, 0, 1},
  };
}

std::string OpProfileRegistry(const std::string& profile, const std::vector<OpProfileContainer>& containers,
                              std::optional<uint32_t> cacProfile) {
  // The closing bracket is left off so that the same prefix serves the profile key and, with a
  // container name appended, each subkey.
  const std::string key =
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Marrowby\\Tolvane\\Card Discovery\\Profiles\\" + profile;
  auto dword = [](uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", v);
    return std::string("dword:") + text;
  };
  std::string t = key + "]\n";
  if (cacProfile) t += "\"CACProfile\"=" + dword(*cacProfile) + "\n";
  t += "\n";
  for (const auto& c : containers) {
    t += key + "\\" + c.name + "]\n";
    t += "\"ContainerNameVop\"=hex:" + Hex(c.aid) + "\n";
    t += "\"Family\"=" + dword(c.family) + "\n";
    t += "\"InitCred\"=" + dword(c.initCred) + "\n";
    t += "\"Presence\"=" + dword(c.presence) + "\n\n";
  }
  return t;
}

// Layout: a count of 2, then for each applet a length byte, the AID and three closing bytes. The
// middle closing byte, 6 or 3, matches the family given for CM and PIN in OpProfileContainers.
Bytes OpSeedAppletList(const Bytes& cardManagerAid, const Bytes& pinAid) {
  Bytes list{2};
  list.push_back(static_cast<uint8_t>(cardManagerAid.size()));
  list.insert(list.end(), cardManagerAid.begin(), cardManagerAid.end());
  list.insert(list.end(), {0x00, 0x06, 0x01});
  list.push_back(static_cast<uint8_t>(pinAid.size()));
  list.insert(list.end(), pinAid.begin(), pinAid.end());
  list.insert(list.end(), {0x00, 0x03, 0x01});
  return list;
}

}  // namespace tl::sim
