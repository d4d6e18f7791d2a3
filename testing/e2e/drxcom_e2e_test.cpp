// End-to-end: libdrxcom against the rig's pcscd and a simulated card behind
// its vpcd reader.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "drxcom.h"
#include "tl/e2e/rig_control.h"
#include "tl/e2e/vpcd_bridge.h"
#include "tl/sim/card_manager.h"
#include "tl/sim/models.h"
#include "tl/test_support.h"

namespace tl::e2e {
namespace {

using sim::Bytes;
using sim::FromHex;
using sim::Hex;

class DrxcomE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    auto address = RigAddress();
    if (!address) {
      GTEST_SKIP() << "runs under testing/e2e/pcscd-rig.sh";
    }
    address_ = *address;
    reader_ = RigReaderName() + " 00 00";
    ASSERT_EQ(drxcomEstablishContext(&ctx_), DRXCOM_SUCCESS);
  }
  void TearDown() override {
    bridge_.reset();
    if (ctx_) {
      EXPECT_EQ(drxcomReleaseContext(ctx_), DRXCOM_SUCCESS);
    }
  }

  // Current state of the rig's reader (no wait).
  uint32_t State() {
    uint32_t state = DRXCOM_STATE_UNAWARE;
    EXPECT_EQ(drxcomGetCardState(ctx_, 0, reader_.c_str(), &state), DRXCOM_SUCCESS);
    return state;
  }

  // Waits (bounded) until the reader's state has `bit`.
  DRXCOMRESULT WaitFor(uint32_t bit) {
    uint32_t state = State();
    for (int round = 0; !(state & DRXCOM_STATE_BITS & bit); ++round) {
      if (round == 20) return DRXCOM_TIMEOUT;
      const DRXCOMRESULT rv = drxcomGetCardState(ctx_, 10000, reader_.c_str(), &state);
      if (rv != DRXCOM_SUCCESS) return rv;
    }
    return DRXCOM_SUCCESS;
  }

  void InsertCard(const sim::CardOptions& options = {}) {
    card_ = sim::MakeCardManagerCard(options);
    bridge_ = std::make_unique<VpcdBridge>(card_, address_);
    ASSERT_TRUE(bridge_->Insert());
    ASSERT_EQ(WaitFor(DRXCOM_STATE_PRESENT), DRXCOM_SUCCESS);
  }

  DRXCOMRESULT Transmit(VirtualCardDataID card, const Bytes& cmd, Bytes* answer) {
    answer->assign(300, 0);
    uint32_t len = static_cast<uint32_t>(answer->size());
    const DRXCOMRESULT rv = drxcomCardTransmit(ctx_, card, cmd.data(),
                                               static_cast<uint32_t>(cmd.size()), answer->data(), &len);
    answer->resize(rv == DRXCOM_SUCCESS ? len : 0);
    return rv;
  }

  testing::TempRoot root_;
  VpcdAddress address_;
  DRXCOMCONTEXT ctx_ = 0;
  std::string reader_;
  std::shared_ptr<sim::SimCard> card_;
  std::unique_ptr<VpcdBridge> bridge_;
};

TEST_F(DrxcomE2e, DrxcomGetCardState_SeesInsertionAndRemoval) {
  ASSERT_EQ(WaitFor(DRXCOM_STATE_EMPTY), DRXCOM_SUCCESS);
  InsertCard();
  bridge_->Remove();
  EXPECT_EQ(WaitFor(DRXCOM_STATE_EMPTY), DRXCOM_SUCCESS);
  uint32_t state = State();
  EXPECT_EQ(drxcomGetCardState(ctx_, 0, reader_.c_str(), &state), DRXCOM_TIMEOUT);
}

