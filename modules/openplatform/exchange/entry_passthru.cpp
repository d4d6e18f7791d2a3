// The raw exchange entry point of the Open Platform and PIV card modules: one
// SendApdu, the whole answer handed back, no status word looked at. An
// object of its own like card removal, so that each module exports it.
#include "opexchange.h"

extern "C" int32_t DRXCARDPassThru(PDRXCARDContext ctx, const uint8_t* command, uint32_t length, uint8_t* answer,
                                   uint32_t* answerLength) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  tl::gsc::EnsureHandles(ctx);
  return tl::op::SendApdu(ctx, command, length, answer, answerLength);
}
