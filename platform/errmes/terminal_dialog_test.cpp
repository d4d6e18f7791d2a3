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
#include <vector>

#include "tl/test_support.h"

namespace {

// Answers every command: the PIN to GETPIN (no answer with FAKE_MODE=silent),
// yes to CONFIRM. After BYE it takes a moment to exit, as a desktop pinentry
// taking its window down.
constexpr const char* kSlowToExit = R"(#!/bin/sh
echo "OK Pleased to meet you"
while read -r command rest; do
  case "$command" in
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

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// An interactive bash (job control on) on a new pseudo-terminal; what it
// writes there is collected.
class Shell {
 public:
  explicit Shell(std::vector<std::string> environment) {
    std::vector<std::string> args = {"bash", "--norc", "--noprofile", "--noediting", "-i"};
    std::vector<char*> argv = Pointers(args), envp = Pointers(environment);
    const winsize size{24, 80, 0, 0};
    pid_ = forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      execve("/bin/bash", argv.data(), envp.data());
      _exit(127);
    }
  }
  ~Shell() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  bool started() const { return pid_ > 0; }
  void Type(const std::string& line) {
    ASSERT_EQ(write(master_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // Reads on until what came since the last match holds one of pattern;
  // answers its first group, empty when none came within 30 s.
  std::string WaitFor(const std::string& pattern) {
    const std::regex re(pattern);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      std::smatch match;
      const std::string rest = seen_.substr(mark_);
      if (std::regex_search(rest, match, re)) {
        mark_ += static_cast<size_t>(match.position(0) + match.length(0));
        return match[1];
      }
      if (std::chrono::steady_clock::now() >= end) return "";
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char chunk[1024];
      const ssize_t n = read(master_, chunk, sizeof chunk);
      if (n <= 0) return "";
      seen_.append(chunk, static_cast<size_t>(n));
    }
  }
  const std::string& seen() const { return seen_; }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  std::string seen_;
  size_t mark_ = 0;
};

// The dialog in a background job of an interactive shell, with a display
// (and the terminal told to the pinentry): the job ends with its answer and
// is never stopped, though the pinentry is still there just after BYE, nor
// when its pinentry is ended at the prompt's deadline.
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

TEST_P(BackgroundDialogNeverStopsItsJob, EndsWithItsAnswer) {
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
  std::vector<char*> argv = Pointers(args), envp = Pointers(env);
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
  std::vector<char*> argv = Pointers(args), envp = Pointers(env);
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

}  // namespace
