// The card tasks on the card-service layer's own objects (fake PC/SC, real
// tlcached) with the real GSC-IS v2 module on the simulated CAC card: each
// task run by a worker of the application's pool, its event taken by a
// requester; the keychain wait with the fake desktop's watch, and with the
// Linux desktop on the token daemon's files; the PINs of
// change requests wiped whether the request ran or was dropped (free()
// watched).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "application.h"
#include "demographic.h"
#include "event_loop_wait.h"
#include "forced_pin_dialog.h"
#include "keychain_wait.h"
#include "layer_fixture.h"
#include "message_box.h"
#include "pin_views.h"
#include "tl/session.h"
#include "tl/sim/gscv2_pin.h"
#include "tl/sim/gscv2_realistic.h"
#include "tl/sim/switches.h"
#include "tl/test_support.h"
#include "tokend/reader_token.h"
#include "tokend/token_file.h"

// ---- freed-memory scan ----------------------------------------------------------
// Qt lets a string's characters go with free(): while a pattern is armed,
// every block freed is searched for it first. Not under AddressSanitizer,
// whose own free this would replace.
#if defined(__SANITIZE_ADDRESS__)
#define TL_FREE_SCAN 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TL_FREE_SCAN 0
#endif
#endif
#ifndef TL_FREE_SCAN
#define TL_FREE_SCAN 1
#endif

namespace {
std::atomic<bool> gScan{false};
char gPattern[64];
size_t gPatternLength = 0;
std::atomic<int> gFreedWithPattern{0};

[[maybe_unused]] void ScanBlock(void* p) {
  if (p == nullptr || !gScan.load()) return;
  const size_t size = malloc_usable_size(p);
  const char* bytes = static_cast<const char*>(p);
  for (size_t i = 0; i + gPatternLength <= size; ++i)
    if (std::memcmp(bytes + i, gPattern, gPatternLength) == 0) {
      ++gFreedWithPattern;
      return;
    }
}

// Arms the scan for a PIN's characters as a QString holds them.
class FreedScan {
 public:
  // The digits as UTF-16, built without a block of their own.
  explicit FreedScan(const char* digits) {
    gPatternLength = 0;
    for (; *digits != '\0' && gPatternLength + sizeof(char16_t) <= sizeof gPattern; ++digits) {
      const char16_t unit = static_cast<unsigned char>(*digits);
      std::memcpy(gPattern + gPatternLength, &unit, sizeof unit);
      gPatternLength += sizeof unit;
    }
    gFreedWithPattern = 0;
    gScan = true;
  }
  ~FreedScan() { gScan = false; }
  FreedScan(const FreedScan&) = delete;
  FreedScan& operator=(const FreedScan&) = delete;
  int FreedWithPattern() const { return gFreedWithPattern.load(); }
};
}  // namespace

#if TL_FREE_SCAN
extern "C" void __libc_free(void* p);
extern "C" void free(void* p) noexcept {
  ScanBlock(p);
  __libc_free(p);
}
#endif

