// The session platform: program runs without a shell, the token daemon's
// keychain list, lock requests and its files for one reader, and the power
// fake.
#include "tl/session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "run_program.h"
#include "tl/test_support.h"
#include "tokend/reader_token.h"
#include "tokend/token_file.h"

namespace tl::session {
namespace {

TEST(SpawnAndWait_Arguments, ReachProgramUnchangedAsOneArgumentEach) {
  auto result = SpawnAndWait("/usr/bin/printf", {"[%s]", "Reader \"A\" 01", "$(id)", "a;b|c"}, 200);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(ExitedWithZero(result));
  EXPECT_EQ(result->output, "[Reader \"A\" 01][$(id)][a;b|c]");
}

TEST(SpawnAndWait_Capture, KeepsOnlyTheFirstBytesAndDrainsTheRest) {
  std::string big(100000, 'x');
  auto result = SpawnAndWait("/usr/bin/printf", {"%s", big}, 10);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(ExitedWithZero(result));
  EXPECT_EQ(result->output, "xxxxxxxxxx");
}

TEST(SpawnAndWait_Failures, MissingProgramAndNonZeroExit) {
  EXPECT_FALSE(SpawnAndWait("/nonexistent/program", {}).has_value());
  auto result = SpawnAndWait("/usr/bin/false", {});
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(ExitedWithZero(result));
}

class TokensTest : public ::testing::Test {
 protected:
  // Moves a new file into tokens/: one event, a marker.
  void MoveIn(const std::string& name) {
    root_.WriteFile(name, "");
    ASSERT_EQ(std::rename(root_.Path(name).c_str(), root_.Path("user/tokens/" + name).c_str()), 0);
  }

