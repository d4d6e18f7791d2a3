// PIN commands and secure messaging of the simulated GSC-IS v2 card.
#include "tl/sim/gscv2_pin.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <zlib.h>

#include <stdexcept>

namespace tl::sim {

const Bytes kGscTestPin = {'2', '7', '1', '8', '2', '8'};
const Bytes kGscNewPin = {'1', '6', '1', '8', '0', '3'};
const Bytes kGscUnlockKey = FromHex("404142434445464748494A4B4C4D4E4F");
const Bytes kGscSmAid = FromHex("A0000000790300");
const Bytes kGscSmContainerAid = FromHex("A0000000790301");

namespace {

constexpr uint8_t kInsVerify = 0x20;
constexpr uint8_t kInsChange = 0x24;
constexpr uint8_t kInsReset = 0x2C;
constexpr uint8_t kInsLogout = 0x5A;
constexpr uint8_t kInsChallenge = 0x84;
constexpr uint8_t kInsExternalAuth = 0x82;
constexpr uint8_t kInsChangeFlag = 0x26;
constexpr uint8_t kInsPutKey = 0xD8;
constexpr uint8_t kInsGeneralAuth = 0x86;
constexpr uint8_t kInsClose = 0x2A;
constexpr uint8_t kInsProperties = 0x56;
constexpr uint16_t kSwWrongCrypt = 0x6300;
const char kTransformKey[] = "K7M2Q9W4";

// Adds no padding and takes whole 8-byte blocks alone, so callers pad first; empty data throws as
// well. iv is null for ECB.
Bytes Cipher(const EVP_CIPHER* cipher, const Bytes& key, const Bytes* iv, const Bytes& data, bool encrypt) {
  if (data.empty() || data.size() % 8 != 0) throw std::invalid_argument("not whole blocks");
  Bytes out(data.size() + 8);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  const bool ok = ctx != nullptr &&
                  EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv ? iv->data() : nullptr, encrypt ? 1 : 0) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                  EVP_CipherUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size())) == 1 &&
                  EVP_CipherFinal_ex(ctx, out.data() + n, &m) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) throw std::runtime_error("cipher failed");
  out.resize(static_cast<size_t>(n + m));
  return out;
}

// The MAC is the last block of a CBC encryption. Passing the previous MAC as iv ties a command to
// the one before it.
Bytes Mac(const Bytes& key, const Bytes& iv, const Bytes& input) {
  const Bytes c = GscTdesCbc(key, iv, input);
  return Bytes(c.end() - 8, c.end());
}

// size must be larger than the data, because resize would otherwise cut off the 80 marker or the
// data.
Bytes Padded(Bytes data, size_t size) {
  data.push_back(0x80);
  data.resize(size, 0x00);
  return data;
}

// OPENSSL_cleanse is used because a plain fill before a free may be optimised away. The buffer is
// empty afterwards, which other code here reads as not set.
void Cleanse(Bytes& b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
  b.clear();
}

}  // namespace

Bytes GscTdesEcb(const Bytes& key16, const Bytes& data) {
  return Cipher(EVP_des_ede_ecb(), key16, nullptr, data, true);
}

Bytes GscTdesCbc(const Bytes& key16, const Bytes& iv, const Bytes& data, bool encrypt) {
  return Cipher(EVP_des_ede_cbc(), key16, &iv, data, encrypt);
}

// A PIN that fits is filled up with FF: six digits in an 8-byte field get two. A longer one is
// replaced by the end of a CBC encryption, so the field keeps its fixed length.
Bytes GscPinField(const Bytes& pin, size_t fieldLength) {
  if (pin.size() <= fieldLength) {
    Bytes field(fieldLength, 0xFF);
    std::copy(pin.begin(), pin.end(), field.begin());
    return field;
  }
  Bytes padded = pin;
  // Rounds up to whole blocks: 10 bytes become (10 + 7) / 8 x 8 = 16. The result is at least as
  // long as the field, since the PIN was longer than it, so the cut at the end stays in range.
  padded.resize((pin.size() + 7) / 8 * 8, 0x00);
  // Single DES as Triple-DES with three equal keys.
  Bytes key(kTransformKey, kTransformKey + 8);
  // Taken while key is still 8 bytes long, because the next lines extend key to 24.
  const Bytes iv = key;
  key.insert(key.end(), iv.begin(), iv.end());
  key.insert(key.end(), iv.begin(), iv.end());
  const Bytes c = Cipher(EVP_des_ede3_cbc(), key, &iv, padded, true);
  Cleanse(padded);
  return Bytes(c.end() - static_cast<long>(fieldLength), c.end());
}

