/*
 * Turns reader commands into ready-to-send byte vectors, each paired with the sequence code its
 * reply has to echo. The public functions choose the type, sequence, message-specific bytes and
 * data, then hand them to Build, the one place where the header is laid out. Functions that take a
 * caller's span check its size first and return nullopt instead of a message, because Build itself
 * checks nothing. No state is kept between calls, and nothing is sent from here.
 */
#include "ccid_messages.h"

#include "tl/usbreader/ccid.h"

namespace tl::usbreader {

namespace {

using namespace ccid;

// Power messages carry 0x10 as their sequence.
constexpr uint8_t kPowerSequence = 0x10;

// The length field counts data only: extra_zeros lengthens the vector without being declared
// there, and the initial zero fill supplies those trailing bytes. Four data bytes give a vector of
// 14 with 04 00 00 00 in bytes 1 to 4.
CcidMessage Build(uint8_t type, uint8_t sequence, uint8_t b7, uint8_t b8, uint8_t b9,
                  std::span<const uint8_t> data, size_t extra_zeros = 0) {
  CcidMessage m;
  m.expected_code = sequence;
  m.bytes.assign(kCcidHeader + data.size() + extra_zeros, 0);
  const auto n = static_cast<uint32_t>(data.size());
  m.bytes[0] = type;
  m.bytes[1] = static_cast<uint8_t>(n);
  m.bytes[2] = static_cast<uint8_t>(n >> 8);
  m.bytes[3] = static_cast<uint8_t>(n >> 16);
  m.bytes[4] = static_cast<uint8_t>(n >> 24);
  m.bytes[5] = 0;  // slot
  m.bytes[6] = sequence;
  m.bytes[7] = b7;
  m.bytes[8] = b8;
  m.bytes[9] = b9;
  std::copy(data.begin(), data.end(), m.bytes.begin() + kCcidHeader);
  return m;
}

// Escape whose data is the sub-code (and its arguments); sequence = sub-code.
CcidMessage SubCodeEscape(uint8_t sub) {
  const uint8_t data[] = {sub};
  return Build(kEscape, sub, 0, 0, 0, data);
}

}  // namespace

CcidMessage CcidBuildSlotStatus() { return Build(kSlotStatus, kSlotStatus, 0, 0, 0, {}); }
CcidMessage CcidBuildGetParameters() { return Build(kGetParameters, kGetParameters, 0, 0, 0, {}); }
CcidMessage CcidBuildPowerOn() { return Build(kPowerOn, kPowerSequence, 0, 0, 0, {}); }
CcidMessage CcidBuildPowerOff() { return Build(kPowerOff, kPowerSequence, 0, 0, 0, {}); }

CcidMessage CcidBuildSetParameters(uint8_t protocol, uint8_t fi, uint8_t di) {
  // Fi takes the high nibble and Di the low one, so 9 and 6 give 0x96; the mask keeps a Di above
  // 15 from spilling into Fi. The other six bytes stay zero.
  uint8_t data[7] = {static_cast<uint8_t>(fi << 4 | (di & 0x0F))};
  // Any protocol value other than 1 is treated as T=0, both here and in byte 7.
  const size_t n = protocol == 1 ? 7 : 5;
  return Build(kSetParameters, kSetParameters, protocol == 1 ? 1 : 0, 0, 0,
               std::span<const uint8_t>(data, n));
}

std::optional<CcidMessage> CcidBuildXfrBlock(std::span<const uint8_t> block, bool t1_selected) {
  if (block.size() > kMaxMessageData) return std::nullopt;
  // S(WTX response): NAD, PCB 0xE3, LEN, INF = the multiplier granted.
  const uint8_t bwi = t1_selected && block.size() >= 4 && block[1] == 0xE3 ? block[3] : 0;
  return Build(kXfrBlock, kXfrBlock, bwi, 1, 0, block);
}

std::optional<CcidMessage> CcidBuildApduxmit(std::span<const uint8_t> apdu) {
  if (apdu.size() > kMaxMessageData) return std::nullopt;
  return Build(kXfrBlock, kXfrBlock, 0, 0, 2, apdu);
}

CcidMessage CcidBuildReaderGetInfo(uint8_t sequence) {
  const uint8_t data[] = {kEscReaderInfo};
  return Build(kEscape, sequence, 0, 0, 0, data);
}

CcidMessage CcidBuildReaderSetMode(uint8_t mode) {
  const uint8_t data[] = {mode};
  // The sub-code travels in byte 9 and the mode is the sole data byte, unlike the escapes that put
  // their sub-code first in the data.
  return Build(kEscape, kEscSetMode, 0, 0, kEscSetMode, data, 1);
}

CcidMessage CcidBuildReaderGetMode() { return SubCodeEscape(kEscGetMode); }
CcidMessage CcidBuildSingleShot() { return SubCodeEscape(kEscSingleShot); }

CcidMessage CcidBuildTimerMode(uint16_t value) {
  // The value goes out low byte first: 0x01FF becomes the data 07 FF 01.
  const uint8_t data[] = {kEscTimerMode, static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  return Build(kEscape, kEscTimerMode, 0, 0, 0, data);
}

std::optional<CcidMessage> CcidBuildCardTransmit(std::span<const uint8_t> apdu) {
  if (apdu.size() > kMaxMessageData) return std::nullopt;
  return Build(kEscape, kEscCardTransmit, 0, 0, kEscCardTransmit, apdu);
}

CcidMessage CcidBuildSwitchSpeed(uint8_t sequence, uint8_t fi, uint8_t di) {
  const uint8_t data[] = {kEscSwitchSpeed, fi, di};
  return Build(kEscape, sequence, 0, 0, 0, data);
}

std::optional<CcidMessage> CcidBuildPassThrough(std::span<const uint8_t> input) {
  // The empty test has to precede the build, which reads input[0] for the sequence.
  if (input.empty() || input.size() > kMaxMessageData) return std::nullopt;
  return Build(kEscape, input[0], 0, 0, 0, input);
}

CcidMessage CcidBuildTransportMechanism(uint8_t sequence, uint8_t mechanism) {
  const uint8_t data[] = {kEscTransportMechanism, mechanism};
  return Build(kEscape, sequence, 0, 0, 0, data);
}

CcidMessage CcidBuildReaderGetInfoEx() { return SubCodeEscape(kEscReaderInfoEx); }
CcidMessage CcidBuildReaderGetSpecificInfo() { return SubCodeEscape(kEscSpecificInfo); }
CcidMessage CcidBuildEmvLoopBack() { return SubCodeEscape(kEscLoopBack); }
CcidMessage CcidBuildAbort() { return Build(kAbort, 0, 0, 0, 0, {}); }
CcidMessage CcidBuildDetach() { return SubCodeEscape(kEscDetach); }

CcidMessage CcidBuildSwitchSpeedCommand(uint8_t speed) {
  const uint8_t data[] = {kEscSwitchSpeed, speed};
  return Build(kEscape, kEscSwitchSpeed, 0, 0, 0, data);
}

}  // namespace tl::usbreader
