// ATR parsers of the protocol engine (ISO and EMV profiles): the input is the
// ATR as the card gives it. The ISO parser takes it from the general buffer
// (the driver's power path) and the waiting times are computed from what it
// found; the EMV profile reads it after each of its resets through a card
// access layer that answers from the input, then no more.
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tl::usbreader;
  static std::span<const uint8_t> input;
  static size_t read_pos = 0;
  static SLOT_INFO slot = [] {
    SLOT_INFO s;
    s.Allocate();
    s.ResetCallBack = [](SLOT_INFO&, uint8_t) -> uint8_t {
      read_pos = 0;
      return kEngineOk;
    };
    s.ReadCallBack = [](SLOT_INFO&, uint32_t, uint8_t& byte) -> uint8_t {
      if (read_pos >= input.size()) return kEngineNoReply;
      byte = input[read_pos++];
      return kEngineOk;
    };
    return s;
  }();
  input = {data, size};
  SetAtrForParse(slot, input);
  (void)SCISOATR_PerformATROperation(slot);
  (void)Scard_UpdateParams(slot);
  slot.bySlotMode = kSlotModeEmv;
  slot.commandInfo.powerInfo.byFunction = kResetCold;
  (void)Scard_PowerControl(slot);
  slot.bySlotMode = kSlotModeIso;
  return 0;
}
