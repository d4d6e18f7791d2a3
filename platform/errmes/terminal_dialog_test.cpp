// The dialogs of libtlerrmes (through the test program tlerrmes_ask) and of
// tlpinprompt on the caller's own terminal, over stand-in pinentry scripts:
// a background job of an interactive shell, with a display, ends with its
// answer (or its time-out) and is never stopped for touching the terminal;
// a curses pinentry that dies mid-dialog, its terminal in raw mode, leaves
// that terminal in its modes of before.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tl/test_shell.h"
#include "tl/test_support.h"

namespace {

// Answers every command: the PIN to GETPIN (no answer with FAKE_MODE=silent),
// yes to CONFIRM; the OPTIONs' values go to $FAKE_LOG.options. After BYE it
// takes a moment to exit, as a desktop pinentry taking its window down.
constexpr const char* kSlowToExit = R"(#!/bin/sh
echo "OK Pleased to meet you"
while read -r command rest; do
  case "$command" in
    OPTION) echo "$rest" >> "$FAKE_LOG.options"; echo "OK" ;;
    GETPIN) [ "$FAKE_MODE" = silent ] && cat > /dev/null; echo "D 271828"; echo "OK" ;;
    BYE) echo "OK closing connection"; sleep 0.25; exit 0 ;;
    *) echo "OK" ;;
  esac
done
)";

// A curses pinentry that dies mid-dialog: it puts the terminal it was told
// into raw mode ("raw" in FAKE_LOG), then is killed. Its end of the Assuan
// pipe stays open until it is dead, so that its prompt notices only then.
constexpr const char* kDiesMidDialog = R"(#!/bin/sh
echo "OK Pleased to meet you"
while read -r command rest; do
  case "$command" in
    OPTION) case "$rest" in ttyname=*) tty="${rest#ttyname=}" ;; esac; echo "OK" ;;
    GETPIN|CONFIRM)
      stty raw -echo < "$tty" && echo raw > "$FAKE_LOG"
      me=$$
      (while state=$(cut -d ' ' -f 3 /proc/$me/stat 2> /dev/null) && [ "$state" != Z ]; do sleep 0.01; done) \
        < /dev/null 2> /dev/null &
      kill -KILL $$ ;;
    *) echo "OK" ;;
  esac
done
)";

// The stand-in as fake/pinentry and fake/pinentry-curses.
void InstallPinentry(const tl::testing::TempRoot& root, const char* script) {
  root.WriteFile("fake/pinentry", script);
  ASSERT_EQ(chmod(root.Path("fake/pinentry").c_str(), 0755), 0);
  ASSERT_EQ(symlink(root.Path("fake/pinentry").c_str(), root.Path("fake/pinentry-curses").c_str()), 0);
}

// The stand-ins first on PATH, the temporary root's TOLVANE_* (no scripted
// answers) and the sanitizers' options; a display when asked.
std::vector<std::string> Environment(const tl::testing::TempRoot& root, bool display) {
  std::vector<std::string> env = {"PATH=" + root.Path("fake") + ":/usr/bin:/bin", "TERM=dumb",
                                  "FAKE_LOG=" + root.Path("log"), "PS1=$ "};
  if (display) env.emplace_back("DISPLAY=:nowhere");
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    for (const char* prefix : {"TOLVANE_", "ASAN_OPTIONS=", "LSAN_OPTIONS=", "UBSAN_OPTIONS="})
      if (entry.rfind(prefix, 0) == 0) env.push_back(entry);
  }
  return env;
}

using tl::testing::Shell;

// The dialog in a background job of an interactive shell, with a display:
// the job ends with its answer and is never stopped, though the pinentry is
// still there just after BYE, nor when its pinentry is ended at the prompt's
// deadline. The pinentry is not told the terminal, which the shell holds,
// and is told the locale (none here: C.UTF-8).
struct JobCase {
  const char* name;
  const char* program;
  const char* line;  // the rest of the job's command line
  const char* mode;  // the stand-in's FAKE_MODE
  int status;
  const char* answer;  // what the job writes on its standard output
};

