// T=1 block protocol, EMV profile: stricter answer checks, no
// resynchronisation, a failed transfer ends the exchange at once.
#include "engine/engine.h"
#include "engine/t1.h"

namespace tl::usbreader {

namespace {

// A clear top bit marks an I-block and top bits 10 an R-block; what is left, top bits 11, is
// handled as an S-block.
bool IsIBlock(uint8_t pcb) { return (pcb & 0x80) == 0; }
bool IsRBlock(uint8_t pcb) { return (pcb & 0xC0) == 0x80; }

// LRC of the only IFS answer the profile takes: 00 E1 01 FE.
constexpr uint8_t kIfsAnswerLrc = 0x1E;

}  // namespace

// Judges the received block from the outside in: transfer and length, checksum, NAD, then PCB. The
// checksum comes before the fields because a damaged block's fields mean nothing, and it alone is
// rejected as kT1EdcError.
uint8_t SCEMVT1_TestErrors(SLOT_INFO& s) {
  T1_INFO& t = s.protocolInfo.t1Info;
  if (t.byStatus == kT1TransferFailed || t.byDupLEN < t.byLEN) return T1_Reject(s, kT1OtherError);
  if ((t.byOtherInfo & kT1ReceptionError) || !T1_CheckEDC(s)) return T1_Reject(s, kT1EdcError);
  if (t.byNAD != 0) return T1_Reject(s, kT1OtherError);
  const uint8_t pcb = t.byPCB;
  const uint8_t last = t.byIFDLastPCB;
  bool ok;
  if (IsRBlock(pcb)) {
    ok = t.byLEN == 0 && (pcb & 0x2C) == 0;
  } else if (!IsIBlock(pcb)) {
    if (t.byLEN > 1) {
      ok = false;
    } else if ((last & 0xE0) == 0xC0) {
      // After an S-request, the matching response alone will do: 0xC1 sent makes 0xC1 | 0x20 =
      // 0xE1 with one byte the answer.
      ok = pcb == (last | 0x20) && ((pcb == 0xE1 && t.byLEN == 1) || (pcb == 0xE2 && t.byLEN == 0));
    } else {
      ok = (pcb == 0xC3 && t.byLEN == 1) || (pcb == 0xC2 && t.byLEN == 0) ||
           (pcb == 0xC1 && t.byLEN == 1 && t.byScratchBuffer[0] >= 16 && t.byScratchBuffer[0] <= 254);
    }
  } else {
    // Bit 6 must carry the expected sequence number and the low five bits must be 0; bit 5, the
    // chaining flag, may have either value.
    ok = ((pcb >> 6) & 1) == t.byICCSSN && (pcb & 0x1F) == 0 && t.byLEN <= s.byIFSD &&
         (t.byOtherInfo & kT1MoreToFollow) == 0;
  }
  if (!ok) return T1_Reject(s, kT1OtherError);
  // The card's ABORT request ends the exchange.
  if (pcb == 0xC2) {
    t.byStatus = kT1GiveUp;
    return T1_Reject(s, kT1OtherError);
  }
  return T1_AcceptAnswer(s);
}

void SCEMVT1_ErrorHandler(SLOT_INFO& s, uint8_t error) {
  T1_INFO& t = s.protocolInfo.t1Info;
  // kT1TransferFailed is kept apart from kT1GiveUp because SCEMVT1_ExchangeAPDU reports it as
  // kEngineExchangeFailed.
  if (t.byStatus == kT1GiveUp || t.byStatus == kT1TransferFailed || t.byIFDErrorCount == 0) {
    if (t.byStatus != kT1TransferFailed) t.byStatus = kT1GiveUp;
    return;
  }
  const uint8_t pcb = T1_ErrorRBlock(s, error);
  --t.byIFDErrorCount;
  T1_PrepareControlBlock(s, pcb, -1);
}

// Makes up to three tries at announcing byIFSD; a wrong answer costs a try, a failed transfer ends
// it. The fixed LRC matches size 254 only, which SCEMVT1_ExchangeAPDU sets beforehand.
uint8_t SCEMVT1_ExchangeIFS(SLOT_INFO& s) {
  T1_INFO& t = s.protocolInfo.t1Info;
  for (int attempt = 0; attempt < 3; ++attempt) {
    T1_PrepareControlBlock(s, 0xC1, s.byIFSD);
    if (T1_PhysicalExchange(s) == kT1TransferFailed) return kT1GiveUp;
    if (t.byNAD == 0 && t.byPCB == 0xE1 && t.byLEN == 1 && t.byScratchBuffer[0] == s.byIFSD &&
        t.byEDC1 == kIfsAnswerLrc) {
      return kT1Done;
    }
  }
  return kT1Aborted;
}

uint8_t SCEMVT1_ExchangeAPDU(SLOT_INFO& s) {
  s.byIFSD = 254;
  if (!T1_StartAfterAtr(s, SCEMVT1_ExchangeIFS)) return T1_ConvertStatusToErrorCode(kT1GiveUp);
  const uint8_t status = T1_RunExchange(s);
  return status == kT1TransferFailed ? kEngineExchangeFailed : T1_ConvertStatusToErrorCode(status);
}

}  // namespace tl::usbreader
