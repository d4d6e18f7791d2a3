/*
 * Reduces a reader's event state to one of four answers by testing its bits in a fixed order, the
 * first match deciding.
 */
#include "tl/readerstate.h"

#include <winscard.h>

namespace tl::pcsc {

ReaderState ClassifyReaderState(uint32_t eventState) {
  // Bits 16-31 carry pcsc-lite's event counter.
  uint32_t state = eventState & 0xFFFFu;
  if (state & (SCARD_STATE_UNAVAILABLE | SCARD_STATE_UNKNOWN | SCARD_STATE_IGNORE))
    return ReaderState::kNeither;
  if (state & SCARD_STATE_PRESENT) {
    // Tested before the in-use bits, so a mute card is kNeither even when held.
    if (state & SCARD_STATE_MUTE) return ReaderState::kNeither;
    return (state & (SCARD_STATE_INUSE | SCARD_STATE_EXCLUSIVE)) ? ReaderState::kPresentInUse
                                                                 : ReaderState::kPresent;
  }
  if (state & SCARD_STATE_EMPTY) return ReaderState::kEmpty;
  return ReaderState::kNeither;
}

}  // namespace tl::pcsc
