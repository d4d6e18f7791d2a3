/*
 * Exercises the fake PC/SC library from both ends: the model is scripted through the control
 * functions, then the ordinary SCard* calls are made and their answers, the log and the event
 * counter are checked. Each test runs in a fixture that clears the model and opens one context,
 * and most connect to a reader "A" holding an echoing card. Tests of blocking calls run the wait
 * on a second thread and hold back until the model counts it as blocked, so the outcome doesn't
 * depend on thread timing. The last test uses a card object that records what the reader does to
 * it.
 */
#include "tl/fakepcsc.h"

#include <reader.h>
#include <winscard.h>

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <thread>

namespace fake = tl::fakepcsc;
using fake::Bytes;
using fake::Fn;

namespace {

const Bytes kAtr = {0x3B, 0x02, 0x14, 0x50};

// Returns the command followed by status 90 00, so a five-byte command gives a seven-byte answer
// and a test can tell exactly which bytes arrived.
Bytes Echo(const Bytes& cmd) {
  Bytes out = cmd;
  out.push_back(0x90);
  out.push_back(0x00);
  return out;
}

// Opens a context per test on a freshly cleared model. As a member, scope_ is built before SetUp
// and destroyed after TearDown, so the context is released before the final clearing.
class FakePcsc : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx_), SCARD_S_SUCCESS); }
  void TearDown() override { SCardReleaseContext(ctx_); }

  // Connects shared and offers both protocols, so the card's own mask decides which one becomes
  // active.
  SCARDHANDLE Connect(const char* reader, DWORD* protocol = nullptr) {
    SCARDHANDLE h = 0;
    DWORD active = 0;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void.
    // After a failure the test goes on with whatever handle it got.
    EXPECT_EQ(SCardConnect(ctx_, reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h, &active),
              SCARD_S_SUCCESS);
    if (protocol) *protocol = active;
    return h;
  }

  fake::Scope scope_;
  SCARDCONTEXT ctx_ = 0;
};

