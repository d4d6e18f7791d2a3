// CryptDecodeObject: a DER RSAPublicKey into the RSA public-key blob.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>

#include "tlcsp.h"

namespace {

constexpr uint32_t kBlobHeader = 20;  // five u32 words
constexpr uint32_t kBlobMarker = 1000;

void PutLe32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

extern "C" {

int CryptDecodeObject(uint32_t encoding, const char*, const uint8_t* der, uint32_t derLen,
                      uint32_t, void* out, uint32_t* size) {
  if (encoding == 0 || der == nullptr || derLen == 0 || size == nullptr) return 0;
  const unsigned char* p = der;
  EVP_PKEY* key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(derLen));
  if (key == nullptr) return 0;

  // Both start null because the chain below can stop before e is fetched, and BN_free accepts
  // null.
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  int result = 0;
  // The blob keeps the exponent in one 32-bit word, so 0xFFFFFFFF passes while the 33-bit
  // 0x100000001 is refused with *size unchanged.
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
      EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) == 1 && BN_num_bits(e) <= 32 &&
      BN_num_bits(n) > 0) {
    const uint32_t bits = static_cast<uint32_t>(BN_num_bits(n));
    // Rounds up to whole bytes: 1024 bits give 128 and a blob of 148, 1025 bits would give 129 and
    // 149.
    const uint32_t modulusBytes = (bits + 7) / 8;
    const uint32_t needed = modulusBytes + kBlobHeader;
    if (out == nullptr) {
      *size = needed;
      result = 1;
    } else if (*size < needed) {
      *size = needed;
    } else {
      auto* blob = static_cast<uint8_t*>(out);
      PutLe32(blob, 0);
      PutLe32(blob + 4, 0);
      PutLe32(blob + 8, kBlobMarker);
      PutLe32(blob + 12, bits);
      PutLe32(blob + 16, static_cast<uint32_t>(BN_get_word(e)));
      // DER holds the modulus most significant byte first and the blob holds it reversed; the call
      // pads to modulusBytes and returns -1 if n does not fit.
      if (BN_bn2lebinpad(n, blob + kBlobHeader, static_cast<int>(modulusBytes)) ==
          static_cast<int>(modulusBytes)) {
        *size = needed;
        result = 1;
      }
    }
  }
  BN_free(n);
  BN_free(e);
  EVP_PKEY_free(key);
  return result;
}

}  // extern "C"
