// Host-side T=0 character exchange: sending a header or data, reacting to
// NULL, ACK and status bytes read from the receive frame.
#include <algorithm>
#include <cstring>

#include "engine/engine.h"
#include "engine/t0.h"

namespace tl::usbreader {

namespace {

// T=0 states.
constexpr uint8_t kSend = 0;
constexpr uint8_t kProcedure = 1;
constexpr uint8_t kReceive = 2;
constexpr uint8_t kSw2 = 3;
constexpr uint8_t kAfterSend = 4;

// The status of the read is dropped; b starts at 0, so a read that stores nothing yields 0.
// pbyBuffer is left on a local and must be set again before the next access.
uint8_t ReadByte(SLOT_INFO& s) {
  uint8_t b = 0;
  s.calInfo.calXferInfo.pbyBuffer = &b;
  (void)CAL_ReadDataByte(s);
  return b;
}

}  // namespace

// Sends the 5 header bytes first. byDir, wP3Length, wCurOffset and pRxPtr are used from here on
// without being set, so the caller prepares them.
uint8_t T0_IssueCommandAndWaitForCompletion(SLOT_INFO& s) {
  T0_INFO& t = s.protocolInfo.t0Info;
  t.byINS = T0_Command(s)[1];
  t.wDataIndex = 0;
  t.wCurrentXferLength = 5;
  t.byT0State = kSend;
  return T0_PhysicalExchange(s);
}

uint8_t T0_PhysicalExchange(SLOT_INFO& s) {
  T0_INFO& t = s.protocolInfo.t0Info;
  const uint8_t* command = T0_Command(s);
  const size_t command_length = T0_CommandLength(s);
  const size_t room = s.commandInfo.xmitInfo.byRecBufSize;
  for (;;) {
    switch (t.byT0State) {
      case kSend: {
        if (size_t{t.wDataIndex} + t.wCurrentXferLength > command_length) return kEngineProtocolError;
        auto& x = s.calInfo.calXferInfo;
        x.pbyBuffer = const_cast<uint8_t*>(command) + t.wDataIndex;
        x.wCount = t.wCurrentXferLength;
        if (CAL_WriteDataBlock(s) != kEngineOk) return kEngineExchangeFailed;
        t.wDataIndex = static_cast<uint16_t>(t.wDataIndex + t.wCurrentXferLength);
        t.byT0State = kAfterSend;
        break;
      }
      case kAfterSend:
        // Incoming data: the index turns from a command offset (5 after the header) into the
        // response offset. Outgoing data keeps it, so the next write starts at the byte after the
        // header.
        if (t.byDir == 0) t.wDataIndex = t.wCurOffset;
        t.byT0State = kProcedure;
        break;
      case kProcedure: {
        const uint8_t b = ReadByte(s);
        // Must come before the status test, which 0x60 would also pass. The state stays, so the
        // next byte is read as a procedure byte.
        if (b == 0x60) break;  // NULL
        if (b == t.byINS || b == static_cast<uint8_t>(t.byINS ^ 0xFF)) {
          // ACK: all the remaining data moves; INS xor FF: one byte.
          t.wCurrentXferLength = b == t.byINS ? t.wP3Length : std::min<uint16_t>(1, t.wP3Length);
          // With P3 2 and INS 0xDA, a 0x25 moves one byte and leaves 1, so another procedure byte
          // is due.
          t.wP3Length = static_cast<uint16_t>(t.wP3Length - t.wCurrentXferLength);
          t.byNoINSOccurred = 0;
          if (t.byDir == 1) {
            t.byT0State = kSend;
          } else {
            t.byT0State = t.wCurrentXferLength == 0 ? kProcedure : kReceive;
          }
          break;
        }
        if ((b & 0xF0) == 0x60 || (b & 0xF0) == 0x90) {
          t.bySw1 = b;
          if (t.byDir == 1) t.wDataIndex = t.wCurOffset;
          t.byT0State = kSw2;
          break;
        }
        t.bySw1 = b;
        return kEngineProtocolError;
      }
      case kReceive: {
        for (uint16_t i = 0; i < t.wCurrentXferLength; ++i) {
          const uint8_t b = ReadByte(s);
          // Bytes beyond the buffer are still read, since the next procedure byte lies behind
          // them, but they are dropped; the index stops at room.
          if (t.wDataIndex < room) t.pRxPtr[t.wDataIndex] = b;
          t.wDataIndex = static_cast<uint16_t>(std::min<size_t>(size_t{t.wDataIndex} + 1, room));
        }
        t.byT0State = kProcedure;
        break;
      }
      case kSw2:
        t.bySw2 = ReadByte(s);
        return kEngineOk;
      default:
        return kEngineProtocolError;
    }
  }
}

}  // namespace tl::usbreader
