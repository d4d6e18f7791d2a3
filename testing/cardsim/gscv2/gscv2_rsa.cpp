// RSA keys and certificates of the simulated GSC-IS v2 containers.
#include "tl/sim/gscv2_rsa.h"

#include <map>
#include <memory>
#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <zlib.h>

namespace tl::sim {
namespace {

constexpr uint8_t kInsCompute = 0x42;
constexpr uint16_t kSwNoKey = 0x6983;

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// The keys of one applet and the block being received.
struct KeyStore {
  std::map<uint16_t, std::shared_ptr<EVP_PKEY>> keys;
  Bytes block;
  // A chained input may still be waiting when the card goes away, so its bytes are wiped before
  // the memory is released.
  ~KeyStore() { OPENSSL_cleanse(block.data(), block.size()); }
};

}  // namespace

// Computes input^d mod n with no padding added or checked. The result is padded on the left with
// zeros to the modulus length, so a 1024-bit key gives 128 bytes even when the number is smaller.
Bytes RsaRawPrivate(EVP_PKEY* key, const Bytes& input) {
  BIGNUM* n = nullptr;
  BIGNUM* d = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1 ||
      EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_D, &d) != 1) {
    // A public key can yield n but no d, so what was fetched is released before throwing; both
    // calls accept null.
    BN_free(n);
    BN_clear_free(d);
    throw std::runtime_error("not an RSA private key");
  }
  Bn bnN(n), bnD(d), x(BN_bin2bn(input.data(), static_cast<int>(input.size()), nullptr)), y(BN_new());
  BN_CTX* ctx = BN_CTX_new();
  // Makes BN_mod_exp take its constant-time path for the private exponent.
  BN_set_flags(bnD.get(), BN_FLG_CONSTTIME);
  const bool ok = BN_mod_exp(y.get(), x.get(), bnD.get(), bnN.get(), ctx) == 1;
  BN_CTX_free(ctx);
  if (!ok) throw std::runtime_error("BN_mod_exp failed");
  Bytes out(static_cast<size_t>(BN_num_bytes(bnN.get())));
  BN_bn2binpad(y.get(), out.data(), static_cast<int>(out.size()));
  return out;
}

namespace {

// The length is a single byte, so a value can have at most 255 bytes.
Bytes Item(uint8_t tag, const Bytes& value) {
  Bytes out{tag, static_cast<uint8_t>(value.size())};
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

Bytes Oid(uint16_t oid) { return {static_cast<uint8_t>(oid >> 8), static_cast<uint8_t>(oid)}; }

// Both sizes are written low byte first, unlike the object identifiers: two sizes of 256 give 00
// 00 01 00 01.
Bytes Buffers(uint16_t tagSize, uint16_t valueSize) {
  return {0x00, static_cast<uint8_t>(tagSize), static_cast<uint8_t>(tagSize >> 8), static_cast<uint8_t>(valueSize),
          static_cast<uint8_t>(valueSize >> 8)};
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

// Takes its own reference to the key, so the caller may release its own afterwards. The handler
// and the reset hook share one store, which lives as long as either of them.
void AddRsaKey(ContainerApplet& applet, uint16_t oid, EVP_PKEY* key) {
  if (key == nullptr || EVP_PKEY_up_ref(key) != 1) throw std::invalid_argument("no key");
  auto store = std::make_shared<KeyStore>();
  store->keys[oid] = std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
  applet.AddHandler([store](ContainerApplet& self, const Apdu& apdu, Session&) -> std::optional<Answer> {
    if (apdu.cla != 0x80 || apdu.ins != kInsCompute) return std::nullopt;
    auto it = store->keys.find(self.CurrentObject());
    if (it == store->keys.end()) return std::nullopt;  // another handler's object
    if (apdu.p2 != 0x00 || (apdu.p1 != 0x80 && apdu.p1 != 0x00)) return Answer::Sw(kSwIncorrectP1P2);
    if (apdu.data.empty()) return Answer::Sw(kSwWrongLength);
    // P1 80 adds a part and answers 9000, and P1 00 adds the last part and computes. For a
    // 1024-bit key, 64 bytes with each make the required 128.
    store->block.insert(store->block.end(), apdu.data.begin(), apdu.data.end());
    if (apdu.p1 == 0x80) return Answer::Sw(kSwOk);
    Bytes block;
    // Empties the store before the length check, so an input of the wrong total length is dropped
    // and can't run into the next one.
    block.swap(store->block);
    const size_t k = static_cast<size_t>(EVP_PKEY_get_size(it->second.get()));
    if (block.size() != k) return Answer::Sw(kSwWrongLength);
    return Answer::Ok(RsaRawPrivate(it->second.get(), block));
  });
  // A reset (a removal in the middle of a signature) drops a half-received input.
  applet.AddResetHook([store] {
    // clear() alone would leave the bytes in the vector's memory, so they are overwritten first.
    OPENSSL_cleanse(store->block.data(), store->block.size());
    store->block.clear();
  });
}

// The key length is stored in units of eight bytes to fit one byte: 128 becomes 10 hex and 256
// becomes 20.
Bytes PkiObjectItem(uint16_t oid, uint32_t keyBytes, bool present, uint16_t tagSize, uint16_t valueSize) {
  return Item(0x51, Join({Item(0x41, Oid(oid)), Item(0x42, Buffers(tagSize, valueSize)),
                          Item(0x43, {0x00, static_cast<uint8_t>(keyBytes / 8), static_cast<uint8_t>(present)})}));
}

Bytes SkiObjectItem(uint16_t oid, uint8_t flags, uint8_t keyType, bool present, uint16_t tagSize,
                    uint16_t valueSize) {
  // The last four bytes are a counter fixed at zero here.
  return Item(0x52, Join({Item(0x41, Oid(oid)), Item(0x42, Buffers(tagSize, valueSize)),
                          Item(0x44, {flags, keyType, static_cast<uint8_t>(present), 0, 0, 0, 0})}));
}

Bytes DataObjectItem(uint16_t oid, uint16_t tagSize, uint16_t valueSize) {
  return Item(0x50, Join({Item(0x41, Oid(oid)), Item(0x42, Buffers(tagSize, valueSize))}));
}

// The general item comes first and the object items follow directly, with no count or outer length
// around them.
Bytes ContainerProperties(const std::vector<Bytes>& objects) {
  Bytes out = Item(0x01, {0x00, 0x01, 0x00, 0x00, 0x00});
  for (const Bytes& o : objects) out.insert(out.end(), o.begin(), o.end());
  return out;
}

Bytes PkiObjectProperties(uint16_t oid, uint32_t keyBytes, bool present) {
  return ContainerProperties({PkiObjectItem(oid, keyBytes, present)});
}

// Tag 71 tells the reader whether tag 70 holds plain DER (00) or zlib data (01), so the two must
// be written together.
void AddCertificate(BufferPair& pair, const Bytes& der, bool compressed) {
  if (!compressed) {
    pair.Add(0x71, {0x00});
    pair.Add(0x70, der);
    return;
  }
  // compress needs a buffer of the worst-case size and then sets size to the bytes really written.
  // Without the resize below, unused bytes would be stored as part of the certificate.
  uLongf size = compressBound(static_cast<uLong>(der.size()));
  Bytes deflated(size);
  if (compress(deflated.data(), &size, der.data(), static_cast<uLong>(der.size())) != Z_OK)
    throw std::runtime_error("compress failed");
  deflated.resize(size);
  pair.Add(0x71, {0x01});
  pair.Add(0x70, deflated);
}

}  // namespace tl::sim
