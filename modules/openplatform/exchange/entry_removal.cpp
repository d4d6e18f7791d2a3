// The card-removal entry point of the Open Platform and PIV card modules:
// compiled into each module as an object of its own, so that the module
// exports it (symbols of the static libraries compiled in stay private).
#include "opexchange.h"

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
