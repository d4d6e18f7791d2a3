// The PIN change wizard: pages and buttons by state, the outcome table, the
// change through a real worker on the DRXH* fake, card removal while the
// change runs, and the PINs left nowhere after the submission.
#include "change_pin_dialog.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "dialog_fixture.h"
#include "pin_views.h"

namespace {

// Given to AddCard by the tests that need PIN rules: under it empty fields keep Next off, while
// 161803 typed twice turns it on.
const TLPinPolicy kPolicy{true, 4, 8, true, true};

class ChangePinDialogTest : public DialogTest {
 protected:
  // Sends key events straight to each field, so the page's checks run as for a user and the wizard
  // need not be shown or focused.
  static void TypePins(QChangePinDialog& wizard, const char* current, const char* next, const char* confirmation) {
    QTest::keyClicks(wizard.pinPage()->currentField(), current);
    QTest::keyClicks(wizard.pinPage()->newField(), next);
    QTest::keyClicks(wizard.pinPage()->confirmField(), confirmation);
  }
};

// The constructor must reach the PIN page by itself. Next is off because the fields are empty, and
// no box appears because three tries are left, not one.
TEST_F(ChangePinDialogTest, Construct_NamedReaderSkipsTheReaderPage) {
  AddCard("Reader A", 3, kPolicy);
  QChangePinDialog wizard("Reader A");
  EXPECT_EQ(wizard.state(), QChangePinDialog::kEnterPins);
  EXPECT_EQ(wizard.windowTitle(), "Tolvane - PIN Change Tool - Reader A");
  EXPECT_TRUE(wizard.backButton()->isEnabled());
  EXPECT_FALSE(wizard.nextButton()->isEnabled());
  EXPECT_TRUE(wizard.pinPage()->ruleShown(QSelPinView::kMinLength));
  EXPECT_TRUE(boxes_.shown.isEmpty());
}

// A locked card is not usable, so the list stays empty. The status is set before the wizard is
// built, since nothing here would tell it of a later change.
TEST_F(ChangePinDialogTest, Construct_NoUsableReaderGivesAnEmptyListAndNoNext) {
  QReader* locked = AddCard("Reader L");
  locked->card.pinStatus = kPinLocked;
  QChangePinDialog wizard("");
  // Needed before Next is checked: the page reports its empty list from showEvent.
  wizard.show();
  EXPECT_EQ(wizard.state(), QChangePinDialog::kChooseReader);
  EXPECT_EQ(wizard.windowTitle(), "Tolvane - PIN Change Tool");
  EXPECT_EQ(wizard.readerPage()->combo()->count(), 0);
  EXPECT_FALSE(wizard.nextButton()->isEnabled());
  EXPECT_FALSE(wizard.backButton()->isEnabled());
  EXPECT_EQ(wizard.thirdButton()->text(), "&Cancel");
}

TEST_F(ChangePinDialogTest, NextAndBack_ReaderPageAndPinPage) {
  AddCard("Reader A", 3, kPolicy);
  AddCard("Reader B", 3, kPolicy);
  QChangePinDialog wizard("");
  wizard.show();
  ASSERT_EQ(wizard.readerPage()->combo()->count(), 2);
  wizard.readerPage()->setReaderName("Reader B");
  EXPECT_TRUE(wizard.nextButton()->isEnabled());
  wizard.next();
  EXPECT_EQ(wizard.state(), QChangePinDialog::kEnterPins);
  EXPECT_EQ(wizard.readerName(), "Reader B");
  EXPECT_EQ(wizard.windowTitle(), "Tolvane - PIN Change Tool - Reader B");
  EXPECT_FALSE(wizard.nextButton()->isEnabled());  // empty PINs break the policy

  TypePins(wizard, "1111", "161803", "161803");
  EXPECT_TRUE(wizard.nextButton()->isEnabled());
  wizard.back();
  EXPECT_EQ(wizard.state(), QChangePinDialog::kChooseReader);
  EXPECT_EQ(wizard.readerPage()->getReaderName(), "Reader B");
  EXPECT_FALSE(wizard.backButton()->isEnabled());
  EXPECT_TRUE(wizard.pinPage()->currentPin().isEmpty());  // no PIN kept behind the reader page
  EXPECT_TRUE(wizard.pinPage()->newPin().isEmpty());
}

// With no worker id there is nothing to run the change, so next() must settle the outcome before
// it returns. That is why the checks follow at once, without WaitUntil.
TEST_F(ChangePinDialogTest, Submit_AReaderWithoutAWorkerIsAPinErrorNotAWizardBusyForEver) {
  QReader* reader = AddCard("Reader A");
  const unsigned long worker = std::exchange(reader->workerId, 0);  // as a seventh reader
  QChangePinDialog wizard("Reader A");
  TypePins(wizard, "1111", "2468", "2468");
  wizard.next();
  reader->workerId = worker;  // released with the reader
  EXPECT_FALSE(wizard.isBusy());
  EXPECT_EQ(wizard.status(), kPinChangeOtherError);
  EXPECT_TRUE(wizard.pinPage()->currentPin().isEmpty());
}

// RemoveCard reaches the wizard before it returns, so the checks need no waiting.
TEST_F(ChangePinDialogTest, CardRemoved_OnThePinPageEmptiesItsFields) {
  AddCard("Reader A");
  QChangePinDialog wizard("Reader A");
  TypePins(wizard, "1111", "2468", "2468");
  driver_.RemoveCard("Reader A");
  EXPECT_EQ(wizard.status(), kPinChangeNoCard);
  EXPECT_TRUE(wizard.pinPage()->currentPin().isEmpty());
  EXPECT_TRUE(wizard.pinPage()->newPin().isEmpty());
}

// With one try left, each entry of the PIN page warns. The constructor is the first entry and
// back() then next() the second, which makes two boxes; index 1 is the later one.
TEST_F(ChangePinDialogTest, EnterPins_LastAttemptBoxEachTimeThePinPageIsEntered) {
  AddCard("Reader A", 1, kPolicy);
  QChangePinDialog wizard("Reader A");
  wizard.back();
  wizard.next();
  ASSERT_EQ(boxes_.shown.size(), 2);
  EXPECT_EQ(boxes_.shown[1].title, "Tolvane Error found");
  EXPECT_EQ(boxes_.shown[1].text, TLLastAttemptText());
  EXPECT_EQ(boxes_.shown[1].parent, &wizard);
}

// getReader() finds no reader of that name, so the constructor ends on the outcome page instead of
// the PIN page.
TEST_F(ChangePinDialogTest, EnterPins_UnknownReaderIsNoCard) {
  QChangePinDialog wizard("Gone reader");
  EXPECT_EQ(wizard.state(), QChangePinDialog::kOutcome);
  EXPECT_EQ(wizard.status(), kPinChangeNoCard);
}

struct OutcomeCase {
  const char* name;
  TLChangePinStatus status;
  const char* text;
  // Kept apart from visibility: after a successful change Back is still shown but disabled, so
  // this is false while the next field is true.
  bool backEnabled;
  bool backAndNextShown;
  const char* third;
};

class WizardOutcome : public ChangePinDialogTest, public ::testing::WithParamInterface<OutcomeCase> {};

// The wizard is shown first because isVisible() is false for every child of a hidden window.
// setStatus() takes the place of a worker's result, so no change runs.
TEST_P(WizardOutcome, SetStatus_TextAndButtons) {
  const OutcomeCase& c = GetParam();
  AddCard("Reader A");
  QChangePinDialog wizard("Reader A");
  wizard.show();
  wizard.setStatus(c.status);
  EXPECT_EQ(wizard.state(), QChangePinDialog::kOutcome);
  EXPECT_EQ(wizard.statusPage()->status(), c.text);
  EXPECT_EQ(wizard.backButton()->isEnabled(), c.backEnabled);
  EXPECT_EQ(wizard.backButton()->isVisible(), c.backAndNextShown);
  EXPECT_EQ(wizard.nextButton()->isVisible(), c.backAndNextShown);
  EXPECT_FALSE(wizard.nextButton()->isEnabled());
  EXPECT_TRUE(wizard.thirdButton()->isVisible());
  EXPECT_TRUE(wizard.thirdButton()->isEnabled());
  EXPECT_EQ(wizard.thirdButton()->text(), c.third);
  // Hidden buttons stay hidden when the wizard goes on.
  if (c.backAndNextShown) return;
  // Reached by the Locked and PinError rows: entering the PIN page again must not bring the two
  // buttons back.
  wizard.setState(QChangePinDialog::kEnterPins);
  EXPECT_FALSE(wizard.backButton()->isVisible());
  EXPECT_FALSE(wizard.nextButton()->isVisible());
}

// Locked and PinError both hide Back and Next but differ in the third button, Finish against
// Cancel. The lambda's names become part of the test names and must be unique.
INSTANTIATE_TEST_SUITE_P(
    Cases, WizardOutcome,
    ::testing::Values(
        OutcomeCase{"Changed", kPinChanged,
                    "Your smart card PIN has been changed successfully.\n\nTo close this wizard, click Finish.", false,
                    true, "&Finish"},
        OutcomeCase{"AuthFailed", kPinChangeAuthFailed,
                    "The PIN authentication failed.\n\nTo proceed another try, click Back", true, true, "&Cancel"},
        OutcomeCase{"NoCard", kPinChangeNoCard,
                    "Tolvane detected there is no smart card inserted in\nthis smart card reader. Please insert a "
                    "smart card\nbefore proceeding",
                    true, true, "&Cancel"},
        OutcomeCase{"Locked", kPinChangeCardLocked,
                    "Your smart card has been locked by too many invalid PIN\nentries.\n\nTo close this wizard, click "
                    "Finish.",
                    false, false, "&Finish"},
        OutcomeCase{"PinError", kPinChangeOtherError, "PIN error", false, false, "&Cancel"}),
    [](const auto& info) { return std::string(info.param.name); });

// Where Back leads depends on the status: a failed authentication is retried on the PIN page, a
// missing card returns to the choice of reader. Either way the status goes back to its starting
// value.
TEST_F(ChangePinDialogTest, Back_FromOutcomeByStatus) {
  AddCard("Reader A");
  QChangePinDialog wizard("Reader A");
  wizard.setStatus(kPinChangeAuthFailed);
  wizard.back();
  EXPECT_EQ(wizard.state(), QChangePinDialog::kEnterPins);
  wizard.setStatus(kPinChangeNoCard);
  wizard.back();
  EXPECT_EQ(wizard.state(), QChangePinDialog::kChooseReader);
  EXPECT_EQ(wizard.status(), kPinChangeAuthFailed);
}

// Follows one change from the click to the result. The first checks run before the event loop
// does, so the wizard must still be busy however fast the worker is; WaitUntil then lets the
// result in.
TEST_F(ChangePinDialogTest, Submit_ChangesThePinOnTheWorkerAndLeavesNoPinInTheFields) {
  AddCard("Reader A", 3, kPolicy);
  QChangePinDialog wizard("Reader A");
  wizard.show();
  TypePins(wizard, "1111", "161803", "161803");
  QTest::mouseClick(wizard.nextButton(), Qt::LeftButton);
  EXPECT_EQ(wizard.state(), QChangePinDialog::kSubmitted);
  EXPECT_TRUE(wizard.isBusy());
  EXPECT_FALSE(wizard.backButton()->isEnabled());
  EXPECT_FALSE(wizard.nextButton()->isEnabled());
  EXPECT_FALSE(wizard.thirdButton()->isEnabled());
  for (QLineEdit* field :
       {wizard.pinPage()->currentField(), wizard.pinPage()->newField(), wizard.pinPage()->confirmField()}) {
    EXPECT_TRUE(field->text().isEmpty());
    EXPECT_FALSE(field->isUndoAvailable());  // no PIN left in the undo history
  }
  wizard.next();  // a second click submits nothing
  WaitUntil([&] { return !wizard.isBusy(); });
  EXPECT_EQ(wizard.state(), QChangePinDialog::kOutcome);
  EXPECT_EQ(wizard.status(), kPinChanged);
  EXPECT_EQ(tl::drxhfake::Fake().Count("DRXHPinSet"), 1u);
  // The fake joins the current and the new PIN with a bar, so this shows that both reached the
  // card in the right order although the fields were already empty.
  EXPECT_EQ(tl::drxhfake::Fake().card().lastPin, "1111|161803");
  EXPECT_EQ(tl::drxhfake::Fake().card().openConnections, 0);
}

struct FailureCase {
  const char* name;
  int32_t pinStatusCode;  // DRXHPinVerifiedCheck after the failed change (kPass: as scripted)
  TLChangePinStatus status;
  int readerPinStatus;
  int readerTries;  // a queued answer writes no tries
  bool menuUpdated;
};

class WizardFailure : public ChangePinDialogTest, public ::testing::WithParamInterface<FailureCase> {};

// The first queued answer makes the change fail, the second decides the PIN status read
// afterwards. For WrongPin the second passes to the fake card, whose pinTries of 2 ends up in the
// reader; the error answers bring no count, so the reader gets 0.
TEST_P(WizardFailure, PinChanged_StatusFollowsThePinStatus) {
  const FailureCase& c = GetParam();
  QReader* reader = AddCard("Reader A");
  auto& fake = tl::drxhfake::Fake();
  fake.Answer("DRXHPinSet", {DRXH_NOT_AUTHENTICATED});
  fake.Answer("DRXHPinVerifiedCheck", {c.pinStatusCode});
  fake.card().pinTries = 2;
  QChangePinDialog wizard("Reader A");
  // Created after the card is added and before the submission, so it counts the signals of the
  // change alone.
  QSignalSpy menu(g_Application, &TLApplication::sigActivateToolMenu);
  TypePins(wizard, "1111", "2468", "2468");
  wizard.next();
  WaitUntil([&] { return !wizard.isBusy(); });
  EXPECT_EQ(wizard.status(), c.status);
  EXPECT_EQ(reader->card.pinStatus, c.readerPinStatus);
  EXPECT_EQ(reader->card.pinTries, c.readerTries);
  EXPECT_EQ(menu.count(), c.menuUpdated ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WizardFailure,
    ::testing::Values(FailureCase{"WrongPin", tl::drxhfake::kPass, kPinChangeAuthFailed, kPinLoginNeeded, 2, false},
                      FailureCase{"Locked", DRXH_CARD_LOCKED, kPinChangeCardLocked, kPinLocked, 0, true},
                      FailureCase{"OtherError", DRXH_ERROR, kPinChangeOtherError, kPinOtherError, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A running change is not called back when its card goes. The wizard shows the removal at once but
// must stay alive for the result; meanwhile the user may move on to Reader B, though not submit.
TEST_F(ChangePinDialogTest, CardRemoved_WhileTheChangeRunsStaysBusyUntilItsResult) {
  AddCard("Reader A");
  AddCard("Reader B");
  QChangePinDialog wizard("Reader A");
  wizard.show();
  TypePins(wizard, "1111", "2468", "2468");
  wizard.next();
  ASSERT_TRUE(wizard.isBusy());
  // The result cannot have been delivered yet: the GUI thread has not run.
  driver_.RemoveCard("Reader A");
  EXPECT_EQ(wizard.state(), QChangePinDialog::kOutcome);
  EXPECT_EQ(wizard.status(), kPinChangeNoCard);
  EXPECT_TRUE(wizard.isBusy());
  EXPECT_EQ(wizard.readerPage()->combo()->count(), 1);  // Reader A no longer listed

  // No second change while the first runs.
  wizard.back();
  EXPECT_EQ(wizard.state(), QChangePinDialog::kChooseReader);
  wizard.next();
  EXPECT_EQ(wizard.readerName(), "Reader B");
  // Called on Reader B's PIN page, this must submit nothing while the first change is pending.
  wizard.next();
  EXPECT_EQ(wizard.state(), QChangePinDialog::kEnterPins);
  EXPECT_FALSE(wizard.nextButton()->isEnabled());

  WaitUntil([&] { return !wizard.isBusy(); });
  // The late result takes over from Reader B's PIN page and replaces the no-card status with its
  // own.
  EXPECT_EQ(wizard.state(), QChangePinDialog::kOutcome);
  EXPECT_EQ(wizard.status(), kPinChanged);
}

// The third button ends in reject(), which hides the wizard without deleting it. The fields live
// on, so they and their undo history have to be emptied.
TEST_F(ChangePinDialogTest, Reject_EmptiesThePinFields) {
  AddCard("Reader A");
  QChangePinDialog wizard("Reader A");
  wizard.show();
  TypePins(wizard, "1111", "2468", "2468");
  QTest::mouseClick(wizard.thirdButton(), Qt::LeftButton);
  EXPECT_FALSE(wizard.isVisible());
  EXPECT_TRUE(wizard.pinPage()->currentPin().isEmpty());
  EXPECT_TRUE(wizard.pinPage()->newPin().isEmpty());
  EXPECT_FALSE(wizard.pinPage()->currentField()->isUndoAvailable());
}

// AddCard alone does not tell the wizard, so the list stays empty until a signal arrives.
// kInfoPersonal leaves the list alone; kInfoCard rebuilds it, which also turns Next on.
TEST_F(ChangePinDialogTest, NewCardInfo_RefreshesTheReaderList) {
  QChangePinDialog wizard("");
  wizard.show();
  EXPECT_EQ(wizard.readerPage()->combo()->count(), 0);
  QReader* reader = AddCard("Reader A");
  emit g_Application->sigNewCardInfo(reader, kInfoPersonal);
  EXPECT_EQ(wizard.readerPage()->combo()->count(), 0);
  emit g_Application->sigNewCardInfo(reader, kInfoCard);
  EXPECT_EQ(wizard.readerPage()->combo()->count(), 1);
  EXPECT_TRUE(wizard.nextButton()->isEnabled());
}

}  // namespace
