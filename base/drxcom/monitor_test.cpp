/*
 * Exercises the reader-state waits and their cancellation against a fake PC/SC layer whose readers
 * and cards each test sets up. Results are checked on two levels: what the call wrote back, and
 * the fake's log of status-change calls, whose count tells whether a second wait took place.
 * Blocking cases run the call on another thread and let the fake confirm that it is blocked before
 * a card is moved or the wait cancelled, so the trigger cannot come too early. Insertions and
 * removals each raise the reader's event counter, held in the upper 16 bits of the state, by one.
 */
#include <future>
#include <thread>

#include "test_fixture.h"

namespace drxtest {
namespace {

constexpr uint32_t kCounterShift = 16;

TEST_F(DrxcomTest, GetCardState_GivenStateDiffersAnswersAfterOneWait) {
  fake::InsertCard("R", kAtr, Ok);
  uint32_t state = DRXCOM_STATE_EMPTY;
  ASSERT_EQ(drxcomGetCardState(ctx_, -1, "R", &state), DRXCOM_SUCCESS);
  // 0x0010 went in and 0x0022 comes out; the state bits differ, so one wait is enough.
  EXPECT_EQ(state & DRXCOM_STATE_BITS, static_cast<uint32_t>(DRXCOM_STATE_PRESENT | DRXCOM_STATE_CHANGED));
  EXPECT_EQ(state >> kCounterShift, 1u);
  auto waits = fake::Calls(Fn::GetStatusChange);
  ASSERT_EQ(waits.size(), 1u);
  // The log entry's detail carries the timeout, which shows that -1 reached PC/SC as INFINITE.
  EXPECT_EQ(waits[0].detail, static_cast<uint32_t>(INFINITE));
}

TEST_F(DrxcomTest, GetCardState_EqualStateWaitsASecondTime) {
  fake::InsertCard("R", kAtr, Ok);
  uint32_t state = DRXCOM_STATE_UNAWARE;
  // Starting from UNAWARE, this call only learns the present state and counter for the comparison
  // below.
  ASSERT_EQ(drxcomGetCardState(ctx_, 0, "R", &state), DRXCOM_SUCCESS);
  // The card is swapped: same state bits, a newer event counter.
  fake::RemoveCard("R");
  fake::InsertCard("R", kAtr, Ok);
  // Clearing the log makes the count below cover the next call alone.
  fake::ClearLog();
  uint32_t known = state;
  ASSERT_EQ(drxcomGetCardState(ctx_, 0, "R", &state), DRXCOM_SUCCESS);
  EXPECT_EQ(fake::Calls(Fn::GetStatusChange).size(), 2u);
  // The changed bit (2) and the counter are masked out, leaving the bits that the swap did not
  // alter.
  EXPECT_EQ(state & 0xFFFF & ~2u, known & 0xFFFF & ~2u);
  // Insertion, removal and second insertion make 3.
  EXPECT_EQ(state >> kCounterShift, 3u);
}

TEST_F(DrxcomTest, GetCardState_TimeOutArgumentsAndUnknownReader) {
  fake::AddReader("R");
  uint32_t state = DRXCOM_STATE_EMPTY;
  // The reader is empty as stated, so nothing differs and the zero timeout runs out.
  EXPECT_EQ(drxcomGetCardState(ctx_, 0, "R", &state), DRXCOM_TIMEOUT);
  EXPECT_EQ(drxcomGetCardState(ctx_, -2, "R", &state), DRXCOM_BAD_PARAM);
  EXPECT_EQ(drxcomGetCardState(ctx_, 0, "", &state), DRXCOM_BAD_PARAM);
  EXPECT_EQ(drxcomGetCardState(ctx_, 0, nullptr, &state), DRXCOM_BAD_PARAM);
  EXPECT_EQ(drxcomGetCardState(ctx_, 0, "R", nullptr), DRXCOM_BAD_PARAM);
  // Handles start at 10, so 3 is refused as a bad parameter, not as an invalid handle.
  EXPECT_EQ(drxcomGetCardState(3, 0, "R", &state), DRXCOM_BAD_PARAM);
  state = DRXCOM_STATE_EMPTY;
  // A reader that does not exist is no error: the call succeeds and reports it through the UNKNOWN
  // bit.
  ASSERT_EQ(drxcomGetCardState(ctx_, 0, "Nowhere", &state), DRXCOM_SUCCESS);
  EXPECT_TRUE(state & DRXCOM_STATE_UNKNOWN);
}

TEST_F(DrxcomTest, GetCardState_WokenByInsertion) {
  fake::AddReader("R");
  auto wait = std::async(std::launch::async, [&] {
    uint32_t state = DRXCOM_STATE_EMPTY;
    DRXCOMRESULT rc = drxcomGetCardState(ctx_, -1, "R", &state);
    return std::make_pair(rc, state);
  });
  // If the card went in earlier, the call would find it already present and no wake-up would be
  // tested.
  ASSERT_TRUE(fake::WaitForBlockedWaits(1));
  fake::InsertCard("R", kAtr, Ok);
  auto [rc, state] = wait.get();
  EXPECT_EQ(rc, DRXCOM_SUCCESS);
  EXPECT_TRUE(state & DRXCOM_STATE_PRESENT);
}

TEST_F(DrxcomTest, Cancel_EndsLongWaitWhileAnotherThreadSendsApdus) {
  fake::InsertCard("R", kAtr, Ok);
  VirtualCardDataID card = Connect("R");
  uint32_t now = DRXCOM_STATE_UNAWARE;
  // The state is taken after Connect, so the long wait below starts from one that nothing has
  // changed since and really blocks.
  ASSERT_EQ(drxcomGetCardState(ctx_, 0, "R", &now), DRXCOM_SUCCESS);

  auto monitor = std::async(std::launch::async, [&, now] {
    uint32_t state = now;
    return drxcomGetCardState(ctx_, 30000, "R", &state);
  });
  ASSERT_TRUE(fake::WaitForBlockedWaits(1));

  auto apdus = std::async(std::launch::async, [&] {
    int ok = 0;
    for (int i = 0; i < 20; ++i) ok += Transmit(card, {0x00, 0xB0, 0x00, static_cast<uint8_t>(i), 0x00}) == 0;
    return ok;
  });
  // The APDUs complete while the wait still blocks (bound only guards a hang).
  ASSERT_EQ(apdus.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(apdus.get(), 20);
  EXPECT_EQ(fake::Sent("R").size(), 20u);
  // The wait is still blocked after all 20 exchanges, so the APDUs neither ended it nor had to
  // queue behind it.
  EXPECT_EQ(fake::BlockedWaits(), 1);

  auto cancel = std::async(std::launch::async, [&] { return drxcomCancel(ctx_); });
  EXPECT_EQ(cancel.get(), DRXCOM_SUCCESS);
  // CANCELLED rather than TIMEOUT shows that the cancel, not the 30-second limit, ended the wait.
  EXPECT_EQ(monitor.get(), DRXCOM_CANCELLED);
}

TEST_F(DrxcomTest, Cancel_ReachesEveryContextsWaits) {
  fake::AddReader("R");
  DRXCOMCONTEXT other = 0;
  ASSERT_EQ(drxcomEstablishContext(&other), DRXCOM_SUCCESS);
  auto wait = [&](DRXCOMCONTEXT c) {
    return std::async(std::launch::async, [c] {
      uint32_t state = DRXCOM_STATE_EMPTY;
      return drxcomGetCardState(c, -1, "R", &state);
    });
  };
  auto a = wait(ctx_);
  auto b = wait(other);
  ASSERT_TRUE(fake::WaitForBlockedWaits(2));
  // Only one context is passed, yet both waits must end: the argument does not select whose waits
  // are cancelled.
  EXPECT_EQ(drxcomCancel(other), DRXCOM_SUCCESS);
  EXPECT_EQ(a.get(), DRXCOM_CANCELLED);
  EXPECT_EQ(b.get(), DRXCOM_CANCELLED);
  drxcomReleaseContext(other);
}

TEST_F(DrxcomTest, GetCardState_ReusesItsWaitContexts) {
  fake::AddReader("R");
  uint32_t state = DRXCOM_STATE_UNAWARE;
  ASSERT_EQ(drxcomGetCardState(ctx_, 0, "R", &state), DRXCOM_SUCCESS);
  // Counted after a first wait, so any context that wait opened is included, and the five later
  // ones must add none. Those five time out, which covers reuse after a failed wait as well.
  int open = fake::OpenContexts();
  for (int i = 0; i < 5; ++i) {
    uint32_t s = DRXCOM_STATE_EMPTY;
    EXPECT_EQ(drxcomGetCardState(ctx_, 0, "R", &s), DRXCOM_TIMEOUT);
  }
  EXPECT_EQ(fake::OpenContexts(), open);
}

TEST_F(DrxcomTest, GetMultipleCardsStates_FillsRecordsKeepsCurrentStates) {
  // 33 bytes is the longest ATR that is returned uncut.
  Bytes longAtr(33, 0x3B);
  fake::InsertCard("A", longAtr, Ok);
  fake::AddReader("B");
  DRXCOM_READERSTATE states[2] = {};
  states[0].szReader = "A";
  states[0].dwCurrentState = DRXCOM_STATE_EMPTY;
  states[1].szReader = "B";
  states[1].dwCurrentState = DRXCOM_STATE_EMPTY;
  // A alone differs from its given state, which is enough for success; B comes back as plain EMPTY
  // without the changed bit.
  ASSERT_EQ(drxcomGetMultipleCardsStates(ctx_, 0, 2, states), DRXCOM_SUCCESS);
  EXPECT_EQ(fake::Calls(Fn::GetStatusChange).size(), 1u);
  EXPECT_EQ(states[0].dwCurrentState, static_cast<uint32_t>(DRXCOM_STATE_EMPTY));
  EXPECT_TRUE(states[0].dwEventState & DRXCOM_STATE_PRESENT);
  EXPECT_EQ(states[0].cbAtr, 33u);
  EXPECT_EQ(Bytes(states[0].rgbAtr, states[0].rgbAtr + 33), longAtr);
  EXPECT_EQ(states[1].dwEventState & DRXCOM_STATE_BITS, static_cast<uint32_t>(DRXCOM_STATE_EMPTY));
  EXPECT_EQ(states[1].cbAtr, 0u);
}

TEST_F(DrxcomTest, GetMultipleCardsStates_EqualStatesWaitASecondTime) {
  fake::AddReader("A");
  DRXCOM_READERSTATE states[1] = {};
  states[0].szReader = "A";
  states[0].dwCurrentState = DRXCOM_STATE_EMPTY;
  // The other thread writes into states, so the test must not touch the array again before get()
  // returns.
  auto wait = std::async(std::launch::async, [&] { return drxcomGetMultipleCardsStates(ctx_, -1, 1, states); });
  ASSERT_TRUE(fake::WaitForBlockedWaits(1));
  fake::InsertCard("A", kAtr, Ok);
  EXPECT_EQ(wait.get(), DRXCOM_SUCCESS);
  // EMPTY to PRESENT is a real difference, so no second wait follows.
  EXPECT_EQ(fake::Calls(Fn::GetStatusChange).size(), 1u);

  // Same state bits, newer counter: the first wait returns at once, the
  // second waits from the new state until the next change.
  states[0].dwCurrentState = states[0].dwEventState;
  fake::RemoveCard("A");
  fake::InsertCard("A", kAtr, Ok);
  fake::ClearLog();
  auto again = std::async(std::launch::async, [&] { return drxcomGetMultipleCardsStates(ctx_, -1, 1, states); });
  // The first wait ends at once because the counter went from 1 to 3, so the blocked wait seen
  // here is the second.
  ASSERT_TRUE(fake::WaitForBlockedWaits(1));
  fake::RemoveCard("A");
  EXPECT_EQ(again.get(), DRXCOM_SUCCESS);
  EXPECT_EQ(fake::Calls(Fn::GetStatusChange).size(), 2u);
  EXPECT_EQ(states[0].dwEventState & DRXCOM_STATE_BITS,
            static_cast<uint32_t>(DRXCOM_STATE_EMPTY | DRXCOM_STATE_CHANGED));
  // Two insertions and two removals since the reader was added give 4.
  EXPECT_EQ(states[0].dwEventState >> kCounterShift, 4u);
}

TEST_F(DrxcomTest, GetMultipleCardsStates_Arguments) {
  DRXCOM_READERSTATE states[2] = {};
  states[0].szReader = "A";
  EXPECT_EQ(drxcomGetMultipleCardsStates(ctx_, 0, 2, states), DRXCOM_BAD_PARAM);  // B without name
  EXPECT_EQ(drxcomGetMultipleCardsStates(ctx_, 0, 0, states), DRXCOM_BAD_PARAM);
  EXPECT_EQ(drxcomGetMultipleCardsStates(ctx_, -2, 1, states), DRXCOM_BAD_PARAM);
  EXPECT_EQ(drxcomGetMultipleCardsStates(ctx_, 0, 1, nullptr), DRXCOM_BAD_PARAM);
  // Refused arguments must return before any wait reaches PC/SC.
  EXPECT_TRUE(fake::Calls(Fn::GetStatusChange).empty());
}

}  // namespace
}  // namespace drxtest
