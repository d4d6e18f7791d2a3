// Entry points this card edge does not offer: each answers its fixed code at
// once, reads no argument and touches no state.
#include "drxcard.h"

extern "C" {

int32_t DRXCARDUpdateCardNeeded(PDRXCARDContext, ...) { return DRXCARD_NOTIMPLEMENTED; }
int32_t DRXCARDUpdateCardVersion(PDRXCARDContext, ...) { return DRXCARD_NOTIMPLEMENTED; }
int32_t DRXCARDSelectCardApplication(PDRXCARDContext, ...) { return DRXCARD_NOTIMPLEMENTED; }
int32_t DRXCARDPIVGetData(PDRXCARDContext, ...) { return DRXCARD_NOTIMPLEMENTED; }
int32_t DRXCARDPIVPutData(PDRXCARDContext, ...) { return DRXCARD_NOTIMPLEMENTED; }
int32_t DRXCARDGeneralAuthenticate(PDRXCARDContext, ...) { return DRXCARD_NOTIMPLEMENTED; }
int32_t DRXCARDPIVGenerateKey(PDRXCARDContext, ...) { return DRXCARD_NOTIMPLEMENTED; }

int32_t DRXCARDInitPin(PDRXCARDContext, ...) { return DRXCARD_NOTSUPPORTED; }
int32_t DRXCARDStaticUnlock(PDRXCARDContext, ...) { return DRXCARD_NOTSUPPORTED; }
int32_t DRXCARDChangeUnlockCode(PDRXCARDContext, ...) { return DRXCARD_NOTSUPPORTED; }
int32_t DRXCARDGetStaticLabels(PDRXCARDContext, ...) { return DRXCARD_NOTSUPPORTED; }
int32_t DRXCARDGetPinContainerProperties(PDRXCARDContext, ...) { return DRXCARD_NOTSUPPORTED; }

}
