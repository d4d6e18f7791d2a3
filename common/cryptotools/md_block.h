// Shared block handling of the SHA-1 and SHA-256 contexts: both buffer 64-byte
// blocks, count bits in two words and end with the same Merkle-Damgard
// padding, so only the compression function differs.
#ifndef TL_CRYPTOTOOLS_MD_BLOCK_H
#define TL_CRYPTOTOOLS_MD_BLOCK_H

#include <openssl/crypto.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tl::crypto {

// The casts come before the shifts because a byte of 0x80 or more, promoted to int and shifted by
// 24, would not fit a signed int.
inline uint32_t LoadBe32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

inline void StoreBe32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// Valid for n from 1 to 31; n = 0 would shift by 32, which is undefined for a 32-bit value.
inline uint32_t Rotl(uint32_t x, int n) { return x << n | x >> (32 - n); }
inline uint32_t Rotr(uint32_t x, int n) { return x >> n | x << (32 - n); }

using CompressFn = void (*)(uint32_t* h, const unsigned char* block);

// Between calls num stays below 64, because a full block is compressed at once; BlockFinal relies
// on that to have room for its 0x80 byte.
template <typename Ctx, CompressFn Compress>
int BlockUpdate(Ctx* ctx, const void* data, size_t length) {
  if (ctx == nullptr || (data == nullptr && length != 0)) return 0;
  if (length == 0) return 1;
  // Joining the words carries between them: Nl = 0xFFFFFFF8 plus one byte gives Nl = 0 and Nh one
  // higher.
  const uint64_t bits = (static_cast<uint64_t>(ctx->Nh) << 32 | ctx->Nl) +
                        (static_cast<uint64_t>(length) << 3);
  ctx->Nl = static_cast<uint32_t>(bits);
  ctx->Nh = static_cast<uint32_t>(bits >> 32);

  const auto* in = static_cast<const unsigned char*>(data);
  if (ctx->num > 0) {
    // With 60 bytes held and 10 arriving, 4 complete the block and 6 are left for the code below.
    const size_t take = std::min<size_t>(length, 64 - ctx->num);
    std::memcpy(ctx->data + ctx->num, in, take);
    ctx->num += static_cast<uint32_t>(take);
    in += take;
    length -= take;
    if (ctx->num < 64) return 1;
    Compress(ctx->h, ctx->data);
    ctx->num = 0;
  }
  for (; length >= 64; in += 64, length -= 64) Compress(ctx->h, in);
  std::memcpy(ctx->data, in, length);
  ctx->num = static_cast<uint32_t>(length);
  return 1;
}

// Pads, writes `words` chaining words big-endian to md and wipes the context.
template <typename Ctx, CompressFn Compress>
int BlockFinal(unsigned char* md, Ctx* ctx, int words) {
  if (ctx == nullptr || md == nullptr) return 0;
  size_t n = ctx->num;
  ctx->data[n++] = 0x80;
  // The last 8 bytes hold the bit count. With 55 bytes held, n is 56 and everything fits; with 56
  // held, n is 57 and a second block is needed.
  if (n > 56) {
    std::memset(ctx->data + n, 0, 64 - n);
    Compress(ctx->h, ctx->data);
    n = 0;
  }
  std::memset(ctx->data + n, 0, 56 - n);
  StoreBe32(ctx->data + 56, ctx->Nh);
  StoreBe32(ctx->data + 60, ctx->Nl);
  Compress(ctx->h, ctx->data);
  for (int i = 0; i < words; ++i) StoreBe32(md + 4 * i, ctx->h[i]);
  OPENSSL_cleanse(ctx, sizeof(*ctx));
  return 1;
}

}  // namespace tl::crypto

#endif
