// Every CCID bulk-out message the driver sends, byte for byte: a 10-byte
// header (type, dwLength little-endian, slot 0, sequence, three
// message-specific bytes) and the data. The sequence byte is the code the
// reply must echo (`expected_code`).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tl/usbreader/ccid.h"

namespace tl::usbreader {

inline constexpr size_t kCcidHeader = 10;
// Message buffer of every exchange; a message carries at most 502 data bytes.
inline constexpr size_t kMessageBuffer = 512;
inline constexpr size_t kMaxMessageData = kMessageBuffer - kCcidHeader;

// Reply types.
inline constexpr uint8_t kReplyDataBlock = ccid::kDataBlock;
inline constexpr uint8_t kReplySlotStatus = ccid::kSlotStatusReply;
inline constexpr uint8_t kReplyParameters = ccid::kParameters;
inline constexpr uint8_t kReplyEscape = ccid::kEscapeReply;

// Escape sub-codes of the reader.
enum EscapeSubCode : uint8_t {
  kEscReaderInfo = 0,
  kEscSetMode = 1,
  kEscGetMode = 2,
  kEscLoopBack = 5,
  kEscSingleShot = 6,
  kEscTimerMode = 7,
  kEscCardTransmit = 8,
  kEscDetach = 9,
  kEscSwitchSpeed = 10,
  kEscTransportMechanism = 20,
  kEscReaderInfoEx = 30,
  kEscSpecificInfo = 43,
};

struct CcidMessage {
  std::vector<uint8_t> bytes;
  uint8_t expected_code = 0;
};

CcidMessage CcidBuildSlotStatus();
CcidMessage CcidBuildGetParameters();
CcidMessage CcidBuildPowerOn();
CcidMessage CcidBuildPowerOff();
// protocol 0 (T=0, 5 data bytes) or 1 (T=1, 7 data bytes); Fi << 4 | Di first.
CcidMessage CcidBuildSetParameters(uint8_t protocol, uint8_t fi, uint8_t di);
// Transfer block; byte 7 is the block waiting multiplier: the INF byte of an
// S(WTX response) (PCB 0xE3) sent under T=1, else 0. nullopt above 502 bytes.
std::optional<CcidMessage> CcidBuildXfrBlock(std::span<const uint8_t> block, bool t1_selected);
// Transfer block with bytes 7-9 = 0, 0, 2 (APDU level). nullopt above 502 bytes.
std::optional<CcidMessage> CcidBuildApduxmit(std::span<const uint8_t> apdu);
CcidMessage CcidBuildReaderGetInfo(uint8_t sequence = 0);
// Written as 12 bytes although dwLength is 1: the twelfth byte is 0.
CcidMessage CcidBuildReaderSetMode(uint8_t mode);
CcidMessage CcidBuildReaderGetMode();
CcidMessage CcidBuildSingleShot();
CcidMessage CcidBuildTimerMode(uint16_t value);
// Escape card transmit (sub-code 8 in byte 9). nullopt above 502 bytes.
std::optional<CcidMessage> CcidBuildCardTransmit(std::span<const uint8_t> apdu);
// Switch speed carries the code the previous exchange expected.
CcidMessage CcidBuildSwitchSpeed(uint8_t sequence, uint8_t fi, uint8_t di);
// Pass-through: the input's first byte is the sub-code and the sequence.
// nullopt when empty or above 502 bytes.
std::optional<CcidMessage> CcidBuildPassThrough(std::span<const uint8_t> input);
CcidMessage CcidBuildTransportMechanism(uint8_t sequence, uint8_t mechanism);
CcidMessage CcidBuildReaderGetInfoEx();
CcidMessage CcidBuildReaderGetSpecificInfo();
CcidMessage CcidBuildEmvLoopBack();
CcidMessage CcidBuildAbort();
CcidMessage CcidBuildDetach();
CcidMessage CcidBuildSwitchSpeedCommand(uint8_t speed);

// Fields of a reply header (bytes 0-9).
inline uint32_t CcidDataLength(std::span<const uint8_t> m) {
  return uint32_t{m[1]} | uint32_t{m[2]} << 8 | uint32_t{m[3]} << 16 | uint32_t{m[4]} << 24;
}

}  // namespace tl::usbreader
