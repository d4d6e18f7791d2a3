// The console end to end: the application object with its monitor thread and
// workers, and the layer's own objects (set up once the rig's install root is
// in place), through real pcscd and vpcd to the simulated PIV card with the
// real libtljscpiv and a real tlcached. Offscreen; runs under
// testing/e2e/pcscd-rig.sh. Screenshots go to this test's build folder.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <functional>
#include <memory>
#include <string>

#include "application.h"
#include "card_views.h"
#include "console_card.h"
#include "layer.h"
#include "message_box.h"
#include "tl/test_support.h"

namespace {

namespace card = tl::console::testing;

int g_argc = 1;
char g_arg0[] = "console_e2e_test";
char* g_argv[] = {g_arg0, nullptr};

// Runs the event loop until done() holds; false when it never does.
bool WaitFor(const std::function<bool()>& done) {
  return tl::testing::PollUntil(
      [&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return done();
      },
      std::chrono::seconds(60));
}

class ConsoleE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tl::e2e::RigAddress()) GTEST_SKIP() << "runs under testing/e2e/pcscd-rig.sh";
    std::string error;
    ASSERT_TRUE(rig_.Start(&error)) << error;
    ASSERT_EQ(tl::drxh::Setup(), 0);
    layerUp_ = true;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    TLSetMessageBoxSink([this](const TLMessageRequest& request) {
      messages_.push_back(request.text.toStdString());
      return QMessageBox::Ok;
    });
    app_ = std::make_unique<TLApplication>(g_argc, g_argv);
    g_Application = app_.get();
  }
  void TearDown() override {
    if (app_) app_->Shutdown();
    app_.reset();
    g_Application = nullptr;
    TLSetMessageBoxSink({});
    if (layerUp_) tl::drxh::Teardown();
  }

  // The reader of the rig's card once the application knows it.
  QReader* CardReader() const {
    for (QReader* reader : TLApplication::PtrReaderList)
      if (reader->name.toStdString() == rig_.reader()) return reader;
    return nullptr;
  }

  card::ConsoleCardRig rig_;
  bool layerUp_ = false;
  std::unique_ptr<TLApplication> app_;
  std::vector<std::string> messages_;
};

TEST_F(ConsoleE2e, SmartCardInfo_ShowsTheCertificateNameManufacturerModelAndSerial) {
  QCardView view;
  QObject::connect(app_.get(), &TLApplication::sigNewCardInfo, &view, [&view](QReader* reader, TLInfoType type) {
    if (type == kInfoCard) view.UpdateView(reader->card);
  });
  QSignalSpy cardInfo(app_.get(), &TLApplication::sigNewCardInfo);
  app_->startReadersMonitor();
  ASSERT_TRUE(WaitFor([&] { return CardReader() != nullptr && !CardReader()->card.serialNumber.isEmpty(); }));
  ASSERT_GE(cardInfo.count(), 1);
  QReader* reader = CardReader();
  EXPECT_TRUE(reader->CanHandleCard());
  EXPECT_NE(reader->card.flags & kCardFlagPiv, 0);
  EXPECT_EQ(view.userName().toStdString(), card::kCardUserName);
  EXPECT_EQ(view.manufacturer().toStdString(), card::kCardManufacturer);
  EXPECT_EQ(view.model().toStdString(), card::kCardModel);
  EXPECT_EQ(view.serialNumber().toStdString(), card::kCardSerial);
  EXPECT_TRUE(messages_.empty()) << messages_.front();
}

}  // namespace
