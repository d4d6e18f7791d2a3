// ATR parser, EMV profile: a reset through the card access layer, the ATR
// read from it with the EMV time-outs, the ISO byte processing with EMV
// defaults, then the EMV rules on the interface bytes; a cold ATR refused
// with 131 is followed by one warm reset. No card-specific fix.
#include <optional>

#include "engine/engine.h"

namespace tl::usbreader {

namespace {

// Interface bytes TAi..TDi for i = 1..3 as the ATR carries them.
struct InterfaceBytes {
  std::optional<uint8_t> ta[4], tb[4], tc[4], td[4];
};

InterfaceBytes Walk(const uint8_t* atr, size_t n) {
  InterfaceBytes ib;
  if (n < 2) return ib;
  uint8_t y = atr[1] >> 4;
  size_t pos = 2;
  for (int i = 1; i <= 3 && pos < n; ++i) {
    if ((y & 1) && pos < n) ib.ta[i] = atr[pos++];
    if ((y & 2) && pos < n) ib.tb[i] = atr[pos++];
    if ((y & 4) && pos < n) ib.tc[i] = atr[pos++];
    if (!(y & 8) || pos >= n) break;
    ib.td[i] = atr[pos++];
    y = *ib.td[i] >> 4;
  }
  return ib;
}

// True when the ATR keeps every EMV rule; the TB1 rules hold for a cold ATR only.
bool KeepsEmvRules(const SLOT_INFO& s, bool cold) {
  const InterfaceBytes ib = Walk(s.pbyATRBuffer.data(), s.commandInfo.powerInfo.byATRLength);
  const bool t1 = s.byCurrentProtocol == kProtocolT1 || s.byFirstProtocol == kProtocolT1;
  if (cold && (!ib.tb[1] || *ib.tb[1] != 0)) return false;
  if (ib.tb[2]) return false;
  if (ib.ta[2] && (*ib.ta[2] & 0x10)) return false;
  if (ib.td[1] && (*ib.td[1] & 0x0F) > 1) return false;
  if (ib.td[2] && (*ib.td[2] & 0x0F) != 1 && (*ib.td[2] & 0x0F) != 0x0E) return false;
  if (ib.tc[2] && s.byFirstProtocol == kProtocolT0 && (*ib.tc[2] < 1 || *ib.tc[2] > 10)) return false;
  if (t1) {
    if (ib.ta[3] && (*ib.ta[3] < 0x10 || *ib.ta[3] > 0xFE)) return false;
    if (ib.tc[3] && *ib.tc[3] != 0) return false;
    if (ib.tb[3]) {
      const uint8_t bwi = *ib.tb[3] >> 4;
      const uint8_t cwi = *ib.tb[3] & 0x0F;
      if (bwi > 4 || cwi > 5) return false;
      const uint8_t tc1 = ib.tc[1].value_or(0);
      if (tc1 != 255 && (1u << cwi) <= tc1 + 1u) return false;
    }
  }
  return true;
}

constexpr uint16_t kResetClocks = 40000;
constexpr uint16_t kResetTimeOutClocks = 42000;
constexpr uint32_t kResetCwtEtu = 10090;
constexpr uint32_t kResetBwtEtu = 10080;
// After TS: (20160 / divider) x 372 + 14.
constexpr uint16_t kAfterTsClocks = 20160;
constexpr uint32_t kAfterTsFactor = 372;
constexpr uint32_t kAfterTsExtra = 14;

void PrepareEmvReset(SLOT_INFO& s) {
  s.dwCWT = kResetCwtEtu;
  s.dwBWT = kResetBwtEtu;
  s.protocolInfo.atrInfo.wTimeOutVal = uint32_t{ResetClocks(s, kResetTimeOutClocks)} + 5;
}

// Reset, read and parse once, with the reset kind of bySlotScratchBuffer[0]
// (anything but warm is a cold reset), then the EMV rules.
uint8_t ResetAndParse(SLOT_INFO& s) {
  const bool cold = s.bySlotScratchBuffer[0] != kResetWarm;
  SCISOATR_InitSmartCardParameters(s);
  s.wCGT = 12;
  s.byIFSD = 254;
  SCISOATR_InitAtrInfo(s);
  if (cold) {
    s.bySlotScratchBuffer[0] = kResetCold;
    SCEMVATR_IssueColdReset(s);
  } else {
    SCEMVATR_IssueWarmReset(s);
  }
  uint8_t status = CAL_ResetCard(s);
  if (status == kEngineOk) status = SCISOATR_ParseBytes(s, SCEMVATR_ReadATRByte);
  if (status == kEngineOk && !KeepsEmvRules(s, cold)) status = kEngineProtocolError;
  s.protocolInfo.atrInfo.byRejectATR = status == kEngineProtocolError ? 1 : 0;
  return status;
}

}  // namespace

uint8_t SCEMVATR_ReadATRByte(SLOT_INFO& s, uint8_t& byte) {
  ATR_INFO& a = s.protocolInfo.atrInfo;
  const bool after_ts = a.byATRState != 0;
  const uint8_t rc = CAL_ReadResetByte(s, a.wTimeOutVal, byte);
  if (rc == kEngineOk && !after_ts) {
    a.wTimeOutVal = uint32_t{ResetClocks(s, kAfterTsClocks)} * kAfterTsFactor + kAfterTsExtra;
  }
  if (rc == kEngineNoReply && after_ts) {
    a.byRejectICC = 1;
    a.byLastError = kEngineNoReply;
  }
  return rc;
}

void SCEMVATR_IssueColdReset(SLOT_INFO& s) {
  PrepareEmvReset(s);
  s.calInfo.calPowerInfo.coldResetInfo.byClass = s.byCurrentClass;
  s.calInfo.calPowerInfo.coldResetInfo.byRstDelayTime = ResetClocks(s, kResetClocks);
}

void SCEMVATR_IssueWarmReset(SLOT_INFO& s) {
  PrepareEmvReset(s);
  s.calInfo.calPowerInfo.warmResetInfo.byResetPulseWidth = ResetClocks(s, kResetClocks);
}

uint8_t SCEMVATR_PerformATROperation(SLOT_INFO& s) {
  const bool cold = s.bySlotScratchBuffer[0] != kResetWarm;
  uint8_t status = ResetAndParse(s);
  if (status == kEngineProtocolError && cold) {
    s.bySlotScratchBuffer[0] = kResetWarm;
    status = ResetAndParse(s);
  }
  if (status != kEngineOk) return status;
  s.byOtherInfo |= kCardReady | kNewParameters;
  s.byCurrentProtocol = s.byFirstProtocol;
  return kEngineOk;
}

}  // namespace tl::usbreader
