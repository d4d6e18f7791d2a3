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
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/console_windows.h"
#include "application.h"
#include "offscreen_args.h"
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
#include "thread_pool.h"
#include "tl/sim/sim_card.h"
#include "tl/sim/switches.h"
#include "tl/test_support.h"
#include "view_container.h"

namespace {

namespace card = tl::console::testing;

char g_arg0[] = "console_e2e_test";
using tl::console::testing::g_argc;
using tl::console::testing::g_argv;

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
    tl::console::testing::OffscreenArguments(g_arg0);
    // A box that offers Retry is answered with it.
    TLSetMessageBoxSink([this](const TLMessageRequest& request) {
      messages_.push_back(request.text.toStdString());
      boxes_.push_back(request);
      return request.buttons.testFlag(QMessageBox::Retry) ? QMessageBox::Retry : QMessageBox::Ok;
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
  QChangePinDialog* OpenChangePin() {
    QTreeWidgetItem* reader = CardReaderItem();
    if (reader == nullptr) return nullptr;
    Press(reader);  // the reader chosen for the wizard
    QAction* changePin = nullptr;
    for (QAction* action : window_->findChildren<QAction*>())
      if (action->text() == "C&hange PIN...") changePin = action;
    if (changePin == nullptr || !WaitFor([&] { return changePin->isEnabled(); })) return nullptr;
    changePin->trigger();
    QChangePinDialog* wizard = nullptr;
    WaitFor([&] { return (wizard = ShownWindow<QChangePinDialog>("Tolvane - PIN Change Tool")) != nullptr; });
    return wizard;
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
  // Presses the card reader's "My Personal Info".
  void PressPersonalInfo() {
    QTreeWidgetItem* reader = CardReaderItem();
    ASSERT_NE(reader, nullptr);
    QTreeWidgetItem* personal = Child(reader, "My Personal Info");
    ASSERT_NE(personal, nullptr);
    Press(personal);
  }
  // Presses "My Personal Info", logs in with the card's PIN and waits for
  // the view's tabs.
  void OpenPersonalInfo(QPersonalInfoView** view) {
    ASSERT_NO_FATAL_FAILURE(PressPersonalInfo());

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
  std::vector<TLMessageRequest> boxes_;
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
  QChangePinDialog* wizard = OpenChangePin();
  ASSERT_NE(wizard, nullptr);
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

// ---- the try that locks the card ------------------------------------------------

const char kWrongPin[] = "000000";

// How the card answers the try that empties its PIN counter (three tries):
// its own 69 83, or 63 C0, a wrong PIN with no try left, to that try and to
// every PIN command after it (the state query too).
enum class LastTry { k6983, k63C0 };

void PrintTo(LastTry how, std::ostream* os) { *os << (how == LastTry::k6983 ? "69 83" : "63 C0"); }

void ArmLastTry(tl::sim::SimCard& card, LastTry how) {
  if (how != LastTry::k63C0) return;
  for (const uint8_t ins : {0x20, 0x24})
    card.AddSwitch(tl::sim::Switch::Of(tl::sim::SwitchKind::kSw).OnIns(ins).WithSw(0x63C0).Persistent());
}

class LoginLockedOnLastTry : public ConsoleE2e, public ::testing::WithParamInterface<LastTry> {};

// "My Personal Info" with three wrong PINs: the first two offer Retry, the
// third says the card is locked and asks for no PIN again.
TEST_P(LoginLockedOnLastTry, MyPersonalInfo_LockedOnLastTry) {
  ASSERT_NO_FATAL_FAILURE(PressPersonalInfo());
  QDialog* login = nullptr;
  for (int attempt = 0; attempt < 3; ++attempt) {
    ASSERT_TRUE(WaitFor([&] {
      login = ShownWindow<QDialog>("Tolvane - Login");
      return login != nullptr && Button(login, "&OK")->isEnabled();
    })) << attempt;
    if (attempt == 2) ArmLastTry(*rig_->card().sim, GetParam());
    const size_t before = boxes_.size();
    QTest::keyClicks(login->findChild<QLineEdit*>(), kWrongPin);
    QTest::mouseClick(Button(login, "&OK"), Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return boxes_.size() > before; })) << attempt;
  }
  // The request ends without a login (its dialog deleted); nothing more is
  // asked.
  const QPointer<QDialog> asked = login;
  ASSERT_TRUE(WaitFor([] { return g_Semaphore.available() == 0; }));
  EXPECT_TRUE(asked.isNull() || !asked->isVisible());
  std::vector<std::string> texts;
  for (const TLMessageRequest& box : boxes_) texts.push_back(box.text.toStdString());
  const std::string wrong = "The PIN you entered is incorrect.\n\n";
  EXPECT_EQ(texts, (std::vector<std::string>{wrong, wrong, TLLastAttemptText().toStdString(),
                                             TLCardLockedText().toStdString()}));
  EXPECT_EQ(boxes_.back().buttons, QMessageBox::Ok);
  EXPECT_EQ(boxes_.back().title, "Tolvane Error found");
}

INSTANTIATE_TEST_SUITE_P(Cards, LoginLockedOnLastTry, ::testing::Values(LastTry::k6983, LastTry::k63C0),
                         [](const auto& info) { return info.param == LastTry::k6983 ? "Answers6983" : "Answers63C0"; });

// The wizard with three wrong current PINs on a card that answers the third
// with 63 C0: the outcome is the locked card's, with Finish only.
TEST_F(ConsoleE2e, ChangePin_LockedOnLastTry) {
  QChangePinDialog* wizard = OpenChangePin();
  ASSERT_NE(wizard, nullptr);
  for (int attempt = 0; attempt < 3; ++attempt) {
    ASSERT_EQ(wizard->state(), QChangePinDialog::kEnterPins) << attempt;
    if (attempt == 2) ArmLastTry(*rig_->card().sim, LastTry::k63C0);
    QTest::keyClicks(wizard->pinPage()->currentField(), kWrongPin);
    QTest::keyClicks(wizard->pinPage()->newField(), kNewPin);
    QTest::keyClicks(wizard->pinPage()->confirmField(), kNewPin);
    QTest::mouseClick(wizard->nextButton(), Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return wizard->state() == QChangePinDialog::kOutcome; })) << attempt;
    if (attempt < 2) {
      ASSERT_EQ(wizard->status(), kPinChangeAuthFailed) << attempt;
      QTest::mouseClick(wizard->backButton(), Qt::LeftButton);
    }
  }
  EXPECT_EQ(wizard->status(), kPinChangeCardLocked);
  EXPECT_EQ(wizard->statusPage()->status().toStdString(),
            "Your smart card has been locked by too many invalid PIN\nentries.\n\nTo close this wizard, click Finish.");
  EXPECT_FALSE(wizard->backButton()->isVisible());
  EXPECT_FALSE(wizard->nextButton()->isVisible());
  EXPECT_EQ(wizard->thirdButton()->text(), "&Finish");
  EXPECT_EQ(CardReader()->card.pinStatus, kPinLocked);
}

}  // namespace
