// The card-removal monitor over the fake PC/SC library and a fake desktop.
#include "monitor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <winscard.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "program_process.h"
#include "removal_behavior.h"
#include "tl/fakepcsc.h"
#include "tl/session.h"
#include "tl/test_support.h"

namespace tl::cardmonitor {
namespace {

namespace fake = tl::fakepcsc;
using namespace std::chrono_literals;
using session::FakeDesktop;
using session::FakePowerNotifications;
using session::PowerMessage;
using tl::testing::PollUntil;

const fake::Bytes kAtr = {0x3B, 0x00};
// Answers every command with the two status bytes 90 00, whatever was sent.
fake::Bytes Answer9000(const fake::Bytes&) { return {0x90, 0x00}; }

// Ends inside the Admin section, so a value line appended to it belongs to that key.
constexpr const char* kAdminSection = "[HKEY_LOCAL_MACHINE]\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Marrowby\\Tolvane\\Admin]\n";

// Hands the fixture's power fake to the monitor's power thread.
class SharedPower : public session::PowerNotifications {
 public:
  // The monitor's factory must hand over a unique_ptr, while the test still needs the fake to
  // deliver messages. Sharing the ownership keeps the fake alive for both.
  explicit SharedPower(std::shared_ptr<FakePowerNotifications> power) : power_(std::move(power)) {}
  void Run(const std::function<void(PowerMessage)>& callback) override { power_->Run(callback); }
  void Stop() override { power_->Stop(); }

 private:
  std::shared_ptr<FakePowerNotifications> power_;
};

// Runs one monitor against the fake reader, the fake desktop and a temporary root. Tests either
// start the threads and the card loop, or call the session-watch pass and the power callback
// directly, which makes the order of events fixed. The members are destroyed in reverse order, so
// the monitor goes before the desktop it refers to.
class MonitorTest : public ::testing::Test {
 protected:
  // The card loop uses monitor_ and must have returned before the members go; destroying a thread
  // that is still joinable would also end the test program with std::terminate.
  ~MonitorTest() override { StopLoop(); }

  std::string AuthPath() const { return root_.Path("user/AUTH." + std::to_string(getuid())); }
  void WriteAuth(const std::string& content) { root_.WriteFile("user/AUTH." + std::to_string(getuid()), content); }
  bool Exists(const std::string& relative) const {
    struct stat info;
    // lstat looks at the name itself, so a link counts as there even when its target is missing.
    return lstat(root_.Path(relative).c_str(), &info) == 0;
  }
  void WriteBehavior(const std::string& valueLine) {
    root_.WriteFile("reg/tlregadmin.reg", std::string(kAdminSection) + valueLine + "\n");
  }
  void Desktop(const std::function<void(FakeDesktop::Settings&)>& change) { desktop_.Set(change); }

  // The monitor's threads, then the card loop on a thread of its own.
  void StartAll() {
    monitor_.Start([power = power_] { return std::make_unique<SharedPower>(power); });
    // Returns once the fake reports that it runs, so a test can deliver a power message right
    // after StartAll.
    ASSERT_TRUE(PollUntil([&] { return power_->running(); }));
    StartLoop();
  }
  void StartLoop() {
    loop_ = std::thread([this] {
      monitor_.RunCardLoop();
      loopEnded_ = true;
    });
  }
  void StopLoop() {
    monitor_.Stop();
    // Tests that drive the passes by hand never start this thread, and joining it then would
    // throw.
    if (loop_.joinable()) loop_.join();
  }
  // Waits until the card loop has handled a few more statuses.
  void LetLoopRun() {
    int rounds = monitor_.loopRounds();
    // Two rounds, because the first one counted may belong to a status that was taken before the
    // count was read; the second was taken after it. A loop that has ended handles no more
    // statuses, so that ends the wait as well.
    ASSERT_TRUE(PollUntil([&] { return monitor_.loopRounds() >= rounds + 2 || loopEnded_; }));
  }
  void WaitForCardLogOn() {
    ASSERT_TRUE(PollUntil([&] { return monitor_.flags().authenticationWithCard; }));
  }
  // Card in the reader, the loop waiting on it, the session opened with it.
  void CardLogOn() {
    // The card and the marker are in place before any thread starts. The last wait makes sure that
    // the loop is blocked on the reader, so a removal that follows is seen as a change from
    // present to empty and not as an empty reader at start.
    fake::InsertCard("Reader A", kAtr, Answer9000);
    WriteAuth("/kc/card");
    StartAll();
    WaitForCardLogOn();
    ASSERT_TRUE(fake::WaitForBlockedWaits(1));
  }

