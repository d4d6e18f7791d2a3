// Key commands of the simulated GSC-IS v2 containers.
#include "tl/sim/gscv2_keys.h"

#include "tl/sim/gscv2_rsa.h"

#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

namespace tl::sim {
namespace {

constexpr uint8_t kInsPutKey = 0xD8;
constexpr uint8_t kInsCompute = 0x42;
constexpr uint8_t kInsGenerate = 0x46;
constexpr uint8_t kInsGetCode = 0x88;
constexpr uint8_t kInsGetChallenge = 0x84;
constexpr uint8_t kInsExternalAuth = 0x82;
constexpr uint16_t kSwNoKey = 0x6983;
constexpr uint16_t kSwWrongData = 0x6A80;
constexpr uint16_t kSwAuthFailed = 0x6300;

// Clears the number before freeing it, since these hold private key parts.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn FromBytes(const Bytes& b) { return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr)); }

// qInv x q = 1 mod p: the components arrived in the right order and byte order.
bool HoldsTogether(const std::vector<Bytes>& c) {
  // The five are p, q, dp, dq and qInv. With p = 11, q = 3 and qInv = 4, 4 x 3 = 12 = 1 mod 11
  // passes; with p and q swapped, 4 x 11 = 44 = 2 mod 3 fails. dp and dq are not part of the
  // check.
  if (c.size() != 5) return false;
  Bn p = FromBytes(c[0]), q = FromBytes(c[1]), qInv = FromBytes(c[4]), r(BN_new());
  BN_CTX* ctx = BN_CTX_new();
  const bool ok = BN_mod_mul(r.get(), qInv.get(), q.get(), p.get(), ctx) == 1 && BN_is_one(r.get());
  BN_CTX_free(ctx);
  return ok;
}

// The object item (51 or 52) of oid in a properties answer, and in it the
// key item (43 or 44): its position.
std::optional<size_t> KeyItem(const Bytes& props, uint16_t oid) {
  // The result points at the key item's value, past tag and length. In the properties
  // MakeGscV2Card sets, the 51 item starts at 7 and the 43 item at 20, so the result is 22: byte
  // 23 is the length in 64-bit units and byte 24 the present flag.
  for (size_t pos = 0; pos + 2 <= props.size();) {
    const size_t n = props[pos + 1];
    // An item that claims more bytes than are left ends the search without a result.
    if (pos + 2 + n > props.size()) return std::nullopt;
    const uint8_t tag = props[pos];
    if (tag == 0x51 || tag == 0x52) {
      // OID and key item are noted separately, so their order inside the object item does not
      // matter. Both start afresh for each object item, so one object's key is not taken for
      // another's.
      bool match = false;
      std::optional<size_t> key;
      for (size_t sub = pos + 2; sub + 2 <= pos + 2 + n;) {
        const size_t m = props[sub + 1];
        if (props[sub] == 0x41 && m == 2 && props[sub + 2] == (oid >> 8) && props[sub + 3] == (oid & 0xFF)) match = true;
        if ((props[sub] == 0x43 || props[sub] == 0x44) && m >= 3) key = sub + 2;
        sub += 2 + m;
      }
      if (match && key) return key;
    }
    pos += 2 + n;
  }
  return std::nullopt;
}

// Changes a copy of the properties and writes it back, so GET PROPERTIES shows the new state. An
// OID without a key item leaves them as they are.
void SetPresent(ContainerApplet& applet, uint16_t oid, bool present) {
  Bytes props = applet.Properties();
  if (auto at = KeyItem(props, oid)) {
    props[*at + 2] = present ? 1 : 0;
    applet.SetProperties(props);
  }
}

// An empty exponent means 01 00 01, that is 65537. Returns null when a step fails, for instance on
// an exponent OpenSSL refuses.
std::shared_ptr<EVP_PKEY> Generate(int bits, const Bytes& exponent) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  Bn e = FromBytes(exponent.empty() ? Bytes{0x01, 0x00, 0x01} : exponent);
  const bool ok = ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) == 1 &&
                  EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e.get()) == 1 && EVP_PKEY_keygen(ctx, &key) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return nullptr;
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// Most significant byte first, without leading zeros: 256 bytes for a 2048-bit key. The getter
// allocates n, and bn takes over freeing it.
Bytes Modulus(EVP_PKEY* key) {
  BIGNUM* n = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1) return {};
  Bn bn(n);
  Bytes out(static_cast<size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, out.data());
  return out;
}

