// The card exchange shared by the Open Platform and PIV card modules.
#include "opexchange.h"

namespace tl::op {

int32_t SendApdu(DRXCARDContext* ctx, const uint8_t* command, uint32_t length, uint8_t* answer,
                 uint32_t* answerLength) {
  if (ctx == nullptr || command == nullptr || answer == nullptr || answerLength == nullptr)
    return DRXCARD_BADPARAM;
  return tl::gsc::TransmitRaw(ctx, command, length, answer, answerLength);
}

}  // namespace tl::op
