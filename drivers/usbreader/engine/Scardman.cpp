// Front operations of the engine on a slot.
#include <algorithm>
#include <cstring>

#include "engine/engine.h"

namespace tl::usbreader {

uint8_t Scard_Transmit(SLOT_INFO& s) {
  auto& x = s.commandInfo.xmitInfo;
  // wRecLen must hold at least 2 on entry and is later overwritten with the reply's length, so a
  // caller sets it again before each call; byRecBufSize is what bounds the copying.
  if (x.bySendBuf == nullptr || x.byRecBuf == nullptr || x.wRecLen < 2 ||
      (s.bySlotMode == kSlotModeEmv && x.wSendLen < 4)) {
    return kEngineBadArgument;
  }
  if ((s.byOtherInfo & kCardReady) == 0) return kEngineCardNotReady;
  if (s.byOtherInfo & kNewParameters) {
    // TA2 in the ATR fixed the protocol: it and the Fi and Di codes from TA1 must be in place
    // before Scard_UpdateParams runs.
    if (s.byOtherInfo & kSpecificMode) {
      s.byCurrentProtocol = s.bySpecificModeProtocol;
      s.byFi = s.byFa;
      s.byDi = s.byDa;
    }
    Scard_UpdateParams(s);
  }
  s.wRecFramePos = 0;
  if (s.byCurrentProtocol == kProtocolT1) {
    T1_INFO& t = s.protocolInfo.t1Info;
    // The general buffer doubles as T1Data, so an ATR left there by SetAtrForParse does not
    // survive a T=1 exchange.
    std::fill(s.pbyGenBuffer.begin(), s.pbyGenBuffer.end(), 0);
    t.SendData = x.bySendBuf;
    t.wSendSize = x.wSendLen;
    t.RecData = t.RecStart = x.byRecBuf;
    t.RecRoom = x.byRecBufSize;
    t.T1Data = s.pbyGenBuffer.data();
    const uint8_t rc = s.bySlotMode == kSlotModeEmv ? SCEMVT1_ExchangeAPDU(s) : SCISOT1_ExchangeAPDU(s);
    // Set on failure too, so the caller gets a length within its buffer whatever rc says.
    x.wRecLen = static_cast<uint16_t>(std::min<size_t>(t.wRecSize, x.byRecBufSize));
    return rc;
  }
  if (s.byCurrentProtocol == kProtocolT0 && s.bySlotMode != kSlotModeNoProtocol) {
    // The reader runs the T=0 procedure: the whole command in one transfer.
    T0_INFO& t = s.protocolInfo.t0Info;
    t.pTxPtr = x.bySendBuf;
    t.wXmitLength = x.wSendLen;
    t.pRxPtr = x.byRecBuf;
    if (!s.CallBack || s.CallBack(s, {x.bySendBuf, x.wSendLen}) != kEngineOk) {
      x.wRecLen = 0;
      return kEngineExchangeFailed;
    }
    // The 0xFFFF bound keeps the 16-bit casts exact: a length of 65536 would otherwise become 0.
    const size_t n = std::min<size_t>({s.wRecFrameLength, x.byRecBufSize, 0xFFFF});
    std::memcpy(x.byRecBuf, s.byRecFrame.data(), n);
    t.wDataIndex = static_cast<uint16_t>(n);
    x.wRecLen = t.wDataIndex;
    return kEngineOk;
  }
  return kEngineProtocolError;
}

uint8_t Scard_PowerControl(SLOT_INFO& s) {
  const uint8_t function = s.commandInfo.powerInfo.byFunction;
  if (function != kResetCold && function != kResetWarm) return kEngineBadArgument;
  // The reset kind travels in this byte: the ATR code reads it to choose the timing, and
  // CAL_ResetCard hands it to the reset call-back. The ATR code may change it for a second try.
  s.bySlotScratchBuffer[0] = function;
  s.commandInfo.powerInfo.pbyATRBuffer = s.pbyATRBuffer.data();
  if (s.bySlotMode == kSlotModeEmv) return SCEMVATR_PerformATROperation(s);
  if (s.bySlotMode == kSlotModeIso) return SCISOATR_PerformATROperation(s);
  // No card protocol: the reset only, no ATR to parse.
  if (function == kResetWarm) {
    SCISOATR_IssueWarmReset(s);
  } else {
    SCISOATR_IssueColdReset(s);
  }
  return CAL_ResetCard(s);
}

// Runs T=0 on the host, with its own GET RESPONSE and repeats, where Scard_Transmit gives the
// whole command to the call-back in one transfer. T=1 goes out as a TPDU.
uint8_t Scard_TransmitRaw(SLOT_INFO& s) {
  auto& x = s.commandInfo.xmitInfo;
  if (x.bySendBuf == nullptr || x.byRecBuf == nullptr || x.wRecLen < 2) return kEngineBadArgument;
  if ((s.byOtherInfo & kCardReady) == 0) return kEngineCardNotReady;
  s.wRecFramePos = 0;
  if (s.byCurrentProtocol == kProtocolT0) return SCISOT0_ExchangeAPDU(s);
  if (s.byCurrentProtocol == kProtocolT1) return SCISOT1_ExchangeTPDU(s);
  return kEngineProtocolError;
}

uint8_t Scard_GetParams(SLOT_INFO& s) {
  return s.bySlotMode == kSlotModeNoProtocol ? kEngineOk : kEngineParamsNotSupported;
}

uint8_t Scard_SetParams(SLOT_INFO& s) {
  return s.bySlotMode == kSlotModeNoProtocol ? kEngineOk : kEngineParamsNotSupported;
}

uint8_t Scard_ExchangeRaw(SLOT_INFO&) { return kEngineBadArgument; }

uint8_t SwitchClockRate(SLOT_INFO&) { return kEngineOk; }

}  // namespace tl::usbreader