// ---- PIN --------------------------------------------------------------------

GscPin::GscPin(const Bytes& pin, size_t fieldLength, int maxTries)
    : fieldLength_(fieldLength), counter_(GscPinField(pin, fieldLength), maxTries), unlockKey_(kGscUnlockKey) {}

// Ends what the host has proved in this session. The try counter, the PIN and the unlock key are
// not touched and so last beyond a reset.
void GscPin::Reset() {
  verified_ = false;
  externalAuthenticated_ = false;
  challenge_.clear();
}

std::optional<Answer> GscPin::Process(const Apdu& apdu, Session&) {
  const uint8_t ins = apdu.ins;
  const bool pinIns = ins == kInsVerify || ins == kInsChange || ins == kInsReset;
  const bool known = pinIns || ins == kInsLogout || ins == kInsChallenge || ins == kInsExternalAuth ||
                     ins == kInsChangeFlag || ins == kInsPutKey;
  // No answer lets AcaApplet try its other extensions and then GET ACR.
  if (!known) return std::nullopt;
  if (apdu.cla == 0x80) {
    // Once secure messaging is required, VERIFY and CHANGE in the clear are refused. RESET, logout
    // and the others still work in class 80.
    if (sm_ != nullptr && (ins == kInsVerify || ins == kInsChange)) return Answer::Sw(kSwSecurityStatus);
    return Plain(apdu);
  }
  if (apdu.cla != 0x84 || !pinIns) return Answer::Sw(kSwClaNotSupported);
  // Under secure messaging: the session's level decides MAC and encryption.
  if (sm_ == nullptr || !sm_->open) return Answer::Sw(kSwSecurityStatus);
  // Taken from the P1 of the session's GET CHALLENGE, not from the level, which levelOverride can
  // make different. Bit 0 asks for a MAC and bit 1 for encryption, so 03 means both.
  const bool withMac = (sm_->keyReference & 0x01) != 0;
  const bool encrypted = (sm_->keyReference & 0x02) != 0;
  Bytes body = apdu.data;
  Bytes mac;
  if (withMac) {
    if (body.size() < 8) return Answer::Sw(kSwSecurityStatus);
    // The MAC is the last 8 bytes and is not encrypted, so it comes off before decryption.
    mac.assign(body.end() - 8, body.end());
    body.resize(body.size() - 8);
  }
  Bytes plain = body;
  if (encrypted) {
    if (body.empty() || body.size() % 8 != 0) return Answer::Sw(kSwSecurityStatus);
    // The IV is zero for each command; just the MAC is chained. The padding is 80 and zeros, so an
    // 8-byte field arrives as 16 cipher bytes.
    plain = GscTdesCbc(sm_->encKey, Bytes(8, 0), body, false);
    while (!plain.empty() && plain.back() == 0x00) plain.pop_back();
    // With the zeros stripped, the last byte must be the 80 marker. Otherwise the padding is
    // wrong, as it would usually be after a wrong key.
    if (plain.empty() || plain.back() != 0x80) return Answer::Sw(kSwSecurityStatus);
    plain.pop_back();
  }
  if (withMac) {
    const size_t d = plain.size();
    // The MAC covers the header and the plain data, with a length byte that counts the MAC as
    // well. For an 8-byte field that is 84 20 00 00 10 and the field, 13 bytes, padded to 16.
    Bytes input = {0x84, apdu.ins, apdu.p1, apdu.p2, static_cast<uint8_t>(d + 8)};
    input.insert(input.end(), plain.begin(), plain.end());
    const Bytes expected = Mac(sm_->macKey, sm_->chain, Padded(input, 8 * ((d + 6) / 8 + 1)));
    if (CRYPTO_memcmp(expected.data(), mac.data(), 8) != 0) return Answer::Sw(kSwSecurityStatus);
    // Moves on after a matching MAC alone, so a refused command leaves the chain where the host's
    // last accepted one put it. The session state is shared, so closing the session continues this
    // chain.
    sm_->chain = mac;
  }
  // From here the command looks like one sent in the clear, so both routes meet the same checks in
  // Plain.
  Apdu inner = apdu;
  inner.cla = 0x80;
  inner.data = plain;
  inner.p3 = static_cast<uint8_t>(plain.size());
  Cleanse(plain);
  return Plain(inner);
}

