// SHA-256 (FIPS 180-4).
#include <openssl/crypto.h>

#include "md_block.h"
#include "tlcryptotools.h"

// The context lives in the caller's memory, so its size is part of the interface: 27 words of 4
// bytes make 108. A changed member would break callers built with the old size.
static_assert(sizeof(QUENHOLD_SHA256_CTX) == 108, "SHA-256 context is 27 words");

namespace {

using tl::crypto::LoadBe32;
using tl::crypto::Rotr;

constexpr uint32_t kInitial[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                  0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

constexpr uint32_t kRound[64] = {
    0x428A2F98, 0x71374491, 0xB5C0FBCF, 0xE9B5DBA5, 0x3956C25B, 0x59F111F1, 0x923F82A4,
    0xAB1C5ED5, 0xD807AA98, 0x12835B01, 0x243185BE, 0x550C7DC3, 0x72BE5D74, 0x80DEB1FE,
    0x9BDC06A7, 0xC19BF174, 0xE49B69C1, 0xEFBE4786, 0x0FC19DC6, 0x240CA1CC, 0x2DE92C6F,
    0x4A7484AA, 0x5CB0A9DC, 0x76F988DA, 0x983E5152, 0xA831C66D, 0xB00327C8, 0xBF597FC7,
    0xC6E00BF3, 0xD5A79147, 0x06CA6351, 0x14292967, 0x27B70A85, 0x2E1B2138, 0x4D2C6DFC,
    0x53380D13, 0x650A7354, 0x766A0ABB, 0x81C2C92E, 0x92722C85, 0xA2BFE8A1, 0xA81A664B,
    0xC24B8B70, 0xC76C51A3, 0xD192E819, 0xD6990624, 0xF40E3585, 0x106AA070, 0x19A4C116,
    0x1E376C08, 0x2748774C, 0x34B0BCB5, 0x391C0CB3, 0x4ED8AA4A, 0x5B9CCA4F, 0x682E6FF3,
    0x748F82EE, 0x78A5636F, 0x84C87814, 0x8CC70208, 0x90BEFFFA, 0xA4506CEB, 0xBEF9A3F7,
    0xC67178F2};

// Folds one 64-byte block into the eight state words at h, in place. All additions rely on
// uint32_t wrapping modulo 2^32. BlockUpdate and BlockFinal take this function as a template
// argument.
void Compress(uint32_t* h, const unsigned char* block) {
  uint32_t w[64];
  for (int t = 0; t < 16; ++t) w[t] = LoadBe32(block + 4 * t);
  // Each new word needs earlier ones, so t must rise: w[16] is made from w[0], w[1], w[9] and
  // w[14].
  for (int t = 16; t < 64; ++t) {
    const uint32_t s0 = Rotr(w[t - 15], 7) ^ Rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
    const uint32_t s1 = Rotr(w[t - 2], 17) ^ Rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
    w[t] = w[t - 16] + s0 + w[t - 7] + s1;
  }

  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
  for (int t = 0; t < 64; ++t) {
    const uint32_t s1 = Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25);
    const uint32_t ch = (e & f) ^ (~e & g);
    const uint32_t temp1 = hh + s1 + ch + kRound[t] + w[t];
    const uint32_t s0 = Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22);
    const uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
    const uint32_t temp2 = s0 + maj;
    // The shift runs from hh down to a so that each variable is read before it is overwritten; e
    // must take the old d before d takes c.
    hh = g;
    g = f;
    f = e;
    e = d + temp1;
    d = c;
    c = b;
    b = a;
    a = temp1 + temp2;
  }
  // Adding to the old state, not replacing it, chains each block to the ones before it.
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
  h[5] += f;
  h[6] += g;
  h[7] += hh;
}

}  // namespace

extern "C" int QUENHOLD_SHA256_Init(QUENHOLD_SHA256_CTX* context) {
  if (context == nullptr) return 0;
  // Wipes the whole context, not just h, so nothing left from an earlier use reaches the new hash.
  OPENSSL_cleanse(context, sizeof(*context));
  for (int i = 0; i < 8; ++i) context->h[i] = kInitial[i];
  return 1;
}

extern "C" int QUENHOLD_SHA256_Update(QUENHOLD_SHA256_CTX* context, const void* data,
                                      size_t length) {
  return tl::crypto::BlockUpdate<QUENHOLD_SHA256_CTX, Compress>(context, data, length);
}

extern "C" int QUENHOLD_SHA256_Final(unsigned char* md, QUENHOLD_SHA256_CTX* context) {
  // Eight state words of 4 bytes give the 32-byte digest.
  return tl::crypto::BlockFinal<QUENHOLD_SHA256_CTX, Compress>(md, context, 8);
}

extern "C" unsigned char* QUENHOLD_SHA256(const unsigned char* data, size_t length,
                                          unsigned char* md) {
  // Null data is accepted with length 0, since the empty message has a digest too. A null md is
  // refused; there is no static buffer to fall back on.
  if (md == nullptr || (data == nullptr && length != 0)) return nullptr;
  QUENHOLD_SHA256_CTX context;
  QUENHOLD_SHA256_Init(&context);
  QUENHOLD_SHA256_Update(&context, data, length);
  QUENHOLD_SHA256_Final(md, &context);
  return md;
}
