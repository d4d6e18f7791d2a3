// T=1 block protocol against a card whose answers come from the input: the
// first byte picks the ATR's IFSC and the command length, then each answer
// block is one length byte and that many bytes. When the answers run out
// the transfer fails, as a card that went silent.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/engine.h"

namespace {

struct Answers {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tl::usbreader;
  if (size < 2) return 0;
  static SLOT_INFO slot = [] {
    SLOT_INFO s;
    s.Allocate();
    return s;
  }();
  const uint8_t ifsc = static_cast<uint8_t>(data[0] | 1);
  const bool crc = (data[1] & 0x80) != 0;
  // T=1 ATR: TD1 81, TD2 71, TA3 IFSC, TB3 45, TC3 CRC or LRC, TCK.
  uint8_t atr[8] = {0x3B, 0x80, 0x81, 0x71, ifsc, 0x45, static_cast<uint8_t>(crc ? 1 : 0), 0};
  for (int i = 1; i < 7; ++i) atr[7] ^= atr[i];
  SetAtrForParse(slot, atr);
  if (SCISOATR_PerformATROperation(slot) != kEngineOk) return 0;
  if (data[1] & 0x40) slot.bySlotMode = kSlotModeEmv;
  else slot.bySlotMode = kSlotModeIso;

  Answers answers{data + 2, size - 2};
  slot.CallBack = [&answers](SLOT_INFO& s, std::span<const uint8_t>) -> uint8_t {
    std::memset(s.byRecFrame.data(), 0, s.byRecFrame.size());
    s.wRecFramePos = 0;
    s.wRecFrameLength = 0;
    if (answers.pos >= answers.size) return kEngineExchangeFailed;
    size_t n = answers.data[answers.pos++];
    if (n > answers.size - answers.pos) n = answers.size - answers.pos;
    std::memcpy(s.byRecFrame.data(), answers.data + answers.pos, n);
    answers.pos += n;
    s.wRecFrameLength = static_cast<uint32_t>(n);
    return kEngineOk;
  };
  std::vector<uint8_t> command(5 + (data[1] & 0x3F) * 9u, 0x5A);
  std::vector<uint8_t> reply(0x20000);
  auto& x = slot.commandInfo.xmitInfo;
  x.bySendBuf = command.data();
  x.wSendLen = static_cast<uint16_t>(command.size());
  x.byRecBuf = reply.data();
  x.byRecBufSize = reply.size();
  x.wRecLen = 2500;
  (void)Scard_Transmit(slot);
  slot.CallBack = nullptr;
  return 0;
}
