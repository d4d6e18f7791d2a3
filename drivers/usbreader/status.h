// Driver status codes: the one error type of the reader driver's layers
// below the IFD handler entry points, which map them to IFD result codes.
#pragma once

#include <cstdint>

namespace tl::usbreader {

using DriverStatus = uint32_t;

inline constexpr DriverStatus kStatusSuccess = 0;
inline constexpr DriverStatus kStatusUnsuccessful = 1;      // not supported or a bad reply
inline constexpr DriverStatus kStatusProtocolFailed = 3;    // protocol set-up failed
inline constexpr DriverStatus kStatusTransferError = 4;     // reader error 0xFC / 0xFE
inline constexpr DriverStatus kStatusInvalidParameter = 5;  // bad parameter or ATR too long
inline constexpr DriverStatus kStatusNoAnswer = 6;          // reader error 0xA2
inline constexpr DriverStatus kStatusNotOffered = 8;        // protocol not offered by the card
inline constexpr DriverStatus kStatusPowerFailed = 11;      // power failed, card present
inline constexpr DriverStatus kStatusCardAbsent = 12;
inline constexpr DriverStatus kStatusBufferTooSmall = 13;
inline constexpr DriverStatus kStatusIoTimeout = 14;        // write or read failed
inline constexpr DriverStatus kStatusUnknownCode = 15;      // unknown control code
inline constexpr DriverStatus kStatusReaderBusy = 102;      // reader error 0xBF
inline constexpr DriverStatus kStatusNoMemory = 103;        // no memory, no device, too long

// IFD handler result codes (pcsc-lite ifdhandler.h).
inline constexpr int32_t kIfdSuccess = 0;
inline constexpr int32_t kIfdErrorTag = 600;
inline constexpr int32_t kIfdErrorPtsFailure = 605;
inline constexpr int32_t kIfdErrorPowerAction = 608;
inline constexpr int32_t kIfdCommunicationError = 612;
inline constexpr int32_t kIfdResponseTimeout = 613;
inline constexpr int32_t kIfdIccPresent = 615;
inline constexpr int32_t kIfdIccNotPresent = 616;

// Reply status byte (bits 7-6) and error byte of a CCID reply -> driver
// status (`IFDProcessStatus`).
[[nodiscard]] DriverStatus IFDProcessStatus(uint8_t status, uint8_t error);

// Driver status -> IFD result code (`IFDProcessErrorStatus`).
[[nodiscard]] int32_t IFDProcessErrorStatus(DriverStatus status);

// Name of a driver status for messages and tests ("14 io time-out").
const char* DriverStatusName(DriverStatus status);

}  // namespace tl::usbreader
