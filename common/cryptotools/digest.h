// The two digests behind one interface, so the step and HMAC functions are
// written once.
#ifndef TL_CRYPTOTOOLS_DIGEST_H
#define TL_CRYPTOTOOLS_DIGEST_H

#include <cstddef>

#include "tlcryptotools.h"

namespace tl::crypto {

// Holds no state of its own: the caller owns the Context and takes it through Init, Update and
// Final in that order.
struct Sha1 {
  using Context = QUENHOLD_SHA1_CTX;
  static constexpr int kDigestLength = TLI_SHA1_DIGEST_LENGTH;
  static void Init(Context* c) { QUENHOLD_SHA1_Init(c); }
  static void Update(Context* c, const void* d, size_t n) { QUENHOLD_SHA1_Update(c, d, n); }
  static void Final(unsigned char* md, Context* c) { QUENHOLD_SHA1_Final(md, c); }
  // Hashes one contiguous block without a Context from the caller.
  static void Digest(const unsigned char* d, size_t n, unsigned char* md) {
    QUENHOLD_SHA1(d, n, md);
  }
};

// Repeats the member names and signatures of Sha1, so code templated on the digest type compiles
// with either. A member added to one is needed in the other.
struct Sha256 {
  using Context = QUENHOLD_SHA256_CTX;
  static constexpr int kDigestLength = TLI_SHA256_DIGEST_LENGTH;
  static void Init(Context* c) { QUENHOLD_SHA256_Init(c); }
  static void Update(Context* c, const void* d, size_t n) { QUENHOLD_SHA256_Update(c, d, n); }
  static void Final(unsigned char* md, Context* c) { QUENHOLD_SHA256_Final(md, c); }
  static void Digest(const unsigned char* d, size_t n, unsigned char* md) {
    QUENHOLD_SHA256(d, n, md);
  }
};

}  // namespace tl::crypto

#endif
