// tliToolSHA1/256 and their step forms over the caller's context.
#include <openssl/crypto.h>

#include "digest.h"
#include "tlcryptotools.h"

namespace {

// H supplies the static Digest of one algorithm. Pointers are checked before the length, so null
// data with length 0 reports TLI_ERR_NULL, and a refused call never touches output.
template <typename H>
int Digest(const unsigned char* data, int length, unsigned char* output) {
  if (data == nullptr || output == nullptr) return TLI_ERR_NULL;
  if (length <= 0) return TLI_ERR_PARAM;
  H::Digest(data, static_cast<size_t>(length), output);
  return TLI_OK;
}

// One step of a hash kept in the caller's context. Every check comes before the first change, so a
// refused call leaves a running hash as it was.
template <typename H>
int Iterate(const unsigned char* data, int length, typename H::Context* context,
            unsigned char* output, int step) {
  if (context == nullptr) return TLI_ERR_NULL;
  if (step != TLI_STEP_START && step != TLI_STEP_UPDATE && step != TLI_STEP_FINISH) {
    return TLI_ERR_PARAM;
  }
  // FINISH needs an output but may come without data; START and UPDATE need data and ignore the
  // output.
  if (step == TLI_STEP_FINISH ? output == nullptr : data == nullptr) return TLI_ERR_NULL;
  if (data != nullptr && length <= 0) return TLI_ERR_PARAM;

  if (step == TLI_STEP_START) H::Init(context);  // Init wipes the context first
  // Runs in all three steps, so a short message needs only START and FINISH.
  if (data != nullptr) H::Update(context, data, static_cast<size_t>(length));
  if (step == TLI_STEP_FINISH) {
    H::Final(output, context);
    // Must follow Final, which still reads the state. After this the context needs a new START.
    OPENSSL_cleanse(context, sizeof(*context));
  }
  return TLI_OK;
}

}  // namespace

extern "C" int tliToolSHA1(const unsigned char* data, int length, unsigned char* output) {
  return Digest<tl::crypto::Sha1>(data, length, output);
}

extern "C" int tliToolSHA256(const unsigned char* data, int length, unsigned char* output) {
  return Digest<tl::crypto::Sha256>(data, length, output);
}

extern "C" int tliToolSHA1Iterate(const unsigned char* data, int length,
                                  QUENHOLD_SHA1_CTX* context, unsigned char* output,
                                  int step) {
  return Iterate<tl::crypto::Sha1>(data, length, context, output, step);
}

extern "C" int tliToolSHA256Iterate(const unsigned char* data, int length,
                                    QUENHOLD_SHA256_CTX* context, unsigned char* output,
                                    int step) {
  return Iterate<tl::crypto::Sha256>(data, length, context, output, step);
}