// x^d mod n by CRT from p, q, dp, dq, qInv (most significant byte first);
// empty when the input is not below n.
Bytes CrtPrivate(const std::vector<Bytes>& c, const Bytes& input) {
  // Small example: p = 11, q = 3, dp = 7, dq = 1, qInv = 4, x = 26. m1 = 4^7 mod 11 = 5, m2 = 2
  // mod 3 = 2, h = (5 - 2) x 4 mod 11 = 1, and m = 1 x 3 + 2 = 5; back again, 5^3 mod 33 = 26.
  Bn p = FromBytes(c[0]), q = FromBytes(c[1]), dp = FromBytes(c[2]), dq = FromBytes(c[3]), qInv = FromBytes(c[4]);
  Bn x = FromBytes(input), n(BN_new()), m1(BN_new()), m2(BN_new()), h(BN_new()), m(BN_new());
  BN_CTX* ctx = BN_CTX_new();
  Bytes out;
  if (ctx != nullptr && BN_mul(n.get(), p.get(), q.get(), ctx) == 1 && BN_cmp(x.get(), n.get()) < 0 &&
      BN_mod_exp(m1.get(), x.get(), dp.get(), p.get(), ctx) == 1 &&
      BN_mod_exp(m2.get(), x.get(), dq.get(), q.get(), ctx) == 1 &&
      BN_mod_sub(h.get(), m1.get(), m2.get(), p.get(), ctx) == 1 &&
      BN_mod_mul(h.get(), h.get(), qInv.get(), p.get(), ctx) == 1 && BN_mul(m.get(), h.get(), q.get(), ctx) == 1 &&
      BN_add(m.get(), m.get(), m2.get()) == 1) {
    // Padded to the length of n, so a result with leading zeros keeps its full size and an empty
    // one means failure.
    out.assign(static_cast<size_t>(BN_num_bytes(n.get())), 0);
    BN_bn2binpad(m.get(), out.data(), static_cast<int>(out.size()));
  }
  BN_CTX_free(ctx);
  return out;
}

// RSA compute with a key the object generated or imported.
std::optional<Answer> Compute(ContainerApplet& applet, ContainerKeys& keys, const Apdu& apdu) {
  // No answer means that this object has no complete key here, and the command goes on to the
  // handlers after this one.
  if (apdu.cla != 0x80 || apdu.ins != kInsCompute) return std::nullopt;
  auto it = keys.objects.find(applet.CurrentObject());
  if (it == keys.objects.end()) return std::nullopt;
  ObjectKeys& object = it->second;
  const bool imported = object.rsaPresent && object.components.size() == 5;
  if (!object.generated && !imported) return std::nullopt;
  if (apdu.p2 != 0x00 || (apdu.p1 != 0x80 && apdu.p1 != 0x00)) return Answer::Sw(kSwIncorrectP1P2);
  if (apdu.data.empty()) return Answer::Sw(kSwWrongLength);
  // P1 80 collects a part and P1 00 adds the last one and computes. A 256-byte block can come as
  // 200 bytes under 80 and 56 under 00.
  object.computeInput.insert(object.computeInput.end(), apdu.data.begin(), apdu.data.end());
  if (apdu.p1 == 0x80) return Answer::Sw(kSwOk);
  Bytes block;
  // The swap empties the collected input before the checks, so a refused block does not leave
  // bytes in front of the next one.
  block.swap(object.computeInput);
  if (object.generated) {
    if (block.size() != static_cast<size_t>(EVP_PKEY_get_size(object.generated.get())))
      return Answer::Sw(kSwWrongLength);
    return Answer::Ok(RsaRawPrivate(object.generated.get(), block));
  }
  Bytes out = CrtPrivate(object.components, block);
  // out has the length of the modulus, so this also refuses a block whose number is small enough
  // but which is too short or too long.
  if (out.empty() || block.size() != out.size()) return Answer::Sw(kSwWrongLength);
  return Answer::Ok(out);
}

