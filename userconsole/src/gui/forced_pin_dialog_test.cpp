// The forced PIN change dialog on its own, run by a worker thread: the
// pages and buttons by state, the outcome table, card removal, a card gone
// before the demand, a cancel while the worker changes the PIN, and the
// busy page's bar.
#include "forced_pin_dialog.h"

#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "dialog_fixture.h"
#include "pin_views.h"
#include "thread_pool.h"

namespace {

// A worker thread makes the demand while the test's own thread plays the user: a callback given to
// Act looks at the dialog again and again and acts when the awaited page is up.
class ForcedPinDialogTest : public DialogTest {
 protected:
  void SetUp() override {
    DialogTest::SetUp();
    reader_ = AddCard("Reader A", 3, TLPinPolicy{true, 4, 8, true, true});
  }
  // Returns once the worker is started, so the callback of Act has to be in place before; the
  // answer of showDialog is then fetched with WaitForWorker.
  void Change() {
    RunOnWorker("Reader A", [this](TLCardManagement& session) { return forced_.showDialog(session, true); });
  }
  // New and confirm fields get the same digits, since Next starts out disabled and the click would
  // otherwise do nothing.
  void TypeAndSubmit() {
    QTest::keyClicks(forced_.pinPage()->currentField(), "1234");
    QTest::keyClicks(forced_.pinPage()->newField(), "161803");
    QTest::keyClicks(forced_.pinPage()->confirmField(), "161803");
    QTest::mouseClick(forced_.nextButton(), Qt::LeftButton);
  }
  // The empty new PIN tells a fresh page from one already filled in, so a callback that runs again
  // does not type a second time.
  bool OnPinPage() const {
    return forced_.isVisible() && forced_.state() == QChangePinDlgStandAlone::kEnterPins &&
           forced_.pinPage()->newPin().isEmpty();
  }