TEST_F(FakePcsc, ListReaders_NoReaderAnswersNoReadersAvailable) {
  DWORD len = 0;
  EXPECT_EQ(SCardListReaders(ctx_, nullptr, nullptr, &len), SCARD_E_NO_READERS_AVAILABLE);
  fake::AddReader("A");
  fake::AddReader("B");
  char buf[16];
  len = sizeof buf;
  ASSERT_EQ(SCardListReaders(ctx_, nullptr, buf, &len), SCARD_S_SUCCESS);
  // The list is a multi-string: "A" and "B" with a terminator each, plus a closing one, 2 + 2 + 1
  // = 5 bytes. The explicit length keeps the embedded zeros in the comparison.
  EXPECT_EQ(std::string(buf, len), std::string("A\0B\0\0", 5));
  // Two bytes can't hold the list; the call must fail yet still report the five it needs, so that
  // a caller can retry.
  len = 2;
  EXPECT_EQ(SCardListReaders(ctx_, nullptr, buf, &len), SCARD_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(len, 5u);
}

TEST_F(FakePcsc, Transmit_ReachesScriptedCardAndIsLogged) {
  fake::InsertCard("A", kAtr, Echo);
  DWORD protocol = 0;
  SCARDHANDLE h = Connect("A", &protocol);
  // InsertCard offers T1 alone by default, so T1 is the only protocol both sides share.
  EXPECT_EQ(protocol, static_cast<DWORD>(SCARD_PROTOCOL_T1));
  const BYTE cmd[] = {0x00, 0xB0, 0x00, 0x00, 0x02};
  BYTE answer[16];
  DWORD len = sizeof answer;
  ASSERT_EQ(SCardTransmit(h, SCARD_PCI_T1, cmd, sizeof cmd, nullptr, answer, &len), SCARD_S_SUCCESS);
  EXPECT_EQ(Bytes(answer, answer + len), Echo(Bytes(cmd, cmd + 5)));
  ASSERT_EQ(fake::Sent("A").size(), 1u);
  EXPECT_EQ(fake::Sent("A")[0], Bytes(cmd, cmd + 5));
  // The connection runs on T1, so a T0 send header must be refused.
  EXPECT_EQ(SCardTransmit(h, SCARD_PCI_T0, cmd, sizeof cmd, nullptr, answer, &len), SCARD_E_PROTO_MISMATCH);
}

TEST_F(FakePcsc, Inject_NextCallAnswersInjectedResultOnce) {
  fake::InsertCard("A", kAtr, Echo);
  SCARDHANDLE h = Connect("A");
  fake::Inject(Fn::Transmit, SCARD_W_RESET_CARD);
  const BYTE cmd[] = {0x00, 0xB0, 0x00, 0x00, 0x00};
  BYTE answer[16];
  DWORD len = sizeof answer;
  EXPECT_EQ(SCardTransmit(h, SCARD_PCI_T1, cmd, sizeof cmd, nullptr, answer, &len), SCARD_W_RESET_CARD);
  // The injected result replaces the whole exchange, so the card saw nothing.
  EXPECT_TRUE(fake::Sent("A").empty());
  // The length is both input and output, so it is set back to the buffer size before each new
  // call.
  len = sizeof answer;
  EXPECT_EQ(SCardTransmit(h, SCARD_PCI_T1, cmd, sizeof cmd, nullptr, answer, &len), SCARD_S_SUCCESS);
  // The injected call is logged too, with the result it answered.
  ASSERT_EQ(fake::Calls(Fn::Transmit).size(), 2u);
  EXPECT_EQ(fake::Calls(Fn::Transmit)[0].result, SCARD_W_RESET_CARD);
}

// Takes one handle through the states in turn: valid, reset, reconnected, removed, reader gone,
// closed. The order matters, since each step builds on the state the previous one left.
TEST_F(FakePcsc, CardHandle_SeesRemovalResetAndReinsertion) {
  fake::InsertCard("A", kAtr, Echo);
  SCARDHANDLE h = Connect("A");
  DWORD state = 0, protocol = 0, atrLen = 0;
  EXPECT_EQ(SCardStatus(h, nullptr, nullptr, &state, &protocol, nullptr, &atrLen), SCARD_S_SUCCESS);
  EXPECT_EQ(atrLen, kAtr.size());
  fake::ResetCard("A");
  EXPECT_EQ(SCardBeginTransaction(h), SCARD_W_RESET_CARD);
  // Reconnecting clears the pending reset even though it leaves the card alone, so the transaction
  // after it succeeds.
  EXPECT_EQ(SCardReconnect(h, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD, &protocol), SCARD_S_SUCCESS);
  EXPECT_EQ(SCardBeginTransaction(h), SCARD_S_SUCCESS);
  fake::RemoveCard("A");
  EXPECT_EQ(SCardEndTransaction(h, SCARD_LEAVE_CARD), SCARD_W_REMOVED_CARD);
  fake::InsertCard("A", kAtr, Echo);
  // The new card has the same ATR, but it is a new insertion, so the old handle doesn't come back
  // to life.
  EXPECT_EQ(SCardStatus(h, nullptr, nullptr, &state, &protocol, nullptr, &atrLen), SCARD_W_REMOVED_CARD);
  fake::RemoveReader("A");
  EXPECT_EQ(SCardStatus(h, nullptr, nullptr, &state, &protocol, nullptr, &atrLen), SCARD_E_READER_UNAVAILABLE);
  // Closing must work even when the reader is gone; the second close then shows that the handle
  // was really dropped.
  EXPECT_EQ(SCardDisconnect(h, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  EXPECT_EQ(SCardDisconnect(h, SCARD_LEAVE_CARD), SCARD_E_INVALID_HANDLE);
}

TEST_F(FakePcsc, GetStatusChange_EventCounterInUpperBits) {
  fake::AddReader("A");
  SCARD_READERSTATE rs{};
  rs.szReader = "A";
  rs.dwCurrentState = SCARD_STATE_UNAWARE;
  ASSERT_EQ(SCardGetStatusChange(ctx_, 0, &rs, 1), SCARD_S_SUCCESS);
  // Without a card inserted yet the counter is zero; the mask keeps the state bits apart from it.
  EXPECT_EQ(rs.dwEventState & 0xFFFF, static_cast<DWORD>(SCARD_STATE_EMPTY | SCARD_STATE_CHANGED));
  fake::InsertCard("A", kAtr, Echo);
  fake::RemoveCard("A");
  fake::InsertCard("A", kAtr, Echo);
  rs.dwCurrentState = SCARD_STATE_UNAWARE;
  ASSERT_EQ(SCardGetStatusChange(ctx_, 0, &rs, 1), SCARD_S_SUCCESS);
  // Insert, remove and insert make three events, all counted although no wait was watching.
  EXPECT_EQ(rs.dwEventState >> 16, 3u);
  EXPECT_EQ(rs.dwEventState & 0xFFFF, static_cast<DWORD>(SCARD_STATE_PRESENT | SCARD_STATE_CHANGED));
  EXPECT_EQ(Bytes(rs.rgbAtr, rs.rgbAtr + rs.cbAtr), kAtr);
  // Up to date: a zero time-out answers time-out.
  rs.dwCurrentState = rs.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
  // The state just reported, counter included, is passed back as the known one, so there is
  // nothing new to tell.
  EXPECT_EQ(SCardGetStatusChange(ctx_, 0, &rs, 1), SCARD_E_TIMEOUT);
  // A remove and reinsert between two waits shows in the counter only.
  fake::RemoveCard("A");
  fake::InsertCard("A", kAtr, Echo);
  ASSERT_EQ(SCardGetStatusChange(ctx_, 0, &rs, 1), SCARD_S_SUCCESS);
  // Counter 3 plus one removal and one insertion gives 5. The card state looks the same as before,
  // so only these upper bits reveal the swap.
  EXPECT_EQ(rs.dwEventState >> 16, 5u);
}

TEST_F(FakePcsc, GetStatusChange_BlocksUntilInsertion) {
  fake::AddReader("A");
  auto wait = std::async(std::launch::async, [&] {
    SCARD_READERSTATE rs{};
    rs.szReader = "A";
    rs.dwCurrentState = SCARD_STATE_EMPTY;
    long rv = SCardGetStatusChange(ctx_, INFINITE, &rs, 1);
    return std::make_pair(rv, rs.dwEventState);
  });
  // Makes sure the insertion comes while the wait is blocked; inserted earlier, the card would be
  // found at once and no wake-up would be tested.
  ASSERT_TRUE(fake::WaitForBlockedWaits(1));
  fake::InsertCard("A", kAtr, Echo);
  auto [rv, state] = wait.get();
  EXPECT_EQ(rv, SCARD_S_SUCCESS);
  EXPECT_TRUE(state & SCARD_STATE_PRESENT);
}

TEST_F(FakePcsc, Cancel_EndsWaitInProgressOnly) {
  fake::AddReader("A");
  // A cancel with no wait running is forgotten, as in pcsc-lite.
  EXPECT_EQ(SCardCancel(ctx_), SCARD_S_SUCCESS);
  SCARD_READERSTATE rs{};
  rs.szReader = "A";
  rs.dwCurrentState = SCARD_STATE_EMPTY;
  // Had the earlier cancel been remembered, this wait would end as cancelled instead of timing
  // out.
  EXPECT_EQ(SCardGetStatusChange(ctx_, 0, &rs, 1), SCARD_E_TIMEOUT);
  auto wait = std::async(std::launch::async, [&] {
    SCARD_READERSTATE r{};
    r.szReader = "A";
    r.dwCurrentState = SCARD_STATE_EMPTY;
    return SCardGetStatusChange(ctx_, INFINITE, &r, 1);
  });
  ASSERT_TRUE(fake::WaitForBlockedWaits(1));
  EXPECT_EQ(SCardCancel(ctx_), SCARD_S_SUCCESS);
  EXPECT_EQ(wait.get(), SCARD_E_CANCELLED);
}

TEST_F(FakePcsc, ContextLock_WaitHoldsItsContextLikePcscLite) {
  fake::InsertCard("A", kAtr, Echo);
  SCARDHANDLE h = Connect("A");
  SCARDCONTEXT other = 0;
  ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &other), SCARD_S_SUCCESS);
  auto wait = std::async(std::launch::async, [&] {
    SCARD_READERSTATE r{};
    r.szReader = "A";
    // The open shared handle makes the reader report in use as well as present. Both bits are
    // needed here, or the wait would see a difference and return at once.
    r.dwCurrentState = SCARD_STATE_PRESENT | SCARD_STATE_INUSE;
    return SCardGetStatusChange(ctx_, INFINITE, &r, 1);
  });
  ASSERT_TRUE(fake::WaitForBlockedWaits(1));
  // A call on another context runs; one on the waiting context waits.
  DWORD len = 0;
  EXPECT_EQ(SCardListReaders(other, nullptr, nullptr, &len), SCARD_S_SUCCESS);
  auto status = std::async(std::launch::async, [&] {
    DWORD state = 0, protocol = 0, atrLen = 0;
    return SCardStatus(h, nullptr, nullptr, &state, &protocol, nullptr, &atrLen);
  });
  // The status call uses a handle of the waiting context, so it must still be stuck after 50 ms.
  // Cancelling the wait frees the context and lets it finish.
  EXPECT_EQ(status.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(SCardCancel(ctx_), SCARD_S_SUCCESS);
  EXPECT_EQ(wait.get(), SCARD_E_CANCELLED);
  EXPECT_EQ(status.get(), SCARD_S_SUCCESS);
  SCardReleaseContext(other);
}

TEST_F(FakePcsc, Control_AnswersThroughReaderScript) {
  fake::InsertCard("A", kAtr, Echo);
  fake::SetControlAnswer("A", [](uint32_t code, const Bytes& in) {
    Bytes out = in;
    out.push_back(static_cast<uint8_t>(code & 0xFF));
    return out;
  });
  SCARDHANDLE h = Connect("A");
  const BYTE in[] = {1, 2};
  BYTE out[8];
  DWORD got = 0;
  ASSERT_EQ(SCardControl(h, SCARD_CTL_CODE(1), in, 2, out, sizeof out, &got), SCARD_S_SUCCESS);
  // The script appends the low byte of the control code, here 1, to the input {1, 2}.
  EXPECT_EQ(Bytes(out, out + got), (Bytes{1, 2, 1}));
  EXPECT_EQ(fake::Calls(Fn::Control).at(0).detail, static_cast<uint32_t>(SCARD_CTL_CODE(1)));
}

// A simulator-style card: records what the reader does to it and takes
// itself out on command FF EE.
class RecordingCard : public tl::sim::Card {
 public:
  Bytes Atr() const override { return kAtr; }
  void SetProtocol(int protocol) override { protocols.push_back(protocol); }
  Bytes Transmit(const Bytes& command) override {
    // The length is checked first, so a command shorter than two bytes gets the normal answer.
    if (command.size() >= 2 && command[0] == 0xFF && command[1] == 0xEE) {
      removed = true;
      return {};
    }
    return {0x90, 0x00};
  }
  void Reset() override { ++resets; }
  bool Removed() const override { return removed; }
  Fault LastFault() const override { return fault; }
  // Set by the test between commands to choose how the next exchange ends.
  Fault fault = Fault::kNone;

  std::vector<int> protocols;
  int resets = 0;
  bool removed = false;
};

TEST_F(FakePcsc, SimCard_SitsInReaderAndFollowsConnectResetAndRemoval) {
  auto card = std::make_shared<RecordingCard>();
  fake::InsertCard("Sim", card, fake::kT0 | fake::kT1);
  EXPECT_EQ(card->resets, 1);  // powered up at insertion
  DWORD protocol = 0;
  SCARDHANDLE h = Connect("Sim", &protocol);
  // Both sides offer T0 and T1, and the lower one wins. The card is told the protocol by number,
  // so its list starts with 0.
  EXPECT_EQ(protocol, static_cast<DWORD>(SCARD_PROTOCOL_T0));
  EXPECT_EQ(card->protocols, std::vector<int>{0});
  ASSERT_EQ(SCardReconnect(h, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_RESET_CARD, &protocol), SCARD_S_SUCCESS);
  EXPECT_EQ(protocol, static_cast<DWORD>(SCARD_PROTOCOL_T1));
  // One reset from the insertion and one from the reconnect with SCARD_RESET_CARD.
  EXPECT_EQ(card->resets, 2);
  EXPECT_EQ(card->protocols, (std::vector<int>{0, 1}));
  const BYTE read[] = {0x00, 0xB0, 0x00, 0x00, 0x00};
  BYTE out[8];
  DWORD outLen = sizeof out;
  card->fault = tl::sim::Card::Fault::kMute;
  EXPECT_EQ(SCardTransmit(h, SCARD_PCI_T1, read, sizeof read, nullptr, out, &outLen), SCARD_E_NOT_TRANSACTED);
  card->fault = tl::sim::Card::Fault::kReset;
  outLen = sizeof out;
  EXPECT_EQ(SCardTransmit(h, SCARD_PCI_T1, read, sizeof read, nullptr, out, &outLen), SCARD_W_RESET_CARD);
  card->fault = tl::sim::Card::Fault::kNone;
  outLen = sizeof out;
  // The card no longer reports a fault, yet the handle still carries the pending reset; only the
  // reconnect below clears it.
  EXPECT_EQ(SCardTransmit(h, SCARD_PCI_T1, read, sizeof read, nullptr, out, &outLen), SCARD_W_RESET_CARD);
  ASSERT_EQ(SCardReconnect(h, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD, &protocol), SCARD_S_SUCCESS);
  outLen = sizeof out;
  EXPECT_EQ(SCardTransmit(h, SCARD_PCI_T1, read, sizeof read, nullptr, out, &outLen), SCARD_S_SUCCESS);
  const uint32_t before = fake::EventCounter("Sim");
  const BYTE pull[] = {0xFF, 0xEE, 0x00, 0x00};
  BYTE answer[8];
  DWORD len = sizeof answer;
  EXPECT_EQ(SCardTransmit(h, SCARD_PCI_T1, pull, sizeof pull, nullptr, answer, &len), SCARD_W_REMOVED_CARD);
  // A card that takes itself out counts as one event, just like RemoveCard.
  EXPECT_EQ(fake::EventCounter("Sim"), before + 1);
  SCARD_READERSTATE rs{};
  rs.szReader = "Sim";
  ASSERT_EQ(SCardGetStatusChange(ctx_, 0, &rs, 1), SCARD_S_SUCCESS);
  EXPECT_TRUE(rs.dwEventState & SCARD_STATE_EMPTY);
}

}  // namespace
