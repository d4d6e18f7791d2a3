// The card access layer: writes go through the slot's call-back, reads come
// from the receive frame the call-back filled.
#include <cstring>

#include "engine/engine.h"

namespace tl::usbreader {

uint8_t CAL_WriteDataBlock(SLOT_INFO& slot) {
  auto& x = slot.calInfo.calXferInfo;
  if (!slot.CallBack || (x.wCount > 0 && x.pbyBuffer == nullptr)) return kEngineBadArgument;
  return slot.CallBack(slot, {x.pbyBuffer, x.wCount});
}

// Reads past the reply yield the zero bytes of the cleared frame; the
// position wraps inside the 64 KB frame, never beyond it.
uint8_t CAL_ReadDataByte(SLOT_INFO& slot) {
  auto& x = slot.calInfo.calXferInfo;
  *x.pbyBuffer = slot.byRecFrame[slot.wRecFramePos];
  slot.wRecFramePos = static_cast<uint16_t>(slot.wRecFramePos + 1);
  return kEngineOk;
}

uint8_t CAL_ReadDataBlock(SLOT_INFO& slot) {
  auto& x = slot.calInfo.calXferInfo;
  for (uint16_t i = 0; i < x.wCount; ++i) {
    x.pbyBuffer[i] = slot.byRecFrame[slot.wRecFramePos];
    slot.wRecFramePos = static_cast<uint16_t>(slot.wRecFramePos + 1);
  }
  return kEngineOk;
}

uint8_t CAL_ResetCard(SLOT_INFO& slot) {
  if (!slot.ResetCallBack || !slot.ReadCallBack) return kEngineBadArgument;
  return slot.ResetCallBack(slot, slot.bySlotScratchBuffer[0]);
}

uint8_t CAL_ReadResetByte(SLOT_INFO& slot, uint32_t time_out, uint8_t& byte) {
  if (!slot.ReadCallBack) return kEngineBadArgument;
  uint8_t rc;
  do {
    rc = slot.ReadCallBack(slot, time_out, byte);
  } while (rc == kEngineReadAgain);  // nothing yet: the layer's own time-out ends the wait
  return rc;
}

}  // namespace tl::usbreader
