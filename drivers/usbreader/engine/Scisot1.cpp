// T=1 block protocol, ISO profile: the answer checks, the error handler, the
// IFS negotiation and the APDU exchange.
#include <algorithm>
#include <cstring>

#include "engine/engine.h"
#include "engine/t1.h"

namespace tl::usbreader {

namespace {

bool IsIBlock(uint8_t pcb) { return (pcb & 0x80) == 0; }
bool IsRBlock(uint8_t pcb) { return (pcb & 0xC0) == 0x80; }
// Bit 0x20 tells a response from a request: 0xC1 passes, its response 0xE1 does not.
bool IsSRequestSent(uint8_t last) { return (last & 0xE0) == 0xC0; }

}  // namespace

uint8_t T1_Reject(SLOT_INFO& s, uint8_t error) {
  // An accepted PCB is stored masked with 0xFC, so 0xFF matches none and the next good I-block is
  // not counted as a repeat.
  s.protocolInfo.t1Info.byICCLastPCB = 0xFF;
  return error;
}

uint8_t T1_AcceptAnswer(SLOT_INFO& s) {
  T1_INFO& t = s.protocolInfo.t1Info;
  const uint8_t pcb = t.byPCB & 0xFC;
  if (!IsIBlock(t.byPCB) || pcb != t.byICCLastPCB) {
    // An answer that is no repeat refills both budgets SCISOT1_ErrorHandler spends: two R-blocks,
    // then three resynchronisation requests.
    t.byIFDErrorCount = 2;
    t.byIFDResyncCount = 3;
  } else if (--t.byIFDErrorCount <= 1) {
    // The same I-block again and again.
    t.byIFDErrorCount = 0;
    // With both budgets at 0 the error handler goes straight to kT1GiveUp.
    t.byIFDResyncCount = 0;
    return T1_Reject(s, kT1OtherError);
  }
  t.byICCLastPCB = pcb;
  return 0;
}

uint8_t SCISOT1_TestErrors(SLOT_INFO& s) {
  T1_INFO& t = s.protocolInfo.t1Info;
  // A failed transfer leaves the sent block's fields in place, so the status is looked at before
  // any of them.
  if (t.byStatus == kT1TransferFailed || t.byDupLEN < t.byLEN) return T1_Reject(s, kT1OtherError);
  if (!T1_CheckEDC(s)) return T1_Reject(s, kT1EdcError);
  if (t.byNAD != 0) {
    // Source and destination must differ and bits 0x88 be clear: 0x12 passes, 0x11 does not.
    const bool ok = (t.byNAD & 0x88) == 0 && ((t.byNAD >> 4) & 0x07) != (t.byNAD & 0x07);
    if (!ok) return T1_Reject(s, kT1OtherError);
  }
  const uint8_t pcb = t.byPCB;
  const uint8_t last = t.byIFDLastPCB;
  bool ok;
  if (IsRBlock(pcb)) {
    ok = t.byLEN == 0 && (pcb & 0x2C) == 0;
  } else if (!IsIBlock(pcb)) {
    if (IsSRequestSent(last)) {
      // Our S-request must get its own S-response.
      ok = pcb == (last | 0x20) && ((pcb == 0xE1 && t.byLEN == 1) ||
                                    ((pcb == 0xE2 || pcb == 0xE0) && t.byLEN == 0));
    } else {
      // The card's S-request. An IFS request must carry a size a block can have.
      ok = (pcb & 0x20) == 0 && pcb != 0xC0 && (pcb & 0x1C) == 0 &&
           ((pcb == 0xC3 && t.byLEN == 1) || (pcb == 0xC2 && t.byLEN == 0) ||
            (pcb == 0xC1 && t.byLEN == 1 && t.byScratchBuffer[0] >= 1 && t.byScratchBuffer[0] <= 254));
    }
  } else {
    // N(S) must be the one expected next, LEN 255 is refused, and no I-block may come while parts
    // of our command are still to be sent.
    ok = ((pcb >> 6) & 1) == t.byICCSSN && (pcb & 0x1F) == 0 && t.byLEN != 255 &&
         (t.byOtherInfo & kT1MoreToFollow) == 0;
  }
  if (!ok) return T1_Reject(s, kT1OtherError);
  return T1_AcceptAnswer(s);
}

// Without an accepted answer to refill the counters, five bad answers in a row send two R-blocks
// and three S(RESYNCH request), and the sixth gives up.
void SCISOT1_ErrorHandler(SLOT_INFO& s, uint8_t error) {
  T1_INFO& t = s.protocolInfo.t1Info;
  if (t.byIFDErrorCount != 0) {
    const uint8_t pcb = T1_ErrorRBlock(s, error);
    --t.byIFDErrorCount;
    T1_PrepareControlBlock(s, pcb, -1);
  } else if (t.byIFDResyncCount != 0) {
    --t.byIFDResyncCount;
    T1_PrepareControlBlock(s, 0xC0, -1);
  } else {
    t.byStatus = kT1GiveUp;
  }
}

uint8_t SCISOT1_ExchangeIFS(SLOT_INFO& s) {
  T1_INFO& t = s.protocolInfo.t1Info;
  for (int attempt = 0; attempt < 3; ++attempt) {
    T1_PrepareControlBlock(s, 0xC1, s.byIFSD);
    if (T1_PhysicalExchange(s) == kT1TransferFailed) return kT1GiveUp;
    if ((t.byOtherInfo & kT1ReceptionError) == 0) return kT1Done;
    // Left set, the flag would condemn the next attempt as well.
    t.byOtherInfo &= static_cast<uint8_t>(~kT1ReceptionError);
  }
  return kT1Aborted;
}

uint8_t SCISOT1_ExchangeTPDU(SLOT_INFO& s) {
  auto& x = s.commandInfo.xmitInfo;
  if (!s.CallBack || s.CallBack(s, {x.bySendBuf, x.wSendLen}) != kEngineOk) {
    x.wRecLen = 0;
    return kEngineExchangeFailed;
  }
  // NAD PCB LEN INF EDC as received, bounded by the frame and the buffer.
  const size_t edc = (s.byOtherInfo & kT1UsesCrc) ? 2 : 1;
  const size_t block = 3u + s.byRecFrame[2] + edc;
  // The last bound keeps the length within the 16-bit wRecLen. LEN 2 with an LRC makes a block of
  // 6; with 5 bytes received, those 5 are stored and kEngineNoReply is returned.
  const size_t n = std::min({block, size_t{s.wRecFrameLength}, x.byRecBufSize, size_t{0xFFFF}});
  std::memcpy(x.byRecBuf, s.byRecFrame.data(), n);
  x.wRecLen = static_cast<uint16_t>(n);
  return n < block ? kEngineNoReply : kEngineOk;
}

uint8_t SCISOT1_ExchangeAPDU(SLOT_INFO& s) {
  if (!T1_StartAfterAtr(s, SCISOT1_ExchangeIFS)) return T1_ConvertStatusToErrorCode(kT1GiveUp);
  return T1_ConvertStatusToErrorCode(T1_RunExchange(s));
}

}  // namespace tl::usbreader