namespace {

using tl::drxh::testing::kReader;
using tl::testing::BuiltFile;
using tl::testing::PollUntil;
using tl::testing::ProcessEventsUntil;

int g_argc = 1;
char g_arg0[] = "console_tasks_test";
char* g_argv[] = {g_arg0, nullptr};

const QString kTestPin = QStringLiteral("271828");  // tl::sim::kGscTestPin

// What a task posted.
struct Seen {
  int type = 0;
  quint64 reader = 0;
  int result = 0;
  TLCard card;
};

class Requester : public QObject {
 public:
  bool event(QEvent* event) override {
    if (event->type() < kFirstConsoleEvent) return QObject::event(event);
    const auto* result = static_cast<const CTLEvent*>(event);
    seen.push_back({result->type(), result->reader, result->result, result->card});
    return true;
  }
  std::vector<Seen> seen;
};

class CardTasksTest : public tl::drxh::testing::LayerTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(::symlink(BuiltFile(TL_GSCV2_MODULE_PATH), root_.Path("lib/libtljvscv2.so").c_str()), 0);
    ASSERT_EQ(::symlink(BuiltFile(TL_CSP_LIBRARY_PATH), root_.Path("lib/libtlcsp.so").c_str()), 0);
    registry_.models = {{"CAC", tl::sim::kCacDataModel, tl::sim::RealisticGscServices(), true}};
    ASSERT_NO_FATAL_FAILURE(Start({tl::drxh::testing::SimGsc()}));
    tl::fakepcsc::AddReader(kReader);
    tl::fakepcsc::InsertCard(kReader, card_.card.sim);
    TLConsoleTimings timings;
    timings.keychainWaitMs = 600000;  // only a change or the watch's removal ends it
    app_ = std::make_unique<TLApplication>(g_argc, g_argv, timings);
    worker_ = app_->pool().getThreadHandle(QString::fromLatin1(kReader));
    ASSERT_NE(worker_, 0u);
  }
  void TearDown() override {
    RemoveKeychainCallback();
    g_bActivateTempo = false;
    app_.reset();
    LayerTest::TearDown();
  }

  // Queues the task to the worker and answers what it posted (30 s at most).
  Seen Run(const sTASK& task, TLTaskArgs args = {}) {
    const size_t before = requester_.seen.size();
    EXPECT_TRUE(app_->pool().enqueueTask(worker_, &requester_, &task, std::move(args)));
    ProcessEventsUntil([&] { return requester_.seen.size() > before; });
    return requester_.seen.size() > before ? requester_.seen.back() : Seen{};
  }
  static TLTaskArgs Reader(quint64 reader) {
    TLTaskArgs args;
    args.reader = reader;
    return args;
  }
  // The request takes the only references to the PINs.
  static TLTaskArgs Pins(QString current, QString next) {
    TLTaskArgs args;
    args.currentPin = std::move(current);
    args.newPin = std::move(next);
    return args;
  }

  tl::sim::RealisticGscCard card_ = tl::sim::MakeCacDemographicCard();
  std::unique_ptr<TLApplication> app_;
  unsigned long worker_ = 0;
  Requester requester_;
  tl::session::FakeDesktop desktop_;  // outlives the keychain watch, removed in TearDown
};

// Keeps a worker busy with a task of its own until Release(), so that the
// requests queued meanwhile wait behind it.
class WorkerHold {
 public:
  WorkerHold(TLThreadPool& pool, unsigned long worker) {
    started_ = std::promise<void>();
    release_ = releaser_.get_future().share();
    EXPECT_TRUE(pool.enqueueTask(worker, nullptr, &kHold));
    started_.get_future().wait();
  }
  ~WorkerHold() {
    if (!released_) Release();
  }
  void Release() {
    released_ = true;
    releaser_.set_value();
  }

 private:
  static inline std::promise<void> started_;
  static inline std::shared_future<void> release_;
  static inline const sTASK kHold{[](TLCardManagement&, sREQUEST&) {
                                    started_.set_value();
                                    release_.wait();
                                  },
                                  false};
  std::promise<void> releaser_;
  bool released_ = false;
};

// ---- card-properties task -----------------------------------------------------

struct PropertiesCase {
  const char* name;
  bool cardInReader;
  int result;
  int flags;
  int pinStatus;
};

void PrintTo(const PropertiesCase& c, std::ostream* os) { *os << c.name; }

class CardPropertiesTest : public CardTasksTest, public ::testing::WithParamInterface<PropertiesCase> {};

