// Entry points that every card module of the GSC-IS family answers the same
// way (the Open Platform module included): the cache-daemon connection, the
// context checks, the current container and the default-certificate switch.
#include "gscv2core.h"
#include "gscv2credentials.h"
#include "gscv2props.h"

using namespace tl::gsc;

extern "C" {

int32_t DRXCARDConnect(PDRXCARDContext ctx) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  (void)CurrentPorts().cacheInit();
  return 0;
}

int32_t DRXCARDDisconnect(PDRXCARDContext ctx) { return ctx == nullptr ? DRXCARD_BADPARAM : 0; }

int32_t DRXCARDGetCardVersion(PDRXCARDContext ctx) { return ctx == nullptr ? DRXCARD_BADPARAM : 0; }

int32_t DRXCARDCacheEnd(void) {
  (void)CurrentPorts().cacheEnd();
  return 0;
}

int32_t DRXCARDGetCurrentContainer(PDRXCARDContext ctx, uint8_t* out, uint32_t* length) {
  return GetCurrentContainer(ctx, out, length);
}

int32_t DRXCARDGetDisableDefaultCertificate(PDRXCARDContext ctx, uint32_t* flag) {
  if (ctx != nullptr) EnsureHandles(ctx);
  return GetDisableDefaultCertificate(ctx, flag);
}

int32_t DRXCARDSetDisableDefaultCertificate(PDRXCARDContext ctx, uint32_t flag) {
  if (ctx != nullptr) EnsureHandles(ctx);
  return SetDisableDefaultCertificate(ctx, flag);
}

}
