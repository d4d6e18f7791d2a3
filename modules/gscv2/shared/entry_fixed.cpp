// Entry points that no card module of the GSC-IS family offers (the Open
// Platform module included): each answers its fixed code at once, reads no
// argument and touches no state.
#include "drxcard.h"

extern "C" {

int32_t DRXCARDUpdateCardNeeded(PDRXCARDContext, uint32_t, uint32_t, uint32_t, uint8_t*) {
  return DRXCARD_NOTIMPLEMENTED;
}
int32_t DRXCARDUpdateCardVersion(PDRXCARDContext, uint32_t, uint32_t) { return DRXCARD_NOTIMPLEMENTED; }

int32_t DRXCARDStaticUnlock(PDRXCARDContext, const uint8_t*, uint32_t, const uint8_t*, uint32_t) {
  return DRXCARD_NOTSUPPORTED;
}
int32_t DRXCARDChangeUnlockCode(PDRXCARDContext, const uint8_t*, uint32_t, const uint8_t*, uint32_t, uint32_t) {
  return DRXCARD_NOTSUPPORTED;
}
int32_t DRXCARDGetPinContainerProperties(PDRXCARDContext, uint32_t, uint32_t, uint32_t*) {
  return DRXCARD_NOTSUPPORTED;
}

}