std::optional<Answer> Handle(ContainerApplet& applet, ContainerKeys& keys, const Apdu& apdu) {
  if (apdu.cla != 0x80) return std::nullopt;
  // The lookup creates an empty entry for an object seen for the first time, so the cases below
  // need no test for a missing one.
  ObjectKeys& object = keys.objects[applet.CurrentObject()];
  switch (apdu.ins) {
    case kInsPutKey: {
      const Bytes& d = apdu.data;
      // The body is 00, key type, value length, value, 00: four bytes around the value. An empty
      // RSA component is thus 00 A3 00 00.
      if (d.size() < 4 || d[0] != 0x00 || d.back() != 0x00 || d[2] != d.size() - 4) return Answer::Sw(kSwWrongLength);
      const Bytes value(d.begin() + 3, d.end() - 1);
      if (d[1] == 0xA3 && (apdu.p1 == 0x80 || apdu.p1 == 0x00)) {
        if (value.empty()) {
          for (auto& c : object.components) OPENSSL_cleanse(c.data(), c.size());
          object.components.clear();
          object.rsaPresent = false;
          SetPresent(applet, applet.CurrentObject(), false);
          return Answer::Sw(kSwOk);
        }
        // Five stored components, accepted or not, mean that this one starts a new set; otherwise
        // it joins those already sent.
        if (object.rsaPresent || object.components.size() == 5) object.components.clear();
        object.rsaPresent = false;
        // A generated key takes precedence in Compute, so it has to go before an import can be
        // used.
        object.generated.reset();
        object.components.push_back(value);
        // P1 80 means that more components follow, so the set is checked and marked present with
        // the last one, P1 00.
        if (apdu.p1 == 0x00) {
          if (!HoldsTogether(object.components)) return Answer::Sw(kSwWrongData);
          object.rsaPresent = true;
          SetPresent(applet, applet.CurrentObject(), true);
        }
        return Answer::Sw(kSwOk);
      }
      if (d[1] == 0x83 && apdu.p1 == 0x01) {
        // 8 bytes are a DES key, 16 a two-key Triple-DES key, and an empty value removes the key
        // and clears its present flag.
        if (!value.empty() && value.size() != 8 && value.size() != 16) return Answer::Sw(kSwWrongLength);
        OPENSSL_cleanse(object.symmetricKey.data(), object.symmetricKey.size());
        object.symmetricKey = value;
        SetPresent(applet, applet.CurrentObject(), !value.empty());
        return Answer::Sw(kSwOk);
      }
      if (d[1] == 0x83 && apdu.p1 == 0x02) {
        if (value.size() != 8) return Answer::Sw(kSwWrongLength);
        object.value = value;
        return Answer::Sw(kSwOk);
      }
      return Answer::Sw(kSwIncorrectP1P2);
    }
    case kInsGenerate: {
      const auto at = KeyItem(applet.Properties(), applet.CurrentObject());
      if (!at) return Answer::Sw(kSwConditions);
      // The host does not send the key length; it comes from the object's key item, 20 hex x 64 =
      // 2048 bits.
      const int bits = applet.Properties()[*at + 1] * 64;
      auto key = Generate(bits, apdu.data);
      if (!key) return Answer::Sw(kSwWrongData);
      object.generated = key;
      // The generated key replaces an imported one, whose private parts are wiped before the list
      // is cleared.
      for (auto& c : object.components) OPENSSL_cleanse(c.data(), c.size());
      object.components.clear();
      object.rsaPresent = true;
      SetPresent(applet, applet.CurrentObject(), true);
      // The true flag holds the modulus back, so the host sees 61xx first and fetches it with GET
      // RESPONSE.
      return Answer{Modulus(key.get()), kSwOk, true};
    }
    case kInsGetCode: {
      if (object.symmetricKey.empty()) return Answer::Sw(kSwNoKey);
      Bytes code = SymmetricEcb(object.symmetricKey, apdu.data);
      // Keeps the first cipher block. SymmetricEcb returns at least 8 bytes, even for empty data,
      // so this does not lengthen the code.
      code.resize(8);
      return Answer::Ok(code);
    }
    case kInsGetChallenge: {
      if (apdu.p1 != 0 || apdu.p2 != 0) return Answer::Sw(kSwIncorrectP1P2);
      // The challenge is kept with the current object, so EXTERNAL AUTHENTICATE must follow while
      // the same object is selected.
      object.challenge.assign(8, 0);
      if (RAND_bytes(object.challenge.data(), 8) != 1) return Answer::Sw(0x6F00);
      return Answer::Ok(object.challenge);
    }
    case kInsExternalAuth: {
      if (object.symmetricKey.empty()) return Answer::Sw(kSwNoKey);
      if (object.challenge.empty()) return Answer::Sw(kSwConditions);
      const Bytes expected = SymmetricEcb(object.symmetricKey, object.challenge);
      // Cleared before the comparison, so a challenge serves for one attempt, right or wrong.
      object.challenge.clear();
      return Answer::Sw(apdu.data == expected ? kSwOk : kSwAuthFailed);
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

// Encrypts block by block without an IV. Data is filled with zeros to whole blocks: 5 bytes become
// 8 and 12 become 16, 8 stay 8, and empty data becomes one zero block.
Bytes SymmetricEcb(const Bytes& key, const Bytes& data) {
  if (key.size() != 8 && key.size() != 16) throw std::invalid_argument("DES or two-key Triple-DES key");
  // Single DES is Triple-DES with three equal keys; two-key is K1 K2 K1.
  Bytes k3(24);
  for (size_t i = 0; i < 8; ++i) {
    k3[i] = key[i];
    k3[8 + i] = key[key.size() == 16 ? 8 + i : i];
    k3[16 + i] = key[i];
  }
  Bytes in = data;
  if (in.empty() || in.size() % 8 != 0) in.resize((in.size() / 8 + 1) * 8, 0);
  Bytes out(in.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  const bool ok = EVP_EncryptInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, k3.data(), nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                  EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1;
  EVP_CIPHER_CTX_free(ctx);
  OPENSSL_cleanse(k3.data(), k3.size());
  if (!ok) throw std::runtime_error("DES failed");
  return out;
}

// The handlers and the caller share one ContainerKeys, so a test can look at or change the state
// that the commands use. Compute goes in front of handlers already added and passes on what it has
// no key for; Handle goes behind them.
std::shared_ptr<ContainerKeys> AddKeyCommands(ContainerApplet& applet) {
  auto keys = std::make_shared<ContainerKeys>();
  applet.AddHandler([keys](ContainerApplet& a, const Apdu& apdu, Session&) { return Handle(a, *keys, apdu); });
  applet.PrependHandler([keys](ContainerApplet& a, const Apdu& apdu, Session&) { return Compute(a, *keys, apdu); });
  // A reset drops a half-sent compute input, so it cannot run into the next block. Keys stay, as
  // on a real card.
  applet.AddResetHook([keys] {
    for (auto& [oid, object] : keys->objects) {
      OPENSSL_cleanse(object.computeInput.data(), object.computeInput.size());
      object.computeInput.clear();
    }
  });
  return keys;
}

}  // namespace tl::sim
