// The PIN asked on the user's terminal: a signing process on a
// pseudo-terminal logs in with a prompted PIN; the cache daemon runs the
// real bin/tlpinprompt, which runs pinentry-curses on that terminal. A wrong
// PIN typed there brings the message library's "Try again" dialog (also on
// the terminal), and the right PIN then signs. A process with a display that
// has no dialog of its own is asked on its terminal too. The card taken out
// while the prompt asks ends the call with the removed card, the terminal
// in its modes of before. Runs under testing/e2e's rig.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cached_harness.h"
#include "drxh_client.h"
#include "tl/e2e/vpcd_bridge.h"
#include "tl/sim/log.h"
#include "tl/test_support.h"

namespace {

namespace client = tl::drxh::client;
using namespace std::chrono_literals;

std::string BuiltFile(const std::string& relativeToBuild) {
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
  return (exe.parent_path().parent_path() / relativeToBuild).string();
}

// A child on a new pseudo-terminal; what it draws is collected.
class Terminal {
 public:
  Terminal(const std::vector<std::string>& args, const std::vector<std::string>& environment) {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    pid_ = forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      std::vector<char*> argv, envp;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
  }
  ~Terminal() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  bool started() const { return pid_ > 0; }
  std::string slave() const {
    char name[128] = {};
    return master_ >= 0 && ptsname_r(master_, name, sizeof name) == 0 ? name : "";
  }

  // Reads until the screen output since the last mark holds the text.
  bool WaitFor(const std::string& text, std::chrono::milliseconds bound = 30s) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (seen_.find(text, mark_) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(master_, chunk, sizeof chunk);
      if (n <= 0) return false;
      seen_.append(chunk, static_cast<size_t>(n));
    }
    mark_ = seen_.find(text, mark_) + text.size();
    return true;
  }
  void Type(const std::string& keys) { ASSERT_EQ(write(master_, keys.data(), keys.size()), ssize_t(keys.size())); }
  // The exit status once the child ends (draining its output), -1 if not.
  int Finish(std::chrono::milliseconds bound = 60s) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        Drain();
        return status_;
      }
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
        char chunk[4096];
        const ssize_t n = read(master_, chunk, sizeof chunk);
        if (n > 0) seen_.append(chunk, static_cast<size_t>(n));
      }
    }
    return -1;
  }
  const std::string& seen() const { return seen_; }

 private:
  void Drain() {
    char chunk[4096];
    pollfd p{master_, POLLIN, 0};
    while (poll(&p, 1, 0) > 0) {
      const ssize_t n = read(master_, chunk, sizeof chunk);
      if (n <= 0) break;
      seen_.append(chunk, static_cast<size_t>(n));
    }
  }
  pid_t pid_ = -1;
  int master_ = -1;
  int status_ = -1;
  std::string seen_;
  size_t mark_ = 0;
};

// The rig's card in its first reader, the daemon with the real prompt
// program, and the signer's environment.
class TerminalPromptE2e : public ::testing::Test {
 protected:
  // False (the test skipped) where the rig or pinentry-curses is missing.
  bool Start(std::vector<std::string> daemonArgs = {"-NoDaemon", "-NoCardMonitor"}) {
    const auto address = tl::e2e::RigAddress();
    if (!address) {
      skip_ = "runs under testing/e2e/pcscd-rig.sh";
      return false;
    }
    if (access("/usr/bin/pinentry-curses", X_OK) != 0) {
      skip_ = "pinentry-curses is not installed";
      return false;
    }
    EXPECT_TRUE(client::InstallModules(root_.path(), card_));
    EXPECT_TRUE(client::WriteRegistry(root_.path(), card_.registry + client::PinCachePolicy(false)));
    root_.EnableTrace();
    std::filesystem::create_directories(root_.Path("bin"));
    std::filesystem::create_symlink(BuiltFile("platform/pinprompt/tlpinprompt"), root_.Path("bin/tlpinprompt"));
    daemon_ = std::make_unique<tl::cached::testing::DaemonProcess>(root_.Path("cached.log"), daemonArgs);
    EXPECT_TRUE(daemon_->ready());
    bridge_ = std::make_unique<tl::e2e::VpcdBridge>(card_.sim, *address);
    EXPECT_TRUE(bridge_->Insert());
    return !::testing::Test::HasFailure();
  }

