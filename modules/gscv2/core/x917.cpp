// X9.17 key generator over single DES: one step turns a generator key, a seed
// and the current second into an odd-parity 8-byte value written back over
// the seed, so that successive steps chain.
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>
#include <ctime>

#include "gscv2access.h"
#include "tlcryptotools.h"

namespace tl::gsc {
namespace {

constexpr int kBlock = 8;

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Wipes its bytes when it goes.
struct Secret {
  uint8_t bytes[kBlock];
  ~Secret() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

// Bit 0 of each byte is the parity bit. It is cleared first and set again only if the other seven
// bits hold an even number of ones: 0x63 becomes 0x62, which has three ones and stays, while 0x00
// becomes 0x01.
void SetOddParity(uint8_t* block) {
  for (int i = 0; i < kBlock; ++i) {
    uint8_t b = block[i] & 0xFE;
    int ones = 0;
    for (uint8_t v = b; v != 0; v >>= 1) ones += v & 1;
    if (ones % 2 == 0) b |= 1;
    block[i] = b;
  }
}

// size is the capacity going in and the decoded length coming out; requiring exactly eight bytes
// turns away the longer strings that IsDesKey lets through.
int32_t HexToBlock(const char* text, uint8_t* block) {
  int size = kBlock;
  if (tliToolHexToBin(text, block, &size) != TLI_OK || size != kBlock) return kX917HexFailed;
  return 0;
}

int32_t EncryptBlock(const uint8_t* in, const uint8_t* key, uint8_t* out) {
  int size = kBlock;
  if (tliDESEcb(in, kBlock, key, TLI_DES_ENCRYPT, 0, out, &size) != TLI_OK || size != kBlock) return kX917DesFailed;
  return 0;
}

}  // namespace

uint32_t X917SystemClock() { return static_cast<uint32_t>(std::time(nullptr)); }

// seed is both input and output and needs room for kX917HexLength + 1 characters. It is written
// only after every step has succeeded, so a failure leaves the caller's text as it was.
int32_t GenerateX917KeyWithClock(char* seed, const char* key, X917Clock clock) {
  if (seed == nullptr || key == nullptr || clock == nullptr) return kX917NullArgument;
  if (IsDesKey(seed, static_cast<int>(kX917HexLength)) != 1 || IsDesKey(key, static_cast<int>(kX917HexLength)) != 1)
    return kX917NotAKey;
  Secret v, k, i, x;
  if (int32_t rc = HexToBlock(seed, v.bytes); rc != 0) return rc;
  if (int32_t rc = HexToBlock(key, k.bytes); rc != 0) return rc;

  const uint32_t now = clock();
  uint8_t dt[kBlock];
  // The second is laid out low byte first and repeated to fill the block: 0x5F5E1000 gives 00 10
  // 5E 5F 00 10 5E 5F.
  for (int n = 0; n < 4; ++n) dt[n] = dt[n + 4] = static_cast<uint8_t>(now >> (8 * n));

  // A weak result is not returned but becomes the seed of another round. The clock is not read
  // again, so dt stays the same and the changed v alone moves the value on.
  do {
    if (int32_t rc = EncryptBlock(dt, k.bytes, i.bytes); rc != 0) return rc;
    if (tliToolXor(v.bytes, i.bytes, kBlock, x.bytes) != TLI_OK) return kX917XorFailed;
    if (int32_t rc = EncryptBlock(x.bytes, k.bytes, v.bytes); rc != 0) return rc;
    SetOddParity(v.bytes);
  } while (tliDESCheckWeakKey(v.bytes) == TLI_DES_WEAK_KEY);

  char hex[kX917HexLength + 1];
  int size = sizeof hex;
  if (tliToolBinToHex(v.bytes, kBlock, hex, &size) != TLI_OK) return kX917HexFailed;
  std::memcpy(seed, hex, sizeof hex);
  OPENSSL_cleanse(hex, sizeof hex);
  return 0;
}

int32_t NewX917Seed(char seed[kX917HexLength + 1]) {
  if (seed == nullptr) return DRXCARD_BADPARAM;
  Secret fresh;
  int size = static_cast<int>(kX917HexLength + 1);
  if (RAND_bytes(fresh.bytes, kBlock) != 1 || tliToolBinToHex(fresh.bytes, kBlock, seed, &size) != TLI_OK) {
    // A failed call must not leave part of a seed behind, so the caller's whole buffer is cleared.
    OPENSSL_cleanse(seed, kX917HexLength + 1);
    return DRXCARD_UNKNOWN_ERROR;
  }
  return 0;
}

// Each of the four steps rewrites seed and decodes it into the next eight bytes of out, giving
// offsets 0, 8, 16 and 24. On failure all 32 bytes are cleared, so no partial key material
// remains.
int32_t GenerateX917SessionKeyMaterial(const char* key, uint8_t out[32], X917Clock clock) {
  if (key == nullptr || out == nullptr || clock == nullptr) return kX917NullArgument;
  char seed[kX917HexLength + 1];
  int32_t rc = NewX917Seed(seed);
  for (int step = 0; rc == 0 && step < 4; ++step) {
    rc = GenerateX917KeyWithClock(seed, key, clock);
    int size = kBlock;
    if (rc == 0 && (tliToolHexToBin(seed, out + step * kBlock, &size) != TLI_OK || size != kBlock))
      rc = kX917HexFailed;
  }
  OPENSSL_cleanse(seed, sizeof seed);
  if (rc != 0) OPENSSL_cleanse(out, 32);
  return rc;
}

}  // namespace tl::gsc

// n is a minimum, not an exact length: 17 digits pass with n = 16. The scan runs to the
// terminator, so a non-digit anywhere fails, even after the first n.
extern "C" int IsDesKey(const char* text, int n) {
  if (text == nullptr) return 0;
  int count = 0;
  for (const char* c = text; *c != '\0'; ++c, ++count) {
    if (!tl::gsc::IsHexDigit(*c)) return 0;
  }
  return count >= n ? 1 : 0;
}

extern "C" int32_t tlsecrGenerateX917Key(char* seed, const char* key) {
  return tl::gsc::GenerateX917KeyWithClock(seed, key, tl::gsc::X917SystemClock);
}
