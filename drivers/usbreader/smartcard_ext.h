// The smart-card extension layer between the IFD handler entry points and
// the CCID operations: card power (with ATR parse, ATR replacement and the
// PPS check), protocol set-up with its bit-rate fall-back, transmit, the
// card-state update and the vendor control codes.
#pragma once

#include <cstdint>
#include <span>

#include "device.h"
#include "status.h"

namespace tl::usbreader {

// MinorIoControlCode of ScardCardPower.
inline constexpr uint32_t kPowerColdReset = 3;
inline constexpr uint32_t kPowerWarmReset = 2;
inline constexpr uint32_t kPowerDown = 10;
inline constexpr uint32_t kIoctlSmartcardTransmit = 0x310014;
// Receive capacity the transmit path gives the protocol engine.
inline constexpr uint16_t kEngineReceiveCapacity = 2500;

// The block exchange of the engine (the slot's CallBack): one unit as one
// transfer block, the reply into the slot's receive frame. 132 on failure.
uint8_t CallBackHandler(SLOT_INFO& slot, std::span<const uint8_t> block);

// Power function of MinorIoControlCode. Power-on answers 11 (card there)
// or 12 (card gone) when it fails, 5 for an ATR of more than 33 bytes.
[[nodiscard]] DriverStatus ScardCardPower(SMARTCARD_EXTENSION& ext);
// Protocol mask of MinorIoControlCode: 0, 3 (refused at every Di), 8 (not
// offered), 12 (card gone).
[[nodiscard]] DriverStatus ScardSetProtocol(SMARTCARD_EXTENSION& ext);
// The I/O request of IoRequest; *Information := response bytes copied.
// 5 when the response does not fit the caller's buffer (nothing copied), 139
// before the first power-up, 103 for a command of more than 65535 bytes,
// engine statuses 129 to 142.
[[nodiscard]] DriverStatus ScardTransmit(SMARTCARD_EXTENSION& ext);
void ScardUpdateCardState(SMARTCARD_EXTENSION& ext);
// Control code in the reader extension, input and output in the device
// record (control_output_length: in the caller's capacity, out the bytes
// produced, at most 2048).
[[nodiscard]] DriverStatus ScardGenericIOCTL(SMARTCARD_EXTENSION& ext);
uint32_t SmartcardUpdateCardCapabilities(SMARTCARD_EXTENSION& ext);
void IsPpsRequired(SMARTCARD_EXTENSION& ext);
DriverStatus ScardRawTransmit(SMARTCARD_EXTENSION& ext);

// Control codes (SCARD_CTL_CODE convention 0x310000 + 4 n).
inline constexpr uint32_t kCtlGetVersions = 0x312004;
inline constexpr uint32_t kCtlSwitchSpeed = 0x312010;
inline constexpr uint32_t kCtlTimerMode = 0x312014;
inline constexpr uint32_t kCtlSingleShot = 0x312018;
inline constexpr uint32_t kCtlReaderGetInfo = 0x31201C;
inline constexpr uint32_t kCtlEscTransmit = 0x312020;
inline constexpr uint32_t kCtlGetReaderType = 0x312034;
inline constexpr uint32_t kCtlPpsOverride = 0x312064;
inline constexpr uint32_t kCtlNewEscape = 0x312140;
inline constexpr uint32_t kCtlGetMode = 0x312800;
inline constexpr uint32_t kCtlSetMode = 0x312804;
inline constexpr uint32_t kCtlEscape = 0x3136B0;

}  // namespace tl::usbreader
