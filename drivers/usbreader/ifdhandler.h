// The nine entry points of a pcsc-lite IFD handler, version 2, as the
// driver bundles export them. pcsc-lite's ifdhandler.h declares the
// version 3 IFDHControl, so the version 2 prototypes are declared here with
// pcsc-lite's own types.
#pragma once

#include <wintypes.h>

extern "C" {

typedef long RESPONSECODE;
typedef struct {
  DWORD Protocol;
  DWORD Length;
} SCARD_IO_HEADER;

#define TL_IFDH_EXPORT __attribute__((visibility("default")))

TL_IFDH_EXPORT RESPONSECODE IFDHCreateChannel(DWORD Lun, DWORD Channel);
TL_IFDH_EXPORT RESPONSECODE IFDHCloseChannel(DWORD Lun);
TL_IFDH_EXPORT RESPONSECODE IFDHGetCapabilities(DWORD Lun, DWORD Tag, PDWORD Length, PUCHAR Value);
TL_IFDH_EXPORT RESPONSECODE IFDHSetCapabilities(DWORD Lun, DWORD Tag, DWORD Length, PUCHAR Value);
TL_IFDH_EXPORT RESPONSECODE IFDHSetProtocolParameters(DWORD Lun, DWORD Protocol, UCHAR Flags,
                                                      UCHAR PTS1, UCHAR PTS2, UCHAR PTS3);
TL_IFDH_EXPORT RESPONSECODE IFDHPowerICC(DWORD Lun, DWORD Action, PUCHAR Atr, PDWORD AtrLength);
TL_IFDH_EXPORT RESPONSECODE IFDHTransmitToICC(DWORD Lun, SCARD_IO_HEADER SendPci, PUCHAR TxBuffer,
                                              DWORD TxLength, PUCHAR RxBuffer, PDWORD RxLength,
                                              SCARD_IO_HEADER* RecvPci);
TL_IFDH_EXPORT RESPONSECODE IFDHControl(DWORD Lun, PUCHAR TxBuffer, DWORD TxLength, PUCHAR RxBuffer,
                                        PDWORD RxLength);
TL_IFDH_EXPORT RESPONSECODE IFDHICCPresence(DWORD Lun);

}  // extern "C"

namespace tl::usbreader {

struct DriverBuild;
// The build a bundle is (defined once per bundle).
const DriverBuild& ThisBuild();

// IFD handler tags.
inline constexpr DWORD kTagIfdAtr = 0x0303;
inline constexpr DWORD kTagIfdThreadSafe = 0x0FAD;
inline constexpr DWORD kTagIfdSlotsNumber = 0x0FAE;
inline constexpr DWORD kTagIfdSimultaneousAccess = 0x0FAF;
// Power actions.
inline constexpr DWORD kIfdPowerUp = 500;
inline constexpr DWORD kIfdPowerDown = 501;
inline constexpr DWORD kIfdReset = 502;

}  // namespace tl::usbreader
