// The layer's PIN prompt for a job of an interactive shell on a
// pseudo-terminal, without a display, through a real tlcached running the
// built tlpinprompt with a stand-in pinentry that asks on the terminal: a
// job in the background is stopped until fg and asked then; one that cannot
// be stopped is not asked.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cached_harness.h"
#include "tl/paths.h"
#include "tl/test_shell.h"
#include "tl/test_support.h"

namespace {

using tl::testing::Shell;

class LayerPromptForegroundOnly : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_ = std::make_unique<tl::cached::testing::DaemonProcess>(root_.Path("cached.log"));
    ASSERT_TRUE(daemon_->ready());
    ASSERT_TRUE(tl::cached::testing::InstallPinentry("FAKE_LOG='" + root_.Path("log") + "'\n" +
                                                     tl::testing::kTerminalPinentry));
    const std::string pinentry = tl::paths::InstallPath("pinentry/pinentry");
    ASSERT_EQ(symlink(pinentry.c_str(), (pinentry + "-curses").c_str()), 0);
    // The terminal, its type, no display; the roots of the test.
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TERM=vt100", "PS1=$ "};
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      for (const char* prefix : {"TOLVANE_", "ASAN_OPTIONS=", "LSAN_OPTIONS=", "UBSAN_OPTIONS="})
        if (entry.rfind(prefix, 0) == 0) env.push_back(entry);
    }
    shell_ = std::make_unique<Shell>(env);
    ASSERT_EQ(shell_->WaitFor("(\\$ )"), "$ ") << shell_->seen();
  }

  tl::testing::TempRoot root_;
  std::unique_ptr<tl::cached::testing::DaemonProcess> daemon_;
  std::unique_ptr<Shell> shell_;
};

// A job in the background asks for the PIN: it is stopped, no prompt starts
// and a line typed meanwhile reaches the shell whole; after fg the prompt
// asks on the terminal and the PIN typed there is verified; the terminal's
// modes are as before.
TEST_F(LayerPromptForegroundOnly, BackgroundJob_StoppedUntilFgThenAsked) {
  termios before{}, after{};
  ASSERT_TRUE(shell_->Modes(&before));
  shell_->Type(tl::testing::BuiltFile(TL_PROMPT_ASK_PATH) + std::string(" > ") + root_.Path("out") +
               " 2>&1 & printf 'job=%s\\n' $!\n");
  const std::string job = shell_->WaitFor("job=([0-9]+)");
  ASSERT_FALSE(job.empty()) << shell_->seen();
  EXPECT_TRUE(
      tl::testing::PollUntil([&] { return tl::testing::ProcessState(job) == 'T'; }, std::chrono::seconds(10)))
      << "state " << tl::testing::ProcessState(job);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(root_.ReadFile("log.starts"), "") << "a prompt started for a job in the background";
  shell_->Type("printf 'typed-%s\\n' whole\n");
  EXPECT_EQ(shell_->WaitFor("(typed-whole)"), "typed-whole") << shell_->seen();

  shell_->Type("fg; printf 'ended=%s\\n' $?\n");
  ASSERT_EQ(shell_->WaitFor("(ASK-PIN)"), "ASK-PIN") << shell_->seen();
  shell_->Type("4321\n");
  const std::string ended = shell_->WaitFor("ended=([0-9]+)");
  if (ended.empty()) kill(-std::stoi(job), SIGKILL);
  EXPECT_EQ(ended, "0") << shell_->seen();
  EXPECT_EQ(root_.ReadFile("out"), "rc=0 pin=4321\n");
  EXPECT_EQ(root_.ReadFile("log.starts"), "started\n");
  ASSERT_TRUE(shell_->Modes(&after));
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
}

// A job in the background that cannot be stopped (SIGTTIN ignored): no
// prompt, the answer of no prompt (kZnvNoPrompt, DRXH_NOT_AUTHENTICATED to
// the caller) and the reason, one line on standard error.
TEST_F(LayerPromptForegroundOnly, BackgroundJobIgnoringSigttin_NoPromptAndTheReason) {
  shell_->Type("(trap '' TTIN; exec " + std::string(tl::testing::BuiltFile(TL_PROMPT_ASK_PATH)) + " > " +
               root_.Path("out") + " 2> " + root_.Path("err") + ") & wait $!; printf 'ended=%s\\n' $?\n");
  EXPECT_EQ(shell_->WaitFor("ended=([0-9]+)"), "0") << shell_->seen();
  EXPECT_EQ(root_.ReadFile("out"), "rc=-6 pin=\n");
  EXPECT_EQ(root_.ReadFile("err"),
            "libdrxhat: no PIN prompt: in the background of its terminal, and SIGTTIN is ignored\n");
  EXPECT_EQ(root_.ReadFile("log.starts"), "");
}

}  // namespace
