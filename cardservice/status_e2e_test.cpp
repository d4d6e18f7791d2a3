// End to end: card status and monitoring of the built libdrxhat.so through
// real pcscd and vpcd on the realistic simulated GSC-IS v2 card: removal and
// insertion reported by the waits, and a long wait on a monitor context that
// leaves another thread's APDUs alone until a cancel ends it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include "drxcom.h"
#include "layer_e2e_fixture.h"
#include "tl/sim/apdu.h"

namespace {

using tl::drxh::testing::LayerE2e;

class StatusE2e : public LayerE2e {
 protected:
  void SetUp() override {
    LayerE2e::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    reader_ = tl::e2e::RigReaderName() + " 00 00";
    ASSERT_EQ(Fn<decltype(&DRXHInitMonitor)>("DRXHInitMonitor")(&monitor_), 0);
  }
  void TearDown() override {
    if (monitor_ != -1) (void)Fn<decltype(&DRXHEndMonitor)>("DRXHEndMonitor")(monitor_);
    LayerE2e::TearDown();
  }

  uint32_t NameLength() const { return static_cast<uint32_t>(reader_.size()); }

  // DRXHMonitor on the rig's reader without a handle, no time limit.
  int32_t MonitorUntil(uint32_t wanted) {
    return Fn<decltype(&DRXHMonitor)>("DRXHMonitor")(DRXH_NO_CONNECTION, monitor_, reader_.c_str(), NameLength(),
                                                     wanted, -1);
  }

  // Waits in DRXHMonitorReaders until the record's event state has `bit`;
  // every wait must end with a change, none with its 30-second time-out.
  void WaitForEvent(DRXH_READERSTATE* record, uint32_t bit) {
    auto wait = Fn<decltype(&DRXHMonitorReaders)>("DRXHMonitorReaders");
    for (int round = 0; round < 20; ++round) {
      ASSERT_EQ(wait(monitor_, 30000, record, 1), 0);
      if (record->dwEventState & bit) return;
      record->dwCurrentState = record->dwEventState;
    }
    FAIL() << "the reader never reported " << bit;
  }

