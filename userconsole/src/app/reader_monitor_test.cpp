// The monitor thread on the layer's own objects over the fake PC/SC: the
// events it posts for readers and cards coming and going.
#include "reader_monitor.h"

#include <PCSC/pcsclite.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <utility>
#include <vector>

#include "event_loop_wait.h"
#include "events.h"
#include "keychain_wait.h"
#include "layer_fixture.h"

namespace {

using tl::testing::ProcessEventsUntil;
constexpr std::chrono::seconds kBound(10);

using Seen = std::vector<std::pair<int, QString>>;

class Recorder : public QObject {
 public:
  bool event(QEvent* event) override {
    if (event->type() < kFirstConsoleEvent) return QObject::event(event);
    seen.emplace_back(event->type(), static_cast<CEventPlugg*>(event)->readerName);
    return true;
  }
  Seen seen;
};

class ReaderMonitorTest : public tl::drxh::testing::LayerTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Start({FakeLibrary()}));
    timings_.monitorWaitMs = 200;
    timings_.monitorPollMs = 20;
    StartReadersMonitor(&recorder_, timings_);
  }
  void TearDown() override {
    StopReadersMonitor();
    LayerTest::TearDown();
  }
  // Runs the loop until the recorder holds count events (10 s at most).
  const Seen& WaitFor(size_t count) {
    (void)ProcessEventsUntil([&] { return recorder_.seen.size() >= count; }, kBound);
    return recorder_.seen;
  }

  int argc_ = 1;
  char arg0_[8] = "monitor";
  char* argv_[2] = {arg0_, nullptr};
  QCoreApplication app_{argc_, argv_};
  TLConsoleTimings timings_;
  Recorder recorder_;
};

TEST_F(ReaderMonitorTest, Run_InsertRemoveAndUnplug) {
  tl::fakepcsc::AddReader("Reader A");
  EXPECT_EQ(WaitFor(2), (Seen{{kEventReaderAdded, "Reader A"}, {kEventCardRemoved, "Reader A"}}));
  InsertSilentCard("Reader A");
  EXPECT_EQ(WaitFor(3).back(), (std::pair<int, QString>{kEventCardInserted, "Reader A"}));
  tl::fakepcsc::RemoveCard("Reader A");
  EXPECT_EQ(WaitFor(4).back(), (std::pair<int, QString>{kEventCardRemoved, "Reader A"}));
  EXPECT_TRUE(g_bActivateTempo.load());
  InsertSilentCard("Reader A");
  WaitFor(5);
  tl::fakepcsc::RemoveReader("Reader A");
  // The reader's removal is reported; its card's removal comes with it, on
  // either side, unless the reader list changed before the wait saw the card
  // go (then the reader's removal stands for both).
  auto readerGone = [&] {
    for (const auto& e : recorder_.seen)
      if (e.first == kEventReaderRemoved) return true;
    return false;
  };
  ASSERT_TRUE(ProcessEventsUntil(readerGone, kBound));
  const Seen& seen = recorder_.seen;
  ASSERT_GE(seen.size(), 6u);
  const Seen last(seen.begin() + 5, seen.end());
  EXPECT_TRUE(last == (Seen{{kEventReaderRemoved, "Reader A"}}) ||
              last == (Seen{{kEventReaderRemoved, "Reader A"}, {kEventCardRemoved, "Reader A"}}) ||
              last == (Seen{{kEventCardRemoved, "Reader A"}, {kEventReaderRemoved, "Reader A"}}));
}

TEST_F(ReaderMonitorTest, Run_ACardPresentAtStartIsReportedAfterItsReader) {
  InsertSilentCard("Reader B");
  EXPECT_EQ(WaitFor(2), (Seen{{kEventReaderAdded, "Reader B"}, {kEventCardInserted, "Reader B"}}));
}

// The layer's monitor lost (pcscd gone): the thread sets it up again every
// poll period, through failed attempts, and cards are reported afterwards.
TEST_F(ReaderMonitorTest, Run_LostMonitorIsSetUpAgainUntilItComesBack) {
  tl::fakepcsc::AddReader("Reader C");
  ASSERT_EQ(WaitFor(2).size(), 2u);
  ASSERT_TRUE(tl::fakepcsc::WaitForBlockedWaits(1));
  const size_t contextsBefore = tl::fakepcsc::Calls(tl::fakepcsc::Fn::EstablishContext).size();
  tl::fakepcsc::Inject(tl::fakepcsc::Fn::EstablishContext, SCARD_E_NO_SERVICE, 3);
  tl::fakepcsc::Inject(tl::fakepcsc::Fn::GetStatusChange, SCARD_E_NO_SERVICE);
  tl::fakepcsc::SetStateFlags("Reader C", SCARD_STATE_MUTE);  // wakes the blocked wait into the failure
  ASSERT_TRUE(ProcessEventsUntil(
      [&] { return tl::fakepcsc::Calls(tl::fakepcsc::Fn::EstablishContext).size() >= contextsBefore + 4; }, kBound));
  tl::fakepcsc::SetStateFlags("Reader C", 0);
  const size_t before = recorder_.seen.size();
  InsertSilentCard("Reader C");
  auto inserted = [&] {
    for (size_t i = before; i < recorder_.seen.size(); ++i)
      if (recorder_.seen[i] == std::pair<int, QString>{kEventCardInserted, "Reader C"}) return true;
    return false;
  };
  EXPECT_TRUE(ProcessEventsUntil(inserted, kBound));
}

}  // namespace
