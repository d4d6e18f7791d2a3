#include "status.h"

namespace tl::usbreader {

namespace {

// Error byte of a failed reply (status bits 01) -> driver status.
struct ErrorRow {
  uint8_t error;
  DriverStatus status;
  const char* reason;
};
constexpr ErrorRow kErrorRows[] = {
    {0xA2, kStatusNoAnswer, "card gave no answer"},
    {0xBE, kStatusProtocolFailed, "parameters refused"},
    {0xBF, kStatusReaderBusy, "reader busy"},
    {0xFC, kStatusTransferError, "transfer overrun"},
    {0xFE, kStatusTransferError, "card mute"},
};

// Driver status -> IFD result code; any other status is a communication error.
struct IfdRow {
  DriverStatus status;
  int32_t ifd;
};
constexpr IfdRow kIfdRows[] = {
    {kStatusSuccess, kIfdSuccess},
    {kStatusUnsuccessful, kIfdErrorTag},
    {kStatusIoTimeout, kIfdResponseTimeout},
    {132, kIfdResponseTimeout},  // protocol engine: transfer failed (EMV profile)
    {130, kIfdIccNotPresent},    // protocol engine: no card
    {137, kIfdErrorPtsFailure},  // protocol engine: PPS failed
    {139, kIfdErrorPowerAction}, // protocol engine: card not powered
};

struct NameRow {
  DriverStatus status;
  const char* name;
};
constexpr NameRow kNames[] = {
    {kStatusSuccess, "0 success"},
    {kStatusUnsuccessful, "1 unsuccessful"},
    {kStatusProtocolFailed, "3 protocol failed"},
    {kStatusTransferError, "4 transfer error"},
    {kStatusInvalidParameter, "5 invalid parameter"},
    {kStatusNoAnswer, "6 no answer"},
    {kStatusNotOffered, "8 protocol not offered"},
    {kStatusPowerFailed, "11 power failed"},
    {kStatusCardAbsent, "12 card absent"},
    {kStatusBufferTooSmall, "13 buffer too small"},
    {kStatusIoTimeout, "14 io time-out"},
    {kStatusUnknownCode, "15 unknown control code"},
    {kStatusReaderBusy, "102 reader busy"},
    {kStatusNoMemory, "103 no memory"},
};

}  // namespace

DriverStatus IFDProcessStatus(uint8_t status, uint8_t error) {
  switch (status & 0xC0) {
    case 0x00:  // processed
    case 0x80:  // time extension
      return kStatusSuccess;
    case 0x40:  // failed
      for (const auto& row : kErrorRows) {
        if (row.error == error) return row.status;
      }
      return kStatusUnsuccessful;
    default:  // 11: reserved
      return kStatusUnsuccessful;
  }
}

int32_t IFDProcessErrorStatus(DriverStatus status) {
  for (const auto& row : kIfdRows) {
    if (row.status == status) return row.ifd;
  }
  return kIfdCommunicationError;
}

const char* DriverStatusName(DriverStatus status) {
  for (const auto& row : kNames) {
    if (row.status == status) return row.name;
  }
  return "unnamed status";
}

}  // namespace tl::usbreader
