// The engine's own PPS exchange and the connect operation that runs it.
#include "engine/engine.h"

namespace tl::usbreader {

namespace {

constexpr uint32_t kPpsWaitingTime = 9600;

}  // namespace

// Without a TD2, byAlternateProtocol keeps its T=0 default, so a card offering T=1 alone also
// counts as needing the exchange.
bool IsPPSRequired(const SLOT_INFO& s) {
  return s.byFi != s.byFa || s.byDi != s.byDa || s.byFirstProtocol != s.byAlternateProtocol;
}

// Requests the protocol of connectInfo.byProtocol (coded T + 1; PPS0 carries
// T) with the Fi and Di of connectInfo.byFValue / byDValue.
uint8_t PPS_PerformPPSExchange(SLOT_INFO& s) {
  const auto& c = s.commandInfo.connectInfo;
  const uint8_t t = static_cast<uint8_t>((c.byProtocol - 1) & 0x0F);
  // For T=1 with codes 9 and 5 the request is FF 11 95 7B, the last byte being the XOR of the
  // others.
  uint8_t request[4] = {0xFF, static_cast<uint8_t>(0x10 | t),
                        static_cast<uint8_t>((c.byFValue & 0x0F) << 4 | (c.byDValue & 0x0F)), 0};
  request[3] = request[0] ^ request[1] ^ request[2];
  s.dwCWT = s.dwBWT = kPpsWaitingTime;
  // The exchange itself runs at the default rate; the new codes count only once the card has
  // agreed.
  s.byFi = s.byDi = 1;
  auto& x = s.calInfo.calXferInfo;
  x.pbyBuffer = request;
  x.wCount = 4;
  uint8_t status = CAL_WriteDataBlock(s);
  uint8_t answer[4] = {};
  if (status == kEngineOk) {
    x.pbyBuffer = answer;
    x.wCount = 4;
    (void)CAL_ReadDataBlock(s);
    // An answer without PPS1 has three bytes, such as FF 01 FE; the fourth then reads as 0 from
    // the cleared frame and leaves the XOR test below valid.
    if ((answer[1] & 0x10) && s.wRecFrameLength != 4) {
      status = kEngineExchangeFailed;
    } else if (answer[0] != 0xFF) {
      status = kEngineNoReply;
    } else if ((answer[1] & 0x0F) != t || ((answer[1] & 0x10) && answer[2] != request[2])) {
      status = kEnginePpsMismatch;
    } else if ((answer[0] ^ answer[1] ^ answer[2] ^ answer[3]) != 0) {
      status = kEngineNoReply;
    }
  }
  if (status != kEngineOk) {
    // The card's state is unknown after a failure, so transmits are refused until a new ATR
    // succeeds.
    s.byOtherInfo &= static_cast<uint8_t>(~kCardReady);
    return status;
  }
  if (answer[1] & 0x10) {
    s.byFi = answer[2] >> 4;
    s.byDi = answer[2] & 0x0F;
  }
  s.byCurrentProtocol = c.byProtocol;
  Scard_UpdateParams(s);
  s.byOtherInfo |= kCardReady;
  return kEngineOk;
}

uint8_t Scard_Connect(SLOT_INFO& s) {
  if (s.bySlotMode == kSlotModeNoProtocol) return kEngineOk;
  auto& c = s.commandInfo.connectInfo;
  if (s.bySlotMode == kSlotModeEmv || (c.byProtocol != kProtocolT0 && c.byProtocol != kProtocolT1)) {
    return kEngineBadArgument;
  }
  if ((s.byOtherInfo & kCardReady) == 0) return kEngineCardNotReady;
  uint8_t fi;
  uint8_t di;
  // 254 asks for the card's own TA1 codes and 255 for the defaults.
  if (c.byFValue == 254) {
    fi = s.byFa;
    di = s.byDa;
  } else if (c.byFValue == 255) {
    fi = di = 1;
  } else {
    fi = c.byFValue & 0x0F;
    di = c.byDValue & 0x0F;
  }
  if (!IsPPSRequired(s)) return kEnginePpsNotNeeded;
  // The resolved codes must replace the special values, because the exchange keeps only the low
  // four bits and would send 254 as 14.
  c.byFValue = fi;
  c.byDValue = di;
  const uint8_t status = PPS_PerformPPSExchange(s);
  if (status == kEngineOk) {
    s.byFi = fi;
    s.byDi = di;
  }
  return status;
}

}  // namespace tl::usbreader
