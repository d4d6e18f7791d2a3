// The card exchange shared by the Open Platform and PIV card modules.
#include "opexchange.h"

namespace tl::op {

int32_t SendApdu(DRXCARDContext* ctx, const uint8_t* command, uint32_t length, uint8_t* answer,
                 uint32_t* answerLength) {
  if (ctx == nullptr || command == nullptr || answer == nullptr || answerLength == nullptr)
    return DRXCARD_BADPARAM;
  return tl::gsc::TransmitRaw(ctx, command, length, answer, answerLength);
}

}  // namespace tl::op

extern "C" int32_t DRXCARDCardRemoval(PDRXCARDContext ctx) {
  using namespace tl::gsc;
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  if (ctx->loginCacheHandle != DRXCARD_NO_CACHE_HANDLE) (void)CurrentPorts().cacheFree(&ctx->loginCacheHandle);
  if (ctx->dataCacheHandle != DRXCARD_NO_CACHE_HANDLE) (void)CurrentPorts().cacheFree(&ctx->dataCacheHandle);
  // A handle that cannot be looked up again stays unset.
  ctx->loginCacheHandle = DRXCARD_NO_CACHE_HANDLE;
  ctx->dataCacheHandle = DRXCARD_NO_CACHE_HANDLE;
  RenewHandle(ctx, kLoginData);
  RenewHandle(ctx, kCardData);
  return 0;
}
