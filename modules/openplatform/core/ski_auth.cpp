// External authentication to the current container: a cryptogram of the
// card's challenge made here, one checked as the caller gives it, and the
// challenge handed out.
#include "gscv2pin.h"
#include "opmodule.h"

namespace tl::op {
namespace {

int32_t SelectCurrentContainer(DRXCARDContext* ctx) {
  if (ctx->currentContainerLength == 0) return DRXCARD_BADAID;
  if (ctx->currentContainerLength > kMaxAid) return DRXCARD_BADAID;
  return SelectApplet(ctx, ctx->currentContainer, ctx->currentContainerLength, false, false);
}

}  // namespace

int32_t DRXCARDExternalAuth(PDRXCARDContext ctx, uint8_t method, const uint8_t* key, uint32_t keyLength) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  if (ctx->currentContainerLength == 0) return DRXCARD_BADAID;
  // A key shorter than one DES key would be read past its end.
  if (key == nullptr || keyLength < 8) return DRXCARD_BADPARAM;
  if (int32_t rc = SelectCurrentContainer(ctx); rc != 0) return rc;
  uint8_t challenge[8];
  uint32_t challengeLength = sizeof challenge;
  if (int32_t rc = GetChallenge(ctx, challenge, &challengeLength); rc != 0) return rc;
  uint8_t cryptogram[8];
  uint32_t cryptogramLength = sizeof cryptogram;
  const int32_t rc = gsc::ComputeCryptogram(challenge, challengeLength, key, keyLength == 16 ? 16 : 8, cryptogram,
                                            &cryptogramLength);
  if (rc != 0) return rc;
  return TLExternalAuthenticate(ctx, cryptogram, cryptogramLength, method);
}

int32_t DRXCARDAuthCheckCode(PDRXCARDContext ctx, uint8_t method, const uint8_t* cryptogram, uint32_t length) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  if (ctx->currentContainerLength == 0) return DRXCARD_BADAID;
  if (cryptogram == nullptr || length == 0) return DRXCARD_BADPARAM;
  if (int32_t rc = SelectCurrentContainer(ctx); rc != 0) return rc;
  return TLExternalAuthenticate(ctx, cryptogram, length, method);
}

int32_t DRXCARDGetChallenge(PDRXCARDContext ctx, uint8_t* out, uint32_t* length) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  if (ctx->currentContainerLength == 0) return DRXCARD_BADAID;
  if (length == nullptr) return DRXCARD_BADPARAM;
  if (int32_t rc = SelectCurrentContainer(ctx); rc != 0) return rc;
  return GetChallenge(ctx, out, length);
}

}  // namespace tl::op
