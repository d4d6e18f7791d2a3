// HMAC (RFC 2104) over SHA-1 and SHA-256, in one shot and in steps.
#include <openssl/crypto.h>

#include <cstring>

#include "digest.h"
#include "tlcryptotools.h"

namespace {

// Both hashes consume 64-byte blocks, so one constant sizes the padded key for either. The two pad
// bytes differ, so the inner and the outer hash start from different blocks under the same key.
constexpr int kBlock = 64;
constexpr unsigned char kInnerPad = 0x36;
constexpr unsigned char kOuterPad = 0x5C;

// The key zero-padded to one block and XORed with `pad`; a key longer than a
// block is first replaced by its digest.
template <typename H>
void PadKey(const unsigned char* key, int keyLength, unsigned char pad,
            unsigned char (&block)[kBlock]) {
  // Zeroing first supplies the padding for both branches: a 100-byte key under SHA-1 leaves 20
  // digest bytes followed by 44 zeros.
  std::memset(block, 0, kBlock);
  if (keyLength > kBlock) {
    H::Digest(key, static_cast<size_t>(keyLength), block);
  } else {
    std::memcpy(block, key, static_cast<size_t>(keyLength));
  }
  for (unsigned char& b : block) b ^= pad;
}

// Runs one HMAC step on the caller's context, which carries only the inner hash between calls. The
// padded key is rebuilt at START and again at FINISH, so a different key at FINISH would give a
// wrong MAC without an error.
template <typename H>
int Iterate(const unsigned char* data, int length, typename H::Context* context,
            const unsigned char* key, int keyLength, unsigned char* output, int step) {
  if (key == nullptr || context == nullptr) return TLI_ERR_NULL;
  if (step != TLI_STEP_START && step != TLI_STEP_UPDATE && step != TLI_STEP_FINISH) {
    return TLI_ERR_PARAM;
  }
  // FINISH needs somewhere to write and may come without data; the other steps need data and
  // ignore output.
  if (step == TLI_STEP_FINISH ? output == nullptr : data == nullptr) return TLI_ERR_NULL;
  if (data != nullptr && length <= 0) return TLI_ERR_PARAM;
  if (keyLength <= 0) return TLI_ERR_PARAM;

  unsigned char pad[kBlock];
  if (step == TLI_STEP_START) {
    H::Init(context);
    PadKey<H>(key, keyLength, kInnerPad, pad);
    H::Update(context, pad, kBlock);
  }
  if (data != nullptr) H::Update(context, data, static_cast<size_t>(length));
  if (step == TLI_STEP_FINISH) {
    unsigned char inner[H::kDigestLength];
    H::Final(inner, context);
    // The inner digest is already saved in a local buffer, so the same context can be started
    // again for the outer hash.
    H::Init(context);
    PadKey<H>(key, keyLength, kOuterPad, pad);
    H::Update(context, pad, kBlock);
    H::Update(context, inner, sizeof(inner));
    H::Final(output, context);
    OPENSSL_cleanse(context, sizeof(*context));
    OPENSSL_cleanse(inner, sizeof(inner));
  }
  OPENSSL_cleanse(pad, sizeof(pad));
  return TLI_OK;
}

template <typename H>
int OneShot(const unsigned char* data, int length, const unsigned char* key, int keyLength,
            unsigned char* output) {
  // May stay uninitialised when START rejects its arguments, since nothing reads it then.
  typename H::Context context;
  int rc = Iterate<H>(data, length, &context, key, keyLength, output, TLI_STEP_START);
  if (rc == TLI_OK) {
    // A null output is noticed only here, after START has hashed the data.
    rc = Iterate<H>(nullptr, 0, &context, key, keyLength, output, TLI_STEP_FINISH);
  }
  // FINISH wipes the context only when it succeeds; after a refused FINISH it still holds state
  // derived from the key.
  OPENSSL_cleanse(&context, sizeof(context));
  return rc;
}

}  // namespace

extern "C" int tliToolHMAC_SHA1(const unsigned char* data, int length,
                                const unsigned char* key, int keyLength,
                                unsigned char* output) {
  return OneShot<tl::crypto::Sha1>(data, length, key, keyLength, output);
}

extern "C" int tliToolHMAC_SHA256(const unsigned char* data, int length,
                                  const unsigned char* key, int keyLength,
                                  unsigned char* output) {
  return OneShot<tl::crypto::Sha256>(data, length, key, keyLength, output);
}

extern "C" int tliToolHMAC_SHA1Iterate(const unsigned char* data, int length,
                                       QUENHOLD_SHA1_CTX* context, const unsigned char* key,
                                       int keyLength, unsigned char* output, int step) {
  return Iterate<tl::crypto::Sha1>(data, length, context, key, keyLength, output, step);
}

extern "C" int tliToolHMAC_SHA256Iterate(const unsigned char* data, int length,
                                         QUENHOLD_SHA256_CTX* context,
                                         const unsigned char* key, int keyLength,
                                         unsigned char* output, int step) {
  return Iterate<tl::crypto::Sha256>(data, length, context, key, keyLength, output, step);
}