void PrintTo(const JobCase& c, std::ostream* os) {
  *os << c.name;
}

class BackgroundDialogNeverStopsItsJob : public ::testing::TestWithParam<JobCase> {};

TEST_P(BackgroundDialogNeverStopsItsJob, EndsWithItsAnswer_TerminalForegroundOnly) {
  tl::testing::TempRoot root;
  InstallPinentry(root, kSlowToExit);
  Shell shell(Environment(root, true));
  ASSERT_TRUE(shell.started());
  ASSERT_EQ(shell.WaitFor("(\\$ )"), "$ ") << shell.seen();
  const JobCase& c = GetParam();
  // The markers are printed through %s, so that the echoed line holds none.
  shell.Type(
      std::string("FAKE_MODE=") + c.mode + " " + tl::testing::BuiltFile(c.program) + c.line + " > " +
      root.Path("out") +
      " 2>&1 & printf 'job=%s\\n' $!; wait $!; printf 'ended=%s\\n' $?; jobs -l; printf 'a%s\\n' ll-told\n");
  const std::string job = shell.WaitFor("job=([0-9]+)");
  const std::string ended = shell.WaitFor("ended=([0-9]+)");
  const bool told = !shell.WaitFor("(all-told)").empty();
  if (!job.empty() && ended != std::to_string(c.status))
    kill(-std::stoi(job), SIGKILL);  // a job left stopped
  ASSERT_TRUE(told) << shell.seen();
  EXPECT_EQ(ended, std::to_string(c.status)) << shell.seen();
  EXPECT_EQ(shell.seen().find("Stopped"), std::string::npos) << shell.seen();
  EXPECT_EQ(root.ReadFile("out"), c.answer);
  const std::string options = root.ReadFile("log.options");
  EXPECT_EQ(options.find("ttyname"), std::string::npos) << options;
  EXPECT_EQ(options.rfind("lc-ctype=C.UTF-8\nlc-messages=C.UTF-8\n", 0), 0u) << options;
}

