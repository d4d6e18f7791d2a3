// CCID message and reply types (USB CCID class specification): shared by
// the driver, which sends the messages, and the simulated reader, which
// answers them.
#pragma once

#include <cstdint>

namespace tl::usbreader::ccid {

// Bulk-out messages.
inline constexpr uint8_t kSetParameters = 0x61;
inline constexpr uint8_t kPowerOn = 0x62;
inline constexpr uint8_t kPowerOff = 0x63;
inline constexpr uint8_t kSlotStatus = 0x65;
inline constexpr uint8_t kEscape = 0x6B;
inline constexpr uint8_t kGetParameters = 0x6C;
inline constexpr uint8_t kXfrBlock = 0x6F;
inline constexpr uint8_t kAbort = 0x72;

// Bulk-in replies.
inline constexpr uint8_t kDataBlock = 0x80;
inline constexpr uint8_t kSlotStatusReply = 0x81;
inline constexpr uint8_t kParameters = 0x82;
inline constexpr uint8_t kEscapeReply = 0x83;

}  // namespace tl::usbreader::ccid
