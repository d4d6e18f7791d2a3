// Entry points of the PIV family that this card edge does not offer: each
// answers its fixed code at once, reads no argument and touches no state.
#include "drxcard.h"

extern "C" {

int32_t DRXCARDSelectCardApplication(PDRXCARDContext, const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
  return DRXCARD_NOTIMPLEMENTED;
}
int32_t DRXCARDPIVGetData(PDRXCARDContext, const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
  return DRXCARD_NOTIMPLEMENTED;
}
int32_t DRXCARDPIVPutData(PDRXCARDContext, const uint8_t*, uint32_t, const uint8_t*, uint32_t) {
  return DRXCARD_NOTIMPLEMENTED;
}
int32_t DRXCARDGeneralAuthenticate(PDRXCARDContext, uint8_t, uint8_t, const uint8_t*, uint32_t, uint8_t*,
                                   uint32_t*) {
  return DRXCARD_NOTIMPLEMENTED;
}
int32_t DRXCARDPIVGenerateKey(PDRXCARDContext, uint8_t, uint8_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
  return DRXCARD_NOTIMPLEMENTED;
}

}
