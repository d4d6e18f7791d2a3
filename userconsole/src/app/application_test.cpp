// The application object's event handling, the worker pool, the GUI trap
// and shutdown, offscreen. No card is read here: readers come as monitor
// events, card results as the events a task would post.
#include "application.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <memory>
#include <set>
#include <thread>

#include "gui_trap.h"
#include "message_box.h"
#include "tl/test_support.h"

namespace {

// QApplication keeps references to argc and argv, so they must outlive each application object and
// cannot be locals of SetUp().
int g_argc = 1;
char g_arg0[] = "console_app_test";
char* g_argv[] = {g_arg0, nullptr};

struct Box {
  QString title;
  QString text;
};

// Gives each test an application of its own. Its destruction also empties the static reader list,
// so the next test starts with no readers.
class ApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<TLApplication>(g_argc, g_argv);
    // Boxes are recorded and answered with Ok at once, so no test stops at a modal box.
    TLSetMessageBoxSink([this](const TLMessageRequest& request) {
      boxes_.push_back({request.title, request.text});
      return QMessageBox::Ok;
    });
  }
  void TearDown() override {
    // The application goes first, while boxes are still caught; the sink refers to this fixture
    // and must be gone before the fixture is.
    app_.reset();
    TLSetMessageBoxSink({});
  }

  // Plays the monitor. sendEvent delivers before it returns and leaves the event to the caller, so
  // the effects can be checked on the next line and the event can live on the stack.
  void Send(int type, const QString& name) {
    CEventPlugg event(type, name);
    QCoreApplication::sendEvent(app_.get(), &event);
  }
  // The pointer is valid until the reader is removed or the application shuts down; null if no
  // reader has the name.
  QReader* Reader(const QString& name) {
    for (QReader* reader : TLApplication::PtrReaderList) {
      if (reader->name == name) return reader;
    }
    return nullptr;
  }

  tl::testing::TempRoot root_;
  std::unique_ptr<TLApplication> app_;
  std::vector<Box> boxes_;
};

TEST_F(ApplicationTest, AddReader_SameNameTwiceIsOneReaderAndTheSeventhGetsNoWorker) {
  QSignalSpy added(app_.get(), &TLApplication::sigNewReader);
  Send(kEventReaderAdded, "Reader 1");
  Send(kEventReaderAdded, "Reader 1");
  ASSERT_EQ(TLApplication::PtrReaderList.size(), 1);
  EXPECT_EQ(added.count(), 1);
  // Six more arrivals make seven readers for six workers.
  for (int i = 2; i <= 7; ++i) Send(kEventReaderAdded, QString("Reader %1").arg(i));
  ASSERT_EQ(TLApplication::PtrReaderList.size(), 7);
  std::set<unsigned long> ids;
  for (int i = 0; i < 6; ++i) ids.insert(TLApplication::PtrReaderList[i]->workerId);
  // The set would shrink if two readers shared a worker, so equality also proves the ids distinct.
  EXPECT_EQ(ids, (std::set<unsigned long>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(Reader("Reader 7")->workerId, 0u);

  // A freed worker goes to the next reader that arrives, not to the seventh.
  Send(kEventReaderRemoved, "Reader 3");
  EXPECT_EQ(Reader("Reader 3"), nullptr);
  EXPECT_EQ(Reader("Reader 7")->workerId, 0u);
  // A worker is assigned when a reader arrives, so Reader 7 has to leave and come back to get the
  // one that Reader 3 freed.
  Send(kEventReaderRemoved, "Reader 7");
  Send(kEventReaderAdded, "Reader 7");
  EXPECT_NE(Reader("Reader 7")->workerId, 0u);
}

// The second Reader A has the old name but a new serial. A result still under way for the first
// must not land on it, so the name is not tried when a serial fails to match.
TEST_F(ApplicationTest, GetReader_ASerialOfAGoneReaderFindsNothing) {
  Send(kEventReaderAdded, "Reader A");
  const quint64 old = Reader("Reader A")->serial();
  Send(kEventReaderRemoved, "Reader A");
  Send(kEventReaderAdded, "Reader A");
  CTLEvent stale(kEventCardProperties, old);
  EXPECT_EQ(app_->GetReader(&stale), nullptr);
  CTLEvent current(kEventCardProperties, Reader("Reader A")->serial());
  EXPECT_EQ(app_->GetReader(&current), Reader("Reader A"));
}

TEST_F(ApplicationTest, RemoveCard_UnknownReaderStillUpdatesTheToolMenu) {
  QSignalSpy menu(app_.get(), &TLApplication::sigActivateToolMenu);
  Send(kEventCardRemoved, "No such reader");
  ASSERT_EQ(menu.count(), 1);
  EXPECT_FALSE(menu.at(0).at(0).toBool());
}

// One properties result and what it must lead to: the first four fields describe the event and the
// reader, the last three the expected box, signal and tool menu state.
struct PropertiesCase {
  const char* name;
  int result;
  int pinStatus;
  bool cardPresent;
  const char* box;  // nullptr: none
  bool cardInfo;    // sigNewCardInfo with type 3
  bool usable;
};

class PropertiesTest : public ApplicationTest, public ::testing::WithParamInterface<PropertiesCase> {};

TEST_P(PropertiesTest, UpdateSmartCardInfo_Outcomes) {
  const PropertiesCase& c = GetParam();
  Send(kEventReaderAdded, "Reader");
  QReader* reader = Reader("Reader");
  // Set directly, because a card-inserted event would also queue a real properties task, whose own
  // result could mix with the one sent here.
  reader->cardPresent = c.cardPresent;
  QSignalSpy info(app_.get(), &TLApplication::sigNewCardInfo);
  QSignalSpy menu(app_.get(), &TLApplication::sigActivateToolMenu);
  CTLEvent event(kEventCardProperties, reader->serial());
  event.result = c.result;
  event.card.flags = c.result == 0 ? kCardFlagPiv : kCardFlagNotConnected;
  event.card.pinStatus = c.pinStatus;
  event.card.userName = "Ann Tester";
  QCoreApplication::sendEvent(app_.get(), &event);

  if (c.box == nullptr) {
    EXPECT_TRUE(boxes_.empty());
  } else {
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].title, "Tolvane Error found");
    EXPECT_EQ(boxes_[0].text, c.box);
  }
  EXPECT_EQ(info.count(), c.cardInfo ? 1 : 0);
  if (c.cardInfo) {
    EXPECT_EQ(info.at(0).at(1).value<TLInfoType>(), kInfoCard);
  }
  // The name is taken over only with a result of 0, whereas the flags are also taken from a failed
  // one, provided the card is still there.
  EXPECT_EQ(reader->card.userName, c.cardInfo ? "Ann Tester" : "");
  if (c.cardPresent) {
    EXPECT_EQ(reader->card.flags, event.card.flags);
  }
  // Every way out of the handler updates the menu exactly once.
  ASSERT_EQ(menu.count(), 1);
  EXPECT_EQ(menu.at(0).at(0).toBool(), c.usable);
}