  testing::TempRoot root_;
  fake::Scope scope_;
  FakeDesktop desktop_;
  std::shared_ptr<FakePowerNotifications> power_ = std::make_shared<FakePowerNotifications>();
  // In the order of Timing's fields: 200 ms for one blocking wait, 50 ms after a failure, 50 ms
  // without a reader, 20 ms before listing again and 10 ms between two watch passes. The defaults
  // are in seconds for most of these and would make each test slow.
  Monitor monitor_{desktop_, Timing{200ms, 50ms, 50ms, 20ms, 10ms}};
  std::thread loop_;
  // Written by the loop's thread and read by the test's, hence atomic.
  std::atomic<bool> loopEnded_{false};
};

// --- the removal behaviour -------------------------------------------------

struct BehaviorCase {
  const char* name;
  const char* setting;  // the CardRemovalBehavior line; nullptr: no file
  bool asksForPassword;
  // What the fake desktop answers to a log-out request; a refused request is still counted in
  // logOuts.
  bool logOutAccepted;
  int screenSaverStarts;
  int logOuts;
  bool programEnds;
};

class BehaviorTable : public MonitorTest, public ::testing::WithParamInterface<BehaviorCase> {};

// Logs on with a card, removes it and compares what the desktop was asked to do with the row. The
// log-on must be forgotten in all rows, also where the setting asks for nothing or the log-out is
// refused.
TEST_P(BehaviorTable, CardRemoval_ActsAsRegistrySays) {
  const BehaviorCase& c = GetParam();
  if (c.setting) WriteBehavior(c.setting);
  // Set before CardLogOn, since Start reads the password setting.
  Desktop([&](FakeDesktop::Settings& s) {
    s.asksForPassword = c.asksForPassword;
    s.logOutResult = c.logOutAccepted;
  });
  CardLogOn();
  fake::RemoveCard("Reader A");
  // An action is counted even when it decides to do nothing, so this wait also works for the rows
  // that expect no lock and no log-out.
  ASSERT_TRUE(PollUntil([&] { return monitor_.removalActions() == 1; }));
  if (c.programEnds) {
    EXPECT_TRUE(PollUntil([&] { return loopEnded_.load(); }));
  } else {
    // Gives a loop that should go on some rounds in which it could end by mistake, before the
    // check that it has not.
    LetLoopRun();
    EXPECT_FALSE(loopEnded_);
  }
  EXPECT_EQ(desktop_.screenSaverStarts(), c.screenSaverStarts);
  EXPECT_EQ(desktop_.logOuts(), c.logOuts);
  EXPECT_FALSE(monitor_.flags().authenticationWithCard);
}

// A missing file, a missing value and a value of another type than dword all lead to the lock, as
// does 1. The string "2" therefore locks and does not log out. 0 and the unknown 7 do nothing, and
// a lock also needs the desktop to ask for a password.
INSTANTIATE_TEST_SUITE_P(
    CardRemovalBehavior, BehaviorTable,
    ::testing::Values(
        BehaviorCase{"NoAdminFile_Locks", nullptr, true, true, 1, 0, false},
        BehaviorCase{"ValueMissing_Locks", "\"Other\"=dword:00000002", true, true, 1, 0, false},
        BehaviorCase{"StringValue_Locks", "\"CardRemovalBehavior\"=\"2\"", true, true, 1, 0, false},
        BehaviorCase{"BinaryValue_Locks", "\"CardRemovalBehavior\"=hex:02,00,00,00", true, true, 1, 0, false},
        BehaviorCase{"Zero_Nothing", "\"CardRemovalBehavior\"=dword:00000000", true, true, 0, 0, false},
        BehaviorCase{"One_Locks", "\"CardRemovalBehavior\"=dword:00000001", true, true, 1, 0, false},
        BehaviorCase{"One_NoPasswordSetting_Nothing", "\"CardRemovalBehavior\"=dword:00000001", false, true, 0,
                     0, false},
        BehaviorCase{"Two_LogsOutAndEnds", "\"CardRemovalBehavior\"=dword:00000002", true, true, 0, 1, true},
        BehaviorCase{"Two_LogOutRefused_GoesOn", "\"CardRemovalBehavior\"=dword:00000002", true, false, 0, 1,
                     false},
        BehaviorCase{"Unknown_Nothing", "\"CardRemovalBehavior\"=dword:00000007", true, true, 0, 0, false}),
    [](const ::testing::TestParamInfo<BehaviorCase>& info) { return std::string(info.param.name); });

// Without a session of the user's own, a removal can neither lock nor log
// out: the monitor says so once at start and at a removal that would act,
// and calls neither.
struct NoSessionCase {
  const char* name;
  const char* setting;
  bool hasOwnSession;
  bool saidAtStart;
  bool saidAtRemoval;
  int screenSaverStarts;
};

class NoSessionTable : public MonitorTest, public ::testing::WithParamInterface<NoSessionCase> {};

// Captures standard error from before the start to some rounds after the removal, then counts both
// messages. An expected message must appear exactly once, so one repeated at a later round fails
// the row.
TEST_P(NoSessionTable, NoSessionToEnd_SaidAtStartAndAtRemoval) {
  const NoSessionCase& c = GetParam();
  WriteBehavior(c.setting);
  Desktop([&](FakeDesktop::Settings& s) {
    s.asksForPassword = true;
    s.hasOwnSession = c.hasOwnSession;
  });
  ::testing::internal::CaptureStderr();
  CardLogOn();
  fake::RemoveCard("Reader A");
  // Kept in a variable and asserted after the capture has ended: an ASSERT here would leave the
  // test with standard error still captured.
  const bool acted = PollUntil([&] { return monitor_.removalActions() == 1; });
  LetLoopRun();
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(acted);
  auto count = [&](const std::string& text) {
    int n = 0;
    // Goes on one character after each hit, so every place where the text starts is counted.
    for (size_t at = said.find(text); at != std::string::npos; at = said.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("tlcardmonitor: no login session of this user to lock or end"), c.saidAtStart ? 1 : 0)
      << said;
  EXPECT_EQ(count("tlcardmonitor: the card was removed, but there is no login session"),
            c.saidAtRemoval ? 1 : 0)
      << said;
  EXPECT_EQ(desktop_.screenSaverStarts(), c.screenSaverStarts);
  EXPECT_EQ(desktop_.logOuts(), 0);
  EXPECT_FALSE(loopEnded_);
}

// In the row with value 0 the start message still comes, because the session is missing whatever
// the setting says, but the removal is silent because it would not have acted anyway. The last row
// has a session and locks without a message.
INSTANTIATE_TEST_SUITE_P(
    CardRemovalBehavior, NoSessionTable,
    ::testing::Values(
        NoSessionCase{"Lock", "\"CardRemovalBehavior\"=dword:00000001", false, true, true, 0},
        NoSessionCase{"LogOut", "\"CardRemovalBehavior\"=dword:00000002", false, true, true, 0},
        NoSessionCase{"Nothing", "\"CardRemovalBehavior\"=dword:00000000", false, true, false, 0},
        NoSessionCase{"SessionThere_Locks", "\"CardRemovalBehavior\"=dword:00000001", true, false, false, 1}),
    [](const ::testing::TestParamInfo<NoSessionCase>& info) { return std::string(info.param.name); });

// Tests the reading of the setting alone, without a monitor. The modification time of the file is
// set by hand, so whether it changes does not depend on how fast the test runs.
class RemovalBehaviorTest : public ::testing::Test {
 protected:
  void Write(const std::string& content, time_t mtime) {
    root_.WriteFile("reg/tlregadmin.reg", content);
    // Access and modification time both get the given second and no nanoseconds, so two writes
    // with the same mtime cannot be told apart by their time.
    timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, root_.Path("reg/tlregadmin.reg").c_str(), times, 0), 0);
  }
  static std::string Value(uint32_t value) {
    char line[64];
    // The value is written as eight hexadecimal digits: 2 becomes dword:00000002. The line takes
    // 37 characters and its end mark, well within the 64.
    snprintf(line, sizeof line, "\"CardRemovalBehavior\"=dword:%08x\n", value);
    return std::string(kAdminSection) + line;
  }
  testing::TempRoot root_;
  RemovalBehavior behavior_;
};

// Follows the number of reads beside the value: 1 after the first look, still 1 with an unchanged
// time, 2 after a new time, and 4 after two looks without a file.
TEST_F(RemovalBehaviorTest, Refresh_RereadsOnlyWhenFileTimeChanges) {
  Write(Value(0), 1000000);
  EXPECT_EQ(behavior_.Refresh(), 0u);
  EXPECT_EQ(behavior_.reads(), 1);
  // Same time, other content: the remembered value, no read.
  Write(Value(2), 1000000);
  EXPECT_EQ(behavior_.Refresh(), 0u);
  EXPECT_EQ(behavior_.reads(), 1);
  // Another time: the cache is cleared and the new value read.
  Write(Value(2), 1000100);
  EXPECT_EQ(behavior_.Refresh(), 2u);
  EXPECT_EQ(behavior_.reads(), 2);
  // No file: read every time, the last value kept.
  ASSERT_EQ(unlink(root_.Path("reg/tlregadmin.reg").c_str()), 0);
  EXPECT_EQ(behavior_.Refresh(), 2u);
  EXPECT_EQ(behavior_.Refresh(), 2u);
  // Both looks without the file count as reads, 2 + 2 = 4, though neither changed the value.
  EXPECT_EQ(behavior_.reads(), 4);
}

TEST_F(RemovalBehaviorTest, Refresh_KeyAddedLaterIsRead) {
  Write("[HKEY_LOCAL_MACHINE]\n", 1000000);
  // A file without the Admin key gives 1, the same lock as a missing value. That default must not
  // stick: the key added under a newer time replaces it.
  EXPECT_EQ(behavior_.Refresh(), 1u);
  Write(Value(0), 1000100);
  EXPECT_EQ(behavior_.Refresh(), 0u);
}

// --- the card loop -----------------------------------------------------------

TEST_F(MonitorTest, NoCardAtStart_ActsOnceAfterFirstSessionPass) {
  // The card loop runs before Start here, the reverse of StartAll, so that it meets the start
  // barrier with an empty reader.
  Desktop([](FakeDesktop::Settings& s) { s.asksForPassword = true; });
  fake::AddReader("Reader A");
  WriteAuth("/kc/card");
  StartLoop();
  // The first look is done; the action waits for the session marker.
  ASSERT_TRUE(PollUntil([&] { return !fake::Calls(fake::Fn::GetStatusChange).empty(); }));
  // The marker is on disk but no session pass has read it. Acting now would find no card log-on
  // and use up the one action without a lock.
  EXPECT_EQ(monitor_.removalActions(), 0);
  // Starts the session watch, whose first pass reads the marker and lets the loop go on; with no
  // power factory there are no power messages.
  monitor_.Start(nullptr);
  ASSERT_TRUE(PollUntil([&] { return monitor_.removalActions() == 1; }));
  EXPECT_EQ(desktop_.screenSaverStarts(), 1);
  // The empty reader is reported again and again: no second action.
  LetLoopRun();
  // Together at least four more statuses of the empty reader, at a retry pause of 20 ms.
  LetLoopRun();
  EXPECT_EQ(monitor_.removalActions(), 1);
  EXPECT_EQ(desktop_.screenSaverStarts(), 1);
}

// The first removal ends the card log-on. Putting the card back does not restore it, so the second
// removal is counted as an action but locks nothing; after a new marker the third one locks again.
TEST_F(MonitorTest, Reinsert_SecondRemovalActsOnlyAfterNewMarker) {
  Desktop([](FakeDesktop::Settings& s) { s.asksForPassword = true; });
  CardLogOn();
  fake::RemoveCard("Reader A");
  ASSERT_TRUE(PollUntil([&] { return desktop_.screenSaverStarts() == 1; }));

  fake::InsertCard("Reader A", kAtr, Answer9000);
  // The loop has to see the card before it is taken out again, otherwise it would go from empty to
  // empty and count no removal.
  LetLoopRun();
  fake::RemoveCard("Reader A");
  ASSERT_TRUE(PollUntil([&] { return monitor_.removalActions() == 2; }));
  EXPECT_EQ(desktop_.screenSaverStarts(), 1);

  fake::InsertCard("Reader A", kAtr, Answer9000);
  WriteAuth("/kc/card");
  WaitForCardLogOn();
  // The marker is read by the watch thread and the card by the loop, so the log-on flag does not
  // tell that the loop has seen the card; these rounds do.
  LetLoopRun();
  fake::RemoveCard("Reader A");
  EXPECT_TRUE(PollUntil([&] { return desktop_.screenSaverStarts() == 2; }));
}

TEST_F(MonitorTest, NoPcscdAtStart_WaitsThenWatches) {
  Desktop([](FakeDesktop::Settings& s) { s.asksForPassword = true; });
  fake::InsertCard("Reader A", kAtr, Answer9000);
  WriteAuth("/kc/card");
  // pcscd unreachable for the first three tries.
  fake::Inject(fake::Fn::EstablishContext, SCARD_E_NO_SERVICE, 3);
  StartAll();
  WaitForCardLogOn();
  ASSERT_TRUE(fake::WaitForBlockedWaits(1));
  // An unreachable service at start is waited out. A loop that gave up on the first error would
  // have ended here and missed the removal below.
  EXPECT_FALSE(loopEnded_);
  fake::RemoveCard("Reader A");
  EXPECT_TRUE(PollUntil([&] { return desktop_.screenSaverStarts() == 1; }));
}

TEST_F(MonitorTest, ReaderUnplugged_ActsLikeRemoval) {
  Desktop([](FakeDesktop::Settings& s) { s.asksForPassword = true; });
  CardLogOn();
  // The reader goes away together with its card, so the loop meets a missing reader instead of an
  // empty one. A log-on must not outlive the card in that case either.
  fake::RemoveReader("Reader A");
  EXPECT_TRUE(PollUntil([&] { return desktop_.screenSaverStarts() == 1; }));
}

TEST_F(MonitorTest, LongReaderList_OnlyFirstReaderWatched) {
  Desktop([](FakeDesktop::Settings& s) { s.asksForPassword = true; });
  // Over 1024 bytes of reader names.
  std::vector<std::string> names;
  for (int i = 0; i < 20; ++i) {
    // Each name has 59 characters and an end mark, so twenty of them and the final end mark of the
    // list make 20 * 60 + 1 = 1201 bytes.
    char name[80];
    snprintf(name, sizeof name, "Reader %02d with a rather long friendly name to fill the list", i);
    names.push_back(name);
    fake::InsertCard(name, kAtr, Answer9000);
  }
  WriteAuth("/kc/card");
  StartAll();
  WaitForCardLogOn();
  ASSERT_TRUE(fake::WaitForBlockedWaits(1));
  // The second reader loses its card first. The count must stay at 0, which shows that the loop
  // follows the first name of the list and not just any change.
  fake::RemoveCard(names[1]);
  LetLoopRun();
  EXPECT_EQ(monitor_.removalActions(), 0);
  fake::RemoveCard(names[0]);
  EXPECT_TRUE(PollUntil([&] { return desktop_.screenSaverStarts() == 1; }));
}

struct ServiceGoneCase {
  const char* name;
  fake::Fn fn;
  long result;
};

class ServiceGoneTable : public MonitorTest, public ::testing::WithParamInterface<ServiceGoneCase> {};

// Makes one PC/SC call fail as if the service had gone while the loop runs. The loop has to
// replace its context by itself, and the log-on must survive that, since no new marker is written
// before the removal that has to lock.
TEST_P(ServiceGoneTable, ContextRenewed_NextRemovalStillLocks) {
  Desktop([](FakeDesktop::Settings& s) { s.asksForPassword = true; });
  CardLogOn();
  // Taken after the log-on, so that contexts established during the start do not count; the wait
  // below looks for exactly one more.
  size_t established = fake::Calls(fake::Fn::EstablishContext).size();
  fake::Inject(GetParam().fn, GetParam().result);
  ASSERT_TRUE(PollUntil([&] { return fake::Calls(fake::Fn::EstablishContext).size() == established + 1; }));
  EXPECT_FALSE(fake::Calls(fake::Fn::ReleaseContext).empty());
  // One open context means that the old one was released and not just dropped when the new one was
  // established.
  EXPECT_EQ(fake::OpenContexts(), 1);
  // The loop must be waiting on the new context before the card goes, so that the removal is
  // noticed through it.
  ASSERT_TRUE(fake::WaitForBlockedWaits(1));
  fake::RemoveCard("Reader A");
  EXPECT_TRUE(PollUntil([&] { return desktop_.screenSaverStarts() == 1; }));
}

// Three results of the blocking wait and one of the reader list: the renewal has to work from both
// calls.
INSTANTIATE_TEST_SUITE_P(
    CardLoop, ServiceGoneTable,
    ::testing::Values(ServiceGoneCase{"WaitNoService", fake::Fn::GetStatusChange, SCARD_E_NO_SERVICE},
                      ServiceGoneCase{"WaitServiceStopped", fake::Fn::GetStatusChange, SCARD_E_SERVICE_STOPPED},
                      ServiceGoneCase{"WaitInvalidHandle", fake::Fn::GetStatusChange, SCARD_E_INVALID_HANDLE},
                      ServiceGoneCase{"ListNoService", fake::Fn::ListReaders, SCARD_E_NO_SERVICE}),
    [](const ::testing::TestParamInfo<ServiceGoneCase>& info) { return std::string(info.param.name); });

TEST_F(MonitorTest, ReaderNeitherPresentNorEmpty_PausesBetweenLooks) {
  // A monitor of its own with a retry pause of ten minutes. A second look cannot come within the
  // test, so the counts of one below show that the loop paused and did not spin on the mute
  // reader.
  Monitor slow(desktop_, Timing{200ms, 50ms, 50ms, 10min, 10ms});
  fake::InsertCard("Reader A", kAtr, Answer9000);
  fake::SetStateFlags("Reader A", SCARD_STATE_MUTE);
  std::thread loop([&] { slow.RunCardLoop(); });
  ASSERT_TRUE(PollUntil([&] { return !fake::Calls(fake::Fn::GetStatusChange).empty(); }));
  // Has to cut the ten-minute pause short; otherwise the join on the next line would wait it out.
  slow.Stop();
  loop.join();
  EXPECT_EQ(fake::Calls(fake::Fn::ListReaders).size(), 1u);
  EXPECT_EQ(fake::Calls(fake::Fn::GetStatusChange).size(), 1u);
}

// --- sleep ---------------------------------------------------------------------

TEST_F(MonitorTest, RemovalWhileAsleep_NothingAndLogOnForgotten) {
  Desktop([](FakeDesktop::Settings& s) { s.asksForPassword = true; });
  CardLogOn();
  // The loop is already blocked on the card, so the sleep flag is set before the removal can be
  // handled.
  ASSERT_TRUE(power_->Deliver(PowerMessage::kWillSleep));
  EXPECT_TRUE(monitor_.flags().systemSleep);
  fake::RemoveCard("Reader A");
  ASSERT_TRUE(PollUntil([&] { return monitor_.removalActions() == 1; }));
  EXPECT_EQ(desktop_.screenSaverStarts(), 0);
  // The log-on is dropped although nothing was locked, so the same removal is not acted on after
  // the wake.
  EXPECT_FALSE(monitor_.flags().authenticationWithCard);
}

// Without a password the wake message alone ends the sleep. With one, the flag stays until a new
// session marker tells that the user has logged on again.
TEST_F(MonitorTest, Wake_StaysAsleepUntilNewMarkerWhenPasswordAsked) {
  struct Case {
    bool asks;
    bool asleepAfterWake;
  } cases[] = {{false, false}, {true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asks);
    // A fresh monitor for each row, with all flags false; otherwise the second row would start
    // from what the first one left.
    Monitor monitor(desktop_);
    Desktop([&](FakeDesktop::Settings& s) { s.asksForPassword = c.asks; });
    monitor.OnPowerMessage(PowerMessage::kWillSleep);
    EXPECT_EQ(monitor.flags().askForPassword, c.asks);
    monitor.OnPowerMessage(PowerMessage::kPoweredOn);
    EXPECT_EQ(monitor.flags().systemSleep, c.asleepAfterWake);
    WriteAuth("/kc/card");
    // In the first row the flag is clear already and the pass must not set it again; in the second
    // it is this pass that clears it.
    monitor.SessionWatchPass();
    EXPECT_FALSE(monitor.flags().systemSleep);
  }
}

// --- session marker, screen saver and keychain ----------------------------------

TEST_F(MonitorTest, SessionMarker_ZeroClearsLogOnAndRemovalDoesNothing) {
  WriteAuth("/kc/card");
  monitor_.SessionWatchPass();
  EXPECT_TRUE(monitor_.flags().authenticationWithCard);
  // The marker is removed after it was read, so the next WriteAuth is a new one.
  EXPECT_FALSE(Exists("user/AUTH." + std::to_string(getuid())));
  // The word "0" stands in the place of a keychain and ends the card log-on that the first marker
  // opened.
  WriteAuth("0\n");
  monitor_.SessionWatchPass();
  EXPECT_FALSE(monitor_.flags().authenticationWithCard);
  Desktop([](FakeDesktop::Settings& s) { s.asksForPassword = true; });
  EXPECT_FALSE(monitor_.ActOnCardRemoval());
  EXPECT_EQ(desktop_.screenSaverStarts(), 0);
}

// Covers one whole screen-saver run: the keychain is locked when the saver is first seen, later
// passes leave the desktop alone, and a new marker starts the watch again.
TEST_F(MonitorTest, ScreenSaver_LocksSessionKeychainOnce) {
  Desktop([&](FakeDesktop::Settings& s) {
    s.asksForPassword = true;
    // Three names of which two share a beginning: the lock must take exactly "/kc/card" and not
    // "/kc/card2" as well.
    s.keychains = std::vector<std::string>{"/kc/login", "/kc/card", "/kc/card2"};
  });
  // The password setting read at a will-sleep message; the marker then
  // wakes the system. No threads: the passes are driven here.
  monitor_.OnPowerMessage(PowerMessage::kWillSleep);
  // The first word is "/kc/card": the leading spaces are skipped and the words after it are not
  // part of the name.
  WriteAuth("  /kc/card  trailing words\n");
  monitor_.SessionWatchPass();
  EXPECT_TRUE(desktop_.lockedKeychains().empty());

  Desktop([](FakeDesktop::Settings& s) { s.screenSaverRunning = true; });
  monitor_.SessionWatchPass();
  EXPECT_EQ(desktop_.lockedKeychains(), std::vector<std::string>{"/kc/card"});
  // From here on the number of queries must not grow. Once the saver was seen, the flag stays set
  // and passes no longer ask the desktop, not even after the saver has stopped.
  int queries = desktop_.screenSaverQueries();
  monitor_.SessionWatchPass();
  Desktop([](FakeDesktop::Settings& s) { s.screenSaverRunning = false; });
  monitor_.SessionWatchPass();
  EXPECT_EQ(desktop_.screenSaverQueries(), queries);
  EXPECT_EQ(desktop_.lockedKeychains().size(), 1u);
  EXPECT_TRUE(monitor_.flags().screenSaverActivated);

  // A new marker: the screen counts as unlocked again.
  WriteAuth("/kc/card");
  monitor_.SessionWatchPass();
  EXPECT_FALSE(monitor_.flags().screenSaverActivated);
  // The flag was cleared by the marker, so the desktop is asked again in the same pass.
  EXPECT_GT(desktop_.screenSaverQueries(), queries);
}

TEST_F(MonitorTest, ScreenSaver_PasswordTurnedOnWhileRunning_NoLockThisRun) {
  Desktop([](FakeDesktop::Settings& s) { s.keychains = std::vector<std::string>{"/kc/card"}; });
  WriteAuth("/kc/card");
  monitor_.SessionWatchPass();
  Desktop([](FakeDesktop::Settings& s) {
    // Both settings change between two passes, so the pass that first sees the saver also sees the
    // password setting for the first time.
    s.screenSaverRunning = true;
    s.asksForPassword = true;
  });
  monitor_.SessionWatchPass();
  // The new setting is remembered, but the keychain stays unlocked for this run of the saver; a
  // further pass must not make up for it.
  EXPECT_TRUE(monitor_.flags().askForPassword);
  monitor_.SessionWatchPass();
  EXPECT_TRUE(desktop_.lockedKeychains().empty());
}

// --- PIN change ------------------------------------------------------------------

TEST_F(MonitorTest, ChangePin_AfterCardLogOnCarriesT_AndBlocksNextLaunch) {
  // The card log-on comes first because the launch that follows it carries -t.
  WriteAuth("/kc/card");
  monitor_.SessionWatchPass();
  // Must come before the marker is written: the launched program then stays in progress, which
  // keeps changePinRunning set for the checks below.
  desktop_.HoldRuns();
  root_.WriteFile("user/ChangePIN", "Reader A\n");
  monitor_.SessionWatchPass();
  ASSERT_TRUE(PollUntil([&] { return desktop_.runsInProgress() == 1; }));
  EXPECT_TRUE(monitor_.flags().changePinRunning);
  EXPECT_FALSE(Exists("user/ChangePIN"));
  auto runs = desktop_.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].program, root_.Path("bin/changepin.app/Contents/MacOS/changepin"));
  // The line feed of the marker is not part of the reader name, and the name with its space is one
  // argument.
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"-r", "Reader A", "-t"}));

  // While it runs no second launch; after it, one without -t.
  root_.WriteFile("user/ChangePIN", "Reader B");
  monitor_.SessionWatchPass();
  // The second marker is left in the folder, not dropped: the pass after the first program has
  // ended starts it without a new write.
  EXPECT_EQ(desktop_.runs().size(), 1u);
  desktop_.ReleaseRuns();
  ASSERT_TRUE(PollUntil([&] { return !monitor_.flags().changePinRunning; }));
  monitor_.SessionWatchPass();
  ASSERT_TRUE(PollUntil([&] { return desktop_.runs().size() == 2; }));
  // The log-on was used up by the first launch, so this one has no -t.
  EXPECT_EQ(desktop_.runs()[1].args, (std::vector<std::string>{"-r", "Reader B"}));
}

