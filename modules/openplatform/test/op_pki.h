// OpenSSL helpers of the PKI tests: self-signed certificates with or
// without key usage and subject alternative name, private key blob bodies,
// public keys from a modulus, signature checks.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cached_harness.h"
#include "tl/sim/op_card.h"

namespace tl::op::testing {

using sim::Bytes;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

inline Pkey NewRsaKey(int bits) { return Pkey(EVP_RSA_gen(static_cast<unsigned>(bits))); }

inline Bytes BnParam(const EVP_PKEY* key, const char* name, size_t size, bool littleEndian) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, name, &bn);
  Bytes out(size);
  if (littleEndian) {
    BN_bn2lebinpad(bn, out.data(), static_cast<int>(size));
  } else {
    BN_bn2binpad(bn, out.data(), static_cast<int>(size));
  }
  BN_clear_free(bn);
  return out;
}

// The body of a PRIVATEKEYBLOB: modulus, p, q, dp, dq, qInv, d, each least
// significant byte first.
inline Bytes KeyBlobBody(const EVP_PKEY* key, int bits) {
  const size_t full = static_cast<size_t>(bits) / 8, half = full / 2;
  Bytes out;
  const std::pair<const char*, size_t> parts[] = {
      {OSSL_PKEY_PARAM_RSA_N, full},           {OSSL_PKEY_PARAM_RSA_FACTOR1, half},
      {OSSL_PKEY_PARAM_RSA_FACTOR2, half},     {OSSL_PKEY_PARAM_RSA_EXPONENT1, half},
      {OSSL_PKEY_PARAM_RSA_EXPONENT2, half},   {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, half},
      {OSSL_PKEY_PARAM_RSA_D, full}};
  for (const auto& [name, size] : parts) {
    const Bytes b = BnParam(key, name, size, true);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

// A public key from a modulus (most significant byte first) and 65537.
inline Pkey PublicKey(const Bytes& modulus) {
  BIGNUM* n = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
  BIGNUM* e = BN_new();
  BN_set_word(e, 65537);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);
  return Pkey(key);
}

// SHA-256 DigestInfo of a message, as a caller hands it to the signature.
inline Bytes Sha256DigestInfo(const Bytes& message) {
  Bytes out = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00,
               0x04, 0x20};
  unsigned char hash[32];
  unsigned int n = 0;
  EVP_Digest(message.data(), message.size(), hash, &n, EVP_sha256(), nullptr);
  out.insert(out.end(), hash, hash + n);
  return out;
}

// The harness's check (cached_harness.h) on a message of bytes.
inline bool VerifySha256(EVP_PKEY* key, const Bytes& message, const Bytes& signature) {
  return tl::cached::testing::VerifiesUnder(
      key, std::string_view(reinterpret_cast<const char*>(message.data()), message.size()), signature);
}

// A raw RSA public operation (no padding) of a K-byte block.
inline Bytes RawPublic(EVP_PKEY* key, const Bytes& block) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_encrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
  size_t n = static_cast<size_t>(EVP_PKEY_get_size(key));
  Bytes out(n);
  EVP_PKEY_encrypt(ctx, out.data(), &n, block.data(), block.size());
  EVP_PKEY_CTX_free(ctx);
  out.resize(n);
  return out;
}

struct TestCert {
  Bytes der;
  Bytes modulus;  // most significant byte first
  Bytes serial;   // DER content octets of the serial number
};

// A self-signed certificate over the key (none: a fresh 1024-bit key).
inline TestCert MakeCert(bool keyEncipherment, bool keyUsage, bool san, const Bytes& serial = {0x01, 0x23, 0x45},
                         EVP_PKEY* given = nullptr) {
  TestCert out;
  Pkey fresh = given == nullptr ? NewRsaKey(1024) : nullptr;
  EVP_PKEY* key = given != nullptr ? given : fresh.get();
  X509* x = X509_new();
  X509_set_version(x, 2);
  BIGNUM* sn = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
  BN_to_ASN1_INTEGER(sn, X509_get_serialNumber(x));
  BN_free(sn);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Ann"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
  };
  if (keyUsage) add(NID_key_usage, keyEncipherment ? "digitalSignature,keyEncipherment" : "digitalSignature");
  if (san) add(NID_subject_alt_name, "email:ann@example.org");
  X509_sign(x, key, EVP_sha256());
  unsigned char* p = nullptr;
  const int n = i2d_X509(x, &p);
  out.der.assign(p, p + n);
  OPENSSL_free(p);
  out.modulus = BnParam(key, OSSL_PKEY_PARAM_RSA_N, static_cast<size_t>(EVP_PKEY_get_size(key)), false);
  BIGNUM* s = ASN1_INTEGER_to_BN(X509_get_serialNumber(x), nullptr);
  out.serial.resize(static_cast<size_t>(BN_num_bytes(s)));
  BN_bn2bin(s, out.serial.data());
  BN_free(s);
  X509_free(x);
  return out;
}

}  // namespace tl::op::testing
