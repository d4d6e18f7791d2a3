// The console end to end: the program's own windows (MakeConsoleWindows) over
// the application object with its monitor thread and workers, and the
// layer's own objects (set up once the rig's install root is in place),
// through real pcscd and vpcd to the simulated PIV card with the real
// libtljscpiv and a real tlcached. Driven with mouse and key events,
// offscreen, under testing/e2e/pcscd-rig.sh. Screenshots go to this test's
// build folder.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <functional>
#include <memory>
#include <string>

#include "app/console_windows.h"
#include "application.h"
#include "card_management.h"
#include "card_views.h"
#include "change_pin_dialog.h"
#include "console_card.h"
#include "event_loop_wait.h"
#include "layer.h"
#include "message_box.h"
#include "personal_info_view.h"
#include "pin_views.h"
#include "reader_tree.h"
#include "tl/test_support.h"
#include "view_container.h"

namespace {

namespace card = tl::console::testing;

int g_argc = 1;
char g_arg0[] = "console_e2e_test";
char* g_argv[] = {g_arg0, nullptr};

const char kNewPin[] = "161803";

// Runs the event loop until done() holds; false when it never does.
bool WaitFor(const std::function<bool()>& done) {
  return tl::testing::ProcessEventsUntil(done, std::chrono::seconds(60));
}

// The first visible top-level widget of type T whose title starts so.
template <typename T>
T* ShownWindow(const QString& titlePrefix) {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    T* window = qobject_cast<T*>(widget);
    if (window != nullptr && window->isVisible() && window->windowTitle().startsWith(titlePrefix)) return window;
  }
  return nullptr;
}

QPushButton* Button(QWidget* parent, const QString& text) {
  for (QPushButton* button : parent->findChildren<QPushButton*>())
    if (button->text() == text) return button;
  return nullptr;
}