  std::string reader_;
  int32_t monitor_ = -1;
};

TEST_F(StatusE2e, DRXHMonitorReaders_ReportsRemovalAndInsertion) {
  uint32_t count = 0;
  ASSERT_EQ(Fn<decltype(&DRXHGetMonitorReadersCount)>("DRXHGetMonitorReadersCount")(monitor_, &count), 0);
  EXPECT_GE(count, 1u);
  DRXH_READERSTATE record{};
  record.szReader = reader_.c_str();
  WaitForEvent(&record, DRXCOM_STATE_PRESENT);
  EXPECT_EQ(tl::sim::Bytes(record.rgbAtr, record.rgbAtr + record.cbAtr), real_.card.sim->Atr());

  record.dwCurrentState = record.dwEventState;
  bridge_->Remove();
  WaitForEvent(&record, DRXCOM_STATE_EMPTY);
  EXPECT_EQ(record.cbAtr, 0u);
  auto status = Fn<decltype(&DRXHGetCardStatus)>("DRXHGetCardStatus");
  EXPECT_EQ(status(DRXH_NO_CONNECTION, reader_.c_str(), NameLength(), nullptr, nullptr), DRXH_CARD_STATE_EMPTY);

  record.dwCurrentState = record.dwEventState;
  ASSERT_TRUE(bridge_->Insert());
  WaitForEvent(&record, DRXCOM_STATE_PRESENT);
  EXPECT_EQ(status(DRXH_NO_CONNECTION, reader_.c_str(), NameLength(), nullptr, nullptr), DRXH_CARD_STATE_PRESENT);
}

// A connection whose card leaves: the wait for "empty" with its handle has
// the real module drop its data of the card; the connection stays until a
// status query by handle finds the card gone and clears it. A wait for
// "present" sees the card come back.
TEST_F(StatusE2e, DRXHMonitor_ReportsRemovalToTheConnectionAndInsertion) {
  DRXHCnxHandle handle = DRXH_NO_CONNECTION;
  ASSERT_EQ(Connect(&handle), 0);
  auto monitor = Fn<decltype(&DRXHMonitor)>("DRXHMonitor");
  auto removal = std::async(std::launch::async, [&] { return monitor(handle, monitor_, nullptr, 0, 1, -1); });
  bridge_->Remove();
  EXPECT_EQ(removal.get(), 0);
  auto status = Fn<decltype(&DRXHGetCardStatus)>("DRXHGetCardStatus");
  EXPECT_EQ(status(handle, nullptr, 0, nullptr, nullptr), DRXH_REMOVED_CARD);
  EXPECT_EQ(status(handle, nullptr, 0, nullptr, nullptr), DRXH_INVALID_HANDLE);

  auto arrival = std::async(std::launch::async, [&] { return MonitorUntil(2); });
  ASSERT_TRUE(bridge_->Insert());
  EXPECT_EQ(arrival.get(), 0);
  ASSERT_EQ(Connect(&handle), 0);
  EXPECT_EQ(status(handle, nullptr, 0, nullptr, nullptr), 0);
  EXPECT_EQ(Fn<decltype(&DRXHDisconnect)>("DRXHDisconnect")(handle), 0);
}

// A 30-second wait on the monitor context runs beside APDUs of another
// thread on the same card, which do not wait for it; a cancel from a third
// call ends the wait with the cancelled code.
TEST_F(StatusE2e, DRXHMonitorReaders_ALongWaitLeavesApdusAloneAndACancelEndsIt) {
  DRXHCnxHandle handle = DRXH_NO_CONNECTION;
  ASSERT_EQ(Connect(&handle), 0);
  int32_t card = 0, context = 0;
  ASSERT_EQ(Fn<decltype(&DRXHGetDrxcomHandle)>("DRXHGetDrxcomHandle")(handle, &card, &context), 0);

  auto wait = Fn<decltype(&DRXHMonitorReaders)>("DRXHMonitorReaders");
  std::atomic<bool> waiting{false};
  // Waits until a wait ends otherwise than with a change (a cancel, or the
  // time-out that would show that the wait was held up).
  auto waiter = std::async(std::launch::async, [&] {
    DRXH_READERSTATE record{};
    record.szReader = reader_.c_str();
    int32_t rc = wait(monitor_, 0, &record, 1);
    while (rc == 0) {
      record.dwCurrentState = record.dwEventState;
      waiting = true;
      rc = wait(monitor_, 30000, &record, 1);
    }
    return rc;
  });
  ASSERT_TRUE(tl::testing::PollUntil([&] { return waiting.load(); }));

  auto transmit = Fn<decltype(&drxcomCardTransmit)>("drxcomCardTransmit");  // the layer's own libdrxcom
  const uint64_t before = bridge_->Commands();
  const tl::sim::Bytes getData = tl::sim::FromHex("80CA9F7F2D");
  for (int i = 0; i < 20; ++i) {
    uint8_t answer[258];
    uint32_t answerLength = sizeof answer;
    EXPECT_EQ(transmit(context, card, getData.data(), static_cast<uint32_t>(getData.size()), answer, &answerLength),
              DRXCOM_SUCCESS);
    EXPECT_GE(answerLength, 2u);  // a status word at least: the card answered
  }
  EXPECT_EQ(bridge_->Commands(), before + 20);
  // The waiter is still waiting: the APDUs did not wait for it.
  EXPECT_EQ(waiter.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // A cancel that comes between two waits of the waiter is not kept (as in
  // PC/SC): cancel until the waiter answers.
  auto cancel = Fn<decltype(&DRXHCancelMonitor)>("DRXHCancelMonitor");
  do {
    EXPECT_EQ(cancel(monitor_), 0);
  } while (waiter.wait_for(std::chrono::seconds(1)) != std::future_status::ready);
  EXPECT_EQ(waiter.get(), DRXH_CANCELLED);
  EXPECT_EQ(Fn<decltype(&DRXHDisconnect)>("DRXHDisconnect")(handle), 0);
}

}  // namespace
