// How a reader's PC/SC event state reads, for every program that watches a
// reader through pcsc-lite's SCard* ABI (the cache daemon's card watch, the
// card-removal monitor).
#pragma once

#include <cstdint>

namespace tl::pcsc {

enum class ReaderState {
  kPresent,       // a card, not in use by anyone
  kPresentInUse,  // a card that some application holds
  kEmpty,         // no card
  kNeither,       // unavailable, unknown, mute...
};

// Classifies an event state on state & 0xFFFF (bits 16-31 carry
// pcsc-lite's event counter) with the symbolic SCARD_STATE_* bits.
ReaderState ClassifyReaderState(uint32_t eventState);

}  // namespace tl::pcsc
