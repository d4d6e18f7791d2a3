// The protocol engine's slot record, `SLOT_INFO`: one per reader, with the
// card's parameters from its ATR, the state of the T=0 / T=1 exchange and the
// buffers. The engine never touches the transport: it sends each unit (a
// whole T=0 command or one T=1 block) through the slot's `CallBack`, which
// leaves the reply in the receive frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace tl::usbreader {

struct SMARTCARD_EXTENSION;
struct SLOT_INFO;

// ISO 7816-3 F (with the largest clock, Hz) and D (as a fraction) by index.
struct ClockRateConversion {
  uint32_t F;
  uint32_t fs;
};
struct BitRateAdjustment {
  uint32_t DNumerator;
  uint32_t DDivisor;
};

// Engine statuses.
inline constexpr uint8_t kEngineOk = 0;
inline constexpr uint8_t kEngineBadArgument = 129;
inline constexpr uint8_t kEngineParamsNotSupported = 130;
inline constexpr uint8_t kEngineProtocolError = 131;
inline constexpr uint8_t kEngineExchangeFailed = 132;
inline constexpr uint8_t kEngineInvalidTs = 134;
inline constexpr uint8_t kEngineWrongCheckByte = 135;
inline constexpr uint8_t kEngineNoReply = 136;
inline constexpr uint8_t kEnginePpsMismatch = 137;
inline constexpr uint8_t kEngineCardNotReady = 139;
inline constexpr uint8_t kEngineReadAgain = 140;
inline constexpr uint8_t kEnginePpsNotNeeded = 142;

// Protocols, coded T + 1.
inline constexpr uint8_t kProtocolT0 = 1;
inline constexpr uint8_t kProtocolT1 = 2;
inline constexpr uint8_t kProtocolT15 = 16;

// Slot modes.
inline constexpr uint8_t kSlotModeIso = 0;
inline constexpr uint8_t kSlotModeEmv = 1;
inline constexpr uint8_t kSlotModeNoProtocol = 2;

// byOtherInfo bits.
inline constexpr uint8_t kSpecificMode = 0x01;
inline constexpr uint8_t kModeMayChange = 0x02;
inline constexpr uint8_t kParamsFromTa1 = 0x04;
inline constexpr uint8_t kT1UsesCrc = 0x08;
inline constexpr uint8_t kInverseConvention = 0x10;
inline constexpr uint8_t kRawTransfer = 0x20;
inline constexpr uint8_t kCardReady = 0x40;
inline constexpr uint8_t kNewParameters = 0x80;

// Reset kinds of bySlotScratchBuffer[0].
inline constexpr uint8_t kResetCold = 3;
inline constexpr uint8_t kResetWarm = 2;
inline constexpr uint8_t kAtrFromBuffer = 255;

inline constexpr size_t kRecFrameSize = 65536;
inline constexpr size_t kGenBufferSize = 65536;
inline constexpr size_t kSlotAtrSize = 33;

struct ATR_INFO {
  uint8_t byATRState = 0;
  uint8_t byATRByte = 0;
  uint8_t byInterfaceFormat = 0;
  uint8_t byYiIndex = 0;
  uint8_t byTSTimerHandle = 0;
  uint8_t byMaxATRTimeOutHandle = 0;
  uint8_t byHistoricalBytesLength = 0;
  uint8_t byATRCheckSum = 0;
  uint8_t byRejectATR = 0;
  uint8_t byRejectICC = 0;
  uint8_t byPendingATRAcceptance = 0;
  uint8_t byClassIndicator = 0;
  uint8_t byLastError = 0;
  // Time-out of the next ATR read: wider than 16 bits, since the one after TS,
  // (20160 / divider) x 372 + 14, needs 23 bits for a divider of 1.
  uint32_t wTimeOutVal = 0;
  uint16_t wClkDiv = 0;  // clock divider of the reset; kept across parses
};

struct T0_INFO {
  uint8_t byDir = 0;
  uint8_t byINS = 0;
  uint8_t byCase = 0;
  uint8_t byDisallowRetry = 0;
  uint8_t bySw1 = 0;
  uint8_t bySw2 = 0;
  uint8_t byWarningSw1 = 0;
  uint8_t byWarningSw2 = 0;
  uint8_t byNoINSOccurred = 0;
  uint8_t byCommandCompleted = 0;
  uint16_t wCurrentXferLength = 0;
  uint16_t wP3Length = 0;
  uint16_t wDataIndex = 0;
  uint16_t wCurOffset = 0;
  uint16_t wOrgP3Length = 0;
  uint16_t wXmitLength = 0;
  uint8_t* pTxPtr = nullptr;
  uint8_t* pRxPtr = nullptr;
  uint8_t byScratchBuffer[5] = {};
  uint8_t byT0State = 0;
  // The header of a follow-up command (GET RESPONSE, or the command again
  // with P3 from 6C xx), sent in place of the caller's command.
  uint8_t byFollowUpHeader[5] = {};
  uint8_t byFollowUp = 0;
};

struct T1_INFO {
  uint8_t byICCLastPCB = 0xFF;
  uint8_t byIFDLastPCB = 0;
  uint8_t byIFDLastRPCB = 0xFF;
  uint8_t byIFDLastLEN = 0;
  uint8_t byIFDErrorCount = 0;
  uint8_t byIFDResyncCount = 0;
  uint8_t byBlockResyncCount = 0;
  uint8_t byIFDSSN = 0;
  uint8_t byICCSSN = 0;
  uint8_t byIFDIBlockRetry = 0;
  uint8_t byNAD = 0;
  uint8_t byPCB = 0;
  uint8_t byLEN = 0;
  uint8_t byEDC1 = 0;
  uint8_t byEDC2 = 0;
  uint8_t byDupLEN = 0;
  uint16_t wSendSize = 0;
  uint16_t wRecSize = 0;
  const uint8_t* InfData = nullptr;  // INF of the block being sent
  const uint8_t* SendData = nullptr;
  uint8_t* RecData = nullptr;
  uint8_t* T1Data = nullptr;
  uint8_t byOtherInfo = 0;
  uint8_t byStatus = 0;
  uint8_t byDir = 0;
  uint8_t byScratchBuffer[5] = {};
  uint8_t byT1State = 0;
  // The response buffer's start and size: INF is never stored past it.
  uint8_t* RecStart = nullptr;
  size_t RecRoom = 0;
};