  testing::TempRoot root_;
  std::unique_ptr<Desktop> desktop_ = MakeLinuxDesktop();
};

TEST_F(TokensTest, KeychainSearchList_RegularFilesOnlySorted) {
  EXPECT_FALSE(desktop_->KeychainSearchList().has_value());  // no folder yet
  root_.WriteFile("user/tokens/b-token", "");
  root_.WriteFile("user/tokens/a-token", "");
  root_.WriteFile("user/tokens/a-token.lock", "");
  ASSERT_EQ(mkdir(root_.Path("user/tokens/folder").c_str(), 0755), 0);
  ASSERT_EQ(symlink(root_.Path("user/tokens/a-token").c_str(), root_.Path("user/tokens/link").c_str()), 0);
  auto list = desktop_->KeychainSearchList();
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, (std::vector<std::string>{root_.Path("user/tokens/a-token"), root_.Path("user/tokens/b-token")}));
}

TEST_F(TokensTest, LockKeychain_CreatesRequestOnceAndRefusesOtherPaths) {
  root_.WriteFile("user/tokens/card", "");
  std::string path = root_.Path("user/tokens/card");
  EXPECT_TRUE(desktop_->LockKeychain(path));
  struct stat info;
  ASSERT_EQ(lstat((path + ".lock").c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_TRUE(desktop_->LockKeychain(path));  // already requested

  // A planted link is not followed.
  root_.WriteFile("target", "keep");
  ASSERT_EQ(symlink(root_.Path("target").c_str(), root_.Path("user/tokens/other.lock").c_str()), 0);
  root_.WriteFile("user/tokens/other", "");
  EXPECT_FALSE(desktop_->LockKeychain(root_.Path("user/tokens/other")));
  EXPECT_EQ(root_.ReadFile("target"), "keep");

  EXPECT_FALSE(desktop_->LockKeychain(root_.Path("run/tokens/card")));  // the old shared place
  EXPECT_FALSE(desktop_->LockKeychain(root_.Path("user/tokens/../tlregcard.reg")));
}

// The token files are used only while the user's folder is the user's alone.
TEST_F(TokensTest, KeychainSearchListAndLock_UserFolderOpenToOthersIsRefused) {
  root_.WriteFile("user/tokens/card", "");
  ASSERT_EQ(chmod(root_.Path("user").c_str(), 0711), 0);
  EXPECT_FALSE(desktop_->KeychainSearchList().has_value());
  EXPECT_FALSE(desktop_->LockKeychain(root_.Path("user/tokens/card")));
  struct stat info;
  EXPECT_NE(lstat(root_.Path("user/tokens/card.lock").c_str(), &info), 0);
}

// What the daemon's files tell of a reader: its flock held (here by another
// open file of this process, as a daemon holds it) and a token file naming
// the reader. Files that a daemon does not publish, and stale files beside a
// daemon that is gone, tell what they are.
TEST_F(TokensTest, KeychainOfReader_DaemonLockAndTokenFile) {
  const std::string reader = "Tolvane Sim 00 00", other = "Tolvane Sim 01 00";
  auto token = [&](const std::string& name, const std::string& of) {
    root_.WriteFile("user/tokens/" + name, Tokend::FormatTokenFile({of, root_.Path("user/tokens/" + name + ".sock")}));
  };
  auto answer = [&](const std::string& of) {
    const ReaderKeychain keychain = desktop_->KeychainOfReader(of);
    return std::pair(keychain.served, keychain.listed);
  };
  using Served = std::pair<bool, bool>;
  EXPECT_EQ(answer(reader), Served(false, false));  // no tokens/ yet

  // Not a token of the reader: another reader's, a temporary file, a lock
  // request, a link, a folder, a file that is not a token file.
  token("other-token", other);
  token(".new-card", reader);
  token("card.lock", reader);
  root_.WriteFile("elsewhere", Tokend::FormatTokenFile({reader, "/tmp/s"}));
  ASSERT_EQ(symlink(root_.Path("elsewhere").c_str(), root_.Path("user/tokens/link").c_str()), 0);
  ASSERT_EQ(mkdir(root_.Path("user/tokens/folder").c_str(), 0700), 0);
  root_.WriteFile("user/tokens/garbage", "reader=" + reader + "\n");
  EXPECT_EQ(answer(reader), Served(false, false));
  EXPECT_EQ(answer(other), Served(false, true));  // a stale token: no daemon serves it

  const std::string lockFile = root_.Path("user/" + Tokend::DaemonLockName(reader));
  const int lock = open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  EXPECT_EQ(answer(reader), Served(false, false));  // the file alone is no daemon
  ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(answer(reader), Served(true, false));
  EXPECT_EQ(answer(other), Served(false, true));
  token("MR-4090", reader);
  EXPECT_EQ(answer(reader), Served(true, true));

  ASSERT_EQ(flock(lock, LOCK_UN), 0);  // the daemon is gone, its file stale
  EXPECT_EQ(answer(reader), Served(false, true));
  close(lock);

  // Nothing while the user's folder is not the user's alone.
  ASSERT_EQ(chmod(root_.Path("user").c_str(), 0711), 0);
  EXPECT_EQ(answer(reader), Served(false, false));
}

// What a keychain watch reported, in order.
class Changes {
 public:
  std::function<void(const std::string&)> Callback() {
    return [this](const std::string& name) {
      std::lock_guard lock(mutex_);
      names_.push_back(name);
      seen_.notify_all();
    };
  }
  // The names up to and including `last` (30 s at most).
  std::vector<std::string> Until(const std::string& last) {
    std::unique_lock lock(mutex_);
    seen_.wait_for(lock, std::chrono::seconds(30),
                   [&] { return std::find(names_.begin(), names_.end(), last) != names_.end(); });
    return names_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable seen_;
  std::vector<std::string> names_;
};

// Events come in order: once the marker's arrive, every earlier one has.
TEST_F(TokensTest, WatchKeychainList_TokenFilesReportedLockRequestsAndFoldersNot) {
  ASSERT_EQ(mkdir(root_.Path("user/tokens").c_str(), 0700), 0);
  Changes changes;
  auto watch = desktop_->WatchKeychainList(changes.Callback());
  ASSERT_NE(watch, nullptr);
  root_.WriteFile("user/tokens/card.lock", "");
  ASSERT_EQ(mkdir(root_.Path("user/tokens/folder").c_str(), 0700), 0);
  root_.WriteFile("user/tokens/card", "token");
  ASSERT_EQ(unlink(root_.Path("user/tokens/card.lock").c_str()), 0);
  ASSERT_EQ(std::rename(root_.Path("user/tokens/card").c_str(), root_.Path("user/tokens/renamed").c_str()), 0);
  ASSERT_EQ(unlink(root_.Path("user/tokens/renamed").c_str()), 0);
  MoveIn("marker");
  const std::vector<std::string> seen = changes.Until("marker");
  // card: created, closed after writing, moved out; renamed: moved in, deleted.
  EXPECT_EQ(seen, (std::vector<std::string>{"card", "card", "card", "renamed", "renamed", "marker"}));
}

TEST_F(TokensTest, WatchKeychainList_NoFolderOrRefusedUserFolderFails) {
  Changes changes;
  EXPECT_EQ(desktop_->WatchKeychainList(changes.Callback()), nullptr);  // no tokens/ yet
  root_.WriteFile("elsewhere/card", "");
  ASSERT_EQ(symlink(root_.Path("elsewhere").c_str(), root_.Path("user/tokens").c_str()), 0);
  EXPECT_EQ(desktop_->WatchKeychainList(changes.Callback()), nullptr);  // a link is not followed
  ASSERT_EQ(unlink(root_.Path("user/tokens").c_str()), 0);
  ASSERT_EQ(mkdir(root_.Path("user/tokens").c_str(), 0700), 0);
  ASSERT_EQ(chmod(root_.Path("user").c_str(), 0711), 0);
  EXPECT_EQ(desktop_->WatchKeychainList(changes.Callback()), nullptr);
  ASSERT_EQ(chmod(root_.Path("user").c_str(), 0700), 0);
  EXPECT_NE(desktop_->WatchKeychainList(changes.Callback()), nullptr);
}

// Destroying a watch ends its thread: nothing is reported after.
TEST_F(TokensTest, WatchKeychainList_DestroyedWatchReportsNothingMore) {
  ASSERT_EQ(mkdir(root_.Path("user/tokens").c_str(), 0700), 0);
  Changes gone, kept;
  auto first = desktop_->WatchKeychainList(gone.Callback());
  auto second = desktop_->WatchKeychainList(kept.Callback());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  MoveIn("one");
  EXPECT_EQ(gone.Until("one"), std::vector<std::string>{"one"});
  first.reset();
  MoveIn("two");
  EXPECT_EQ(kept.Until("two"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(gone.Until("one"), std::vector<std::string>{"one"});
}

TEST(FakeDesktop_WatchKeychainList, FiresLiveWatchesOnlyAndFailsWhenUnwatchable) {
  FakeDesktop desktop;
  Changes changes;
  auto watch = desktop.WatchKeychainList(changes.Callback());
  ASSERT_NE(watch, nullptr);
  EXPECT_EQ(desktop.FireKeychainChange("card"), 1);
  EXPECT_EQ(changes.Until("card"), std::vector<std::string>{"card"});
  watch.reset();
  EXPECT_EQ(desktop.FireKeychainChange("card"), 0);
  desktop.Set([](FakeDesktop::Settings& s) { s.keychainsWatchable = false; });
  EXPECT_EQ(desktop.WatchKeychainList(changes.Callback()), nullptr);
}

TEST(FakePowerNotifications_Deliver, RunsCallbackOnRunThreadUntilStopped) {
  FakePowerNotifications power;
  EXPECT_FALSE(power.Deliver(PowerMessage::kWillSleep));  // not running
  std::vector<PowerMessage> seen;
  std::thread runner([&] { power.Run([&](PowerMessage m) { seen.push_back(m); }); });
  ASSERT_TRUE(testing::PollUntil([&] { return power.running(); }));
  EXPECT_TRUE(power.Deliver(PowerMessage::kWillSleep));
  EXPECT_TRUE(power.Deliver(PowerMessage::kPoweredOn));
  power.Stop();
  runner.join();
  EXPECT_EQ(seen, (std::vector<PowerMessage>{PowerMessage::kWillSleep, PowerMessage::kPoweredOn}));
}

// Without a logind session of this user (none for this process, and
// XDG_SESSION_ID naming none or nothing plausible), there is nothing to lock
// or end, and both actions fail.
TEST(LinuxDesktop_HasOwnSession, NoLogindSessionOfTheUser_NothingToLockOrEnd) {
  char* id = nullptr;
  const bool inSession = sd_pid_get_session(0, &id) >= 0 || sd_uid_get_display(getuid(), &id) >= 0;
  free(id);
  if (inSession) GTEST_SKIP() << "runs in a logind session of this user";
  const char* saved = getenv("XDG_SESSION_ID");
  const std::string kept = saved != nullptr ? saved : "";
  std::unique_ptr<Desktop> desktop = MakeLinuxDesktop();
  for (const char* value : {static_cast<const char*>(nullptr), "c4711", "../../etc/passwd"}) {
    SCOPED_TRACE(value != nullptr ? value : "(unset)");
    if (value != nullptr)
      setenv("XDG_SESSION_ID", value, 1);
    else
      unsetenv("XDG_SESSION_ID");
    EXPECT_FALSE(desktop->HasOwnSession());
    EXPECT_FALSE(desktop->StartScreenSaver());
    EXPECT_FALSE(desktop->LogOut());
  }
  if (saved != nullptr)
    setenv("XDG_SESSION_ID", kept.c_str(), 1);
  else
    unsetenv("XDG_SESSION_ID");
}

}  // namespace
}  // namespace tl::session
