// ISO 7816-3 tables and the waiting-time arithmetic of the engine.
#include "engine/engine.h"

namespace tl::usbreader {

const uint16_t wClockRateTable[16] = {372, 372, 558, 744, 1116, 1488, 1860, 0,
                                      0,   512, 768, 1024, 1536, 2048, 0,   0};
const uint16_t wBitRateTable[16] = {0, 1, 2, 4, 8, 16, 32, 0, 12, 20, 0, 0, 0, 0, 0, 0};
const uint16_t wExponentTable[16] = {1,   2,   4,    8,    16,   32,   64,    128,
                                     256, 512, 1024, 2048, 4096, 8192, 16384, 32768};

const ClockRateConversion kClockRateConversion[16] = {
    {1, 9600},        {372, 5000000},  {558, 6000000},   {744, 8000000},
    {1116, 12000000}, {1488, 16000000}, {1860, 20000000}, {0, 0},
    {0, 0},           {512, 5000000},  {768, 7500000},   {1024, 10000000},
    {1536, 15000000}, {2048, 20000000}, {0, 0},           {0, 0}};
const BitRateAdjustment kBitRateAdjustment[16] = {
    {0, 0}, {1, 1}, {2, 1}, {4, 1},  {8, 1},  {16, 1}, {32, 1}, {0, 0},
    {12, 1}, {20, 1}, {1, 2}, {1, 4}, {1, 8}, {1, 16}, {1, 32}, {1, 64}};

namespace {

// Default F for the RFU Fi indexes (7, 8, 14, 15), whose table entry is 0.
constexpr uint16_t kDefaultF = 372;

}  // namespace

uint16_t Util_GetClockRate(uint8_t byFi) { return wClockRateTable[byFi & 0x0F]; }
uint16_t Util_GetBitRate(uint8_t byDi) { return wBitRateTable[byDi & 0x0F]; }
uint16_t Util_GetTwoPower(uint8_t byPower) { return wExponentTable[byPower & 0x0F]; }

void Scard_UpdateParam(SLOT_INFO& slot, uint8_t byParamIndex) {
  if (slot.bySlotMode == kSlotModeNoProtocol) return;
  const uint32_t D = Util_GetBitRate(slot.byDi);
  switch (byParamIndex) {
    case 0: {  // character guard time
      const uint8_t n = slot.byEGT;
      if (n == 255) {
        slot.wCGT = slot.byCurrentProtocol == kProtocolT1 ? 11 : 12;
      } else {
        slot.wCGT = static_cast<uint16_t>(n + (slot.bySlotMode == kSlotModeEmv ? 12 : 14));
      }
      break;
    }
    case 2:  // character (T=1) or work (T=0) waiting time
      if (slot.byCurrentProtocol == kProtocolT0) {
        slot.dwCWT = (960u * slot.byWI + 480u) * D + 20u;
        slot.dwBWT = slot.dwCWT;
      } else {
        slot.dwCWT = Util_GetTwoPower(slot.byCWI) + 11u + 10u;
      }
      break;
    case 3: {  // block waiting time, T=1 only
      if (slot.byCurrentProtocol != kProtocolT1) break;
      // An RFU Fi (F 0 in the table) counts as the default F, never a division by 0.
      uint64_t F = Util_GetClockRate(slot.byFi);
      if (F == 0) F = kDefaultF;
      const uint64_t bwt =
          ((uint64_t{Util_GetTwoPower(slot.byBWI)} * 960u * 372u) / F) * D + 11u + 960u * D;
      const uint64_t scaled = bwt * slot.byCurrentWTX;
      slot.dwBWT = scaled > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(scaled);
      break;
    }
    default:  // 1 and 4: nothing
      break;
  }
}

uint8_t Scard_UpdateParams(SLOT_INFO& slot) {
  for (uint8_t i = 0; i <= 4; ++i) Scard_UpdateParam(slot, i);
  return kEngineOk;
}

}  // namespace tl::usbreader
