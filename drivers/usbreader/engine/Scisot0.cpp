// Host-side T=0 procedure: ISO 7816-4 cases, GET RESPONSE after 61 xx and
// the repeated command after 6C xx. Reached through the engine's raw
// transmit, not the driver's paths (the reader runs T=0 itself there).
#include <algorithm>
#include <cstring>

#include "engine/engine.h"
#include "engine/t0.h"

namespace tl::usbreader {

namespace {

// In P3, 0 stands for 256 bytes.
uint16_t P3Bytes(uint8_t p3) { return p3 == 0 ? 256 : p3; }

}  // namespace

// Once a follow-up is set, its five-byte header replaces the caller's command here and in
// T0_CommandLength, so the same transfer code sends both.
const uint8_t* T0_Command(SLOT_INFO& s) {
  T0_INFO& t = s.protocolInfo.t0Info;
  return t.byFollowUp ? t.byFollowUpHeader : t.pTxPtr;
}

size_t T0_CommandLength(SLOT_INFO& s) {
  T0_INFO& t = s.protocolInfo.t0Info;
  return t.byFollowUp ? 5 : t.wXmitLength;
}

// Decides from the status bytes whether the command is complete or a follow-up is needed, and
// prepares the latter as a case 2 read.
void SCISOT0_ProcessStatusBytes(SLOT_INFO& s) {
  T0_INFO& t = s.protocolInfo.t0Info;
  // byDisallowRetry is set by the 61 path, so a 6C answer to that GET RESPONSE ends the command.
  const bool again = t.bySw1 == 0x6C && !t.byDisallowRetry;
  const bool get_response =
      (t.bySw1 == 0x61 && t.byCase == 4) || (t.bySw1 == 0x90 && (t.byCase == 4 || t.bySw2 != 0));
  if (!again && !get_response) {
    t.byCommandCompleted = 1;
    return;
  }
  std::memcpy(t.byFollowUpHeader, t.byScratchBuffer, 5);
  if (again) {
    t.byFollowUpHeader[4] = t.bySw2;
  } else {
    t.byFollowUpHeader[1] = 0xC0;
  }
  t.wP3Length = P3Bytes(t.byFollowUpHeader[4]);
  t.byDisallowRetry = 0;
  if (t.bySw1 == 0x61) {
    t.byDisallowRetry = 1;
    if (t.bySw2 != 0) {
      // With Le 0 and status 61 10, the smaller of 256 and 16 is asked for, so P3 becomes 0x10. An
      // SW2 of 0 leaves Le in force.
      t.wP3Length = std::min<uint16_t>(t.wP3Length, t.bySw2);
      t.byFollowUpHeader[4] = static_cast<uint8_t>(t.wP3Length);
    }
  }
  t.byFollowUp = 1;
  t.byDir = 0;
  t.byCase = 2;
  // The follow-up's data is placed after what has already arrived, so the expected total is that
  // offset plus the new length.
  t.wCurOffset = t.wDataIndex;
  t.wOrgP3Length = static_cast<uint16_t>(t.wCurOffset + t.wP3Length);
  if (t.bySw1 == 0x90) std::memcpy(t.byScratchBuffer, t.byFollowUpHeader, 5);
}

uint8_t SCISOT0_ExchangeAPDU(SLOT_INFO& s) {
  T0_INFO& t = s.protocolInfo.t0Info;
  auto& x = s.commandInfo.xmitInfo;
  t.pTxPtr = x.bySendBuf;
  t.pRxPtr = x.byRecBuf;
  t.wXmitLength = x.wSendLen;
  t.bySw1 = 0xAA;
  t.bySw2 = 0x55;
  t.byCase = 0;
  t.byDisallowRetry = 0;
  t.byCommandCompleted = 0;
  t.byNoINSOccurred = 1;
  t.byWarningSw1 = t.byWarningSw2 = 0;
  t.byFollowUp = 0;
  if (s.byOtherInfo & kNewParameters) {
    s.byRetryCount = 3;
    s.byOtherInfo &= static_cast<uint8_t>(~kNewParameters);
  }
  const size_t n = x.wSendLen;
  if (n < 4 || x.byRecBufSize < 2) return kEngineBadArgument;
  std::memset(t.byScratchBuffer, 0, 5);
  std::memcpy(t.byScratchBuffer, t.pTxPtr, std::min<size_t>(n, 5));
  const uint8_t p3 = t.byScratchBuffer[4];
  // The length picks the case: with P3 2, seven bytes are case 3 and eight are case 4. Five bytes
  // are tested first, so a P3 of 0 there means a 256-byte read, not empty data.
  if (n == 4) {
    t.byCase = 1;
  } else if (n == 5) {
    t.byCase = 2;
  } else if (n == size_t{p3} + 5) {
    t.byCase = 3;
  } else if (n == size_t{p3} + 6) {
    t.byCase = 4;
    t.byScratchBuffer[4] = t.pTxPtr[n - 1];  // Le, for the GET RESPONSE
  } else {
    return kEngineBadArgument;
  }
  t.byDir = (t.byCase == 3 || t.byCase == 4) ? 1 : 0;
  t.wP3Length = t.byCase == 2 ? P3Bytes(p3) : p3;
  // Response bytes the caller can get: Le for cases 2 and 4.
  t.wOrgP3Length = t.byCase == 2 ? t.wP3Length : t.byCase == 4 ? P3Bytes(t.byScratchBuffer[4]) : 0;
  t.wCurOffset = 0;
  // A 4-byte command goes out with P3 0.
  uint8_t case1[5];
  // case1 is local to this call, which is why pTxPtr is set back to the caller's buffer after the
  // loop.
  if (t.byCase == 1) {
    std::memcpy(case1, t.pTxPtr, 4);
    case1[4] = 0;
    t.pTxPtr = case1;
    t.wXmitLength = 5;
  }
  uint8_t rc;
  do {
    rc = T0_IssueCommandAndWaitForCompletion(s);
    if (rc != kEngineOk || (s.byOtherInfo & kRawTransfer) || t.byCase == 1 || t.byCase == 3) break;
    SCISOT0_ProcessStatusBytes(s);
  } while (!t.byCommandCompleted);
  t.byFollowUp = 0;
  t.pTxPtr = x.bySendBuf;
  if (rc != kEngineOk) {
    t.wDataIndex = 0;
    x.wRecLen = 0;
    return rc;
  }
  size_t length = std::min<size_t>(t.wDataIndex, t.wOrgP3Length);
  // Keeps two bytes free for the status; the size check above stops the subtraction from wrapping.
  length = std::min(length, x.byRecBufSize - 2);
  // A recorded warning status takes precedence over the status of the last follow-up.
  t.pRxPtr[length] = t.byWarningSw1 ? t.byWarningSw1 : t.bySw1;
  t.pRxPtr[length + 1] = t.byWarningSw1 ? t.byWarningSw2 : t.bySw2;
  t.wDataIndex = static_cast<uint16_t>(length + 2);
  x.wRecLen = t.wDataIndex;
  return kEngineOk;
}

}  // namespace tl::usbreader