// The first and third cases differ only in cardPresent: the same -18026 shows a box for a card
// that is in and nothing for one that is gone. The two locked cases have result 0, so the card's
// data is shown along with the box, yet the tool menu stays off.
INSTANTIATE_TEST_SUITE_P(
    Cases, PropertiesTest,
    ::testing::Values(
        PropertiesCase{"UnknownCardToldOnce", -18026, kPinOtherError, true, "Unknown card.", false, false},
        PropertiesCase{"OtherFailureSilent", -18000, kPinOtherError, true, nullptr, false, false},
        PropertiesCase{"CardGoneDropsResult", -18026, kPinOtherError, false, nullptr, false, false},
        PropertiesCase{"UsableCard", 0, kPinLoginNeeded, true, nullptr, true, true},
        PropertiesCase{"Locked", 0, kPinLocked, true,
                       "The maximum number of tries was exhausted:\nthe smart card is locked.\n\n", true, false},
        PropertiesCase{"CardManagerLocked", 0, kPinInvalidId, true,
                       "Your smart card's Card Manager is blocked;\nplease contact the person or organization\n"
                       "who gave you this card.",
                       true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ApplicationTest, UpdatePersonalinfo_FailureCancelsAndLeavesTheCard) {
  Send(kEventReaderAdded, "Reader");
  QReader* reader = Reader("Reader");
  // Without a CAC or PIV flag on the reader's card, the successful result below would not be
  // copied either.
  reader->card.flags = kCardFlagPiv;
  QSignalSpy cancelled(app_.get(), &TLApplication::sigCancelCardInfo);
  QSignalSpy info(app_.get(), &TLApplication::sigNewCardInfo);
  CTLEvent failed(kEventPersonalInfo, reader->serial());
  failed.result = -18000;
  // A value that would show up in the reader's card if the failed result were copied.
  failed.card.facialImageSize = 99;
  QCoreApplication::sendEvent(app_.get(), &failed);
  ASSERT_EQ(cancelled.count(), 1);
  EXPECT_EQ(cancelled.at(0).at(1).value<TLInfoType>(), kInfoPersonal);
  EXPECT_EQ(reader->card.facialImageSize, 0);

  CTLEvent done(kEventPersonalInfo, reader->serial());
  done.card.facialImageSize = 99;
  QCoreApplication::sendEvent(app_.get(), &done);
  ASSERT_EQ(info.count(), 1);
  EXPECT_EQ(reader->card.facialImageSize, 99);
}

// The GUI trap: a worker's request and the GUI's answer in either order.
TEST(GuiTrapTest, Enter_AnswerBeforeTheWaitReturnsAtOnce) {
  TLGUITrap trap;
  const quint64 request = trap.begin();
  // No thread is waiting yet; the trap has to hold the 7 until enter() asks for it.
  trap.exit(request, 7);
  EXPECT_EQ(trap.enter(request), 7);
}

// Each request has its own number, and an answer counts only for the number that is pending. The
// stray 2 and 3 both name the first request, so the second must still come back with 4.
TEST(GuiTrapTest, Exit_AnAnswerToNoPendingRequestIsDropped) {
  TLGUITrap trap;
  const quint64 first = trap.begin();
  trap.exit(first, 1);
  EXPECT_EQ(trap.enter(first), 1);
  trap.exit(first, 2);  // a second reject of the same question
  const quint64 second = trap.begin();
  EXPECT_NE(second, first);
  trap.exit(first, 3);  // late, for the old question
  std::thread gui([&] { trap.exit(second, 4); });
  EXPECT_EQ(trap.enter(second), 4);
  gui.join();
}

TEST(GuiTrapTest, Close_AnswersThePendingAndEveryLaterRequestAtOnce) {
  TLGUITrap trap;
  const quint64 pending = trap.begin();
  // The close may come before or after the wait begins; both must give -18000.
  std::thread gui([&] { trap.close(-18000); });
  EXPECT_EQ(trap.enter(pending), -18000);
  gui.join();
  // Request 0 is how a closed trap refuses, and enter(0) then returns the closing answer.
  // sendEventToGUI relies on this pair.
  EXPECT_EQ(trap.begin(), 0u);
  EXPECT_EQ(trap.enter(0), -18000);
}

// A dialog stand-in that records its questions and never answers.
class SilentDialog : public QObject {
 public:
  // Counts the question and leaves the trap unanswered, so the asking worker stays blocked until
  // something closes the trap.
  bool event(QEvent* event) override {
    if (event->type() < kFirstConsoleEvent) return QObject::event(event);
    ++questions;
    return true;
  }
  TLGUITrap trap;
  int questions = 0;
};

// A task function receives just the session and the request, so the dialog and the answer pass
// through globals.
SilentDialog* g_dialog = nullptr;
// Starts at a value other than -18000, so the check cannot pass unless the worker stored the
// trap's answer.
std::atomic<int> g_trapAnswer{1};

// Runs on the worker's thread and blocks there until the trap is answered.
void AskTheDialog(TLCardManagement&, sREQUEST&) {
  g_trapAnswer = TLApplication::sendEventToGUI(g_dialog->trap, g_dialog, new CTLEventParam(kEventAskPin, 3));
}
const sTASK AskTask{AskTheDialog, false};

// The loop below runs until the dialog has its question, so the request is surely pending when the
// shutdown starts. The application does not know this dialog; its trap is reached through
// CloseAll.
TEST_F(ApplicationTest, Shutdown_AWorkerWaitingInATrapIsAnsweredAndJoined) {
  SilentDialog dialog;
  g_dialog = &dialog;
  Send(kEventReaderAdded, "Reader");
  ASSERT_TRUE(app_->pool().enqueueTask(Reader("Reader")->workerId, app_.get(), &AskTask));
  while (dialog.questions == 0) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  app_->Shutdown();  // returns: the worker was answered and joined
  EXPECT_EQ(g_trapAnswer.load(), -18000);
  EXPECT_TRUE(TLApplication::PtrReaderList.isEmpty());
  g_dialog = nullptr;
}

// Worker ids run from 1 to 6, so 7 names none; after the shutdown even 1 is refused. The task must
// not run here, as g_dialog is null.
TEST_F(ApplicationTest, EnqueueTask_NoSuchWorkerOrAfterStopIsRefused) {
  EXPECT_FALSE(app_->pool().enqueueTask(7, app_.get(), &AskTask));
  app_->Shutdown();
  EXPECT_FALSE(app_->pool().enqueueTask(1, app_.get(), &AskTask));
}

}  // namespace
