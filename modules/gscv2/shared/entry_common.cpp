// Entry points that every card module of the GSC-IS family answers the same
// way: the cache-daemon connection, the context checks, the current
// container, the attribute tag map, the selected applet and the
// default-certificate switch.
#include "gscv2core.h"
#include "gscv2credentials.h"
#include "gscv2items.h"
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

int32_t DRXCARDGetTagFromAID(PDRXCARDContext ctx, const uint8_t* aid, uint32_t aidLength, int32_t attribute,
                             uint8_t* tag, uint32_t* length) {
  return TraceError("DRXCARDGetTagFromAID", ItemTagOfAttribute(ctx, aid, aidLength, attribute, tag, length));
}

int32_t DRXCARDForgetSelectedApplet(PDRXCARDContext ctx) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  EnsureHandles(ctx);
  (void)CacheWriteItem(ctx, kCardData, CACHE_ID_SELECTED_APPLET, nullptr, 0);
  return 0;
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
