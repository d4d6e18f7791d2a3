// IFD operations: each builds one CCID message, runs it through the
// exchange and turns the reply into a driver status and output.
// Errors common to all: 14 when the write or the first read fails (or a
// reader keeps extending past the time-out); 1 when replies came but none
// was the command's own (its type, slot and sequence: every operation now
// takes only its own reply, CcidExchange) or the first was cut before its
// header; the failed-status mapping of IFDProcessStatus; 103 for a command
// of more than 502 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "device.h"
#include "status.h"

namespace tl::usbreader {

// Parameters the reader reports (get parameters).
struct ReaderParams {
  uint8_t protocol = 0;     // 0 T=0, 1 T=1
  uint8_t fi = 1;
  uint8_t di = 1;
  uint8_t guard_time = 0;
  uint8_t convention = 0x3B;  // 0x3F inverse
  uint8_t wi = 0;           // T=0
  uint8_t bwi = 0;          // T=1
  uint8_t cwi = 0;
  uint8_t ifsc = 0;
  uint8_t checksum = 0;     // T=1: bit 0 of bmTCCKS
};

// Output of the operations that deliver reply data: at most `capacity`
// bytes into `data`, the count in `length`.
struct ReplyOut {
  uint8_t* data = nullptr;
  size_t capacity = 0;
  size_t length = 0;
};

// Power on (function 1 to 3) or off (0); 5 for another function. Power on:
// the record takes the ATR of a data-block reply with sequence 0x10 and
// error 0 (atr_length = its length; bytes copied only when at most 33),
// otherwise atr_length 0. Result: status mapping.
[[nodiscard]] DriverStatus IFDPowerControl(DEVICE_EXTENSION& device, PowerRecord& power);
// 0 with the parameters of a parameters reply (sequence 0x6C, error 0, data
// of the protocol's length); 1 for any other reply.
[[nodiscard]] DriverStatus IFDGetParams(DEVICE_EXTENSION& device, ReaderParams* out);
// Set parameters (protocol 0 or 1, Fi and Di indexes): status mapping of a
// parameters reply with sequence 0x61; any other reply is 1.
[[nodiscard]] DriverStatus IFDSetProtocol(DEVICE_EXTENSION& device, uint8_t protocol, uint8_t fi,
                                          uint8_t di);
// Transfer block (chunked read). Reply data to `out` when the command's own
// reply (a data block with the expected sequence, CcidExchange) has error
// byte 0; with another error byte nothing is delivered (length 0) with 0.
// 1 when no reply of its own came, when it was cut (before its header or
// its data ended early) or reading its rest failed; 13 for a reply of more
// than 502 data bytes; 103 when the data does not fit the caller's capacity.
[[nodiscard]] DriverStatus IFDTransmitRaw(DEVICE_EXTENSION& device, std::span<const uint8_t> block,
                                          ReplyOut* out);
// Card transmit escape (the reader runs the APDU), as IFDTransmitRaw with an
// escape reply of sequence 8; 14 where IFDTransmitRaw gives 1.
[[nodiscard]] DriverStatus IFDEscapeTransmit(DEVICE_EXTENSION& device, std::span<const uint8_t> apdu,
                                             ReplyOut* out);
// Transfer block at APDU level (bytes 7-9 = 0, 0, 2), as IFDTransmitRaw;
// 14 where IFDTransmitRaw gives 1.
[[nodiscard]] DriverStatus IFDApduTransmit(DEVICE_EXTENSION& device, std::span<const uint8_t> apdu,
                                           ReplyOut* out);
// Reader information: status byte, error byte and data bytes of an escape
// reply with sequence 0 to `out`; result 1 for status bits 11 or another
// reply, else the status mapping.
[[nodiscard]] DriverStatus IFDReaderGetInfo(DEVICE_EXTENSION& device, ReplyOut* out);
[[nodiscard]] DriverStatus IFDReaderGetInfoEx(DEVICE_EXTENSION& device, ReplyOut* out);
[[nodiscard]] DriverStatus IFDReaderGetSpecificInfo(DEVICE_EXTENSION& device);
// Get mode: the device's reader mode := the first data byte of a not-failed
// escape reply with sequence 2.
[[nodiscard]] DriverStatus IFDReaderGetMode(DEVICE_EXTENSION& device);
// 1 card present, 0 absent (GetCardStatus).
int IFDGetCardStatus(DEVICE_EXTENSION& device);
[[nodiscard]] DriverStatus IFDReaderSetMode(DEVICE_EXTENSION& device, uint8_t mode);
// Status mapping without type or sequence check; the expected message code
// goes up by one afterwards.
[[nodiscard]] DriverStatus IFDReaderSwitchSpeed(DEVICE_EXTENSION& device, uint8_t fi, uint8_t di);
// 0 for any reply of at least one byte.
[[nodiscard]] DriverStatus IFDEmvTimerMode(DEVICE_EXTENSION& device, uint16_t value);
[[nodiscard]] DriverStatus IFDEmvLoopBack(DEVICE_EXTENSION& device);
[[nodiscard]] DriverStatus IFDEmvSingleShot(DEVICE_EXTENSION& device);
// Pass-through escape: input[0] is the sub-code. A not-failed reply with
// that sequence delivers its data when out->capacity is not 0 (103 when it
// does not fit); 1 for another sequence.
[[nodiscard]] DriverStatus IFDProcessEscapeMessages(DEVICE_EXTENSION& device,
                                                    std::span<const uint8_t> input, ReplyOut* out);
// Writes the transport-mechanism escape; no reply is read (one that comes
// is drained before the next command). The expected message code goes up
// by one.
[[nodiscard]] DriverStatus IFDSetTransportMechanism(DEVICE_EXTENSION& device, uint8_t mechanism);
// Allocates the device's reader-capability block (a new one each call) and
// asks the reader information with sequence 1: an escape reply with that
// sequence and at least two data bytes gives the firmware major and minor
// version (block and reader extension). The expected message code goes up
// by one afterwards. 0; 103 when the block cannot be allocated; 14 when the
// exchange fails; 1 for another reply or fewer than two data bytes; the
// status mapping.
[[nodiscard]] DriverStatus IFDGetInterfaceDetails(DEVICE_EXTENSION& device);
// Operations the exchange does not offer: 14, 14, no interrupt (0), nothing.
[[nodiscard]] DriverStatus IFDGetClkFrequencies(DEVICE_EXTENSION& device);
[[nodiscard]] DriverStatus IFDGetDataRates(DEVICE_EXTENSION& device);
[[nodiscard]] DriverStatus IFDGetInterruptStatus(DEVICE_EXTENSION& device);
void IFDPerformPCCardErase(DEVICE_EXTENSION& device);
[[nodiscard]] DriverStatus IFDGetDeviceType(DEVICE_EXTENSION& device);
[[nodiscard]] DriverStatus IFDGetFwVersion(DEVICE_EXTENSION& device);

}  // namespace tl::usbreader