Answer GscPin::Plain(const Apdu& apdu) {
  // Shared by VERIFY and CHANGE, so a successful change also leaves the PIN verified.
  auto pinAnswer = [&](PinCounter::Result r) {
    if (r == PinCounter::Result::kOk) verified_ = true;
    return Answer::Sw(counter_.Sw(r));
  };
  switch (apdu.ins) {
    case kInsVerify:
      // VERIFY without data is a status query and does not go through the counter's Verify. With 3
      // tries left the answer is 63C3.
      if (apdu.data.empty()) {
        if (counter_.Blocked()) return Answer::Sw(kSwAuthBlocked);
        if (verified_) return Answer::Sw(kSwOk);
        return Answer::Sw(static_cast<uint16_t>(0x63C0 | counter_.Tries()));
      }
      if (apdu.p1 != 0x00 || apdu.p2 != 0x00) return Answer::Sw(kSwIncorrectP1P2);
      if (apdu.data.size() != fieldLength_) return Answer::Sw(kSwWrongLength);
      return pinAnswer(counter_.Verify(apdu.data));
    case kInsChange: {
      if (apdu.p1 != 0x01) return Answer::Sw(kSwIncorrectP1P2);
      // Old and new field follow each other: 16 bytes for a field length of 8.
      if (apdu.data.size() != 2 * fieldLength_) return Answer::Sw(kSwWrongLength);
      const Bytes old(apdu.data.begin(), apdu.data.begin() + static_cast<long>(fieldLength_));
      Bytes fresh(apdu.data.begin() + static_cast<long>(fieldLength_), apdu.data.end());
      // The old PIN goes through the same counter as VERIFY, and the new one is set after a match
      // alone.
      const auto r = counter_.Verify(old);
      if (r == PinCounter::Result::kOk) counter_.Set(fresh);
      Cleanse(fresh);
      return pinAnswer(r);
    }
    case kInsReset:
      if (apdu.p1 != 0x02) return Answer::Sw(kSwIncorrectP1P2);
      // Needs a successful EXTERNAL AUTHENTICATE since the last reset.
      if (!externalAuthenticated_) return Answer::Sw(kSwSecurityStatus);
      if (apdu.data.size() != fieldLength_) return Answer::Sw(kSwWrongLength);
      counter_.Set(apdu.data);
      // One authentication pays for one PIN reset. The refusals above return earlier and leave it
      // in place.
      externalAuthenticated_ = false;
      return Answer::Sw(kSwOk);
    case kInsLogout:
      verified_ = false;
      return Answer::Sw(kSwOk);
    case kInsChallenge: {
      if (apdu.p1 != 0x00) return Answer::Sw(kSwIncorrectP1P2);
      challenge_.assign(8, 0);
      RAND_bytes(challenge_.data(), 8);
      return Answer::Ok(challenge_);
    }
    case kInsExternalAuth: {
      // The size test also covers an unlock key that has been taken away; PUT KEY below stores
      // exactly 16 bytes.
      if (unlockKey_.size() != 16) return Answer::Sw(kSwAuthBlocked);
      if (challenge_.empty() || apdu.data.size() != 8) return Answer::Sw(kSwWrongCrypt);
      const Bytes expected = GscTdesEcb(unlockKey_, challenge_);
      // Dropped before the comparison, so another attempt needs a new challenge. A response of the
      // wrong length is refused above and leaves it.
      challenge_.clear();
      if (CRYPTO_memcmp(expected.data(), apdu.data.data(), 8) != 0) return Answer::Sw(kSwWrongCrypt);
      externalAuthenticated_ = true;
      return Answer::Sw(kSwOk);
    }
    case kInsChangeFlag:
      if (apdu.data.size() != 1) return Answer::Sw(kSwWrongLength);
      changePinFlag_ = apdu.data[0];
      return Answer::Sw(kSwOk);
    case kInsPutKey:
      // 20 bytes: one leading byte, 81, the length 16, the key at 3 to 18 and one trailing byte.
      // The first and last are not looked at.
      if (apdu.data.size() != 20 || apdu.data[1] != 0x81 || apdu.data[2] != 16) return Answer::Sw(kSwWrongLength);
      unlockKey_.assign(apdu.data.begin() + 3, apdu.data.begin() + 19);
      return Answer::Sw(kSwOk);
    default:
      return Answer::Sw(kSwInsNotSupported);
  }
}

// The applet's extension list shares ownership, so the reference stays good after ext goes out of
// scope, for as long as the applet keeps the extension.
GscPin& AddGscPin(const GscV2Card& card, const Bytes& pin, size_t fieldLength, int maxTries) {
  auto ext = std::make_shared<GscPin>(pin, fieldLength, maxTries);
  AcaOf(card).AddExtension(ext);
  return *ext;
}

