// The login PIN dialog, driven by a worker thread through its trap: what
// the card's PIN status asks, tries, a wrong PIN with Retry or Cancel, card
// removal, the PIN left nowhere, and the dialog deleted after its request.
#include "pin_dialog.h"

#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "dialog_fixture.h"
#include "forced_pin_dialog.h"
#include "pin_views.h"

namespace {

// Records the console events (1000 and above) the dialog receives.
class EventLog : public QObject {
 public:
  // As an event filter the log sees each event before the dialog does; returning false from
  // eventFilter lets the dialog handle it as usual.
  explicit EventLog(QObject* target) { target->installEventFilter(this); }
  bool eventFilter(QObject*, QEvent* event) override {
    if (static_cast<int>(event->type()) >= kFirstConsoleEvent) types.append(static_cast<int>(event->type()));
    return false;
  }
  QList<int> types;
};

class PinDialogTest : public DialogTest {
 protected:
  void SetUp() override {
    DialogTest::SetUp();
    // The name must match the one Login() passes to RunOnWorker and the one the removal test uses.
    reader_ = AddCard("Reader A");
  }
  void Login() {
    // Returns without the result; the test collects it with WaitForWorker(), so the user's actions
    // have to be set up before this call.
    RunOnWorker("Reader A", [this](TLCardManagement& session) { return dialog_.showDialog(session); });
  }
  // The user types the PIN and clicks OK whenever the dialog asks.
  void TypePinWhenAsked(const char* pin) {
    Act([this, pin] {
      // The action can run many times. accept() disables OK, so the enabled test keeps the PIN
      // from being typed twice for one question, and a Retry, which enables OK again, lets it be
      // typed once more.
      if (!dialog_.isVisible() || !dialog_.okButton()->isEnabled()) return;
      QTest::keyClicks(dialog_.pinField(), pin);
      QTest::mouseClick(dialog_.okButton(), Qt::LeftButton);
    });
  }

