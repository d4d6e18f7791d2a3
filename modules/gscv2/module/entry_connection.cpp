// Connection-level entry points: connect, initialise, card removal, cache end.
#include "gscv2core.h"
#include "gscv2pin.h"

using namespace tl::gsc;

extern "C" {

int32_t DRXCARDInitialize(PDRXCARDContext ctx, uint8_t readBlock, uint8_t updateBlock, const char* manufacturer,
                          uint32_t manufacturerLength, const char* model, uint32_t modelLength, uint32_t unused) {
  (void)unused;
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  return TraceError("DRXCARDInitialize", InitializeDRXCardContext(ctx, readBlock, updateBlock, manufacturer,
                                                                  manufacturerLength, model, modelLength));
}

int32_t DRXCARDCardRemoval(PDRXCARDContext ctx) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  // A session left open on the card is ended (the card may be gone already).
  (void)CloseCachedSMA(ctx);
  if (ctx->loginCacheHandle != DRXCARD_NO_CACHE_HANDLE) (void)CurrentPorts().cacheFree(&ctx->loginCacheHandle);
  if (ctx->dataCacheHandle != DRXCARD_NO_CACHE_HANDLE) (void)CurrentPorts().cacheFree(&ctx->dataCacheHandle);
  RenewHandle(ctx, kLoginData);
  RenewHandle(ctx, kCardData);
  return 0;
}

int32_t DRXCARDCleanPIVRegistry(PDRXCARDContext ctx) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  return LoadCCCFromCache(ctx, false);
}

}