GscPin& GscPinOf(const GscV2Card& card) {
  auto* pin = AcaOf(card).FindExtension<GscPin>();
  if (pin == nullptr) throw std::logic_error("card without PIN commands");
  return *pin;
}

// ---- secure messaging --------------------------------------------------------

struct GscSecureMessaging::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

// Every instance makes its own key pair, so a host has to read the public key from the card.
// state_ is a separate shared object because GscPin works on the same session.
GscSecureMessaging::GscSecureMessaging() : key_(std::make_unique<Key>()), state_(std::make_shared<GscSmSession>()) {
  key_->pkey = EVP_RSA_gen(1024);
  if (key_->pkey == nullptr) throw std::runtime_error("RSA key generation failed");
}

// Defined here, where Key is complete, because the unique_ptr needs that to delete it.
GscSecureMessaging::~GscSecureMessaging() = default;

// Clears the session in place and does not replace the object, since GscPin holds a pointer to the
// same one.
void GscSecureMessaging::Reset() {
  state_->open = false;
  Cleanse(state_->encKey);
  Cleanse(state_->macKey);
}

// Builds two records, exponent then modulus, each with type, length and bytes, all low byte first.
// A leading 00 marks plain records and 01 zlib data. With a 3-byte exponent and a 128-byte modulus
// the records take 11 + 136 = 147 bytes, 148 with the marker.
Bytes GscSecureMessaging::PublicKeyItem(bool compressed) const {
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  EVP_PKEY_get_bn_param(key_->pkey, OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(key_->pkey, OSSL_PKEY_PARAM_RSA_E, &e);
  Bytes modulus(static_cast<size_t>(BN_num_bytes(n)));
  Bytes exponent(static_cast<size_t>(BN_num_bytes(e)));
  BN_bn2lebinpad(n, modulus.data(), static_cast<int>(modulus.size()));
  BN_bn2lebinpad(e, exponent.data(), static_cast<int>(exponent.size()));
  BN_free(n);
  BN_free(e);
  Bytes records;
  auto add = [&](uint32_t type, const Bytes& bytes) {
    // Low byte first: type 122 hex is written as 22 01 00 00.
    for (int i = 0; i < 4; ++i) records.push_back(static_cast<uint8_t>(type >> (8 * i)));
    for (int i = 0; i < 4; ++i) records.push_back(static_cast<uint8_t>(bytes.size() >> (8 * i)));
    records.insert(records.end(), bytes.begin(), bytes.end());
  };
  add(0x122, exponent);
  add(0x120, modulus);
  if (!compressed) {
    records.insert(records.begin(), 0x00);
    return records;
  }
  // compressBound gives the worst case; compress then sets size to the real length, and the buffer
  // is cut to it.
  uLongf size = compressBound(static_cast<uLong>(records.size()));
  Bytes out(size + 1);
  out[0] = 0x01;
  compress(out.data() + 1, &size, records.data(), static_cast<uLong>(records.size()));
  out.resize(size + 1);
  return out;
}

Answer GscSecureMessaging::Process(const Apdu& apdu, Session&) {
  GscSmSession& s = *state_;
  if (apdu.cla == 0x80 && apdu.ins == kInsProperties) {
    if (apdu.p1 != 0x40) return Answer::Sw(kSwIncorrectP1P2);
    // The 3D item tells whether a session is open and its level, the 3E item where the key
    // container is. reportOpen lets a test show an open session when there is none.
    Bytes items = {0x3D, 0x03, 0x00, static_cast<uint8_t>(s.open || reportOpen ? 1 : 0), s.level};
    items.push_back(0x3E);
    items.push_back(static_cast<uint8_t>(kGscSmContainerAid.size()));
    items.insert(items.end(), kGscSmContainerAid.begin(), kGscSmContainerAid.end());
    return Answer::Ok(items);
  }
  if (apdu.cla == 0x80 && apdu.ins == kInsChallenge) {
    // The length 24 may arrive as P3 or as Le, depending on how the command was parsed; either
    // will do.
    if (apdu.p3.value_or(0) != 0x18 && apdu.le.value_or(0) != 0x18) return Answer::Sw(kSwWrongLength);
    s.challenge.assign(24, 0);
    RAND_bytes(s.challenge.data(), 24);
    // P1 is kept for the whole session: its low two bits set the level here and the MAC and
    // encryption checks in GscPin.
    s.keyReference = apdu.p1;
    return Answer::Ok(s.challenge);
  }
  if (apdu.cla == 0x00 && apdu.ins == kInsGeneralAuth) {
    // Needs a GET CHALLENGE first. A successful opening uses the challenge up, so a second one
    // needs a new challenge.
    if (s.challenge.size() != 24) return Answer::Sw(kSwConditions);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key_->pkey, nullptr);
    Bytes block(256);
    size_t size = block.size();
    const bool ok = ctx != nullptr && EVP_PKEY_decrypt_init(ctx) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_decrypt(ctx, block.data(), &size, apdu.data.data(), apdu.data.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    // The decrypted block is 40 bytes: 16 for the encryption key, 16 for the MAC key and the first
    // 8 of the challenge, which show that it was made for this exchange.
    if (!ok || size != 40 || CRYPTO_memcmp(block.data() + 32, s.challenge.data(), 8) != 0) {
      Cleanse(block);
      return Answer::Sw(kSwSecurityStatus);
    }
    // The other 16 challenge bytes encrypt both halves into the session keys, so the same key
    // material gives other keys under another challenge.
    const Bytes diversifier(s.challenge.begin() + 8, s.challenge.end());
    s.encKey = GscTdesEcb(diversifier, Bytes(block.begin(), block.begin() + 16));
    s.macKey = GscTdesEcb(diversifier, Bytes(block.begin() + 16, block.begin() + 32));
    Cleanse(block);
    s.level = levelOverride.value_or(static_cast<uint8_t>(s.keyReference & 0x03));
    // Command header, data length, level and status word make 8 bytes; 80 and seven zeros fill the
    // second block.
    const Bytes input = {0x00, 0x86, 0x00, apdu.p2, static_cast<uint8_t>(apdu.data.size()), s.level, 0x90, 0x00,
                         0x80, 0,    0,    0,       0,  0, 0, 0};
    Bytes mac = Mac(s.macKey, Bytes(8, 0), input);
    // Spoils one answer so that a test can watch the host refuse it. The session on the card still
    // opens.
    if (badMacOnce) {
      mac[0] ^= 0x01;
      badMacOnce = false;
    }
    // The chain starts from zeros and not from the MAC just sent, so the first command's MAC uses
    // a zero IV.
    s.chain.assign(8, 0);
    s.challenge.clear();
    s.open = true;
    ++s.opened;
    Bytes answer = {s.level};
    answer.insert(answer.end(), mac.begin(), mac.end());
    return Answer::Ok(answer);
  }
  if (apdu.cla == 0x84 && apdu.ins == kInsClose) {
    // One data byte and an 8-byte MAC, asked for at any level, even when the PIN commands carry
    // none.
    if (apdu.data.size() != 9) return Answer::Sw(kSwWrongLength);
    if (!s.open) return Answer::Sw(kSwSecurityStatus);
    // Five header bytes, the data byte and 80 00 make exactly one block. A wrong MAC leaves the
    // session open.
    const Bytes input = {0x84, 0x2A, 0x00, 0x00, 0x09, apdu.data[0], 0x80, 0x00};
    const Bytes expected = Mac(s.macKey, s.chain, input);
    if (CRYPTO_memcmp(expected.data(), apdu.data.data() + 1, 8) != 0) return Answer::Sw(kSwSecurityStatus);
    s.open = false;
    ++s.closed;
    return Answer::Sw(kSwOk);
  }
  return Answer::Sw(kSwInsNotSupported);
}

// Installs the messaging applet, its key container, the matching rule tables and the PIN
// requirement. The card must have an access-control applet, or AcaOf throws. The returned
// reference relies on card.sim keeping the applet.
GscSecureMessaging& AddGscSecureMessaging(GscV2Card& card, bool compressedKey) {
  auto sm = std::make_shared<GscSecureMessaging>();
  card.sim->AddApplet(kGscSmAid, sm);
  auto container = std::make_shared<ContainerApplet>("smkey");
  BufferPair pair;
  // The item is a copy made now; it stays right because the key pair is not changed after
  // construction.
  pair.Add(0x69, sm->PublicKeyItem(compressedKey));
  container->AddObject(0x0301, pair);
  sm->keyContainer = container.get();
  card.sim->AddApplet(kGscSmContainerAid, container);
  AcaApplet& aca = AcaOf(card);
  UseSmVariant(aca);
  GscPin* pin = aca.FindExtension<GscPin>();
  // A GscPin added earlier is kept with its PIN and tries; otherwise one with the default settings
  // is added.
  if (pin == nullptr) pin = &AddGscPin(card);
  // Hands over the shared session state; from now on GscPin refuses VERIFY and CHANGE in class 80.
  pin->RequireSecureMessaging(sm->State());
  return *sm;
}

}  // namespace tl::sim
