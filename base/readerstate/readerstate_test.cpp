/*
 * Runs the classifier over a table of event states: single bits, combinations, and states with a
 * counter in the upper half, which must not change the answer.
 */
#include "tl/readerstate.h"

#include <gtest/gtest.h>
#include <winscard.h>

namespace tl::pcsc {
namespace {

TEST(ClassifyReaderState, MasksEventCounterAndUsesSymbolicBits) {
  struct Case {
    uint32_t state;
    ReaderState expected;
  } cases[] = {
      {SCARD_STATE_PRESENT, ReaderState::kPresent},
      {SCARD_STATE_PRESENT | SCARD_STATE_INUSE, ReaderState::kPresentInUse},
      {SCARD_STATE_PRESENT | SCARD_STATE_EXCLUSIVE, ReaderState::kPresentInUse},
      {SCARD_STATE_EMPTY, ReaderState::kEmpty},
      {(7u << 16) | SCARD_STATE_PRESENT | SCARD_STATE_CHANGED, ReaderState::kPresent},
      {(0x220u << 16) | SCARD_STATE_PRESENT | SCARD_STATE_INUSE, ReaderState::kPresentInUse},
      {(3u << 16) | SCARD_STATE_EMPTY | SCARD_STATE_CHANGED, ReaderState::kEmpty},
      {SCARD_STATE_PRESENT | SCARD_STATE_MUTE, ReaderState::kNeither},
      {SCARD_STATE_UNAVAILABLE, ReaderState::kNeither},
      {SCARD_STATE_UNKNOWN | SCARD_STATE_CHANGED, ReaderState::kNeither},
      {0, ReaderState::kNeither},
  };
  // Hex shows the counter apart from the state bits: a count of 3 with EMPTY (0x10) and CHANGED
  // (0x2) prints as 30012.
  for (const auto& c : cases) EXPECT_EQ(ClassifyReaderState(c.state), c.expected) << std::hex << c.state;
}

}  // namespace
}  // namespace tl::pcsc