TEST_P(CardPropertiesTest, CardPropertiesTask_Snapshot) {
  const PropertiesCase& c = GetParam();
  if (!c.cardInReader) tl::fakepcsc::RemoveCard(kReader);
  const Seen seen = Run(CardPropertiesTask, Reader(42));
  EXPECT_EQ(seen.type, kEventCardProperties);
  EXPECT_EQ(seen.reader, 42u);
  EXPECT_EQ(seen.result, c.result);
  EXPECT_EQ(seen.card.flags, c.flags);
  EXPECT_EQ(seen.card.pinStatus, c.pinStatus);
  EXPECT_EQ(seen.card.demographicList, nullptr);
  if (c.cardInReader) {
    EXPECT_EQ(seen.card.atr, tl::drxh::testing::kSimGscAtr);
    EXPECT_FALSE(seen.card.serialNumber.isEmpty());
    EXPECT_EQ(seen.card.pinTries, 3);
  } else {
    EXPECT_TRUE(seen.card.atr.isEmpty());
  }
  EXPECT_TRUE(PollUntil([] { return g_Semaphore.available() == 0; }));  // counted out after posting
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CardPropertiesTest,
    ::testing::Values(PropertiesCase{"CacCard", true, DRXH_OK, kCardFlagCac, kPinLoginNeeded},
                      PropertiesCase{"EmptyReader", false, DRXH_CARD_STATE_EMPTY, kCardFlagNotConnected,
                                     kPinOtherError}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- personal-information task ------------------------------------------------

// No login dialog: nobody logs in, the demographic data reads without the
// PIN (the benefits protected) and no PIN try is spent.
TEST_F(CardTasksTest, PersonalInfoTask_NoLoginDialogReadsWithoutLogin) {
  ASSERT_EQ(Run(CardPropertiesTask).card.flags, kCardFlagCac);  // the flags the task goes by
  const Seen seen = Run(PersonalInfoTask, Reader(7));
  EXPECT_EQ(seen.type, kEventPersonalInfo);
  EXPECT_EQ(seen.reader, 7u);
  EXPECT_EQ(seen.result, DRXH_OK);  // the demographic list's: the card has no PIV objects
  ASSERT_NE(seen.card.demographicList, nullptr);
  ASSERT_EQ(seen.card.demographicList->size(), 2u);
  const TLDemographicData& benefits = *seen.card.demographicList->at(1);
  ASSERT_GT(benefits.items().size(), 0u);
  EXPECT_EQ(benefits.items().at(0)->description, "<protected>");
  EXPECT_EQ(seen.card.chuid, nullptr);
  EXPECT_EQ(seen.card.facialImage, nullptr);
  EXPECT_TRUE(seen.card.silent);
  EXPECT_EQ(Run(CardPropertiesTask).card.pinTries, 3);
}

// Before any card-properties task the session's card carries no CAC or PIV
// flag: nothing is read and the result stays -18000.
TEST_F(CardTasksTest, PersonalInfoTask_NoCardKindKnownReadsNothing) {
  const Seen seen = Run(PersonalInfoTask);
  EXPECT_EQ(seen.result, DRXH_ERROR);
  EXPECT_EQ(seen.card.demographicList, nullptr);
}

// ---- PIN-change task ----------------------------------------------------------

struct PinChangeCase {
  const char* name;
  bool cardInReader;
  const char* current;
  int result;      // the layer's answer, posted as is
  int pinTries;    // after a failure: read again
  int pinStatus;
};

void PrintTo(const PinChangeCase& c, std::ostream* os) { *os << c.name; }

class PinChangeTest : public CardTasksTest, public ::testing::WithParamInterface<PinChangeCase> {};

TEST_P(PinChangeTest, ChangePinTask_PostsTheLayersResult) {
  const PinChangeCase& c = GetParam();
  if (!c.cardInReader) tl::fakepcsc::RemoveCard(kReader);
  const Seen seen = Run(ChangePinTask, Pins(QString::fromLatin1(c.current), QStringLiteral("314159")));
  EXPECT_EQ(seen.type, kEventPinChanged);
  EXPECT_EQ(seen.reader, 0u);
  EXPECT_EQ(seen.result, c.result);
  EXPECT_EQ(seen.card.pinTries, c.pinTries);
  EXPECT_EQ(seen.card.pinStatus, c.pinStatus);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PinChangeTest,
    ::testing::Values(PinChangeCase{"WrongPin", true, "000000", DRXH_BAD_AUTH, 2, kPinLoginNeeded},
                      PinChangeCase{"NoCard", false, "271828", DRXH_ERROR, 0, kPinOtherError}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CardTasksTest, ChangePinTask_SuccessTheNewPinIsTheCardsPin) {
  const Seen changed = Run(ChangePinTask, Pins(kTestPin, QStringLiteral("314159")));
  EXPECT_EQ(changed.type, kEventPinChanged);
  EXPECT_EQ(changed.result, DRXH_OK);
  EXPECT_EQ(Run(ChangePinTask, Pins(kTestPin, QStringLiteral("161803"))).result, DRXH_BAD_AUTH);
  EXPECT_EQ(Run(ChangePinTask, Pins(QStringLiteral("314159"), kTestPin)).result, DRXH_OK);
}

// ---- the forced PIN change on the try that locks the card -------------------------

// Three wrong current PINs in the forced change, run on a session of its own
// as the login's worker runs it; the card answers the third, and every PIN
// command after it, 63 C0 (a wrong PIN with no try left; the module reads
// the state query's 63 C0 as not verified with 0 tries). The third outcome
// is the locked card's, with Cancel only.
TEST_F(CardTasksTest, ForcedPinChange_LockedOnLastTry) {
  TLSetMessageBoxSink([](const TLMessageRequest&) { return QMessageBox::Ok; });
  QSignalSpy info(app_.get(), &TLApplication::sigNewCardInfo);
  CEventPlugg added(kEventReaderAdded, QString::fromLatin1(kReader));
  QCoreApplication::sendEvent(app_.get(), &added);
  CEventPlugg inserted(kEventCardInserted, QString::fromLatin1(kReader));
  QCoreApplication::sendEvent(app_.get(), &inserted);
  ASSERT_TRUE(ProcessEventsUntil([&] { return info.count() == 1; }));  // the dialog's reader has its card

  QChangePinDlgStandAlone dialog(QString::fromLatin1(kReader), nullptr, Qt::Dialog);
  std::vector<TLChangePinStatus> outcomes;
  bool backShown = true;
  QString lockedText;
  // The user, also inside the dialog's modal run.
  QTimer user;
  QObject::connect(&user, &QTimer::timeout, [&] {
    if (!dialog.isVisible()) return;
    if (dialog.state() == QChangePinDlgStandAlone::kEnterPins && dialog.pinPage()->currentPin().isEmpty()) {
      if (outcomes.size() == 2) {
        for (const uint8_t ins : {0x20, 0x24})
          card_.card.sim->AddSwitch(
              tl::sim::Switch::Of(tl::sim::SwitchKind::kSw).OnIns(ins).WithSw(0x63C0).Persistent());
      }
      QTest::keyClicks(dialog.pinPage()->currentField(), "102938");
      QTest::keyClicks(dialog.pinPage()->newField(), "314159");
      QTest::keyClicks(dialog.pinPage()->confirmField(), "314159");
      QTest::mouseClick(dialog.nextButton(), Qt::LeftButton);
    } else if (dialog.state() == QChangePinDlgStandAlone::kOutcome) {
      outcomes.push_back(dialog.status());
      if (dialog.status() == kPinChangeAuthFailed && outcomes.size() < 3) {
        QTest::mouseClick(dialog.backButton(), Qt::LeftButton);
        return;
      }
      backShown = dialog.backButton()->isVisible();
      lockedText = dialog.statusPage()->status();
      QTest::mouseClick(dialog.thirdButton(), Qt::LeftButton);
    }
  });
  user.start(1);

  std::atomic<int> result{0};
  std::atomic<bool> done{false};
  std::thread worker([&] {
    TLCardManagement session(QString::fromLatin1(kReader));
    if (session.Connect() == 0) {
      result = dialog.showDialog(session, true);
      (void)session.Disconnect();
    }
    done = true;
  });
  const bool ended = ProcessEventsUntil([&] { return done.load(); });
  user.stop();
  if (!ended) dialog.cancel();  // the worker's wait answered, so it can be joined
  worker.join();
  TLSetMessageBoxSink({});
  ASSERT_TRUE(ended);
  EXPECT_EQ(result.load(), -18000);
  EXPECT_EQ(outcomes, (std::vector<TLChangePinStatus>{kPinChangeAuthFailed, kPinChangeAuthFailed,
                                                       kPinChangeCardLocked}));
  EXPECT_EQ(lockedText.toStdString(), "Tolvane detected the card is locked");
  EXPECT_FALSE(backShown);
  EXPECT_EQ(dialog.thirdButton()->text().toStdString(), "&Cancel");
  EXPECT_EQ(TLApplication::PtrReaderList.at(0)->card.pinStatus, kPinLocked);
}

// ---- PIN wipe -------------------------------------------------------------------

class PinWipeTest : public CardTasksTest {
 protected:
  void SetUp() override {
    if (!TL_FREE_SCAN) GTEST_SKIP() << "the freed-memory scan replaces free(), not under AddressSanitizer";
    CardTasksTest::SetUp();
  }
  // A PIN in a block of its own, as the wizard hands it over.
  static QString Pin(const char* digits) { return QString::fromLatin1(digits); }
};

// The scan sees a PIN that Qt frees unwiped.
TEST_F(PinWipeTest, FreedScan_SeesAPinFreedUnwiped) {
  FreedScan scan("000000");
  { const QString pin = Pin("000000"); }
  EXPECT_EQ(scan.FreedWithPattern(), 1);
}

// A request that ran lets its PINs go wiped: none of the blocks freed by
// the time the worker is idle again still holds either.
TEST_F(PinWipeTest, ChangePinTask_RunRequestWipesItsPins) {
  FreedScan current("000000");
  EXPECT_EQ(Run(ChangePinTask, Pins(Pin("000000"), Pin("314159"))).result, DRXH_BAD_AUTH);
  ASSERT_TRUE(PollUntil([&] { return app_->pool().getThread(worker_)->isIdle(); }));
  EXPECT_EQ(current.FreedWithPattern(), 0);
}

// A request queued behind a running task is dropped by its worker's stop,
// unrun, and lets its PINs go wiped.
TEST_F(PinWipeTest, ChangePinTask_DroppedRequestWipesItsPins) {
  WorkerHold hold(app_->pool(), worker_);
  FreedScan scan("271828");
  ASSERT_TRUE(app_->pool().enqueueTask(worker_, &requester_, &ChangePinTask, Pins(Pin("271828"), Pin("271828"))));
  app_->pool().getThread(worker_)->stop();  // the pool's stop, first step: the queue dropped
  hold.Release();
  app_->pool().stop();  // the holding task ended, every worker joined
  EXPECT_EQ(scan.FreedWithPattern(), 0);
  QCoreApplication::processEvents();
  EXPECT_TRUE(requester_.seen.empty());  // no event for the dropped request
}

// ---- requests dropped by the reader's removal -------------------------------------

struct DroppedCase {
  const char* name;
  const sTASK* task;
  int type;  // what the requester is told; 0: nothing
};

void PrintTo(const DroppedCase& c, std::ostream* os) { *os << c.name; }

class DroppedRequestTest : public CardTasksTest, public ::testing::WithParamInterface<DroppedCase> {};

// A request queued behind a running task when its reader goes is dropped
// unrun; its requester still hears of it, so no wizard stays busy and no
// login dialog stays alive.
TEST_P(DroppedRequestTest, ReleaseThreadHandle_ReportsTheDroppedRequest) {
  const DroppedCase& c = GetParam();
  WorkerHold hold(app_->pool(), worker_);
  ASSERT_TRUE(app_->pool().enqueueTask(worker_, &requester_, c.task, Reader(7)));
  app_->pool().ReleaseThreadHandle(worker_);
  hold.Release();
  ASSERT_TRUE(PollUntil([&] { return app_->pool().getThread(worker_)->isIdle(); }));
  QCoreApplication::processEvents();
  if (c.type == 0) {
    EXPECT_TRUE(requester_.seen.empty());
    return;
  }
  ASSERT_EQ(requester_.seen.size(), 1u);
  EXPECT_EQ(requester_.seen[0].type, c.type);
  EXPECT_EQ(requester_.seen[0].result, DRXH_ERROR);
  EXPECT_EQ(requester_.seen[0].card.pinStatus, kPinOtherError);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DroppedRequestTest,
    ::testing::Values(DroppedCase{"ChangePin", &ChangePinTask, kEventPinChanged},
                      DroppedCase{"PersonalInfo", &PersonalInfoTask, kEventPersonalInfo},
                      DroppedCase{"CardProperties", &CardPropertiesTask, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- keychain wait, application level -------------------------------------------

struct KeychainCase {
  const char* name;
  bool watchable;
  enum Release { kNone, kChange, kRemoval } release;
};

void PrintTo(const KeychainCase& c, std::ostream* os) { *os << c.name; }

class KeychainWaitTest : public CardTasksTest, public ::testing::WithParamInterface<KeychainCase> {};

// Armed, a card insertion's properties task waits for a keychain change (or
// the watch's removal at quit); with no watch it does not wait at all.
TEST_P(KeychainWaitTest, CardInserted_PropertiesAfterTheKeychainWait) {
  const KeychainCase& c = GetParam();
  desktop_.Set([&](tl::session::FakeDesktop::Settings& s) { s.keychainsWatchable = c.watchable; });
  EXPECT_EQ(RegisterKeychainCallback(desktop_), c.watchable ? 0 : kKeychainWatchFailed);
  EXPECT_EQ(g_iKeychainCallback.load(), c.watchable ? 0 : kKeychainWatchFailed);
  g_bActivateTempo = true;
  QSignalSpy info(app_.get(), &TLApplication::sigNewCardInfo);
  CEventPlugg added(kEventReaderAdded, QString::fromLatin1(kReader));
  QCoreApplication::sendEvent(app_.get(), &added);
  CEventPlugg inserted(kEventCardInserted, QString::fromLatin1(kReader));
  QCoreApplication::sendEvent(app_.get(), &inserted);

  if (c.release != KeychainCase::kNone) {
    ASSERT_TRUE(PollUntil([] { return KeychainWaiters() == 1; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(info.count(), 0);
    if (c.release == KeychainCase::kChange) {
      ASSERT_EQ(desktop_.FireKeychainChange("MR-4090"), 1);
    } else {
      RemoveKeychainCallback();
      EXPECT_EQ(desktop_.keychainWatches(), 0);
    }
  }
  ASSERT_TRUE(ProcessEventsUntil([&] { return info.count() == 1; }));
  EXPECT_EQ(KeychainWaiters(), 0);
  EXPECT_EQ(TLApplication::PtrReaderList.at(0)->card.flags, kCardFlagCac);
}

INSTANTIATE_TEST_SUITE_P(Cases, KeychainWaitTest,
                         ::testing::Values(KeychainCase{"ChangeEndsTheWait", true, KeychainCase::kChange},
                                           KeychainCase{"RemovalEndsTheWait", true, KeychainCase::kRemoval},
                                           KeychainCase{"NoWatchNoWait", false, KeychainCase::kNone}),
                         [](const auto& info) { return std::string(info.param.name); });

// A change before the wait began does not shorten it.
TEST_F(CardTasksTest, WaitForKeychainChange_AnEarlierChangeDoesNotEndIt) {
  ASSERT_EQ(RegisterKeychainCallback(desktop_), 0);
  g_bActivateTempo = true;
  desktop_.FireKeychainChange("MR-4090");
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    WaitForKeychainChange(kReader, [] { return true; }, 600000);
    done = true;
  });
  ASSERT_TRUE(PollUntil([] { return KeychainWaiters() == 1; }));
  EXPECT_FALSE(done.load());
  desktop_.FireKeychainChange("MR-4090");
  waiter.join();
  EXPECT_TRUE(done.load());
}

// ---- keychain wait on the token daemon's own files ------------------------------

// The Linux desktop watching the user's tokens/, the wait armed; the
// daemon's files made as a daemon makes them.
class DaemonFilesTest : public CardTasksTest {
 protected:
  void SetUp() override {
    CardTasksTest::SetUp();
    ASSERT_EQ(::mkdir(root_.Path("user/tokens").c_str(), 0700), 0);
  }
  void TearDown() override {
    RemoveKeychainCallback();
    if (lock_ >= 0) ::close(lock_);
    CardTasksTest::TearDown();
  }
  void Watch() {
    ASSERT_EQ(RegisterKeychainCallback(*linuxDesktop_), 0);
    g_bActivateTempo = true;
  }
  // A daemon serving the reader holds the flock of its file.
  void HoldDaemonLock() {
    lock_ = ::open(root_.Path("user/" + Tokend::DaemonLockName(kReader)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock_, 0);
    ASSERT_EQ(::flock(lock_, LOCK_EX | LOCK_NB), 0);
  }
  void PublishToken() {
    root_.WriteFile("user/tokens/MR-4090", Tokend::FormatTokenFile({kReader, root_.Path("user/tokens/MR-4090.sock")}));
  }
  void QueueProperties() {
    ASSERT_TRUE(app_->pool().enqueueTask(worker_, &requester_, &CardPropertiesTask, Reader(1)));
  }
  bool Posted(std::chrono::milliseconds bound) {
    return ProcessEventsUntil([&] { return !requester_.seen.empty(); }, bound);
  }

  std::unique_ptr<tl::session::Desktop> linuxDesktop_ = tl::session::MakeLinuxDesktop();
  int lock_ = -1;
};

struct NoWaitCase {
  const char* name;
  bool daemon;     // a token daemon serves the reader
  bool published;  // a token file names the reader
  bool cardIn;
};

void PrintTo(const NoWaitCase& c, std::ostream* os) { *os << c.name; }

class NoKeychainWaitTest : public DaemonFilesTest, public ::testing::WithParamInterface<NoWaitCase> {};

// Nothing is to come for the reader: its token is already as the card is,
// or no daemon serves it. The properties task reads the card at once.
TEST_P(NoKeychainWaitTest, CardProperties_NoKeychainWait) {
  const NoWaitCase& c = GetParam();
  if (c.daemon) {
    ASSERT_NO_FATAL_FAILURE(HoldDaemonLock());
  }
  if (c.published) PublishToken();
  if (!c.cardIn) tl::fakepcsc::RemoveCard(kReader);
  ASSERT_NO_FATAL_FAILURE(Watch());

  ASSERT_NO_FATAL_FAILURE(QueueProperties());
  // The fixture's wait is 600 s: only a task that does not wait is seen.
  ASSERT_TRUE(Posted(std::chrono::seconds(10)));
  EXPECT_EQ(KeychainWaiters(), 0);
  EXPECT_EQ(requester_.seen[0].type, kEventCardProperties);
  if (c.cardIn) {
    EXPECT_EQ(requester_.seen[0].result, 0);
    EXPECT_EQ(requester_.seen[0].card.flags, kCardFlagCac);
  } else {
    EXPECT_EQ(requester_.seen[0].card.flags, kCardFlagNotConnected);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, NoKeychainWaitTest,
                         ::testing::Values(NoWaitCase{"TokenAlreadyPublished", true, true, true},
                                           NoWaitCase{"NoTokenDaemon", false, false, true},
                                           NoWaitCase{"NoTokenDaemonStaleToken", false, true, true},
                                           NoWaitCase{"TokenGoneForAnEmptyReader", true, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The daemon still to publish the card's token: the task waits, and the
// token file that comes ends the wait at once.
TEST_F(DaemonFilesTest, CardProperties_WaitsUntilTheDaemonPublishes) {
  ASSERT_NO_FATAL_FAILURE(HoldDaemonLock());
  ASSERT_NO_FATAL_FAILURE(Watch());
  ASSERT_NO_FATAL_FAILURE(QueueProperties());
  ASSERT_TRUE(PollUntil([] { return KeychainWaiters() == 1; }));
  QCoreApplication::processEvents();
  EXPECT_TRUE(requester_.seen.empty());
  PublishToken();
  ASSERT_TRUE(Posted(std::chrono::seconds(10)));
  EXPECT_EQ(requester_.seen[0].result, 0);
}

}  // namespace