TEST_F(DrxcomE2e, DrxcomCardTransmit_CardManagerAndCplc) {
  struct Case {
    bool t0_only;
    uint32_t protocol;
    const char* select_seen;  // the SELECT as the card received it
  } cases[] = {
      // T=1: the layer appends Le 00 to the case-3 SELECT.
      {false, DRXCOM_PROTOCOL_T1, "00A4040008A00000015100000000"},
      {true, DRXCOM_PROTOCOL_T0, "00A4040008A000000151000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t0_only ? "T=0" : "T=1");
    InsertCard({.model = sim::Model::kGsc, .t0_only = c.t0_only, .serial = 0x01020304});
    VirtualCardDataID card = 0;
    ASSERT_EQ(drxcomCardConnectProtocol(ctx_, &card, DRXCOM_SHARE_SHARED,
                                        DRXCOM_PROTOCOL_T0 | DRXCOM_PROTOCOL_T1, reader_.c_str()),
              DRXCOM_SUCCESS);
    uint32_t protocol = 0;
    EXPECT_EQ(drxcomCardGetProtocol(ctx_, card, &protocol), DRXCOM_SUCCESS);
    EXPECT_EQ(protocol, c.protocol);
    card_->ClearLog();
    Bytes answer;
    ASSERT_EQ(Transmit(card, FromHex("00A4040008A000000151000000"), &answer), DRXCOM_SUCCESS);
    EXPECT_EQ(Hex(answer), "9000");
    ASSERT_EQ(Transmit(card, FromHex("80CA9F7F2D"), &answer), DRXCOM_SUCCESS);
    ASSERT_EQ(answer.size(), 47u);
    EXPECT_EQ(Hex(Bytes(answer.begin() + 15, answer.begin() + 19)), "01020304");  // IC serial
    EXPECT_EQ(Hex(Bytes(answer.end() - 2, answer.end())), "9000");
    const auto log = card_->Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(Hex(log[0].command), c.select_seen);
    EXPECT_EQ(drxcomCardDisconnect(ctx_, card), DRXCOM_SUCCESS);
    bridge_->Remove();
    ASSERT_EQ(WaitFor(DRXCOM_STATE_EMPTY), DRXCOM_SUCCESS);
  }
}

TEST_F(DrxcomE2e, DrxcomCancel_EndsLongWaitWhileApdusFlow) {
  InsertCard();
  VirtualCardDataID card = 0;
  ASSERT_EQ(drxcomCardConnectProtocol(ctx_, &card, DRXCOM_SHARE_SHARED, 0, reader_.c_str()),
            DRXCOM_SUCCESS);
  const uint32_t present = State();

  // A 30 s wait for a card event on its own thread.
  std::atomic<bool> waiting{false};
  std::promise<DRXCOMRESULT> waited;
  auto wait_result = waited.get_future();
  std::thread waiter([&] {
    uint32_t state = present;
    waiting = true;
    waited.set_value(drxcomGetCardState(ctx_, 30000, reader_.c_str(), &state));
  });
  while (!waiting) std::this_thread::yield();

  // 20 APDUs back to back from a second thread: the wait must not hold them.
  auto sender = std::async(std::launch::async, [&] {
    int ok = 0;
    Bytes answer;
    for (int i = 0; i < 20; ++i)
      if (Transmit(card, FromHex("80CA9F7F2D"), &answer) == DRXCOM_SUCCESS && answer.size() == 47) ++ok;
    return ok;
  });
  EXPECT_EQ(sender.get(), 20);
  EXPECT_EQ(wait_result.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the wait ended before the cancel";

  // A third thread cancels.
  std::thread canceller([&] { EXPECT_EQ(drxcomCancel(ctx_), DRXCOM_SUCCESS); });
  canceller.join();
  ASSERT_EQ(wait_result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(wait_result.get(), DRXCOM_CANCELLED);
  waiter.join();
  EXPECT_EQ(drxcomCardDisconnect(ctx_, card), DRXCOM_SUCCESS);
}

// pcscd restarts under a process connected to the card: its old handles
// answer DRXCOM_NO_SERVICE, and what the layer above does on a stale context
// (release, establish, connect) works at once, without a restart of the
// process. A wait started afterwards sees the card come and go.
TEST_F(DrxcomE2e, PcscdRestart_ReleaseEstablishConnectWorksAgain) {
  InsertCard();
  VirtualCardDataID card = 0;
  ASSERT_EQ(drxcomCardConnect(ctx_, &card, DRXCOM_SHARE_SHARED, reader_.c_str()), DRXCOM_SUCCESS);
  Bytes answer;
  ASSERT_EQ(Transmit(card, FromHex("80CA9F7F2D"), &answer), DRXCOM_SUCCESS);
  std::string error;
  ASSERT_TRUE(RestartRigPcscd(&error)) << error;
  ASSERT_TRUE(bridge_->Insert());

  EXPECT_EQ(Transmit(card, FromHex("80CA9F7F2D"), &answer), DRXCOM_NO_SERVICE);
  EXPECT_EQ(drxcomReleaseContext(ctx_), DRXCOM_SUCCESS);
  ASSERT_EQ(drxcomEstablishContext(&ctx_), DRXCOM_SUCCESS);
  ASSERT_EQ(WaitFor(DRXCOM_STATE_PRESENT), DRXCOM_SUCCESS);
  ASSERT_EQ(drxcomCardConnect(ctx_, &card, DRXCOM_SHARE_SHARED, reader_.c_str()), DRXCOM_SUCCESS);
  ASSERT_EQ(Transmit(card, FromHex("80CA9F7F2D"), &answer), DRXCOM_SUCCESS);
  EXPECT_EQ(answer.size(), 47u);
  EXPECT_EQ(drxcomCardDisconnect(ctx_, card), DRXCOM_SUCCESS);

  bridge_->Remove();
  EXPECT_EQ(WaitFor(DRXCOM_STATE_EMPTY), DRXCOM_SUCCESS);
  ASSERT_TRUE(bridge_->Insert());
  EXPECT_EQ(WaitFor(DRXCOM_STATE_PRESENT), DRXCOM_SUCCESS);
}

// The first call after the restart is a connect on a context established
// before it: that call answers DRXCOM_NO_SERVICE, the next establish opens a
// new PC/SC context. A context handle of the old one stays dead.
TEST_F(DrxcomE2e, PcscdRestart_FirstConnectAnswersNoServiceThenWorks) {
  InsertCard();
  std::string error;
  ASSERT_TRUE(RestartRigPcscd(&error)) << error;
  ASSERT_TRUE(bridge_->Insert());

  DRXCOMCONTEXT before = 0;
  ASSERT_EQ(drxcomEstablishContext(&before), DRXCOM_SUCCESS);  // still the old PC/SC context
  VirtualCardDataID card = 0;
  EXPECT_EQ(drxcomCardConnect(before, &card, DRXCOM_SHARE_SHARED, reader_.c_str()), DRXCOM_NO_SERVICE);

  DRXCOMCONTEXT after = 0;
  ASSERT_EQ(drxcomEstablishContext(&after), DRXCOM_SUCCESS);
  ASSERT_EQ(WaitFor(DRXCOM_STATE_PRESENT), DRXCOM_SUCCESS);
  ASSERT_EQ(drxcomCardConnect(after, &card, DRXCOM_SHARE_SHARED, reader_.c_str()), DRXCOM_SUCCESS);
  Bytes answer(300);
  uint32_t len = 300;
  const Bytes select = FromHex("00A4040008A000000151000000");
  EXPECT_EQ(drxcomCardTransmit(after, card, select.data(), static_cast<uint32_t>(select.size()), answer.data(), &len),
            DRXCOM_SUCCESS);
  // The old context's failure does not take the new one down.
  uint32_t readers = 0;
  EXPECT_NE(drxcomListReaders(before, nullptr, nullptr, &readers), DRXCOM_SUCCESS);
  EXPECT_EQ(drxcomListReaders(after, nullptr, nullptr, &readers), DRXCOM_SUCCESS);
  EXPECT_EQ(drxcomCardDisconnect(after, card), DRXCOM_SUCCESS);
  EXPECT_EQ(drxcomReleaseContext(before), DRXCOM_SUCCESS);
  EXPECT_EQ(drxcomReleaseContext(after), DRXCOM_SUCCESS);
}

}  // namespace
}  // namespace tl::e2e