class ConsoleE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tl::e2e::RigAddress()) GTEST_SKIP() << "runs under testing/e2e/pcscd-rig.sh";
    rig_ = std::make_unique<card::ConsoleCardRig>(MakeCard());
    std::string error;
    ASSERT_TRUE(rig_->Start(&error)) << error;
    ASSERT_EQ(tl::drxh::Setup(), 0);
    layerUp_ = true;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    TLSetMessageBoxSink([this](const TLMessageRequest& request) {
      messages_.push_back(request.text.toStdString());
      return QMessageBox::Ok;
    });
    // As main starts the console.
    app_ = std::make_unique<TLApplication>(g_argc, g_argv);
    g_Application = app_.get();
    windows_ = MakeConsoleWindows();
    window_ = windows_->CreateMainWindow();
    window_->setMinimumSize(700, 400);
    window_->resize(1000, 720);  // room for the photo in the screenshots
    window_->show();
    app_->setWindows(windows_.get(), window_);
    app_->startReadersMonitor();
    tree_ = window_->findChild<QReaderList*>();
    views_ = window_->findChild<QReaderViewContainer*>();
    ASSERT_NE(tree_, nullptr);
    ASSERT_NE(views_, nullptr);
  }
  void TearDown() override {
    if (app_) app_->Shutdown();
    delete window_;
    windows_.reset();
    app_.reset();
    g_Application = nullptr;
    TLSetMessageBoxSink({});
    if (layerUp_) tl::drxh::Teardown();
  }

  // The card the rig serves.
  virtual tl::drxh::client::SimulatedCard MakeCard() { return card::MakeConsolePivCard(); }

  QReader* CardReader() const {
    for (QReader* reader : TLApplication::PtrReaderList)
      if (reader->name.toStdString() == rig_->reader()) return reader;
    return nullptr;
  }
  // The card reader's tree item once the card's properties gave it its
  // children.
  QTreeWidgetItem* CardReaderItem() {
    QTreeWidgetItem* item = nullptr;
    if (!WaitFor([&] {
          item = CardReader() != nullptr ? tree_->getItem(CardReader(), kInfoReader) : nullptr;
          return item != nullptr && item->childCount() > 0;
        }))
      return nullptr;
    return item;
  }
  QTreeWidgetItem* Child(QTreeWidgetItem* item, const QString& text) {
    for (int i = 0; i < item->childCount(); ++i)
      if (item->child(i)->text(0) == text) return item->child(i);
    return nullptr;
  }
  void Press(QTreeWidgetItem* item) {
    tree_->scrollToItem(item);
    QTest::mouseClick(tree_->viewport(), Qt::LeftButton, {}, tree_->visualItemRect(item).center());
  }
  // Presses "My Personal Info", logs in with the card's PIN and waits for
  // the view's tabs.
  void OpenPersonalInfo(QPersonalInfoView** view) {
    QTreeWidgetItem* reader = CardReaderItem();
    ASSERT_NE(reader, nullptr);
    QTreeWidgetItem* personal = Child(reader, "My Personal Info");
    ASSERT_NE(personal, nullptr);
    Press(personal);

    QDialog* login = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (login = ShownWindow<QDialog>("Tolvane - Login")) != nullptr; }));
    EXPECT_EQ(login->windowTitle().toStdString(), "Tolvane - Login - " + rig_->reader());
    auto* field = login->findChild<QLineEdit*>();
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);
    QTest::keyClicks(field, QString::fromStdString(rig_->card().pin));
    QPushButton* ok = Button(login, "&OK");
    ASSERT_NE(ok, nullptr);
    QTest::mouseClick(ok, Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] {
      *view = qobject_cast<QPersonalInfoView*>(views_->currentWidget());
      return *view != nullptr && (*view)->tabs()->count() > 0;
    }));
  }
  void Screenshot(const char* name) {
    const QString path = QString::fromUtf8(tl::testing::BuiltFile(TL_CONSOLE_SHOTS)) + "/" + name;
    EXPECT_TRUE(window_->grab().save(path, "PNG")) << path.toStdString();
  }

  std::unique_ptr<card::ConsoleCardRig> rig_;
  bool layerUp_ = false;
  std::unique_ptr<TLApplication> app_;
  std::unique_ptr<TLConsoleWindows> windows_;
  QWidget* window_ = nullptr;
  QReaderList* tree_ = nullptr;
  QReaderViewContainer* views_ = nullptr;
  std::vector<std::string> messages_;
};

TEST_F(ConsoleE2e, SmartCardInfo_TheReaderWithItsTwoItemsAndTheCardsNameMakerModelAndSerial) {
  QTreeWidgetItem* reader = CardReaderItem();
  ASSERT_NE(reader, nullptr);
  ASSERT_EQ(reader->childCount(), 2);
  EXPECT_EQ(reader->child(0)->text(0), "Smart Card Info");
  EXPECT_EQ(reader->child(1)->text(0), "My Personal Info");
  EXPECT_TRUE(reader->isExpanded());

  Press(reader->child(0));
  auto* view = qobject_cast<QCardView*>(views_->currentWidget());
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->userName().toStdString(), card::kCardUserName);
  EXPECT_EQ(view->manufacturer().toStdString(), card::kCardManufacturer);
  EXPECT_EQ(view->model().toStdString(), card::kCardModel);
  EXPECT_EQ(view->serialNumber().toStdString(), card::kCardSerial);
  EXPECT_TRUE(messages_.empty()) << messages_.front();
  Screenshot("console_main_window.png");
}

