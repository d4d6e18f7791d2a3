// The tlconsole program's own options, run as a user runs it: --help prints
// the usage and exits 0 before the application object exists; an unknown
// option is refused with the usage, Qt's own options reach Qt. The program
// runs without a display on the xcb platform, where making a window would
// end it with a failure, and with an install root that does not exist.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tl/test_support.h"

namespace {

struct Ran {
  int status = -1;
  std::string out, err;
};

std::string Drain(int fd) {
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

Ran RunConsole(const std::vector<std::string>& options, const std::string& root) {
  const std::string program = tl::testing::BuiltFile(TL_CONSOLE_PROGRAM);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& option : options) argv.push_back(const_cast<char*>(option.c_str()));
  argv.push_back(nullptr);
  const std::string rootVar = "TOLVANE_ROOT=" + root;
  char platform[] = "QT_QPA_PLATFORM=xcb";
  std::vector<char*> env{platform, const_cast<char*>(rootVar.c_str()), nullptr};
  int out[2], err[2];
  Ran ran;
  if (::pipe(out) != 0 || ::pipe(err) != 0) return ran;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  ran.out = Drain(out[0]);
  ran.err = Drain(err[0]);
  if (spawned == 0) ::waitpid(pid, &ran.status, 0);
  return ran;
}

class ConsoleHelp : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(ConsoleHelp, Main_PrintsTheUsageAndStartsNothing) {
  tl::testing::TempRoot root;
  const std::string missing = root.Path("none");
  const Ran ran = RunConsole(GetParam(), missing);
  ASSERT_TRUE(WIFEXITED(ran.status)) << ran.status;
  EXPECT_EQ(WEXITSTATUS(ran.status), 0);
  EXPECT_EQ(ran.out.rfind("usage: tlconsole [--help]\n", 0), 0u) << ran.out;
  EXPECT_NE(ran.out.find("\"Smart Card Info\""), std::string::npos);
  EXPECT_EQ(ran.err, "");
  EXPECT_NE(::access(missing.c_str(), F_OK), 0);  // nothing made under the root
}

INSTANTIATE_TEST_SUITE_P(Options, ConsoleHelp,
                         ::testing::Values(std::vector<std::string>{"--help"}, std::vector<std::string>{"-h"},
                                           std::vector<std::string>{"-platform", "offscreen", "--help"}));

// Any other option, or a Qt option without its value, is refused with the
// usage on standard error before anything starts.
class ConsoleUnknownOption : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(ConsoleUnknownOption, Main_UnknownOptionRefused) {
  tl::testing::TempRoot root;
  const std::string missing = root.Path("none");
  const Ran ran = RunConsole(GetParam(), missing);
  ASSERT_TRUE(WIFEXITED(ran.status)) << ran.status << ran.err;
  EXPECT_EQ(WEXITSTATUS(ran.status), 2);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err.rfind("tlconsole: unknown option or missing value: ", 0), 0u) << ran.err;
  EXPECT_NE(ran.err.find("usage: tlconsole [--help]\n"), std::string::npos) << ran.err;
  EXPECT_NE(::access(missing.c_str(), F_OK), 0);  // nothing made under the root
}

INSTANTIATE_TEST_SUITE_P(Options, ConsoleUnknownOption,
                         ::testing::Values(std::vector<std::string>{"--bogus"}, std::vector<std::string>{"-x"},
                                           std::vector<std::string>{"-platform", "offscreen", "--bogus"},
                                           std::vector<std::string>{"-display=:0"},
                                           std::vector<std::string>{"-style", "fusion", "-platform"}));

// Qt's own options, with "-" or "--", in two words or one, still reach Qt:
// without a display it is the X11 platform that fails, on the display named.
TEST(ConsoleQtOptions, Main_PassedToQt) {
  tl::testing::TempRoot root;
  const Ran ran = RunConsole({"-style", "fusion", "--geometry", "700x400", "-stylesheet=none.qss", "-reverse",
                              "--platform", "xcb", "-display", ":97"},
                             root.Path("none"));
  EXPECT_EQ(ran.err.find("usage:"), std::string::npos) << ran.err;
  EXPECT_NE(ran.err.find("could not connect to display :97"), std::string::npos) << ran.err;
  EXPECT_FALSE(WIFEXITED(ran.status) && WEXITSTATUS(ran.status) == 0);
}

}  // namespace