  QReader* reader_ = nullptr;
  QPinDialog dialog_{nullptr, Qt::Dialog | Qt::WindowStaysOnTopHint};
  // Declared after dialog_ because it installs itself on that dialog when constructed; it is also
  // destroyed first.
  EventLog log_{&dialog_};
};

TEST_F(PinDialogTest, Construct_HiddenWithItsTexts) {
  EXPECT_FALSE(dialog_.isVisible());
  // The reader's name is added to the title by the first PIN request, so it is absent here.
  EXPECT_EQ(dialog_.windowTitle(), "Tolvane - Login");
  EXPECT_EQ(dialog_.pinField()->echoMode(), QLineEdit::Password);
  EXPECT_EQ(dialog_.okButton()->text(), "&OK");
  EXPECT_EQ(dialog_.cancelButton()->text(), "&Cancel");
  EXPECT_EQ(dialog_.dialogObject(), &dialog_);
}

// One PIN status the card can report at the first read, with the result and the message it must
// lead to without a PIN being asked.
struct StatusCase {
  const char* name;
  int32_t code;  // DRXHPinVerifiedCheck
  int result;
  const char* box;  // nullptr: none
};

class FirstStatus : public PinDialogTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(FirstStatus, ShowDialog_NoPinAsked) {
  const StatusCase& c = GetParam();
  tl::drxhfake::Fake().Answer("DRXHPinVerifiedCheck", {c.code});
  // A demanded change is not offered without a PIN request in this login.
  tl::drxhfake::Fake().card().credentials[{3, 24}] = {1};
  tl::drxhfake::Fake().card().attributes[{1, 217}] = {1};
  Login();
  EXPECT_EQ(WaitForWorker(), c.result);
  // An error status sends kEventPinError before the closing kEventLoginDone; the other two go
  // straight to the end. kEventAskPin must not appear in either list.
  const QList<int> expected =
      c.box == nullptr ? QList<int>{kEventLoginDone} : QList<int>{kEventPinError, kEventLoginDone};
  EXPECT_EQ(log_.types, expected);
  // AskPin is what creates the forced dialog, so a null pointer here shows that no request came,
  // and it is also why showDialog skips the demanded change.
  EXPECT_EQ(dialog_.forcedDialog(), nullptr);
  EXPECT_FALSE(dialog_.isVisible());
  if (c.box == nullptr) {
    EXPECT_TRUE(boxes_.shown.isEmpty());
  } else {
    ASSERT_EQ(boxes_.shown.size(), 1);
    EXPECT_EQ(boxes_.shown[0].title, "Tolvane Error found");
    EXPECT_EQ(boxes_.shown[0].text, c.box);
  }
}

// A PIN that is not initialized gives 4 like a verified one, since there is nothing to log in
// with. DRXH_ERROR stands for the statuses that fall to the default branch of kReadStatus.
INSTANTIATE_TEST_SUITE_P(
    Cases, FirstStatus,
    ::testing::Values(StatusCase{"Verified", DRXH_OK, 4, nullptr},
                      StatusCase{"NotInitialized", DRXH_NOT_INITIALIZED, 4, nullptr},
                      StatusCase{"Locked", DRXH_CARD_LOCKED, 5,
                                 "The maximum number of tries was exhausted:\nthe smart card is locked.\n\n"},
                      StatusCase{"AccessError", DRXH_ERROR, 5, "Smart Card access error"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PinDialogTest, ShowDialog_LoginWithThePinTypedAndNothingLeftOfIt) {
  TypePinWhenAsked("1234");
  Login();
  EXPECT_EQ(WaitForWorker(), 4);
  // The fake card records the PIN it was given, which proves that the typed text reached the card
  // before the checks below find it gone from the dialog.
  EXPECT_EQ(tl::drxhfake::Fake().card().lastPin, "1234");
  EXPECT_EQ(log_.types, (QList<int>{kEventAskPin, kEventLoginDone}));
  EXPECT_EQ(dialog_.windowTitle(), "Tolvane - Login - Reader A");
  EXPECT_FALSE(dialog_.isVisible());
  EXPECT_TRUE(dialog_.pinField()->text().isEmpty());
  // An empty field is not enough: the undo history could still bring the PIN back.
  EXPECT_FALSE(dialog_.pinField()->isUndoAvailable());
  EXPECT_FALSE(dialog_.holdsPin());
  EXPECT_TRUE(boxes_.shown.isEmpty());
}

TEST_F(PinDialogTest, AskPin_LastTryWarnsBeforeTheDialogShows) {
  tl::drxhfake::Fake().card().pinTries = 1;
  // Starts as true so that the last expectation can hold only if the sink really ran and found the
  // dialog hidden.
  bool shownBeforeBox = true;
  // Takes the place of the usual message recorder, so it has to append the request itself for the
  // checks on boxes_.
  TLSetMessageBoxSink([&](const TLMessageRequest& request) {
    boxes_.shown.append(request);
    shownBeforeBox = dialog_.isVisible();
    return QMessageBox::Ok;
  });
  TypePinWhenAsked("1234");
  Login();
  EXPECT_EQ(WaitForWorker(), 4);
  ASSERT_EQ(boxes_.shown.size(), 1);
  EXPECT_EQ(boxes_.shown[0].text, TLLastAttemptText());
  EXPECT_EQ(boxes_.shown[0].parent, &dialog_);
  EXPECT_FALSE(shownBeforeBox);
}

// The wrong PIN leaves tries; the card is locked by the time Retry reads
// its status again.
TEST_F(PinDialogTest, WrongPin_RetryReadsTheStatusAgainAndTheLockFollows) {
  auto& fake = tl::drxhfake::Fake();
  fake.Answer("DRXHLogin", {DRXH_NOT_AUTHENTICATED});
  // The three answers follow the login's course: the first status read lets the PIN be asked, the
  // check after the failed login finds tries left and so offers Retry, and the read after Retry
  // finds the card locked.
  fake.Answer("DRXHPinVerifiedCheck", {tl::drxhfake::kPass, tl::drxhfake::kPass, DRXH_CARD_LOCKED});
  boxes_.answers = {QMessageBox::Retry};
  TypePinWhenAsked("9999");
  Login();
  EXPECT_EQ(WaitForWorker(), 5);
  // The first kEventPinError is the wrong PIN and the second the lock; no second kEventAskPin
  // comes between them, because Retry reads the status before asking.
  EXPECT_EQ(log_.types, (QList<int>{kEventAskPin, kEventPinError, kEventPinError, kEventLoginDone}));
  ASSERT_EQ(boxes_.shown.size(), 2);
  EXPECT_EQ(boxes_.shown[0].text, "The PIN you entered is incorrect.\n\n");
  EXPECT_EQ(boxes_.shown[0].buttons, QMessageBox::Retry | QMessageBox::Cancel);
  EXPECT_EQ(boxes_.shown[0].defaultButton, QMessageBox::Retry);
  EXPECT_EQ(boxes_.shown[0].escapeButton, QMessageBox::Cancel);
  EXPECT_EQ(boxes_.shown[1].text, TLCardLockedText());
  EXPECT_EQ(fake.Count("DRXHPinVerifiedCheck"), 3u);
  EXPECT_FALSE(dialog_.holdsPin());
}

TEST_F(PinDialogTest, WrongPin_CancelOnTheMessageEndsWith3) {
  tl::drxhfake::Fake().Answer("DRXHLogin", {DRXH_NOT_AUTHENTICATED});
  // Cancel on the message calls reject(), whose answer of -18000 ends the login without another
  // status read or PIN request.
  boxes_.answers = {QMessageBox::Cancel};
  TypePinWhenAsked("9999");
  Login();
  EXPECT_EQ(WaitForWorker(), 3);
  EXPECT_EQ(log_.types, (QList<int>{kEventAskPin, kEventPinError, kEventLoginDone}));
  EXPECT_FALSE(dialog_.isVisible());
}

TEST_F(PinDialogTest, Cancel_AnswersTheRequestOnceAndEndsWith3) {
  Act([this] {
    if (dialog_.isVisible() && dialog_.cancelButton()->isEnabled()) {
      // Some text is typed first so that the empty field checked below is the work of reject().
      QTest::keyClicks(dialog_.pinField(), "12");
      QTest::mouseClick(dialog_.cancelButton(), Qt::LeftButton);
      dialog_.accept();  // no question pending: takes no PIN
    }
  });
  Login();
  EXPECT_EQ(WaitForWorker(), 3);
  EXPECT_EQ(tl::drxhfake::Fake().Count("DRXHLogin"), 0u);
  EXPECT_TRUE(dialog_.pinField()->text().isEmpty());
  EXPECT_FALSE(dialog_.holdsPin());
}

TEST_F(PinDialogTest, CardRemoved_WhileShownAnswersCancelAndCloses) {
  Act([this] {
    if (dialog_.isVisible() && dialog_.okButton()->isEnabled()) {
      QTest::keyClicks(dialog_.pinField(), "1234");
      // The removal reaches the dialog as a signal that it connected to when shown, and ends in
      // the same reject() as a click on Cancel. The disabled OK then keeps this action from
      // running again.
      driver_.RemoveCard("Reader A");
    }
  });
  Login();
  EXPECT_EQ(WaitForWorker(), 3);
  EXPECT_EQ(tl::drxhfake::Fake().Count("DRXHLogin"), 0u);
  EXPECT_FALSE(dialog_.isVisible());
  EXPECT_TRUE(dialog_.pinField()->text().isEmpty());
}

// The forced change after the login, with the card's PIN credential
// demanding it (DRXH* fake: credential 3/24, attribute 217 set).
class ForcedAfterLogin : public PinDialogTest {
 protected:
  void SetUp() override {
    // Must come first: it creates the reader_ whose policy is set next.
    PinDialogTest::SetUp();
    reader_->card.pinPolicy = TLPinPolicy{true, 4, 8, true, true};
    tl::drxhfake::Fake().card().credentials[{3, 24}] = {1};
    tl::drxhfake::Fake().card().attributes[{1, 217}] = {1};
  }
  // The user logs in with 1234, then submits the new PIN (clicking Next
  // twice) and closes the outcome, or cancels it when told to.
  void User(bool cancelOutcome = false) {
    Act([this, cancelOutcome] {
      QChangePinDlgStandAlone* forced = dialog_.forcedDialog();
      // AskPin makes the forced dialog before the login dialog is shown, so the pointer is set
      // early; visibility tells whether the change has begun.
      if (forced != nullptr && forced->isVisible()) {
        // The empty new PIN marks a page not yet filled in, which keeps repeated runs of the
        // action from typing into it twice.
        if (forced->state() == QChangePinDlgStandAlone::kEnterPins && forced->pinPage()->newPin().isEmpty()) {
          QTest::keyClicks(forced->pinPage()->currentField(), "1234");
          // Six digits that pass the weakness check: the first step, 1 to 6, is +5 and the next, 6
          // to 1, is -5, so the steps differ.
          QTest::keyClicks(forced->pinPage()->newField(), "161803");
          QTest::keyClicks(forced->pinPage()->confirmField(), "161803");
          QTest::mouseClick(forced->nextButton(), Qt::LeftButton);
          // A second Next straight after the click, as from a double click; the tests count the
          // DRXHPinSet calls to see that it submits nothing more.
          forced->next();
        } else if (forced->state() == QChangePinDlgStandAlone::kOutcome) {
          outcomes_.append(forced->status());
          // A changed PIN is closed with the third button. After a failure the same button gives
          // up, while back() returns to the PIN page for another try.
          if (forced->status() == kPinChanged || cancelOutcome) {
            QTest::mouseClick(forced->thirdButton(), Qt::LeftButton);
          } else {
            forced->back();
          }
        }
        return;
      }
      if (dialog_.isVisible() && dialog_.okButton()->isEnabled()) {
        QTest::keyClicks(dialog_.pinField(), "1234");
        QTest::mouseClick(dialog_.okButton(), Qt::LeftButton);
      }
    });
  }
  // The status of each outcome page the user met, in order.
  QList<int> outcomes_;
};

TEST_F(ForcedAfterLogin, ShowDialog_ChangesThePinOnceAndTheLoginGoesOn) {
  User();
  Login();
  EXPECT_EQ(WaitForWorker(), 4);
  auto& fake = tl::drxhfake::Fake();
  EXPECT_EQ(fake.Count("DRXHPinSet"), 1u);
  // The fake records a change as the current and the new PIN joined by a bar.
  EXPECT_EQ(fake.card().lastPin, "1234|161803");
  EXPECT_EQ(outcomes_, QList<int>{kPinChanged});
  ASSERT_EQ(boxes_.shown.size(), 1);
  EXPECT_EQ(boxes_.shown[0].icon, QMessageBox::Warning);
  EXPECT_EQ(boxes_.shown[0].title, "Marrowby");
  EXPECT_EQ(boxes_.shown[0].text, "You must change your PIN the first time you open a session.");
  EXPECT_EQ(boxes_.shown[0].parent, nullptr);
  // The dialog outlives its run: it is deleted by the next PIN request or with dialog_, so its
  // final state can be examined here.
  QChangePinDlgStandAlone* forced = dialog_.forcedDialog();
  ASSERT_NE(forced, nullptr);
  EXPECT_FALSE(forced->isVisible());
  EXPECT_FALSE(forced->holdsPins());
  EXPECT_TRUE(forced->pinPage()->currentPin().isEmpty());
  EXPECT_EQ(forced->windowTitle(), "Tolvane - PIN Change Tool - Reader A");
  EXPECT_TRUE(forced->windowFlags().testFlag(Qt::FramelessWindowHint));
}

TEST_F(ForcedAfterLogin, ShowDialog_WrongPinWithOneTryLeftWarnsAndCancelFailsTheLogin) {
  auto& fake = tl::drxhfake::Fake();
  fake.Answer("DRXHPinSet", {DRXH_NOT_AUTHENTICATED});
  fake.card().pinTries = 1;
  User(true);
  Login();
  // The login itself succeeded; giving up the demanded change is what turns the result from 4 into
  // 5.
  EXPECT_EQ(WaitForWorker(), 5);
  EXPECT_EQ(outcomes_, QList<int>{kPinChangeAuthFailed});
  ASSERT_EQ(boxes_.shown.size(), 3);  // the last try of the login, the notice, the last try of the change
  EXPECT_EQ(boxes_.shown[2].text, TLLastAttemptText());
  EXPECT_EQ(boxes_.shown[2].parent, dialog_.forcedDialog());
  EXPECT_EQ(dialog_.forcedDialog()->triesLeft(), 1);
}

TEST_F(ForcedAfterLogin, ShowDialog_AnotherTryAfterAuthenticationFailed) {
  // Refuses one change, so the first outcome is a failure and the second attempt goes through,
  // which gives the two DRXHPinSet calls counted below.
  tl::drxhfake::Fake().Answer("DRXHPinSet", {DRXH_NOT_AUTHENTICATED});
  User();
  Login();
  EXPECT_EQ(WaitForWorker(), 4);
  EXPECT_EQ(outcomes_, (QList<int>{kPinChangeAuthFailed, kPinChanged}));
  EXPECT_EQ(tl::drxhfake::Fake().Count("DRXHPinSet"), 2u);
}

TEST_F(PinDialogTest, AskPin_EachRequestMakesOneForcedDialogAndDropsTheUnusedOne) {
  tl::drxhfake::Fake().Answer("DRXHLogin", {DRXH_NOT_AUTHENTICATED});
  boxes_.answers = {QMessageBox::Retry};
  // QPointers, because the first dialog is deleted during the login and its entry has to turn null
  // instead of dangling.
  QList<QPointer<QChangePinDlgStandAlone>> made;
  Act([this, &made] {
    if (!dialog_.isVisible() || !dialog_.okButton()->isEnabled()) return;
    made.append(dialog_.forcedDialog());
    QTest::keyClicks(dialog_.pinField(), "1234");
    QTest::mouseClick(dialog_.okButton(), Qt::LeftButton);
  });
  Login();
  EXPECT_EQ(WaitForWorker(), 4);
  // One dialog for the refused PIN and one for the Retry. The second request deletes the first
  // dialog; the second dialog remains, though this card demands no change and it is never run.
  ASSERT_EQ(made.size(), 2);
  EXPECT_TRUE(made[0].isNull());
  EXPECT_EQ(made[1].data(), dialog_.forcedDialog());
}

// The application deletes a request's dialog once the request's result
// (1007) arrived; the dialog is hidden by then.
class LoginWindows : public TLConsoleWindows {
 public:
  QWidget* CreateMainWindow() override { return nullptr; }
  TLLoginDialog* CreateLoginDialog(QWidget* mainWindow) override {
    made = new QPinDialog(mainWindow, Qt::Dialog | Qt::WindowStaysOnTopHint);
    return made;
  }
  // Becomes null when the application deletes the dialog, which is what the test waits for.
  QPointer<QPinDialog> made;
};

TEST_F(PinDialogTest, PersonalInfo_TheRequestsDialogIsDeletedAfterItsResult) {
  LoginWindows windows;
  QWidget mainWindow;
  g_Application->setWindows(&windows, &mainWindow);
  QSignalSpy cancelled(g_Application, &TLApplication::sigCancelCardInfo);
  Act([&windows] {
    if (windows.made && windows.made->isVisible() && windows.made->okButton()->isEnabled()) {
      QTest::keyClicks(windows.made->pinField(), "1234");
      QTest::mouseClick(windows.made->okButton(), Qt::LeftButton);
    }
  });
  g_Application->slotGetInfo(reader_, kInfoPersonal);
  // The dialog already exists when slotGetInfo returns, so the wait below is for its deletion and
  // cannot end early on a pointer that was never set.
  ASSERT_FALSE(windows.made.isNull());
  EXPECT_EQ(windows.made->parentWidget(), &mainWindow);
  WaitUntil([&] { return windows.made.isNull(); });
  // Both objects are locals of this test, so the application must let go of them before they are
  // destroyed.
  g_Application->setWindows(nullptr, nullptr);
  EXPECT_EQ(cancelled.count(), 1);  // a card with no CAC or PIV data
  // Shows that the PIN was really used, so the dialog was deleted after a login and not after a
  // request that ended early.
  EXPECT_EQ(tl::drxhfake::Fake().card().lastPin, "1234");
}

}  // namespace