// byOtherInfo bits of t1Info.
inline constexpr uint8_t kT1MoreToFollow = 0x01;
inline constexpr uint8_t kT1CardChaining = 0x02;
inline constexpr uint8_t kT1InfNotStored = 0x04;
inline constexpr uint8_t kT1ReceptionError = 0x10;

// The block exchange of the driver: sends `block` (a T=0 command or one T=1
// block) and leaves the reply in the slot's receive frame (byRecFrame,
// wRecFrameLength). kEngineOk, or kEngineExchangeFailed.
using SlotCallBack = std::function<uint8_t(SLOT_INFO& slot, std::span<const uint8_t> block)>;

// The card side of the card access layer's resets, reached only by the
// engine's own power operation (Scard_PowerControl); the driver's slots
// leave both empty, as their ATR comes with the reader's power-on reply.
// Reset: makes the reset `kind` (kResetCold, kResetWarm) as
// calInfo.calPowerInfo describes it; kEngineOk or an engine status.
using SlotResetCallBack = std::function<uint8_t(SLOT_INFO& slot, uint8_t kind)>;
// Read: one byte of the card's answer to the reset within `time_out`:
// kEngineOk with the byte, kEngineReadAgain when none has come yet,
// kEngineNoReply when the time-out passed, or another engine status.
using SlotReadCallBack = std::function<uint8_t(SLOT_INFO& slot, uint32_t time_out, uint8_t& byte)>;

struct SLOT_INFO {
  uint8_t bySlotId = 0;
  uint8_t bySlotMode = kSlotModeIso;
  uint8_t byCurrentClass = 1;
  uint8_t byCurrentProtocol = 0;
  uint8_t byFi = 1;
  uint8_t byDi = 1;
  uint8_t byFa = 1;
  uint8_t byDa = 1;
  uint8_t byEGT = 0;
  uint8_t byBGT = 0;
  uint16_t wCGT = 0;
  uint8_t byWI = 0;
  uint8_t byIFSC = 0;
  uint8_t byIFSD = 0;
  uint8_t byCWI = 0;
  uint8_t byBWI = 0;
  uint32_t dwCWT = 0;
  uint32_t dwBWT = 0;
  uint8_t byCurrentWTX = 1;
  uint8_t bySpecificModeProtocol = 0;
  uint8_t byFirstProtocol = 0;
  uint8_t byAlternateProtocol = 0;
  uint8_t byClassIndicator = 0;
  uint8_t byI1 = 0;
  uint8_t byPI1 = 0;
  uint8_t byPI2 = 0;
  uint8_t byRetryCount = 0;
  uint8_t byPreferredClkState = 0;
  uint8_t byOtherInfo = 0;
  uint8_t bySlotScratchBuffer[2] = {};

  struct {
    ATR_INFO atrInfo;
    T1_INFO t1Info;
    T0_INFO t0Info;
  } protocolInfo;

  struct {
    struct {
      uint8_t byFunction = 0;
      uint8_t byATRLength = 0;
      uint8_t* pbyATRBuffer = nullptr;
    } powerInfo;
    struct {
      uint8_t byProtocol = 0;
      uint8_t byFValue = 0;
      uint8_t byDValue = 0;
    } connectInfo;
    struct {
      uint8_t* bySendBuf = nullptr;
      uint16_t wSendLen = 0;
      uint8_t* byRecBuf = nullptr;
      uint16_t wRecLen = 0;
      size_t byRecBufSize = 0;  // real size of byRecBuf
    } xmitInfo;
  } commandInfo;

  struct {
    // The reset the card access layer is to make; the times are 40000
    // clocks divided by the reset's clock divider, wider than a byte.
    struct {
      struct {
        uint16_t byResetPulseWidth = 0;
      } warmResetInfo;
      struct {
        uint8_t byClass = 0;
        uint16_t byRstDelayTime = 0;
      } coldResetInfo;
    } calPowerInfo;
    struct {
      uint16_t wCount = 0;
      uint8_t* pbyBuffer = nullptr;
      uint16_t wTimeout = 0;
    } calXferInfo;
  } calInfo;

  std::vector<uint8_t> pbyGenBuffer;  // 64 KB
  std::vector<uint8_t> pbyATRBuffer;  // 33 bytes
  uint16_t wGenBufferPos = 0;         // ATR read position in the general buffer
  uint16_t wGenBufferLength = 0;      // ATR bytes placed there

  SMARTCARD_EXTENSION* SmartcardExtension = nullptr;
  SlotCallBack CallBack;
  SlotResetCallBack ResetCallBack;
  SlotReadCallBack ReadCallBack;
  std::vector<uint8_t> byRecFrame;  // 64 KB
  uint16_t wRecFramePos = 0;
  uint32_t wRecFrameLength = 0;     // bytes of the last reply

  // Allocates the buffers (bad_alloc propagates).
  void Allocate() {
    pbyGenBuffer.assign(kGenBufferSize, 0);
    pbyATRBuffer.assign(kSlotAtrSize, 0);
    byRecFrame.assign(kRecFrameSize, 0);
  }
};

}  // namespace tl::usbreader