INSTANTIATE_TEST_SUITE_P(
    Dialogs, BackgroundDialogNeverStopsItsJob,
    ::testing::Values(JobCase{"ErrMesTryAgain", TL_ERRMES_ASK_PATH, "", "", 0, "answer=1\n"},
                      JobCase{"TlPinPromptEntered", TL_PINPROMPT_PATH, "", "", 0, "271828\n"},
                      JobCase{"TlPinPromptTimedOut", TL_PINPROMPT_PATH, " --timeout 1", "silent", 3, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The curses pinentry dies mid-dialog, the terminal left raw: the terminal's
// modes are put back, on the caller's own terminal (in the foreground) and
// on a requester's terminal that is not the prompt's.
struct CrashCase {
  const char* name;
  const char* program;
  bool ownTerminal;  // else --tty names it, and the program has no terminal
  int status;
  const char* out;
};

void PrintTo(const CrashCase& c, std::ostream* os) {
  *os << c.name;
}

class CrashedPinentryNeverStopsItsJob : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashedPinentryNeverStopsItsJob, TerminalModesAsBefore) {
  const CrashCase& c = GetParam();
  tl::testing::TempRoot root;
  InstallPinentry(root, kDiesMidDialog);
  int master = -1, slave = -1;
  const winsize size{24, 80, 0, 0};
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &size), 0);
  ASSERT_EQ(fcntl(master, F_SETFD, FD_CLOEXEC), 0);
  ASSERT_EQ(fcntl(slave, F_SETFD, FD_CLOEXEC), 0);
  termios before{}, after{};
  ASSERT_EQ(tcgetattr(slave, &before), 0);
  std::vector<std::string> args = {tl::testing::BuiltFile(c.program)};
  if (!c.ownTerminal) args.insert(args.end(), {"--tty", ttyname(slave)});
  std::vector<std::string> env = Environment(root, false);
  std::vector<char*> argv = Shell::Pointers(args), envp = Shell::Pointers(env);
  const int out = open(root.Path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(out, 0);
  ASSERT_GE(null, 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A session of its own: the terminal is its controlling terminal (it is
    // in the foreground there) on 0 and 2, or it has none.
    if (c.ownTerminal ? login_tty(slave) != 0
                      : setsid() < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(null, STDERR_FILENO) < 0)
      _exit(120);
    if (dup2(out, STDOUT_FILENO) < 0) _exit(121);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(out);
  close(null);
  int status = 0;
  const bool ended = tl::testing::PollUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  close(slave);
  close(master);
  ASSERT_TRUE(ended);
  EXPECT_EQ(root.ReadFile("log"), "raw\n") << "the pinentry did not take the terminal";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << status;
  EXPECT_EQ(root.ReadFile("out"), c.out);
  EXPECT_EQ(after.c_lflag, before.c_lflag) << std::oct << after.c_lflag << " " << before.c_lflag;
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_EQ(std::memcmp(after.c_cc, before.c_cc, sizeof before.c_cc), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Dialogs, CrashedPinentryNeverStopsItsJob,
    ::testing::Values(CrashCase{"TlPinPromptOnTheRequestersTerminal", TL_PINPROMPT_PATH, false, 2, ""},
                      CrashCase{"TlPinPromptOnItsTerminal", TL_PINPROMPT_PATH, true, 2, ""},
                      CrashCase{"ErrMesOnItsTerminal", TL_ERRMES_ASK_PATH, true, 0, "answer=0\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A pinentry that stops reading between commands: it closes its input at
// once, then greets. The dialog answers cancel; the application, which does
// not ignore SIGPIPE, goes on.
constexpr const char* kClosesItsInput = R"(#!/bin/sh
exec 0<&-
echo "OK Pleased to meet you"
sleep 0.3
)";

TEST(PinentryGone, ErrMesDialogAnswersCancelAndTheApplicationGoesOn) {
  tl::testing::TempRoot root;
  InstallPinentry(root, kClosesItsInput);
  std::vector<std::string> args = {tl::testing::BuiltFile(TL_ERRMES_ASK_PATH)};
  std::vector<std::string> env = Environment(root, true);
  std::vector<char*> argv = Shell::Pointers(args), envp = Shell::Pointers(env);
  const int out = open(root.Path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // No terminal: the dialog is the display's only.
    const int null = open("/dev/null", O_RDONLY);
    if (setsid() < 0 || null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0) _exit(120);
    signal(SIGPIPE, SIG_DFL);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(out);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status)) : "");
  EXPECT_EQ(root.ReadFile("out"), "answer=0\n");
}

// Without a display, the "Try again" dialog of a background job waits,
// stopped, until the job is brought to the foreground: no pinentry starts
// meanwhile, a line typed reaches the shell whole; after fg the dialog asks
// on the terminal and is answered, the terminal's modes as before.
TEST(ErrMesForegroundOnly, BackgroundJobWithoutDisplay_StoppedUntilFgThenAsked) {
  tl::testing::TempRoot root;
  InstallPinentry(root, tl::testing::kTerminalPinentry);
  Shell shell(Environment(root, false));
  ASSERT_TRUE(shell.started());
  ASSERT_EQ(shell.WaitFor("(\\$ )"), "$ ") << shell.seen();
  termios before{}, after{};
  ASSERT_TRUE(shell.Modes(&before));
  shell.Type(tl::testing::BuiltFile(TL_ERRMES_ASK_PATH) + std::string(" > ") + root.Path("out") +
             " 2>&1 & printf 'job=%s\\n' $!\n");
  const std::string job = shell.WaitFor("job=([0-9]+)");
  ASSERT_FALSE(job.empty()) << shell.seen();
  const bool stopped =
      tl::testing::PollUntil([&] { return tl::testing::ProcessState(job) == 'T'; }, std::chrono::seconds(10));
  EXPECT_TRUE(stopped) << "state " << tl::testing::ProcessState(job);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(root.ReadFile("log.starts"), "") << "a pinentry started for a job in the background";
  shell.Type("printf 'typed-%s\\n' whole\n");
  EXPECT_EQ(shell.WaitFor("(typed-whole)"), "typed-whole") << shell.seen();

  shell.Type("fg; printf 'ended=%s\\n' $?\n");
  ASSERT_EQ(shell.WaitFor("(ASK-CONFIRM)"), "ASK-CONFIRM") << shell.seen();
  shell.Type("y\n");
  const std::string ended = shell.WaitFor("ended=([0-9]+)");
  if (ended.empty()) kill(-std::stoi(job), SIGKILL);
  EXPECT_EQ(ended, "0") << shell.seen();
  EXPECT_EQ(root.ReadFile("out"), "answer=1\n");
  EXPECT_EQ(root.ReadFile("log.starts"), "started\n");
  ASSERT_TRUE(shell.Modes(&after));
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(std::memcmp(after.c_cc, before.c_cc, sizeof before.c_cc), 0);
}

// A background job that cannot be stopped (SIGTTIN ignored): no dialog, the
// answer is cancel, the reason one line on standard error.
TEST(ErrMesForegroundOnly, BackgroundJobIgnoringSigttin_NoDialogAndTheReason) {
  tl::testing::TempRoot root;
  InstallPinentry(root, tl::testing::kTerminalPinentry);
  Shell shell(Environment(root, false));
  ASSERT_TRUE(shell.started());
  ASSERT_EQ(shell.WaitFor("(\\$ )"), "$ ") << shell.seen();
  shell.Type("(trap '' TTIN; exec " + std::string(tl::testing::BuiltFile(TL_ERRMES_ASK_PATH)) + " > " +
             root.Path("out") + " 2> " + root.Path("err") + ") & wait $!; printf 'ended=%s\\n' $?\n");
  EXPECT_EQ(shell.WaitFor("ended=([0-9]+)"), "0") << shell.seen();
  EXPECT_EQ(root.ReadFile("out"), "answer=0\n");
  EXPECT_EQ(root.ReadFile("err"), "libtlerrmes: no dialog: in the background of its terminal, and SIGTTIN is ignored\n");
  EXPECT_EQ(root.ReadFile("log.starts"), "");
}

// The dialog's pinentry is told the locale of the process's environment:
// LC_ALL over LC_CTYPE and LC_MESSAGES over LANG; C.UTF-8 where none is set
// or the name is not plain.
TEST(ErrMesForegroundOnly, Locale_ToldToThePinentry) {
  struct Case {
    std::vector<std::string> locale;
    const char* options;
  } cases[] = {
      {{}, "lc-ctype=C.UTF-8\nlc-messages=C.UTF-8\n"},
      {{"LANG=de_DE.UTF-8"}, "lc-ctype=de_DE.UTF-8\nlc-messages=de_DE.UTF-8\n"},
      {{"LANG=de_DE.UTF-8", "LC_CTYPE=pt_BR.UTF-8", "LC_MESSAGES=C"}, "lc-ctype=pt_BR.UTF-8\nlc-messages=C\n"},
      {{"LC_ALL=fr_FR.UTF-8@euro", "LC_CTYPE=pt_BR.UTF-8", "LANG=de_DE"}, "lc-ctype=fr_FR.UTF-8@euro\nlc-messages=fr_FR.UTF-8@euro\n"},
      {{"LANG=de DE;x"}, "lc-ctype=C.UTF-8\nlc-messages=C.UTF-8\n"},
  };
  for (const Case& c : cases) {
    tl::testing::TempRoot root;
    InstallPinentry(root, kSlowToExit);
    std::vector<std::string> args = {tl::testing::BuiltFile(TL_ERRMES_ASK_PATH)};
    std::vector<std::string> env = Environment(root, true);
    env.insert(env.end(), c.locale.begin(), c.locale.end());
    std::vector<char*> argv = Shell::Pointers(args), envp = Shell::Pointers(env);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // No terminal: the dialog is the display's only.
      const int null = open("/dev/null", O_RDWR);
      if (setsid() < 0 || null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(null, STDOUT_FILENO) < 0) _exit(120);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(root.ReadFile("log.options"), c.options) << (c.locale.empty() ? "none" : c.locale.front());
  }
}

}  // namespace
