// The console's monitor thread on the rig's real pcscd (pcscd-rig.sh
// --restartable): pcscd stops while the monitor waits and comes back; a card
// inserted afterwards still reaches the application object and its
// properties are read. The layer's objects run in this process with a real
// tlcached and the simulated PIV card with the real libtljscpiv.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "application.h"
#include "cached_harness.h"
#include "drxh_client.h"
#include "event_loop_wait.h"
#include "layer.h"
#include "offscreen_args.h"
#include "tl/e2e/rig_control.h"
#include "tl/e2e/vpcd_bridge.h"
#include "tl/test_support.h"

namespace {

namespace client = tl::drxh::client;

char g_arg0[] = "console_monitor_e2e_test";
using tl::console::testing::g_argc;
using tl::console::testing::g_argv;

class MonitorRestartE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    address_ = tl::e2e::RigAddress();
    if (!address_) GTEST_SKIP() << "runs under testing/e2e/pcscd-rig.sh --restartable";
    ASSERT_TRUE(client::InstallModules(root_.path(), card_));
    ASSERT_TRUE(client::WriteRegistry(root_.path(), card_.registry + client::PinCachePolicy(false)));
    daemon_ = std::make_unique<tl::cached::testing::DaemonProcess>();
    ASSERT_TRUE(daemon_->ready());
    ASSERT_EQ(tl::drxh::Setup(), 0);
    setUp_ = true;
    tl::console::testing::OffscreenArguments(g_arg0);
    app_ = std::make_unique<TLApplication>(g_argc, g_argv);
  }
  void TearDown() override {
    app_.reset();  // monitor and workers stopped and joined
    if (setUp_) tl::drxh::Teardown();
    bridge_.reset();
    daemon_.reset();
  }

  QReader* Reader() const {
    for (QReader* reader : TLApplication::PtrReaderList)
      if (reader->name == reader_) return reader;
    return nullptr;
  }
  // Runs the GUI thread's loop until done() holds (60 s at most).
  static bool WaitUntil(const std::function<bool()>& done) {
    return tl::testing::ProcessEventsUntil(done, std::chrono::seconds(60));
  }
  // The signal was emitted for the rig's reader (its first argument).
  bool Emitted(const QSignalSpy& spy) const {
    for (const QList<QVariant>& call : spy)
      if (call.at(0).value<QReader*>() == Reader()) return true;
    return false;
  }

  tl::testing::TempRoot root_;
  client::SimulatedCard card_ = client::MakeSimulatedCard(client::CardKind::kPiv);
  std::optional<tl::e2e::VpcdAddress> address_;
  std::unique_ptr<tl::cached::testing::DaemonProcess> daemon_;
  std::unique_ptr<tl::e2e::VpcdBridge> bridge_;
  bool setUp_ = false;
  std::unique_ptr<TLApplication> app_;
  const QString reader_ = QString::fromStdString(client::RigReader());
};

TEST_F(MonitorRestartE2e, CardInsertedAfterAPcscdOutageReachesTheApplication) {
  QSignalSpy emptied(app_.get(), &TLApplication::sigCardRemoved);
  QSignalSpy inserted(app_.get(), &TLApplication::sigNewCard);
  QSignalSpy info(app_.get(), &TLApplication::sigNewCardInfo);
  app_->startReadersMonitor();
  // The reader came and was reported empty: the monitor waits on it now.
  ASSERT_TRUE(WaitUntil([&] { return Reader() != nullptr && Emitted(emptied); }));

  std::string error;
  ASSERT_TRUE(tl::e2e::StopRigPcscd(&error)) << error;
  // The outage spans a few of the monitor's one-second set-up retries.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  QCoreApplication::processEvents();
  ASSERT_TRUE(tl::e2e::StartRigPcscd(&error)) << error;

  bridge_ = std::make_unique<tl::e2e::VpcdBridge>(card_.sim, *address_);
  ASSERT_TRUE(bridge_->Insert());
  ASSERT_TRUE(WaitUntil([&] { return Reader() != nullptr && Emitted(inserted) && Emitted(info); }));
  QReader* reader = Reader();
  EXPECT_TRUE(reader->cardPresent);
  EXPECT_NE(reader->workerId, 0u);
  EXPECT_EQ(reader->card.flags, kCardFlagPiv);
  EXPECT_EQ(reader->card.serialNumber, "40907861012350495631");
  EXPECT_EQ(reader->card.pinStatus, kPinLoginNeeded);
}

}  // namespace