// The PIN-change marker must wait, not get lost: two passes under the block start nothing and
// leave the file, and one pass after the block is lifted launches the program.
TEST_F(MonitorTest, ChangePin_WaitsWhileScreenSaverRunsOrSystemSleeps) {
  struct Case {
    const char* name;
    std::function<void(Monitor&)> block;
    std::function<void(Monitor&)> clear;
  } cases[] = {
      {"screen saver",
       [&](Monitor& m) {
         // The saver case first opens a card log-on, then lets one pass see the running saver
         // before the PIN-change marker exists.
         WriteAuth("/kc/card");
         Desktop([](FakeDesktop::Settings& s) { s.screenSaverRunning = true; });
         m.SessionWatchPass();
       },
       [&](Monitor&) { Desktop([](FakeDesktop::Settings& s) { s.screenSaverRunning = false; }); }},
      {"sleep", [](Monitor& m) { m.OnPowerMessage(PowerMessage::kWillSleep); },
       [](Monitor& m) { m.OnPowerMessage(PowerMessage::kPoweredOn); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The desktop is shared by both cases, so its settings go back to their defaults; a saver left
    // running would block the sleep case too.
    desktop_.Set([](FakeDesktop::Settings& s) { s = FakeDesktop::Settings{}; });
    Monitor monitor(desktop_);
    // The list of runs grows over the cases: the first one expects 0 and then 1, the second 1 and
    // then 2.
    size_t before = desktop_.runs().size();
    c.block(monitor);
    root_.WriteFile("user/ChangePIN", "Reader A");
    monitor.SessionWatchPass();
    monitor.SessionWatchPass();
    EXPECT_EQ(desktop_.runs().size(), before);
    EXPECT_TRUE(Exists("user/ChangePIN"));
    c.clear(monitor);
    monitor.SessionWatchPass();
    // Waits for the launch on the PIN-change thread before the monitor of this round is destroyed,
    // which stops and joins its threads.
    EXPECT_TRUE(PollUntil([&] { return desktop_.runs().size() == before + 1; }));
  }
}

// Launches a real program through the real desktop, since the fake one records arguments without
// passing them to a process.
TEST_F(MonitorTest, ChangePin_ReaderNameWithSpacesAndQuotesIsOneArgument) {
  // A stand-in application that records its arguments, one per line.
  root_.WriteFile("bin/changepin.app/Contents/MacOS/changepin",
                  "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.tmp\" && "
                  "mv \"$0.tmp\" \"$0.args\"\n");
  // The script writes to a file with the ending .tmp and renames it to .args at the end. A rename
  // shows the whole file at once, so the wait below cannot read half of it.
  std::string app = root_.Path("bin/changepin.app/Contents/MacOS/changepin");
  ASSERT_EQ(chmod(app.c_str(), 0755), 0);
  std::unique_ptr<session::Desktop> desktop = session::MakeLinuxDesktop();
  Monitor monitor(*desktop);
  // Blanks, both kinds of quotes and a command substitution: a shell in between would split the
  // name or replace $(id), and the recorded argument would differ.
  const std::string name = "Reader \"Q\" 'x' $(id) 00 01";
  root_.WriteFile("user/ChangePIN", name);
  monitor.SessionWatchPass();
  ASSERT_TRUE(PollUntil([&] { return Exists("bin/changepin.app/Contents/MacOS/changepin.args"); }));
  // Two lines for two arguments; there was no card log-on, so no -t follows.
  EXPECT_EQ(root_.ReadFile("bin/changepin.app/Contents/MacOS/changepin.args"), "-r\n" + name + "\n");
}

// --- another local user --------------------------------------------------------

// A second user makes run/tokens and plants the victim's session marker and
// PIN-change markers wherever it can (the shared run/ folder; the victim's
// own folder is closed to it): the victim's monitor arms nothing, starts
// nothing, and a card removal leaves the session alone.
TEST_F(MonitorTest, HostileUser_PlantedMarkersSteerNothing) {
  if (!testing::CanSwitchUser()) GTEST_SKIP() << "needs root";
  // The log-out setting makes a marker that was wrongly obeyed show up twice, in the count of
  // log-outs and in the end of the loop.
  WriteBehavior("\"CardRemovalBehavior\"=dword:00000002");
  const std::string run = root_.Path("run");
  const std::string sharedAuth = run + "/AUTH." + std::to_string(getuid());
  const std::string auth = AuthPath();
  const std::string userChangePin = root_.Path("user/ChangePIN");
  // The result names the step that went otherwise than planned: 1 the folder, 2 a planted file, 3
  // a way into the victim's folder. 0 means that all plants are in place and the victim's own
  // folder refused both names.
  ASSERT_EQ(testing::RunAsUser(testing::kOtherUid, [&] {
              if (mkdir((run + "/tokens").c_str(), 0755) != 0) return 1;
              for (const std::string& path : {sharedAuth, run + "/ChangePIN", run + "/tokens/ChangePIN"}) {
                // O_EXCL makes sure that the other user creates the file, and so owns it, instead
                // of opening one that is there.
                int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                const char* text = path == sharedAuth ? "/kc/card" : "Evil Reader";
                if (fd < 0 || write(fd, text, strlen(text)) < 0) return 2;
                close(fd);
              }
              // The victim's own folder is closed to it.
              for (const std::string& path : {userChangePin, auth})
                if (open(path.c_str(), O_WRONLY | O_CREAT, 0644) >= 0 || errno != EACCES) return 3;
              return 0;
            }),
            0);
  fake::InsertCard("Reader A", kAtr, Answer9000);
  StartAll();
  const int passes = monitor_.watchPasses();
  // Three more passes, so that the watch has had its chance to pick up a planted marker before the
  // flags are checked.
  ASSERT_TRUE(PollUntil([&] { return monitor_.watchPasses() >= passes + 3; }));
  ASSERT_TRUE(fake::WaitForBlockedWaits(1));
  EXPECT_FALSE(monitor_.flags().authenticationWithCard);
  fake::RemoveCard("Reader A");
  // The removal is handled and counted, so the zeros below come from a decision and not from a
  // loop that has not looked yet.
  ASSERT_TRUE(PollUntil([&] { return monitor_.removalActions() == 1; }));
  LetLoopRun();
  EXPECT_FALSE(loopEnded_);
  EXPECT_EQ(desktop_.logOuts(), 0);
  EXPECT_EQ(desktop_.screenSaverStarts(), 0);
  EXPECT_TRUE(desktop_.runs().empty());
  EXPECT_TRUE(Exists("run/AUTH." + std::to_string(getuid())));  // not even removed
}

// Before the victim's session starts, another user lays a file, a folder or
// a link at the shared name run/AUTH.<victim uid> and tries the victim's own
// folder. The marker that the victim, or root, then writes still arms the
// victim's monitor, and a card removal logs the victim out.
TEST_F(MonitorTest, HostileUser_PlantBeforeFirstUseLeavesRemovalArmed) {
  if (!testing::CanSwitchUser()) GTEST_SKIP() << "needs root";
  WriteBehavior("\"CardRemovalBehavior\"=dword:00000002");
  const uid_t victim = testing::kUserUid;
  const std::string name = "AUTH." + std::to_string(victim);
  const std::string shared = root_.Path("run/" + name);
  const std::string own = root_.Path("user/" + name);
  // The monitor below runs as the victim, and the folder has to belong to that user to be
  // accepted.
  ASSERT_EQ(chown(root_.Path("user").c_str(), victim, victim), 0);
  struct Case {
    const char* plant;
    bool rootWrites;
  };
  // Each of the three plants is tried with both writers. Root's marker is owned by uid 0 and the
  // victim's by the victim, the two owners that are accepted.
  const Case cases[] = {{"file", false}, {"folder", false}, {"link", false},
                        {"file", true},  {"folder", true},  {"link", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.plant) + (c.rootWrites ? ", root writes" : ", the victim writes"));
    // Clears the plant of the round before, which may be a folder, and a marker left by a failed
    // round, so the exclusive creations below start from nothing.
    testing::RemoveTree(shared);
    unlink(own.c_str());
    ASSERT_EQ(testing::RunAsUser(testing::kOtherUid, [&] {
                const std::string plant = c.plant;
                if (plant == "file") {
                  int fd = open(shared.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                  if (fd < 0) return 1;
                  close(fd);
                } else if (plant == "folder" ? mkdir(shared.c_str(), 0755) != 0
                                             : symlink("/dev/null", shared.c_str()) != 0) {
                  return 2;
                }
                // The plant alone is not enough: the attempt on the victim's own folder must fail
                // with EACCES, or the round proves nothing.
                return open(own.c_str(), O_WRONLY | O_CREAT, 0644) < 0 && errno == EACCES ? 0 : 3;
              }),
              0);
    if (c.rootWrites) {
      // Root may write anywhere, so this creates the file in the victim's folder; mode 0644 lets
      // the victim's monitor read it.
      int fd = open(own.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(write(fd, "/kc/card\n", 9), 9);
      close(fd);
    }
    EXPECT_EQ(testing::RunAsUser(victim, [&] {
                if (!c.rootWrites) {
                  // The path is made from the uid of the caller. It names the victim's marker
                  // because it is asked for while running as the victim.
                  int fd = open(SessionMarkerPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
                  if (fd < 0) return 1;
                  if (write(fd, "/kc/card\n", 9) != 9) return 2;
                  close(fd);
                }
                FakeDesktop desktop;
                Monitor monitor(desktop);
                // The monitor is built and driven as the victim too, since both the marker's name
                // and its accepted owners depend on the current uid. The flags are checked here
                // and a failed step comes back as its number.
                monitor.SessionWatchPass();
                if (!monitor.flags().authenticationWithCard) return 3;
                // The victim can remove root's file as well, because removing a name needs write
                // access to the folder, not to the file.
                if (access(own.c_str(), F_OK) == 0) return 4;  // read and removed
                (void)monitor.ActOnCardRemoval();
                return desktop.logOuts() == 1 ? 0 : 5;
              }),
              0);
  }
}

// A PIN-change marker in a user folder that is not the user's alone is not
// acted on.
TEST_F(MonitorTest, ChangePin_UserFolderOpenToOthers_NothingStarts) {
  root_.WriteFile("user/ChangePIN", "Reader A");
  ASSERT_EQ(chmod(root_.Path("user").c_str(), 0755), 0);
  monitor_.SessionWatchPass();
  // A second pass, so that a refusal that held just once would show.
  monitor_.SessionWatchPass();
  EXPECT_TRUE(desktop_.runs().empty());
  // The marker is neither read nor removed, which is why the pass after the mode goes back to 0700
  // can still launch the program.
  EXPECT_TRUE(Exists("user/ChangePIN"));
  ASSERT_EQ(chmod(root_.Path("user").c_str(), 0700), 0);
  monitor_.SessionWatchPass();
  EXPECT_TRUE(PollUntil([&] { return desktop_.runs().size() == 1; }));
}

// Root's session marker in a user folder that the user made read-only
// cannot be removed by the user's monitor: it is acted on once, not at every
// pass, until it changes.
TEST_F(MonitorTest, SessionMarker_NotRemovable_ActedOnOncePerVersion) {
  if (!testing::CanSwitchUser()) GTEST_SKIP() << "needs root";
  const std::string auth = root_.Path("user/AUTH." + std::to_string(testing::kUserUid));
  root_.WriteFile("user/AUTH." + std::to_string(testing::kUserUid), "/kc/card");
  ASSERT_EQ(chown(root_.Path("user").c_str(), testing::kUserUid, testing::kUserUid), 0);
  // Without write access to the folder the marker cannot be removed, yet nobody else has access
  // either, so the folder is still accepted. The steps must run as a normal user, since root would
  // not be held back by the mode.
  ASSERT_EQ(chmod(root_.Path("user").c_str(), 0500), 0);
  const int status = testing::RunAsUser(testing::kUserUid, [&] {
    FakeDesktop desktop;
    Monitor monitor(desktop);
    monitor.SessionWatchPass();
    if (!monitor.flags().authenticationWithCard) return 1;
    // If the marker were gone, the passes below would have nothing to ignore and the test would
    // prove nothing.
    if (access(auth.c_str(), F_OK) != 0) return 2;  // left behind
    // The card leaves: the log-on ends, and the marker left behind does not
    // open it again.
    (void)monitor.ActOnCardRemoval();
    // Both passes meet the same file version. Reading it again would open the log-on anew and give
    // the result 3.
    monitor.SessionWatchPass();
    monitor.SessionWatchPass();
    return monitor.flags().authenticationWithCard ? 3 : 0;
  });
  EXPECT_EQ(status, 0);
}

// --- the program: a real monitor process ----------------------------------------

// The program over the fake PC/SC and a fake desktop.
std::string Testprog() {
  return tl::testing::BuiltFile(TL_CARDMONITOR_TESTPROG);
}

class EndSignal : public ::testing::TestWithParam<int> {};

// SIGPIPE does not end the program; an end signal does, with status 0 and
// its lock file removed.
TEST_P(EndSignal, SurvivesSigPipeThenExitsWithZero) {
  testing::TempRoot root;
  ProgramProcess program(Testprog());
  ASSERT_GT(program.pid(), 0);
  ASSERT_TRUE(program.WaitForBanner());
  // The lock file exists once the banner is out, and it holds the process id and a line feed.
  ASSERT_EQ(root.ReadFile(std::string("user/") + kMonitorLockName), std::to_string(program.pid()) + "\n");
  // SIGPIPE is delivered first (lower number); it must not end the program.
  ASSERT_EQ(kill(program.pid(), SIGPIPE), 0);
  ASSERT_EQ(kill(program.pid(), GetParam()), 0);
  ASSERT_EQ(kill(program.pid(), GetParam()), 0);  // a further one is ignored
  int status = program.Wait();
  // Tells an exit of the program's own from a death by signal, which would leave the lock file
  // behind.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  struct stat info;
  EXPECT_NE(lstat(root.Path(std::string("user/") + kMonitorLockName).c_str(), &info), 0)
      << kMonitorLockName << " left behind";
}

INSTANTIATE_TEST_SUITE_P(Program, EndSignal, ::testing::Values(SIGHUP, SIGINT, SIGQUIT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) {
                           // Gives the short name of the signal, so the cases are called HUP, INT,
                           // QUIT and TERM.
                           return std::string(sigabbrev_np(info.param));
                         });

// --- the program: options and one monitor per user ---------------------------------

struct OptionCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  bool usageOnOutput;  // else on standard error
};

class Options : public ::testing::TestWithParam<OptionCase> {};

TEST_P(Options, UnknownOptionRefused_HelpKept) {
  const OptionCase& c = GetParam();
  testing::TempRoot root;
  ProgramProcess::Options options;
  options.args = c.args;
  ProgramProcess program(Testprog(), options);
  ASSERT_GT(program.pid(), 0);
  EXPECT_EQ(program.ExitStatus(), c.status) << program.errors();
  const std::string& usage = c.usageOnOutput ? program.output() : program.errors();
  EXPECT_NE(usage.find("usage: tlcardmonitor\n"), std::string::npos) << usage;
  EXPECT_EQ(program.errors().find("start successful"), std::string::npos);
  if (!c.usageOnOutput) {
    // rfind with position 0 matches at the very start, so the message must be the first thing
    // written. It names the first argument: for "--help --bogus" that is --help, which counts as
    // known only when it stands alone.
    EXPECT_EQ(program.errors().rfind("tlcardmonitor: unknown option: " + c.args.front() + "\n", 0), 0u)
        << program.errors();
  }
  // Nothing started: no lock taken in the user's folder.
  struct stat info;
  EXPECT_NE(lstat(root.Path(std::string("user/") + kMonitorLockName).c_str(), &info), 0);
}

INSTANTIATE_TEST_SUITE_P(Program, Options,
                         ::testing::Values(OptionCase{"Bogus", {"--bogus"}, 2, false},
                                           OptionCase{"NoDaemonIsNotOurs", {"-NoDaemon"}, 2, false},
                                           OptionCase{"Operand", {"now"}, 2, false},
                                           OptionCase{"HelpWithMore", {"--help", "--bogus"}, 2, false},
                                           OptionCase{"Help", {"--help"}, 0, true},
                                           OptionCase{"ShortHelp", {"-h"}, 0, true}),
                         [](const ::testing::TestParamInfo<OptionCase>& info) {
                           return std::string(info.param.name);
                         });

// A second monitor of the same user says why and ends with status 3 before
// its banner, leaving the first one's lock file as it was; the lock goes
// with the first one's process, even on SIGKILL (the file stays then), and
// a clean end removes the file.
TEST(Program, SecondMonitorRefused_WhileTheFirstRuns) {
  testing::TempRoot root;
  const std::string lockFile = std::string("user/") + kMonitorLockName;
  ProgramProcess first(Testprog());
  ASSERT_TRUE(first.WaitForBanner());
  ProgramProcess second(Testprog());
  // The refused program ends by itself, so its exit status can be waited for without a signal.
  EXPECT_EQ(second.ExitStatus(), kExitAlreadyRunning);
  EXPECT_EQ(second.errors(), "tlcardmonitor: a card-removal monitor of this user runs already (process " +
                                 std::to_string(first.pid()) + "); not started\n");
  // The refused monitor must not have written its own id over the first one's.
  EXPECT_EQ(root.ReadFile(lockFile), std::to_string(first.pid()) + "\n");
  ASSERT_EQ(kill(first.pid(), SIGKILL), 0);
  // Waits until the killed process is gone, because its lock is dropped by then and the third
  // monitor can take it.
  first.Wait();
  EXPECT_EQ(root.ReadFile(lockFile), std::to_string(first.pid()) + "\n");
  // Starts although the file is still there and names a dead process: the lock decides, not the
  // file. The file then names the third process.
  ProgramProcess third(Testprog());
  ASSERT_TRUE(third.WaitForBanner());
  ProgramProcess fourth(Testprog());
  EXPECT_EQ(fourth.ExitStatus(), kExitAlreadyRunning);
  EXPECT_EQ(root.ReadFile(lockFile), std::to_string(third.pid()) + "\n");
  ASSERT_EQ(kill(third.pid(), SIGTERM), 0);
  const int status = third.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  struct stat info;
  EXPECT_NE(lstat(root.Path(lockFile).c_str(), &info), 0) << kMonitorLockName << " left behind";
}

// The installed layout without XDG_RUNTIME_DIR: each user's fallback folder
// run/user/<uid>. A monitor of another user is not refused; a second one of
// either user is.
TEST(Program, SecondMonitorRefused_OnlyForTheSameUser) {
  if (!testing::CanSwitchUser()) GTEST_SKIP() << "needs root";
  testing::TempRoot root;
  ASSERT_EQ(mkdir(root.Path("run/user").c_str(), 0755), 0);
  // The other user's fallback folder is made in advance and must be ready before that user's
  // monitor starts.
  ASSERT_EQ(paths::MakeSharedUserDir(testing::kOtherUid, testing::kOtherUid), paths::UserDirStatus::kOk);
  // The other user runs a copy: the build tree may be closed to it.
  const std::string program = testing::ReachableCopy(Testprog(), root.Path("prog"));
  ASSERT_FALSE(program.empty());
  // The copied program looks for its shared libraries beside itself, for the same reason that it
  // was copied.
  const std::vector<std::string> env = {"LD_LIBRARY_PATH=" + root.Path("prog")};
  const uid_t me = getuid();
  ProgramProcess mine(program, {{}, 0, true, env});
  ASSERT_TRUE(mine.WaitForBanner()) << mine.errors();
  ProgramProcess other(program, {{}, testing::kOtherUid, true, env});
  ASSERT_TRUE(other.WaitForBanner()) << other.errors();
  // Both first monitors are still running here, so each user has one monitor to be refused by.
  for (uid_t uid : {me, testing::kOtherUid}) {
    SCOPED_TRACE("uid " + std::to_string(uid));
    ProgramProcess second(program, {{}, uid, true, env});
    EXPECT_EQ(second.ExitStatus(), kExitAlreadyRunning);
    EXPECT_NE(second.errors().find("runs already"), std::string::npos) << second.errors();
    // Each user's file still names that user's first monitor, so the refused one neither wrote to
    // it nor took the other user's for its own.
    EXPECT_EQ(root.ReadFile("run/user/" + std::to_string(uid) + "/" + kMonitorLockName),
              std::to_string((uid == me ? mine : other).pid()) + "\n");
  }
}

// A monitor that starts while its user's folder is refused says so and runs;
// once the folder can be used, it finds the first monitor's lock and ends.
TEST(Program, SecondMonitorRefused_OnceTheRefusedFolderCanBeUsed) {
  testing::TempRoot root;
  ProgramProcess first(Testprog());
  ASSERT_TRUE(first.WaitForBanner());
  // Access for the group is enough to have the folder refused. The first monitor took its lock
  // before and keeps it through its open descriptor.
  ASSERT_EQ(chmod(root.Path("user").c_str(), 0750), 0);
  ProgramProcess second(Testprog());
  // The banner comes although the lock could not be tried: a refused folder puts the lock off and
  // does not stop the start.
  ASSERT_TRUE(second.WaitForBanner());
  EXPECT_NE(second.errors().find("user folder refused"), std::string::npos) << second.errors();
  ASSERT_EQ(chmod(root.Path("user").c_str(), 0700), 0);
  // With the folder usable again, the session watch tries the lock, finds the first monitor and
  // ends this one with the same status as a refusal at start.
  EXPECT_EQ(second.ExitStatus(), kExitAlreadyRunning);
  EXPECT_NE(second.errors().find("another card-removal monitor of this user runs (process " +
                                 std::to_string(first.pid()) + "); this one ends"),
            std::string::npos)
      << second.errors();
  // With WNOHANG, 0 means that the child exists and has not ended.
  EXPECT_EQ(waitpid(first.pid(), nullptr, WNOHANG), 0);  // the first one runs on
}

}  // namespace
}  // namespace tl::cardmonitor