  QReader* reader_ = nullptr;
  // Made with the fixture, thus before SetUp adds the card: the dialog starts from the reader's
  // name alone.
  QChangePinDlgStandAlone forced_{"Reader A", nullptr,
                                  Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::FramelessWindowHint};
};

TEST_F(ForcedPinDialogTest, Construct_BusyPageWithoutButtons) {
  EXPECT_EQ(forced_.state(), QChangePinDlgStandAlone::kInitial);
  EXPECT_EQ(forced_.triesLeft(), 100);
  EXPECT_EQ(forced_.windowTitle(), "Tolvane - PIN Change Tool - Reader A");
  // Children of a window that is not shown are never visible, so without this the three button
  // checks would pass whatever the dialog did.
  forced_.show();
  EXPECT_FALSE(forced_.backButton()->isVisible());
  EXPECT_FALSE(forced_.nextButton()->isVisible());
  EXPECT_FALSE(forced_.thirdButton()->isVisible());
  EXPECT_TRUE(forced_.initPage()->isVisible());
  forced_.hide();
}

TEST_F(ForcedPinDialogTest, EnterPins_OnlyNextAndNeitherEscapeNorRejectCloses) {
  forced_.show();
  forced_.setState(QChangePinDlgStandAlone::kEnterPins);
  EXPECT_FALSE(forced_.backButton()->isVisible());
  EXPECT_FALSE(forced_.thirdButton()->isVisible());
  EXPECT_TRUE(forced_.nextButton()->isVisible());
  EXPECT_FALSE(forced_.nextButton()->isEnabled());
  EXPECT_TRUE(forced_.pinPage()->ruleShown(QSelPinView::kMinLength));
  // Escape reaches a QDialog through its key handler and reject() is called directly; both ways
  // have to leave the dialog open. The hide() at the end does not go through reject().
  QTest::keyClick(&forced_, Qt::Key_Escape);
  forced_.reject();
  EXPECT_TRUE(forced_.isVisible());
  forced_.hide();
}

struct OutcomeCase {
  // Becomes the end of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  TLChangePinStatus status;
  const char* text;
  bool backShown;
  const char* third;
};

class ForcedOutcome : public ForcedPinDialogTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(ForcedOutcome, SetStatus_TextAndButtons) {
  const OutcomeCase& c = GetParam();
  forced_.show();
  // Called without a worker or a card event, so the page and buttons follow from the status alone.
  forced_.setStatus(c.status);
  EXPECT_EQ(forced_.statusPage()->status(), c.text);
  EXPECT_EQ(forced_.backButton()->isVisible(), c.backShown);
  EXPECT_FALSE(forced_.nextButton()->isVisible());
  EXPECT_TRUE(forced_.thirdButton()->isVisible());
  EXPECT_TRUE(forced_.thirdButton()->isEnabled());
  EXPECT_EQ(forced_.thirdButton()->text(), c.third);
  forced_.hide();
}

// Back is offered for a failed authentication only, where another try makes sense; the third
// button reads Finish after success and Cancel in the other four cases.
INSTANTIATE_TEST_SUITE_P(
    Cases, ForcedOutcome,
    ::testing::Values(
        OutcomeCase{"Changed", kPinChanged,
                    "Your smart card PIN has been changed successfully.\n\nTo close this wizard, click Finish.", false,
                    "&Finish"},
        OutcomeCase{"AuthFailed", kPinChangeAuthFailed,
                    "The PIN authentication failed.\n\nTo proceed another try, click Back", true, "&Cancel"},
        OutcomeCase{"NoCard", kPinChangeNoCard,
                    "Tolvane detected there is no smart card inserted in\nthis smart card reader. Please insert a "
                    "smart card\nbefore proceeding",
                    false, "&Cancel"},
        OutcomeCase{"Locked", kPinChangeCardLocked, "Tolvane detected the card is locked", false, "&Cancel"},
        OutcomeCase{"PinError", kPinChangeOtherError, "PIN error", false, "&Cancel"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ForcedPinDialogTest, ShowDialog_NoCardWhenDemandedAnswersAtOnce) {
  // The card is gone before the worker starts, so no Act callback is needed: showDialog has to
  // answer without a user.
  reader_->cardPresent = false;
  Change();
  EXPECT_EQ(WaitForWorker(), -18000);
  EXPECT_FALSE(forced_.isVisible());
  EXPECT_EQ(forced_.state(), QChangePinDlgStandAlone::kInitial);
  EXPECT_EQ(tl::drxhfake::Fake().Count("DRXHPinSet"), 0u);
}

TEST_F(ForcedPinDialogTest, CardRemoved_OnThePinPageLeavesCancelOnly) {
  QList<TLChangePinStatus> seen;
  Act([&] {
    // The status check stops the removal from being repeated once the dialog has learned of it.
    if (OnPinPage() && forced_.status() != kPinChangeNoCard) {
      driver_.RemoveCard("Reader A");
    } else if (forced_.isVisible() && forced_.state() == QChangePinDlgStandAlone::kOutcome) {
      seen.append(forced_.status());
      EXPECT_FALSE(forced_.backButton()->isVisible());
      EXPECT_FALSE(forced_.nextButton()->isVisible());
      QTest::mouseClick(forced_.thirdButton(), Qt::LeftButton);
    }
  });
  Change();
  EXPECT_EQ(WaitForWorker(), -18000);
  // Exactly one entry: the outcome page was met once, and one click on the third button ended it.
  EXPECT_EQ(seen, QList<TLChangePinStatus>{kPinChangeNoCard});
  EXPECT_EQ(tl::drxhfake::Fake().Count("DRXHPinSet"), 0u);
}

TEST_F(ForcedPinDialogTest, Cancel_WhileTheWorkerChangesThePinDoesNotLeaveItWaiting) {
  tl::drxhfake::Fake().Answer("DRXHPinSet", {DRXH_NOT_AUTHENTICATED});
  Act([&] {
    if (!OnPinPage()) return;
    // Submitted, then the card goes and the user closes before the worker's
    // outcome can arrive: no request of the worker is pending.
    TypeAndSubmit();
    driver_.RemoveCard("Reader A");
    QTest::mouseClick(forced_.thirdButton(), Qt::LeftButton);
  });
  Change();
  // The locked card test expects -18000 too, so this value tells that the PIN was not changed, not
  // why. The main point is that the wait ends at all.
  EXPECT_EQ(WaitForWorker(), -18000);
  EXPECT_FALSE(forced_.isVisible());
  // Digits were typed and submitted before the close, and none of them may stay behind in the
  // dialog.
  EXPECT_FALSE(forced_.holdsPins());
}

TEST_F(ForcedPinDialogTest, Outcome_LockedCardTakesThePinStatusAndUpdatesTheMenu) {
  auto& fake = tl::drxhfake::Fake();
  fake.Answer("DRXHPinSet", {DRXH_NOT_AUTHENTICATED});
  // The failed change alone would read as a wrong PIN. This second answer turns the outcome into a
  // locked card.
  fake.Answer("DRXHPinVerifiedCheck", {DRXH_CARD_LOCKED});
  // Has to exist before Change(), as a spy records only signals emitted after it was made.
  QSignalSpy menu(g_Application, &TLApplication::sigActivateToolMenu);
  QList<TLChangePinStatus> seen;
  Act([&] {
    if (OnPinPage()) {
      TypeAndSubmit();
    } else if (forced_.isVisible() && forced_.state() == QChangePinDlgStandAlone::kOutcome) {
      seen.append(forced_.status());
      QTest::mouseClick(forced_.thirdButton(), Qt::LeftButton);
    }
  });
  Change();
  EXPECT_EQ(WaitForWorker(), -18000);
  EXPECT_EQ(seen, QList<TLChangePinStatus>{kPinChangeCardLocked});
  EXPECT_EQ(reader_->card.pinStatus, kPinLocked);
  // The signal may come more than once on the way, so only the last one is checked for its value.
  EXPECT_GE(menu.count(), 1);
  EXPECT_FALSE(menu.last().at(0).toBool());
}

TEST_F(ForcedPinDialogTest, NewCardInfoLight_PinPageOrNoCard) {
  // Sender and dialog work on this one thread, so the slot has run when emit returns and the state
  // can be checked at once.
  emit g_Application->sigNewCardInfoLight(0);
  EXPECT_EQ(forced_.state(), QChangePinDlgStandAlone::kEnterPins);
  emit g_Application->sigNewCardInfoLight(-18000);
  EXPECT_EQ(forced_.state(), QChangePinDlgStandAlone::kOutcome);
  EXPECT_EQ(forced_.status(), kPinChangeNoCard);
}

TEST(InitView, TimerDone_FillsWhileATaskRunsAndEmptiesAfter) {
  QInitView view;
  EXPECT_EQ(view.bar()->minimum(), 0);
  EXPECT_EQ(view.bar()->maximum(), 10);
  view.show();
  EXPECT_TRUE(view.timer()->isActive());
  EXPECT_EQ(view.timer()->interval(), 50);
  // The semaphore is shared by the whole process; a count above zero means a task runs. The
  // acquire below must match it, or later tests would find a task running.
  g_Semaphore.release(1);
  // From -1, eleven steps of one reach 10, so the twelfth shows that the bar stays full instead of
  // starting over.
  for (int i = 0; i < 12; ++i) view.timerDone();
  EXPECT_EQ(view.bar()->value(), 10);
  g_Semaphore.acquire(1);
  view.timerDone();
  // One below the minimum is the value QProgressBar::reset() leaves, which draws an empty bar.
  EXPECT_EQ(view.bar()->value(), view.bar()->minimum() - 1);
  view.hide();
  EXPECT_FALSE(view.timer()->isActive());
}

}  // namespace