TEST_F(ConsoleE2e, MyPersonalInfo_AsksForThePinThenShowsTheTabsAndThePhoto) {
  QPersonalInfoView* view = nullptr;
  ASSERT_NO_FATAL_FAILURE(OpenPersonalInfo(&view));
  ASSERT_EQ(view->tabs()->count(), 2);
  EXPECT_EQ(view->tabs()->plainTabText(0), "PIV Cardholder Identification");
  EXPECT_EQ(view->tabs()->plainTabText(1), "PIV Cardholder Info");
  EXPECT_EQ(view->tabs()->currentIndex(), 0);
  // The 600 x 800 JPEG 2000 photo, shown at most 300 x 400.
  auto* photo = view->findChild<QLabel*>(QStringLiteral("photo"));
  ASSERT_NE(photo, nullptr);
  EXPECT_EQ(photo->pixmap().size(), QSize(300, 400));
  // The printed name, read after the login.
  bool named = false;
  for (QLabel* label : view->findChildren<QLabel*>()) named = named || label->text() == "TESTER, ANN";
  EXPECT_TRUE(named);
  EXPECT_TRUE(messages_.empty()) << messages_.front();
  view->tabs()->setCurrentIndex(1);
  Screenshot("console_personal_info.png");
}

// The card of tlsimvpcd's piv-realistic model: printed information but no
// CHUID, so no identification tab.
class ConsoleE2eWithoutChuid : public ConsoleE2e {
 protected:
  tl::drxh::client::SimulatedCard MakeCard() override {
    return tl::drxh::client::MakeSimulatedCard(tl::drxh::client::CardKind::kPiv);
  }
};

TEST_F(ConsoleE2eWithoutChuid, MyPersonalInfo_NoIdentificationTabWithoutAChuid) {
  QPersonalInfoView* view = nullptr;
  ASSERT_NO_FATAL_FAILURE(OpenPersonalInfo(&view));
  ASSERT_EQ(view->tabs()->count(), 1);
  EXPECT_EQ(view->tabs()->plainTabText(0), "PIV Cardholder Info");
  for (QLabel* label : view->findChildren<QLabel*>())
    EXPECT_FALSE(label->text().startsWith("CHUID:")) << label->text().toStdString();
  EXPECT_TRUE(messages_.empty()) << messages_.front();
}

TEST_F(ConsoleE2e, ChangePin_TheWizardChangesThePinAndTheCardVerifiesTheNewOne) {
  QTreeWidgetItem* reader = CardReaderItem();
  ASSERT_NE(reader, nullptr);
  Press(reader);  // the reader chosen for the wizard
  QAction* changePin = nullptr;
  for (QAction* action : window_->findChildren<QAction*>())
    if (action->text() == "C&hange PIN...") changePin = action;
  ASSERT_NE(changePin, nullptr);
  ASSERT_TRUE(WaitFor([&] { return changePin->isEnabled(); }));
  changePin->trigger();

  QChangePinDialog* wizard = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (wizard = ShownWindow<QChangePinDialog>("Tolvane - PIN Change Tool")) != nullptr; }));
  ASSERT_EQ(wizard->state(), QChangePinDialog::kEnterPins);
  EXPECT_EQ(wizard->readerName().toStdString(), rig_->reader());
  QTest::keyClicks(wizard->pinPage()->currentField(), QString::fromStdString(rig_->card().pin));
  QTest::keyClicks(wizard->pinPage()->newField(), kNewPin);
  QTest::keyClicks(wizard->pinPage()->confirmField(), kNewPin);
  ASSERT_TRUE(wizard->nextButton()->isEnabled());
  QTest::mouseClick(wizard->nextButton(), Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return wizard->state() == QChangePinDialog::kOutcome; }));
  EXPECT_EQ(wizard->status(), kPinChanged);
  EXPECT_EQ(wizard->thirdButton()->text(), "&Finish");
  EXPECT_TRUE(messages_.empty()) << messages_.front();

  // The card now takes the new PIN and refuses the old one.
  TLCardManagement session(QString::fromStdString(rig_->reader()));
  ASSERT_EQ(session.Connect(), DRXH_OK);
  EXPECT_NE(session.Login(QString::fromStdString(rig_->card().pin)), DRXH_OK);
  EXPECT_EQ(session.Login(kNewPin), DRXH_OK);
  int tries = 0;
  EXPECT_EQ(session.GetPINStatus(&tries), kPinVerified);
  (void)session.Disconnect();
}

}  // namespace
