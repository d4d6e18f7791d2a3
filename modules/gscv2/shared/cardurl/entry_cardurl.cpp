// Entry points that the card-URL modules of the GSC-IS family (GSC-IS v2 and
// PIV) answer alike and the Open Platform module answers its own way: the
// attribute tag map, the selected applet they remember (item 0x10100), and
// the PIN set-up and static labels that neither offers.
#include "gscv2core.h"
#include "gscv2items.h"

using namespace tl::gsc;

extern "C" {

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

int32_t DRXCARDInitPin(PDRXCARDContext, int32_t, const uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                       uint32_t, uint32_t, const uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t*) {
  return DRXCARD_NOTSUPPORTED;
}

int32_t DRXCARDGetStaticLabels(PDRXCARDContext, int32_t, DRXCARD_STATIC_LABEL_LIST*, uint32_t) {
  return DRXCARD_NOTSUPPORTED;
}

}