  // The card's APDU log beside the daemon's log and the trace, for a failed
  // test's kept root.
  void TearDown() override {
    if (bridge_) root_.WriteFile("apdu.log", tl::sim::FormatLog(card_.sim->Log()));
  }

  // The signer's environment: the roots and the rig, a terminal type, no display.
  static std::vector<std::string> Environment() {
    std::vector<std::string> environment = {"TERM=vt100", "PATH=/usr/bin:/bin"};
    for (const char* name : {"TOLVANE_ROOT", "TOLVANE_RUN_DIR", "TOLVANE_NAMED_DIR", "TOLVANE_ETC_DIR",
                             "TOLVANE_USER_DIR", "TL_VPCD_HOST", "TL_VPCD_PORT", "TL_RIG_READER", "TL_RIG_DIR",
                             "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* value = getenv(name)) environment.push_back(std::string(name) + "=" + value);
    }
    return environment;
  }

  static std::vector<std::string> Signer() {
    return {BuiltFile("cardservice/tl_drxh_signer"), "--login", "--count", "1"};
  }

  // A wrong PIN typed at the prompt, "Try again" confirmed, then the card's
  // PIN: the signer signs.
  void WrongPinThenRightOne(Terminal& terminal) {
    ASSERT_TRUE(terminal.WaitFor("PIN")) << terminal.seen();
    terminal.Type("999999\r");
    ASSERT_TRUE(terminal.WaitFor("Try again")) << terminal.seen();
    terminal.Type("\r");
    ASSERT_TRUE(terminal.WaitFor("PIN")) << terminal.seen();
    terminal.Type(card_.pin + "\r");
    EXPECT_EQ(terminal.Finish(), 0) << terminal.seen();
    EXPECT_NE(terminal.seen().find("signed=1 failed=0"), std::string::npos) << terminal.seen();
  }

  tl::testing::TempRoot root_;
  const client::SimulatedCard card_ = client::MakeSimulatedCard(client::CardKind::kGsc);
  std::unique_ptr<tl::cached::testing::DaemonProcess> daemon_;
  std::unique_ptr<tl::e2e::VpcdBridge> bridge_;
  std::string skip_;
};

TEST_F(TerminalPromptE2e, DRXHAuthenticate_PromptsOnTerminalAndOffersRetry) {
  if (!Start()) {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    return;
  }
  Terminal terminal(Signer(), Environment());
  ASSERT_TRUE(terminal.started());

  WrongPinThenRightOne(terminal);
}

// A process with DISPLAY set, and no pinentry that can show a dialog there
// (pinentry is pinentry-curses, or a desktop one without that display): the
// PIN, and after a wrong one "Try again", are asked on its terminal.
TEST_F(TerminalPromptE2e, DRXHAuthenticate_DisplayWithoutDialog_FallsBackToTerminal) {
  if (!Start()) {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    return;
  }
  std::vector<std::string> environment = Environment();
  environment.push_back("DISPLAY=:97");
  Terminal terminal(Signer(), environment);
  ASSERT_TRUE(terminal.started());
  WrongPinThenRightOne(terminal);
}

// The card taken out of the first reader while pinentry-curses asks: the
// daemon's card watch ends the prompt, the call answers DRXH_REMOVED_CARD
// (-18048), and the terminal has its modes of before the prompt.
TEST_F(TerminalPromptE2e, DRXHAuthenticate_RemovedDuringPrompt_RemovedCardAndTerminalPutBack) {
  if (!Start({"-NoDaemon"})) {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    return;
  }
  // The card watch looks at the reader 5 s after the daemon's start.
  const auto watching = std::chrono::steady_clock::now() + 7s;
  Terminal terminal(Signer(), Environment());
  ASSERT_TRUE(terminal.started());
  const int slave = open(terminal.slave().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  termios before{}, during{}, after{};
  ASSERT_EQ(tcgetattr(slave, &before), 0);

  ASSERT_TRUE(terminal.WaitFor("PIN")) << terminal.seen();
  std::this_thread::sleep_until(watching);
  ASSERT_EQ(tcgetattr(slave, &during), 0);
  EXPECT_NE(during.c_lflag, before.c_lflag) << "the dialog did not take the terminal";
  bridge_->Remove();
  ASSERT_TRUE(terminal.WaitFor("code=")) << terminal.seen();
  terminal.Finish();
  EXPECT_NE(terminal.seen().find("code=-18048"), std::string::npos) << terminal.seen();
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  close(slave);
}

}  // namespace
