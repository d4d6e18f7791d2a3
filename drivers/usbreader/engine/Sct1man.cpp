// T=1 block protocol, the parts both profiles share: initialisation, the
// first I-block, the block exchange through the card access layer, the
// analysis and the I-, R-, S-block, exception and resynchronisation handlers.
#include <algorithm>
#include <cstring>

#include "engine/engine.h"
#include "engine/t1.h"

namespace tl::usbreader {

namespace {

constexpr uint8_t kPcbM = 0x20;

bool IsIBlock(uint8_t pcb) { return (pcb & 0x80) == 0; }
bool IsRBlock(uint8_t pcb) { return (pcb & 0xC0) == 0x80; }
bool IsSBlock(uint8_t pcb) { return (pcb & 0xC0) == 0xC0; }

uint8_t ReadByte(SLOT_INFO& s) {
  uint8_t b = 0;
  s.calInfo.calXferInfo.pbyBuffer = &b;
  (void)CAL_ReadDataByte(s);
  return b;
}

}  // namespace

uint8_t T1_CalcLRC(std::span<const uint8_t> bytes) {
  uint8_t lrc = 0;
  for (uint8_t b : bytes) lrc ^= b;
  return lrc;
}

uint8_t T1CalculateLRC(const uint8_t* bytes, uint16_t count) { return T1_CalcLRC({bytes, count}); }

// CRC of ISO/IEC 7816-3 (ISO/IEC 13239: x^16 + x^12 + x^5 + 1, preset 0xFFFF).
uint16_t T1_CalcCRC(std::span<const uint8_t> bytes) {
  uint16_t crc = 0xFFFF;
  for (uint8_t b : bytes) {
    crc ^= static_cast<uint16_t>(b << 8);
    for (int i = 0; i < 8; ++i) {
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
  }
  return crc;
}

uint8_t T1_ConvertErrorCodeToStatus(uint8_t error) {
  if (error == kEngineOk) return 0;
  return error == kEngineNoReply ? 5 : 1;
}

// kT1Aborted and kT1Failed end as kEngineProtocolError too, so a command cut off by a successful
// resynchronisation is reported as failed, not repeated.
uint8_t T1_ConvertStatusToErrorCode(uint8_t status) {
  if (status == kT1Done) return kEngineOk;
  return status == kT1TransferFailed ? kEngineExchangeFailed : kEngineProtocolError;
}

// For a card with new parameters: both sequence numbers restart at 0, and 0xFF marks that no block
// has been seen or sent. T1_Setup, run for each command, carries the sequence numbers on.
void T1_Init(SLOT_INFO& s) {
  T1_INFO& t = s.protocolInfo.t1Info;
  t.byIFDErrorCount = 2;
  t.byIFDResyncCount = 0;
  t.byIFDLastPCB = 0;
  t.byIFDLastLEN = 0;
  t.byIFDSSN = 0;
  t.byICCSSN = 0;
  t.byOtherInfo = 0;
  t.byICCLastPCB = 0xFF;
  t.byIFDIBlockRetry = 2;
  t.byIFDLastRPCB = 0xFF;
  s.byRetryCount = 0;
  s.wRecFramePos = 0;
}

void T1_PrepareIBlock(SLOT_INFO& s) {
  T1_INFO& t = s.protocolInfo.t1Info;
  t.byNAD = 0;
  t.byPCB = t.byIFDSSN ? 0x40 : 0x00;
  // From here on byIFDSSN is the N(S) of the next block, which is also the N(R) a card uses to
  // acknowledge this one. Sending the same block again needs it turned back first.
  t.byIFDSSN ^= 1;
  // An IFSC of 0 would make parts of no bytes and a chain without end.
  const uint8_t ifsc = std::max<uint8_t>(s.byIFSC, 1);
  // 300 bytes at IFSC 254 go as 254 bytes with the M bit, then 46 without.
  if (t.wSendSize > ifsc) {
    t.byLEN = ifsc;
    t.byPCB |= kPcbM;
    t.byOtherInfo |= kT1MoreToFollow;
  } else {
    t.byLEN = static_cast<uint8_t>(t.wSendSize);
    t.byOtherInfo &= static_cast<uint8_t>(~kT1MoreToFollow);
  }
  t.InfData = t.SendData;
  t.byIFDLastLEN = t.byLEN;
  t.byStatus = kT1SendBlock;
}

// inf is an int so that -1 can mean no INF while 0 to 255 all remain sendable values.
void T1_PrepareControlBlock(SLOT_INFO& s, uint8_t pcb, int inf) {
  T1_INFO& t = s.protocolInfo.t1Info;
  t.byNAD = 0;
  t.byPCB = pcb;
  if (inf >= 0) {
    t.byScratchBuffer[0] = static_cast<uint8_t>(inf);
    t.byLEN = 1;
  } else {
    t.byLEN = 0;
  }
  t.InfData = t.byScratchBuffer;
  // Kept for T1_R_BlockHandler, which sends it again when the card answers with an R-block.
  if (IsRBlock(pcb) || pcb == 0xC2) t.byIFDLastRPCB = pcb;
  t.byStatus = kT1SendBlock;
}

void T1_Setup(SLOT_INFO& s) {
  T1_INFO& t = s.protocolInfo.t1Info;
  t.byIFDErrorCount = 2;
  t.byIFDResyncCount = 3;
  t.byOtherInfo &= static_cast<uint8_t>(~kT1CardChaining);
  t.byIFDIBlockRetry = 2;
  t.wRecSize = 0;
  T1_PrepareIBlock(s);
  t.byIFDLastPCB = t.byPCB;
}

uint8_t T1_PhysicalExchange(SLOT_INFO& s) {
  T1_INFO& t = s.protocolInfo.t1Info;
  const bool crc = (s.byOtherInfo & kT1UsesCrc) != 0;
  // State 0: assemble and send NAD PCB LEN INF EDC as one transfer.
  uint8_t* out = s.pbyGenBuffer.data();
  t.T1Data = out;
  out[0] = t.byNAD;
  out[1] = t.byPCB;
  out[2] = t.byLEN;
  if (t.byLEN > 0) std::memcpy(out + 3, t.InfData, t.byLEN);
  size_t n = 3u + t.byLEN;
  if (crc) {
    const uint16_t c = T1_CalcCRC({out, n});
    out[n++] = static_cast<uint8_t>(c >> 8);
    out[n++] = static_cast<uint8_t>(c);
  } else {
    out[n] = T1_CalcLRC({out, n});
    ++n;
  }
  t.byIFDLastPCB = t.byPCB;
  t.byDir = 1;
  s.calInfo.calXferInfo.pbyBuffer = out;
  s.calInfo.calXferInfo.wCount = static_cast<uint16_t>(n);
  const uint8_t rc = CAL_WriteDataBlock(s);
  t.byDir = 0;
  if (rc != kEngineOk) {
    t.byStatus = kT1TransferFailed;
    return t.byStatus;
  }
  // States 6 to 12: the answer block, byte by byte from the receive frame.
  t.byNAD = ReadByte(s);
  t.byPCB = ReadByte(s);
  t.byLEN = ReadByte(s);
  const size_t edc = crc ? 2 : 1;
  // Bytes after NAD, PCB and LEN. LEN 10 in a frame of 9 bytes with an LRC leaves 6 - 1 = 5 INF
  // bytes, and byDupLEN below byLEN shows the cut.
  const size_t have = s.wRecFrameLength > 3 ? s.wRecFrameLength - 3 : 0;
  // INF bytes that came in (a cut block has fewer than LEN).
  t.byDupLEN = static_cast<uint8_t>(std::min<size_t>(t.byLEN, have > edc ? have - edc : 0));
  t.byOtherInfo &= static_cast<uint8_t>(~kT1InfNotStored);
  uint8_t* dest = nullptr;
  if (IsIBlock(t.byPCB)) {
    if (t.RecStart && size_t{t.wRecSize} + t.byLEN <= t.RecRoom) dest = t.RecStart + t.wRecSize;
  } else if (t.byLEN <= 1) {
    dest = t.byScratchBuffer;
  }
  // Without a destination the INF bytes are still read, so that the EDC bytes come from their
  // right place.
  if (!dest) t.byOtherInfo |= kT1InfNotStored;
  for (uint8_t i = 0; i < t.byLEN; ++i) {
    const uint8_t b = ReadByte(s);
    if (dest) dest[i] = b;
  }
  t.byEDC1 = ReadByte(s);
  t.byEDC2 = crc ? ReadByte(s) : 0;
  t.byStatus = kT1Done;
  return t.byStatus;
}

bool T1_CheckEDC(SLOT_INFO& s) {
  const T1_INFO& t = s.protocolInfo.t1Info;
  // The block as received: the first 3 + LEN bytes of the frame.
  const uint8_t* frame = s.byRecFrame.data();
  const size_t n = 3u + t.byLEN;
  if (n + 2 > s.byRecFrame.size()) return false;
  if (s.byOtherInfo & kT1UsesCrc) {
    const uint16_t c = T1_CalcCRC({frame, n});
    return t.byEDC1 == static_cast<uint8_t>(c >> 8) && t.byEDC2 == static_cast<uint8_t>(c);
  }
  return (T1_CalcLRC({frame, n}) ^ t.byEDC1) == 0;
}

void T1_I_BlockHandler(SLOT_INFO& s) {
  T1_INFO& t = s.protocolInfo.t1Info;
  // Now the N(S) expected next and the N(R) that acknowledges this block: after 0x20 the R-block
  // is 0x90, after 0x60 it is 0x80.
  t.byICCSSN ^= 1;
  t.wRecSize = static_cast<uint16_t>(std::min<size_t>(size_t{t.wRecSize} + t.byLEN, 0xFFFF));
  t.byOtherInfo &= static_cast<uint8_t>(~kT1CardChaining);
  if ((t.byPCB & kPcbM) == 0) {
    t.byStatus = kT1Done;
    return;
  }
  t.byOtherInfo |= kT1CardChaining;
  // On entry wRecLen is the receive limit. At 2500, nine chained blocks of 254 (2286) are
  // acknowledged and the tenth (2540) is aborted.
  if (t.wRecSize > s.commandInfo.xmitInfo.wRecLen) {
    T1_PrepareControlBlock(s, 0xC2, -1);  // S(ABORT request)
  } else {
    T1_PrepareControlBlock(s, static_cast<uint8_t>(0x80 | t.byICCSSN << 4), -1);
  }
}

void T1_R_BlockHandler(SLOT_INFO& s) {
  T1_INFO& t = s.protocolInfo.t1Info;
  const uint8_t nr = (t.byPCB >> 4) & 1;
  // After I-block 0x00, byIFDSSN is 1: 0x90 acknowledges it and 0x80 asks for it again.
  if (nr != t.byIFDSSN) {
    // The card asks for the last I-block again.
    if (t.byIFDIBlockRetry > 0) {
      --t.byIFDIBlockRetry;
      // Turned back, so T1_PrepareIBlock builds the same N(S); SendData has not moved, so the data
      // is the same too.
      t.byIFDSSN ^= 1;
      T1_PrepareIBlock(s);
    } else if (t.byBlockResyncCount > 0 && t.byIFDResyncCount > 0) {
      --t.byIFDResyncCount;
      T1_PrepareControlBlock(s, 0xC0, -1);
    } else {
      // kT1GiveUp also makes T1_RunExchange drop the card-ready flag; kT1Failed leaves that flag
      // set.
      t.byStatus = s.bySlotMode == kSlotModeEmv ? kT1GiveUp : kT1Failed;
    }
    return;
  }
  if (t.byOtherInfo & kT1MoreToFollow) {
    // Acknowledged: the next part of the command.
    t.SendData += t.byIFDLastLEN;
    t.wSendSize = static_cast<uint16_t>(t.wSendSize - t.byIFDLastLEN);
    t.byIFDIBlockRetry = 2;
    T1_PrepareIBlock(s);
    return;
  }
  // The whole command is acknowledged but no answer came: repeat our last R-block or abort
  // request, or ask with an other-error R-block if there was none.
  const uint8_t pcb = t.byIFDLastRPCB != 0xFF ? t.byIFDLastRPCB
                                               : static_cast<uint8_t>(0x82 | t.byICCSSN << 4);
  T1_PrepareControlBlock(s, pcb, -1);
}

void T1_S_BlockHandler(SLOT_INFO& s) {
  T1_INFO& t = s.protocolInfo.t1Info;
  // Taken now, because T1_PrepareControlBlock writes the same scratch byte.
  const uint8_t inf = t.byScratchBuffer[0];
  switch (t.byPCB) {
    case 0xC3:  // WTX request
      s.byCurrentWTX = (s.bySlotMode == kSlotModeEmv && inf == 0) ? 1 : inf;
      Scard_UpdateParam(s, 3);
      T1_PrepareControlBlock(s, 0xE3, inf);
      break;
    case 0xC1:  // IFS request
      // A card's 0xFE with an IFSD of 0xFC sets IFSC to 0xFC, yet the response must repeat 0xFE.
      s.byIFSC = std::min(inf, s.byIFSD);
      T1_PrepareControlBlock(s, 0xE1, inf);
      break;
    case 0xC2:  // ABORT request
      T1_PrepareControlBlock(s, 0xE2, -1);
      break;
    default:
      t.byStatus = kT1Failed;
  }
}

void T1_ExceptionHandler(SLOT_INFO& s) {
  T1_INFO& t = s.protocolInfo.t1Info;
  if (t.byIFDLastPCB == 0xC2) {
    t.wRecSize = 0;
  } else if (IsIBlock(t.byPCB)) {
    t.wRecSize = static_cast<uint16_t>(std::min<size_t>(size_t{t.wRecSize} + t.byLEN, 0xFFFF));
  }
  t.byStatus = kT1Aborted;
}

void T1_ResyncHandler(SLOT_INFO& s) {
  T1_INFO& t = s.protocolInfo.t1Info;
  if (t.byBlockResyncCount == 0) {
    t.byStatus = s.bySlotMode == kSlotModeEmv ? kT1GiveUp : kT1Failed;
    return;
  }
  --t.byBlockResyncCount;
  // Only the S(RESYNCH response) sets both sides back to 0. The command is not sent again here;
  // kT1Aborted ends the exchange.
  if (t.byPCB == 0xE0) {
    t.byIFDSSN = 0;
    t.byICCSSN = 0;
  }
  t.byStatus = kT1Aborted;
}

uint8_t T1_AnalyzeBlock(SLOT_INFO& s) {
  T1_INFO& t = s.protocolInfo.t1Info;
  // The extension was for one wait only: once the answer to our WTX response is in, the block
  // waiting time goes back to its plain value.
  if (t.byIFDLastPCB == 0xE3) {
    s.byCurrentWTX = 1;
    Scard_UpdateParam(s, 3);
  }
  const bool emv = s.bySlotMode == kSlotModeEmv;
  const uint8_t error = emv ? SCEMVT1_TestErrors(s) : SCISOT1_TestErrors(s);
  const uint8_t last = t.byIFDLastPCB;
  // The order matters: a bad block goes to the error handler first, and answers to our
  // resynchronisation and abort blocks are told by what was sent, before the received PCB is
  // looked at.
  if (error != 0) {
    if (emv) {
      SCEMVT1_ErrorHandler(s, error);
    } else {
      SCISOT1_ErrorHandler(s, error);
    }
  } else if (last == 0xC0) {
    T1_ResyncHandler(s);
  } else if (last == 0xC2 || last == 0xE2) {
    T1_ExceptionHandler(s);
  } else if (IsSBlock(t.byPCB)) {
    T1_S_BlockHandler(s);
  } else if (IsRBlock(t.byPCB)) {
    T1_R_BlockHandler(s);
  } else {
    T1_I_BlockHandler(s);
  }
  if (t.byStatus == kT1SendBlock) t.byNAD = 0;
  return t.byStatus;
}

// Runs once per new parameter set: the flag falls only after a successful IFS exchange, and a
// failed one leaves the card not ready.
bool T1_StartAfterAtr(SLOT_INFO& s, uint8_t (*exchange_ifs)(SLOT_INFO&)) {
  if ((s.byOtherInfo & kNewParameters) == 0) return true;
  T1_Init(s);
  if (exchange_ifs(s) != kT1Done) {
    s.byOtherInfo &= static_cast<uint8_t>(~kCardReady);
    return false;
  }
  s.byOtherInfo &= static_cast<uint8_t>(~kNewParameters);
  return true;
}

uint8_t T1_ErrorRBlock(const SLOT_INFO& s, uint8_t error) {
  const T1_INFO& t = s.protocolInfo.t1Info;
  // A repeated error sends the same R-block again, even when the new error is of another kind.
  if (IsRBlock(t.byIFDLastPCB)) return t.byIFDLastPCB;
  return static_cast<uint8_t>(0x80 | t.byICCSSN << 4 | (error == kT1EdcError ? 1 : 2));
}

uint8_t T1_RunExchange(SLOT_INFO& s) {
  T1_INFO& t = s.protocolInfo.t1Info;
  T1_Setup(s);
  t.byBlockResyncCount = 2;
  uint8_t status;
  // The result of the exchange is left to T1_AnalyzeBlock, which sees it in byStatus; in the ISO
  // profile a failed transfer can still be followed by an R-block.
  do {
    (void)T1_PhysicalExchange(s);
    status = T1_AnalyzeBlock(s);
  } while (status == kT1SendBlock);
  if (status == kT1GiveUp || status == kT1TransferFailed) {
    s.byOtherInfo &= static_cast<uint8_t>(~kCardReady);
  }
  return status;
}

}  // namespace tl::usbreader
