// The PIN item form (padded PIN under two-key TDEA-CBC) and the PIN
// transport of the cache daemon's prompt reply (command 8), which uses that
// form: the daemon encrypts, the card-service layer decrypts, with the same
// key derivation.
#include <openssl/crypto.h>

#include <cstring>

#include "tlcryptotools.h"
#include "uxcache.h"

namespace {

// The daemon and its clients must agree on these; they never leave the
// machine and protect only the hop over the local socket.
constexpr uint8_t kMasks[4][8] = {
    {0x5A, 0x13, 0xC7, 0x2E, 0x91, 0x6B, 0xF4, 0x08},
    {0x3D, 0xA2, 0x7F, 0x19, 0xE6, 0x54, 0x0B, 0xC8},
    {0x86, 0x2F, 0x51, 0xDA, 0x3C, 0x97, 0x6E, 0x15},
    {0xB1, 0x48, 0x0C, 0x73, 0x5E, 0xE9, 0x22, 0x9D},
};
constexpr uint8_t kIv[8] = {0x4C, 0x91, 0x2A, 0xE7, 0x08, 0xB3, 0x65, 0xDE};
constexpr uint32_t kMaxPin = 4096;

// 16-byte two-key TDEA key for the diversifier (the requester's process id).
void TransportKey(uint32_t d, uint8_t key[16]) {
  uint8_t material[32];
  uint32_t word = d ^ (d << 16);
  for (int i = 0; i < 8; ++i) std::memcpy(material + 4 * i, &word, 4);
  for (int g = 0; g < 4; ++g)
    for (int i = 0; i < 8; ++i) material[8 * g + i] ^= kMasks[g][i];
  std::memcpy(key, material, 16);
  OPENSSL_cleanse(material, sizeof material);
}

}  // namespace

extern "C" {

int UXCPinItemEncrypt(const uint8_t* key, const uint8_t* iv, const uint8_t* pin, uint32_t pinLength,
                      uint8_t* out, uint32_t* outLength) {
  if (key == nullptr || iv == nullptr || pin == nullptr || outLength == nullptr) return TLI_ERR_NULL;
  if (pinLength == 0 || pinLength > kMaxPin) return TLI_ERR_PARAM;
  uint32_t padded = (pinLength / 8) * 8 + 8;
  if (out == nullptr || *outLength < padded) {
    *outLength = padded;
    return TLI_DES_ERR_BUFFER;
  }
  uint8_t plain[kMaxPin + 8];
  std::memcpy(plain, pin, pinLength);
  // The padding bytes carry the PIN's length; a PIN longer than 255 keeps
  // its low byte, which the decryption checks against the block count.
  std::memset(plain + pinLength, static_cast<uint8_t>(pinLength), padded - pinLength);
  int size = static_cast<int>(*outLength);
  int rc = tliDES3Cbc(plain, static_cast<int>(padded), key, TLI_DES_KEY_TDEA2, TLI_DES_ENCRYPT, iv, 0,
                      out, &size);
  OPENSSL_cleanse(plain, padded);
  if (rc != TLI_OK) return TLI_ERR_INTERNAL;
  *outLength = static_cast<uint32_t>(size);
  return TLI_OK;
}

int UXCPinItemDecrypt(const uint8_t* key, const uint8_t* iv, const uint8_t* in, uint32_t inLength,
                      uint8_t* pin, uint32_t* pinLength) {
  if (key == nullptr || iv == nullptr || in == nullptr || pinLength == nullptr) return TLI_ERR_NULL;
  if (inLength == 0 || inLength % 8 != 0 || inLength > kMaxPin + 8) return TLI_ERR_PARAM;
  uint8_t plain[kMaxPin + 8];
  int size = static_cast<int>(sizeof plain);
  int rc = tliDES3Cbc(in, static_cast<int>(inLength), key, TLI_DES_KEY_TDEA2, TLI_DES_DECRYPT, iv, 0,
                      plain, &size);
  if (rc != TLI_OK) {
    OPENSSL_cleanse(plain, sizeof plain);
    return TLI_ERR_INTERNAL;
  }
  // The PIN length n lies in the last block and every padding byte holds
  // n modulo 256; of the eight candidates at most one matches.
  uint8_t tag = plain[inLength - 1];
  uint32_t n = inLength;
  for (uint32_t k = inLength - 8; k < inLength; ++k)
    if (static_cast<uint8_t>(k) == tag) n = k;
  bool ok = n < inLength;
  for (uint32_t i = n; ok && i < inLength; ++i) ok = plain[i] == tag;
  if (!ok) {
    OPENSSL_cleanse(plain, sizeof plain);
    return TLI_ERR_PARAM;
  }
  if (pin == nullptr || *pinLength < n) {
    OPENSSL_cleanse(plain, sizeof plain);
    *pinLength = n;
    return TLI_DES_ERR_BUFFER;
  }
  std::memcpy(pin, plain, n);
  *pinLength = n;
  OPENSSL_cleanse(plain, sizeof plain);
  return TLI_OK;
}

int UXCPinTransportEncrypt(uint32_t diversifier, const uint8_t* pin, uint32_t pinLength,
                           uint8_t* out, uint32_t* outLength) {
  uint8_t key[16];
  TransportKey(diversifier, key);
  int rc = UXCPinItemEncrypt(key, kIv, pin, pinLength, out, outLength);
  OPENSSL_cleanse(key, sizeof key);
  return rc;
}

int UXCPinTransportDecrypt(uint32_t diversifier, const uint8_t* in, uint32_t inLength,
                           uint8_t* pin, uint32_t* pinLength) {
  uint8_t key[16];
  TransportKey(diversifier, key);
  int rc = UXCPinItemDecrypt(key, kIv, in, inLength, pin, pinLength);
  OPENSSL_cleanse(key, sizeof key);
  return rc;
}

}  // extern "C"
