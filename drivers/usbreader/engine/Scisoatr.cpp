// ISO 7816-3 ATR parser of the engine: defaults, byte-by-byte parse into the
// slot, acceptance and the one card-specific fix.
#include <algorithm>
#include <cstring>

#include "engine/engine.h"

namespace tl::usbreader {

const uint8_t SiemensATRBytes[24] = {0x3B, 0xEF, 0x00, 0x00, 0x81, 0x31, 0x20, 0x49,
                                     0x00, 0x5C, 0x50, 0x43, 0x54, 0x10, 0x27, 0xF8,
                                     0xD2, 0x76, 0x00, 0x00, 0x38, 0x33, 0x00, 0x4D};

namespace {

// ATR parser states.
constexpr uint8_t kExpectTs = 0;
constexpr uint8_t kExpectT0 = 1;
constexpr uint8_t kInterfaceBytes = 2;
constexpr uint8_t kHistoricalBytes = 3;

// Bits of T0 and TDi that announce the next interface bytes; each is cleared as its byte is taken,
// so zero means the group is finished.
constexpr uint8_t kTa = 0x10;
constexpr uint8_t kTb = 0x20;
constexpr uint8_t kTc = 0x40;
constexpr uint8_t kTd = 0x80;

// Default IFSC, also kept when TA3 holds a size a block cannot have.
constexpr uint8_t kDefaultIfsc = 32;

// Reset: delay or pulse width in clocks, and the waiting times meanwhile.
constexpr uint16_t kResetClocks = 40000;
constexpr uint32_t kResetWaitEtu = 9600;

// The meaning depends on the group: TA1 holds rate codes, TA2 selects specific mode, and later
// ones belong to the protocol named by the latest TDi.
void ProcessTAiByte(SLOT_INFO& s, uint8_t b) {
  const uint8_t i = s.protocolInfo.atrInfo.byYiIndex;
  if (i == 1) {
    s.byFa = b >> 4;
    s.byDa = b & 0x0F;
  } else if (i == 2) {
    s.byOtherInfo |= kSpecificMode;
    // Protocols are stored as T + 1. A TA2 of 0x81 gives 2 (T=1), leaves kModeMayChange clear
    // because bit 7 is set, and sets kParamsFromTa1 because bit 4 is clear.
    s.bySpecificModeProtocol = static_cast<uint8_t>((b & 0x0F) + 1);
    if ((b & 0x80) == 0) s.byOtherInfo |= kModeMayChange;
    if ((b & 0x10) == 0) s.byOtherInfo |= kParamsFromTa1;
  } else if (s.byCurrentProtocol == kProtocolT1) {
    // IFSC 1 to 254 (ISO 7816-3); 0 and 255 leave the default.
    if (b >= 1 && b <= 254) s.byIFSC = b;
  } else if (s.byCurrentProtocol == kProtocolT15) {
    const uint8_t classes = b & 0x03;
    // 252 has the two low bits clear, so it matches neither class 1 nor class 2, yet differs from
    // 0, which means that the ATR gave no indicator.
    s.byClassIndicator = classes == 3 ? 3 : classes == 1 ? 1 : classes == 2 ? 2 : 252;
    s.byPreferredClkState = b >> 6;
  }
}

void ProcessTBiByte(SLOT_INFO& s, uint8_t b) {
  const uint8_t i = s.protocolInfo.atrInfo.byYiIndex;
  if (i == 1) {
    s.byI1 = (b >> 6) & 0x03;
    s.byPI1 = b & 0x3F;
  } else if (i == 2) {
    if (b >= 50 && b <= 250) s.byPI2 = b;
  } else if (i == 3 && s.byCurrentProtocol == kProtocolT1) {
    // A TB3 of 0x4D gives CWI 13 and BWI 4, the same as the defaults.
    s.byCWI = b & 0x0F;
    s.byBWI = b >> 4;
  }
}

void ProcessTCiByte(SLOT_INFO& s, uint8_t b) {
  const uint8_t i = s.protocolInfo.atrInfo.byYiIndex;
  if (i == 1) {
    s.byEGT = b;
  } else if (i == 2 && s.byFirstProtocol == kProtocolT0) {
    s.byWI = b;
  } else if (i == 3 && s.byCurrentProtocol == kProtocolT1) {
    if (b & 0x01) s.byOtherInfo |= kT1UsesCrc;
  }
}

// Names the protocol the following interface bytes belong to and announces them. With TD1 0x81,
// the first protocol becomes 2 (T=1), the format 0x80 says that only TD2 follows, and the index
// moves to 2. The index must rise last, since the two tests above it need the old value.
void ProcessTDiByte(SLOT_INFO& s, uint8_t b) {
  ATR_INFO& a = s.protocolInfo.atrInfo;
  s.byCurrentProtocol = static_cast<uint8_t>((b & 0x0F) + 1);
  if (a.byYiIndex == 1) s.byFirstProtocol = s.byCurrentProtocol;
  if (a.byYiIndex == 2) s.byAlternateProtocol = s.byCurrentProtocol;
  a.byInterfaceFormat = b & 0xF0;
  ++a.byYiIndex;
}

void ProcessATRByte(SLOT_INFO& s, uint8_t b, uint8_t bytes_read) {
  ATR_INFO& a = s.protocolInfo.atrInfo;
  switch (a.byATRState) {
    case kExpectTs:
      // On a bad TS the state stays at kExpectTs; byRejectICC makes SCISOATR_ParseBytes stop and
      // return byLastError.
      if (b != 0x3B && b != 0x3F) {
        a.byRejectICC = 1;
        a.byLastError = kEngineInvalidTs;
        return;
      }
      if (b == 0x3F) s.byOtherInfo |= kInverseConvention;
      a.byATRState = kExpectT0;
      return;
    case kExpectT0:
      a.byInterfaceFormat = b & 0xF0;
      a.byHistoricalBytesLength = b & 0x0F;
      a.byYiIndex = 1;
      a.byATRState = kInterfaceBytes;
      break;
    case kInterfaceBytes:
      // The tests follow the order in which a card sends the bytes. The flag is cleared before the
      // handler runs because ProcessTDiByte loads a new set of flags into the same field.
      if (a.byInterfaceFormat & kTa) {
        a.byInterfaceFormat &= static_cast<uint8_t>(~kTa);
        ProcessTAiByte(s, b);
      } else if (a.byInterfaceFormat & kTb) {
        a.byInterfaceFormat &= static_cast<uint8_t>(~kTb);
        ProcessTBiByte(s, b);
      } else if (a.byInterfaceFormat & kTc) {
        a.byInterfaceFormat &= static_cast<uint8_t>(~kTc);
        ProcessTCiByte(s, b);
      } else if (a.byInterfaceFormat & kTd) {
        a.byInterfaceFormat &= static_cast<uint8_t>(~kTd);
        ProcessTDiByte(s, b);
      }
      break;
    case kHistoricalBytes:
      if (a.byHistoricalBytesLength > 0) --a.byHistoricalBytesLength;
      return;
  }
  // Reached after T0 as well, so a T0 that announces no interface bytes goes straight to the
  // historical ones. The check byte is counted as one more historical byte: in 3B 80 01 81, TD1 01
  // names T=1, the count goes from 0 to 1, and 81 is still read.
  if (a.byATRState == kInterfaceBytes && (a.byInterfaceFormat & 0xF0) == 0 && bytes_read >= 2) {
    a.byATRState = kHistoricalBytes;
    const bool t0_only = s.byCurrentProtocol == kProtocolT0 && s.byFirstProtocol == kProtocolT0;
    if (!t0_only) ++a.byHistoricalBytesLength;  // TCK
  }
}

}  // namespace

// Lets the parser run on an ATR already at hand: kAtrFromBuffer makes ResetBeforeAtr false, so no
// reset is sent and bytes come from the general buffer. Input longer than the buffer is cut.
void SetAtrForParse(SLOT_INFO& slot, std::span<const uint8_t> atr) {
  const size_t n = std::min(atr.size(), slot.pbyGenBuffer.size());
  if (n > 0) std::memcpy(slot.pbyGenBuffer.data(), atr.data(), n);  // an empty span's data() may be null
  slot.wGenBufferLength = static_cast<uint16_t>(n);
  slot.wGenBufferPos = 0;
  slot.bySlotScratchBuffer[0] = kAtrFromBuffer;
}

// Must run before each parse, as interface bytes overwrite only the fields they carry and the rest
// would keep the previous card's values. Clearing byOtherInfo also drops kCardReady, so a failed
// ATR leaves the card not ready.
void SCISOATR_InitSmartCardParameters(SLOT_INFO& s) {
  s.byFirstProtocol = s.byAlternateProtocol = s.byCurrentProtocol = kProtocolT0;
  s.byFi = s.byDi = s.byFa = s.byDa = 1;
  s.byEGT = 0;
  s.byBGT = 22;
  s.wCGT = 14;
  s.byWI = 10;
  s.byIFSC = kDefaultIfsc;
  s.byIFSD = 252;
  s.byCWI = 13;
  s.byBWI = 4;
  s.dwCWT = s.dwBWT = 0;
  s.byCurrentWTX = 1;
  s.byClassIndicator = 0;
  s.byI1 = 0;
  s.byPI1 = 5;
  s.byPI2 = 50;
  s.byPreferredClkState = 0;
  s.byRetryCount = 0;
  s.byOtherInfo = 0;
  s.bySpecificModeProtocol = 0;
}

void SCISOATR_InitAtrInfo(SLOT_INFO& s) {
  ATR_INFO& a = s.protocolInfo.atrInfo;
  // The clock divider is saved over the clearing because ResetClocks needs it for the reset that
  // follows.
  const uint16_t divider = a.wClkDiv;
  a = ATR_INFO{};
  a.wClkDiv = divider;
  s.commandInfo.powerInfo.byATRLength = 0;
  s.wGenBufferPos = 0;
}

uint8_t SCISOATR_ReadATRByte(SLOT_INFO& s, uint8_t& byte) {
  // With a live card, the waiting time is the dwCWT that the reset preparation set, so that step
  // has to come first.
  if (ResetBeforeAtr(s)) return CAL_ReadResetByte(s, s.dwCWT, byte);
  // An ATR that ends early in the general buffer is refused.
  if (s.wGenBufferPos >= s.wGenBufferLength) return kEngineProtocolError;
  byte = s.pbyGenBuffer[s.wGenBufferPos++];
  return kEngineOk;
}

// Drives the byte parser from whichever source read gives, which lets the EMV profile share it
// with its own time-outs. Ends at the last announced byte, a reader error, a refused TS or a full
// ATR buffer.
uint8_t SCISOATR_ParseBytes(SLOT_INFO& s, AtrByteReader read) {
  ATR_INFO& a = s.protocolInfo.atrInfo;
  uint8_t n = 0;
  for (;;) {
    if (n >= kSlotAtrSize) return kEngineProtocolError;
    uint8_t b = 0;
    if (uint8_t rc = read(s, b); rc != kEngineOk) return rc;
    a.byATRByte = b;
    s.pbyATRBuffer[n++] = b;
    s.commandInfo.powerInfo.byATRLength = n;
    // Must come before ProcessATRByte, which advances the state: TS is left out of the checksum
    // because the state is still 0 here.
    if (a.byATRState != 0) a.byATRCheckSum ^= b;
    ProcessATRByte(s, b, n);
    if (a.byRejectICC) return a.byLastError;
    if (a.byATRState == kHistoricalBytes && a.byHistoricalBytesLength == 0) break;
  }
  // An ATR offering T=0 alone has no check byte. Otherwise T0 through TCK must XOR to 0, as 80 ^
  // 01 ^ 81 does.
  if (s.byCurrentProtocol == kProtocolT0 && s.byFirstProtocol == kProtocolT0) return kEngineOk;
  return a.byATRCheckSum != 0 ? kEngineWrongCheckByte : kEngineOk;
}

uint8_t SCISOATR_GetAndParseBytes(SLOT_INFO& s) {
  SCISOATR_InitAtrInfo(s);
  if (ResetBeforeAtr(s)) {
    if (s.bySlotScratchBuffer[0] == kResetWarm) {
      SCISOATR_IssueWarmReset(s);
    } else {
      SCISOATR_IssueColdReset(s);
    }
    if (uint8_t rc = CAL_ResetCard(s); rc != kEngineOk) return rc;
  }
  return SCISOATR_ParseBytes(s, SCISOATR_ReadATRByte);
}

bool ResetBeforeAtr(const SLOT_INFO& s) {
  return s.bySlotScratchBuffer[0] == kResetCold || s.bySlotScratchBuffer[0] == kResetWarm;
}

// Raises the guard time from the default 22 to 64 for this exact ATR. It has to follow the parse,
// since SCISOATR_InitSmartCardParameters would put 22 back.
void CheckForSiemensPCSCATR(SLOT_INFO& s) {
  if (s.commandInfo.powerInfo.byATRLength == sizeof SiemensATRBytes &&
      std::memcmp(s.pbyATRBuffer.data(), SiemensATRBytes, sizeof SiemensATRBytes) == 0) {
    s.byBGT = 64;
  }
}

// Converts clocks to the divider's units, 40000 with divider 4 giving 10000; a divider of 0 leaves
// the count as it is and avoids a division by zero.
uint16_t ResetClocks(const SLOT_INFO& s, uint16_t clocks) {
  const uint16_t divider = s.protocolInfo.atrInfo.wClkDiv;
  return divider == 0 ? clocks : static_cast<uint16_t>(clocks / divider);
}

void SCISOATR_IssueColdReset(SLOT_INFO& s) {
  s.dwCWT = s.dwBWT = kResetWaitEtu;
  s.calInfo.calPowerInfo.coldResetInfo.byClass = s.byCurrentClass;
  s.calInfo.calPowerInfo.coldResetInfo.byRstDelayTime = ResetClocks(s, kResetClocks);
}

void SCISOATR_IssueWarmReset(SLOT_INFO& s) {
  s.dwCWT = s.dwBWT = kResetWaitEtu;
  s.calInfo.calPowerInfo.warmResetInfo.byResetPulseWidth = ResetClocks(s, kResetClocks);
}

// Tries the present class and, from class 2, falls back once to class 1 if the ATR fails or does
// not indicate class 2. At class 1 the loop ends either way, and an ATR that parsed is accepted.
uint8_t SCISOATR_PerformATROperation(SLOT_INFO& s) {
  uint8_t status;
  for (;;) {
    SCISOATR_InitSmartCardParameters(s);
    status = SCISOATR_GetAndParseBytes(s);
    // The layer has no usable call-back, so another class would not help.
    if (status == kEngineBadArgument) return status;
    if (status == kEngineOk && ((s.byClassIndicator == 0 && s.byCurrentClass == 1) ||
                                (s.byClassIndicator & s.byCurrentClass) != 0)) {
      break;
    }
    if (s.byCurrentClass != 2) break;
    s.byCurrentClass = 1;
    // Changing class takes a cold reset, even when a warm one was asked for.
    s.bySlotScratchBuffer[0] = kResetCold;
  }
  if (status == kEngineOk) {
    s.byOtherInfo |= kCardReady | kNewParameters;
    s.byCurrentProtocol = s.byFirstProtocol;
    CheckForSiemensPCSCATR(s);
  }
  return status;
}

}  // namespace tl::usbreader
