// SHA-1 (FIPS 180-4).
#include <openssl/crypto.h>

#include "md_block.h"
#include "tlcryptotools.h"

// The fields add up to 20 + 8 + 64 + 4 = 96 bytes, so a compiler that inserted padding would fail
// here.
static_assert(sizeof(QUENHOLD_SHA1_CTX) == 96, "SHA-1 context is 24 words");

namespace {

using tl::crypto::LoadBe32;
using tl::crypto::Rotl;

constexpr uint32_t kInitial[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476,
                                  0xC3D2E1F0};

// One step: a fresh word from the round function f and its constant.
inline void Step(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t& e, uint32_t f,
                 uint32_t k, uint32_t w) {
  // Computed first because it needs the old a and e, which the shifts below overwrite. f arrives
  // by value, already worked out from the old b, c and d.
  const uint32_t temp = Rotl(a, 5) + f + e + k + w;
  e = d;
  d = c;
  c = Rotl(b, 30);
  b = a;
  a = temp;
}

// Mixes one 64-byte block into the five chaining words.
void Compress(uint32_t* h, const unsigned char* block) {
  uint32_t w[80];
  for (int t = 0; t < 16; ++t) w[t] = LoadBe32(block + 4 * t);
  // Each new word depends on four earlier ones, the oldest 16 back, so the first 16 must be loaded
  // before this loop.
  for (int t = 16; t < 80; ++t) w[t] = Rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);

  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  // Shared by the four loops, so each continues at the step where the previous one stopped.
  int t = 0;
  for (; t < 20; ++t) Step(a, b, c, d, e, (b & c) | (~b & d), 0x5A827999, w[t]);
  for (; t < 40; ++t) Step(a, b, c, d, e, b ^ c ^ d, 0x6ED9EBA1, w[t]);
  for (; t < 60; ++t) Step(a, b, c, d, e, (b & c) | (b & d) | (c & d), 0x8F1BBCDC, w[t]);
  for (; t < 80; ++t) Step(a, b, c, d, e, b ^ c ^ d, 0xCA62C1D6, w[t]);
  // Adds to the old chaining value instead of replacing it, so each block builds on those before
  // it.
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
}

}  // namespace

extern "C" int QUENHOLD_SHA1_Init(QUENHOLD_SHA1_CTX* context) {
  if (context == nullptr) return 0;
  // Also zeroes the bit count and num, which BlockUpdate reads on the first call.
  OPENSSL_cleanse(context, sizeof(*context));
  for (int i = 0; i < 5; ++i) context->h[i] = kInitial[i];
  return 1;
}

extern "C" int QUENHOLD_SHA1_Update(QUENHOLD_SHA1_CTX* context, const void* data,
                                    size_t length) {
  return tl::crypto::BlockUpdate<QUENHOLD_SHA1_CTX, Compress>(context, data, length);
}

extern "C" int QUENHOLD_SHA1_Final(unsigned char* md, QUENHOLD_SHA1_CTX* context) {
  return tl::crypto::BlockFinal<QUENHOLD_SHA1_CTX, Compress>(md, context, 5);
}

extern "C" unsigned char* QUENHOLD_SHA1(const unsigned char* data, size_t length,
                                        unsigned char* md) {
  // Null data is accepted with length 0 and gives the digest of the empty message.
  if (md == nullptr || (data == nullptr && length != 0)) return nullptr;
  QUENHOLD_SHA1_CTX context;
  QUENHOLD_SHA1_Init(&context);
  QUENHOLD_SHA1_Update(&context, data, length);
  // BlockFinal wipes the context after writing md, so no separate cleanse is needed here.
  QUENHOLD_SHA1_Final(md, &context);
  return md;
}
