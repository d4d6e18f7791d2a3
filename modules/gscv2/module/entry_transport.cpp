// Entry points of the transport and selection layer.
#include "gscv2core.h"

using namespace tl::gsc;

extern "C" {

int32_t DRXCARDPassThru(PDRXCARDContext ctx, const uint8_t* command, uint32_t length, uint8_t* answer,
                        uint32_t* answerLength) {
  // The null check must come first, because EnsureHandles works on the context.
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  EnsureHandles(ctx);
  return SendApdu(ctx, command, length, answer, answerLength);
}

// Both pointers are checked before the handles are set up, so a bad call has no effect on the
// context.
int32_t DRXCARDGetCardManagerState(PDRXCARDContext ctx, uint32_t* state) {
  if (ctx == nullptr || state == nullptr) return DRXCARD_BADPARAM;
  EnsureHandles(ctx);
  return GetCardManagerState(ctx, state);
}

}
