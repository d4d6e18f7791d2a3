// tlpinprompt over a fake pinentry (a small script speaking Assuan), as a
// table: PIN entered, cancel, pinentry failing, time-out; the texts escaped;
// the PIN on standard output and nowhere else; the environment handed on as
// it came; the display's dialog first and the terminal after it. With the
// real pinentry-curses on a pseudo-terminal: a PIN typed there, and the
// terminal's modes put back when the prompt is broken off.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "display_env.h"
#include "tl/pinprompt.h"
#include "tl/test_shell.h"
#include "tl/test_support.h"

namespace {

constexpr const char* kPin = "271828";

// The requester pid as the daemon reads it.
tl::pinprompt::Requester Requester(pid_t pid) {
  std::optional<tl::pinprompt::Requester> requester =
      tl::pinprompt::ReadRequester(pid, geteuid(), tl::pinprompt::StartTime(pid));
  EXPECT_TRUE(requester.has_value()) << pid;
  return requester.value_or(tl::pinprompt::Requester{});
}

// The fake pinentry: answers by FAKE_MODE and logs the commands it got in
// FAKE_LOG; run as pinentry-curses, by FAKE_CURSES_MODE into FAKE_LOG-curses.
constexpr const char* kFakePinentry = R"(#!/bin/sh
case "$0" in
  *-curses) log="$FAKE_LOG-curses"; mode="$FAKE_CURSES_MODE" ;;
  *) log="$FAKE_LOG"; mode="$FAKE_MODE" ;;
esac
env | grep -v -E '^(PWD|SHLVL|OLDPWD|_)=' | sort > "$log.env"
[ "$mode" = fail ] && exit 1
echo "OK Pleased to meet you"
while read -r command rest; do
  echo "$command $rest" >> "$log"
  case "$command" in
    GETPIN)
      case "$mode" in
        enter) echo "D 27%318"; echo "D 28"; echo "OK" ;;
        cancel) echo "ERR 83886179 Operation cancelled <Pinentry>" ;;
        nodialog) echo "S ERROR curses.isatty 83918950"; echo "ERR 83918950 Inappropriate ioctl for device <Pinentry>" ;;
        owntimeout) echo "ERR 83886142 Timeout <Pinentry>" ;;
        silent) cat > /dev/null ;;
      esac ;;
    BYE) echo "OK closing connection"; exit 0 ;;
    *) echo "OK" ;;
  esac
done
)";

struct Outcome {
  int status = -1;
  std::string out, err;
};

class TlPinPrompt : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.WriteFile("fake/pinentry", kFakePinentry);
    chmod(root_.Path("fake/pinentry").c_str(), 0755);
    EXPECT_EQ(symlink(root_.Path("fake/pinentry").c_str(), root_.Path("fake/pinentry-curses").c_str()), 0);
  }

  Outcome Prompt(const std::string& mode, std::vector<std::string> args, std::vector<std::string> extraEnv = {}) {
    std::vector<std::string> env = {"PATH=" + root_.Path("fake") + ":/usr/bin:/bin", "FAKE_MODE=" + mode,
                                    "FAKE_LOG=" + root_.Path("log")};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    args.insert(args.begin(), tl::testing::BuiltFile(TL_PINPROMPT_PATH));
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2], err[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, tl::testing::BuiltFile(TL_PINPROMPT_PATH), &actions, nullptr, argv.data(),
                          envp.data()),
              0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    Outcome run;
    Drain(out[0], err[0], &run);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    close(out[0]);
    close(err[0]);
    return run;
  }

  static void Drain(int out, int err, Outcome* run) {
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    int open = 2;
    while (open > 0 && poll(fds, 2, 30000) > 0) {
      for (auto& p : fds) {
        if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP))) continue;
        char chunk[256];
        const ssize_t n = read(p.fd, chunk, sizeof chunk);
        if (n <= 0) {
          p.fd = -1;
          --open;
          continue;
        }
        (p.fd == out ? run->out : run->err).append(chunk, static_cast<size_t>(n));
      }
    }
  }

  tl::testing::TempRoot root_;
};

struct Case {
  const char* name;
  const char* mode;
  int status;
  const char* out;
};

class TlPinPromptOutcome : public TlPinPrompt, public ::testing::WithParamInterface<Case> {};

TEST_P(TlPinPromptOutcome, AnswersByThePinentry) {
  const Outcome run = Prompt(GetParam().mode, {"--title", "Tolvane", "--label", "PIN:", "--cancel", "Cancel",
                                           "--timeout", "1"});
  EXPECT_EQ(run.status, GetParam().status);
  EXPECT_EQ(run.out, GetParam().out);
  EXPECT_EQ(run.err.find(kPin), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Pinentry, TlPinPromptOutcome,
                         ::testing::Values(Case{"Entered", "enter", 0, "271828\n"},
                                           Case{"Cancelled", "cancel", 1, ""},
                                           Case{"PinentryFails", "fail", 2, ""},
                                           Case{"TimedOut", "silent", 3, ""},
                                           Case{"PinentryTimedOut", "owntimeout", 3, ""},
                                           Case{"NoDialog", "nodialog", 4, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TlPinPrompt, Dialog_TextsEscapedAndThePinOnlyOnStandardOutput) {
  const Outcome run = Prompt("enter", {"--title", "Tolvane 100%", "--label", "line one\nline two", "--cancel",
                                   "Stop", "--timeout", "20"});
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "271828\n");
  const std::string log = root_.ReadFile("log");
  EXPECT_EQ(log,
            "OPTION lc-ctype=C.UTF-8\nOPTION lc-messages=C.UTF-8\n"
            "SETTITLE Tolvane 100%25\nSETDESC line one%0Aline two\nSETPROMPT PIN:\nSETCANCEL Stop\nGETPIN "
            "\nBYE \n");
  EXPECT_EQ(log.find(kPin), std::string::npos);
  EXPECT_EQ(run.err.find(kPin), std::string::npos);
}

// What the cache daemon passes (the display variables, PATH and the
// requester) reaches the pinentry as it is, nothing added or dropped.
TEST_F(TlPinPrompt, Environment_HandedToThePinentryAsItCame) {
  const std::vector<std::string> display = {"DISPLAY=:7", "TOLVANE_PROMPT_PID=4242", "WAYLAND_DISPLAY=wayland-0",
                                            "XAUTHORITY=/home/ann/.Xauthority", "XDG_RUNTIME_DIR=/run/user/1000"};
  const Outcome run = Prompt("enter", {"--timeout", "20"}, display);
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(root_.ReadFile("log.env"), "DISPLAY=:7\nFAKE_LOG=" + root_.Path("log") +
                                           "\nFAKE_MODE=enter\nPATH=" + root_.Path("fake") +
                                           ":/usr/bin:/bin\nTOLVANE_PROMPT_PID=4242\nWAYLAND_DISPLAY=wayland-0\n"
                                           "XAUTHORITY=/home/ann/.Xauthority\nXDG_RUNTIME_DIR=/run/user/1000\n");
}

// The pinentry is told the locale tlpinprompt was given: LC_ALL over
// LC_CTYPE and LC_MESSAGES over LANG, C.UTF-8 where none is.
TEST_F(TlPinPrompt, ForegroundOnly_Locale_ToldToThePinentry) {
  struct Case {
    std::vector<std::string> locale;
    const char* told;
  } cases[] = {
      {{}, "OPTION lc-ctype=C.UTF-8\nOPTION lc-messages=C.UTF-8\n"},
      {{"LANG=de_DE.UTF-8"}, "OPTION lc-ctype=de_DE.UTF-8\nOPTION lc-messages=de_DE.UTF-8\n"},
      {{"LANG=de_DE.UTF-8", "LC_MESSAGES=sv_SE.UTF-8"}, "OPTION lc-ctype=de_DE.UTF-8\nOPTION lc-messages=sv_SE.UTF-8\n"},
      {{"LC_ALL=fr_FR.UTF-8", "LC_CTYPE=pt_BR.UTF-8", "LANG=C"}, "OPTION lc-ctype=fr_FR.UTF-8\nOPTION lc-messages=fr_FR.UTF-8\n"},
  };
  for (const Case& c : cases) {
    std::remove(root_.Path("log").c_str());
    std::vector<std::string> env = c.locale;
    env.push_back("DISPLAY=:99");
    const Outcome run = Prompt("enter", {"--timeout", "20"}, env);
    EXPECT_EQ(run.status, 0);
    const std::string log = root_.ReadFile("log");
    EXPECT_EQ(log.rfind(c.told, 0), 0u) << log;
  }
}

// An option it does not know, or one without its value: the usage on
// standard error, status 2, and no pinentry started.
TEST_F(TlPinPrompt, UnknownOptionRefused) {
  struct Case {
    std::vector<std::string> args;
    const char* said;  // the first line on standard error
  };
  for (const Case& c : {Case{{"--colour", "red"}, "tlpinprompt: unknown option --colour\n"},
                        Case{{"--timeout"}, "tlpinprompt: --timeout needs a value\n"},
                        Case{{"-x"}, "tlpinprompt: unknown option -x\n"},
                        Case{{"--title", "Tolvane", "--bogus", "--help"}, "tlpinprompt: unknown option --bogus\n"}}) {
    const Outcome run = Prompt("enter", c.args);
    EXPECT_EQ(run.status, 2) << c.args.front();
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind(std::string(c.said) + "usage: tlpinprompt ", 0), 0u) << run.err;
    EXPECT_NE(access(root_.Path("log.env").c_str(), F_OK), 0) << "a pinentry was started";
  }
}

// With --tty and a display, the display's pinentry asks first (told the
// terminal too); when it cannot show its dialog, or there is none,
// pinentry-curses asks on the terminal. The user's answer on the display
// stands. Without a display only the terminal is asked.
struct FallbackCase {
  const char* name;
  const char* display;  // null: none
  const char* mode;     // the display's pinentry
  int status;
  bool displayAsked;
  bool terminalAsked;
};

void PrintTo(const FallbackCase& c, std::ostream* os) { *os << c.name; }

class TlPinPromptFallback : public TlPinPrompt, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(TlPinPromptFallback, FallsBackToTerminal) {
  const FallbackCase& c = GetParam();
  std::vector<std::string> env = {"FAKE_CURSES_MODE=enter", "TERM=vt100"};
  if (c.display != nullptr) env.push_back(c.display);
  const std::string tty = root_.Path("tty");
  const Outcome run = Prompt(c.mode, {"--tty", tty, "--timeout", "20"}, env);
  EXPECT_EQ(run.status, c.status);
  EXPECT_EQ(run.out, c.status == 0 ? "271828\n" : "");
  const std::string told =
      "OPTION lc-ctype=C.UTF-8\nOPTION lc-messages=C.UTF-8\nOPTION ttyname=" + tty + "\nOPTION ttytype=vt100\n";
  const std::string displayLog = root_.ReadFile("log"), terminalLog = root_.ReadFile("log-curses");
  EXPECT_EQ(displayLog.find("GETPIN") != std::string::npos, c.displayAsked) << displayLog;
  if (c.displayAsked) {
    EXPECT_EQ(displayLog.rfind(told, 0), 0u) << displayLog;
  }
  EXPECT_EQ(terminalLog.find("GETPIN") != std::string::npos, c.terminalAsked) << terminalLog;
  if (c.terminalAsked) {
    EXPECT_EQ(terminalLog.rfind(told, 0), 0u) << terminalLog;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Display, TlPinPromptFallback,
    ::testing::Values(FallbackCase{"NoDialogOnDisplay", "DISPLAY=:99", "nodialog", 0, true, true},
                      FallbackCase{"NoPinentryForDisplay", "WAYLAND_DISPLAY=wayland-9", "fail", 0, false, true},
                      FallbackCase{"EnteredOnDisplay", "DISPLAY=:99", "enter", 0, true, false},
                      FallbackCase{"CancelledOnDisplay", "DISPLAY=:99", "cancel", 1, true, false},
                      FallbackCase{"NoDisplay", nullptr, "enter", 0, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// --help prints the usage on standard output and starts no pinentry.
TEST_F(TlPinPrompt, Help_PrintsUsageAndStartsNothing) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"-h"}, {"--title", "Tolvane", "--help"}}) {
    const Outcome run = Prompt("enter", args);
    EXPECT_EQ(run.status, 0) << args.back();
    EXPECT_EQ(run.out.rfind("usage: tlpinprompt ", 0), 0u) << run.out;
    EXPECT_NE(run.out.find("Exit status:"), std::string::npos);
    EXPECT_EQ(run.err, "");
    EXPECT_NE(access(root_.Path("log.env").c_str(), F_OK), 0) << "a pinentry was started";
  }
}

// The real pinentry-curses with neither a display nor a terminal (a session
// of its own, /dev/null on standard input): no dialog can be shown, and the
// exit status says so.
TEST(TlPinPromptCurses, RealPinentryCursesWithoutTerminal_NoDialog) {
  constexpr const char* kCurses = "/usr/bin/pinentry-curses";
  if (access(kCurses, X_OK) != 0) GTEST_SKIP() << "pinentry-curses is not installed";
  tl::testing::TempRoot root;
  root.WriteFile("curses/.keep", "");
  ASSERT_EQ(symlink(kCurses, root.Path("curses/pinentry").c_str()), 0);
  std::string program = tl::testing::BuiltFile(TL_PINPROMPT_PATH), timeout = "--timeout", seconds = "30";
  std::string path = "PATH=" + root.Path("curses") + ":/usr/bin:/bin", term = "TERM=xterm";
  char* argv[] = {program.data(), timeout.data(), seconds.data(), nullptr};
  char* envp[] = {path.data(), term.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, &attributes, argv, envp), 0);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 4);
}

// The real pinentry-curses: tlpinprompt runs on a pseudo-terminal (its
// controlling terminal, on standard input and error), the pinentry draws its
// dialog there, the PIN is typed there and comes back on standard output; the
// terminal shows no digit of it.
TEST(TlPinPromptCurses, RealPinentryCursesOnAPseudoTerminal) {
  constexpr const char* kCurses = "/usr/bin/pinentry-curses";
  if (access(kCurses, X_OK) != 0) GTEST_SKIP() << "pinentry-curses is not installed";
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || ptsname(master) == nullptr)
    GTEST_SKIP() << "no pseudo-terminal here";
  const std::string slave = ptsname(master);
  const winsize size{24, 80, 0, 0};
  ASSERT_EQ(ioctl(master, TIOCSWINSZ, &size), 0);

  tl::testing::TempRoot root;
  root.WriteFile("curses/.keep", "");
  ASSERT_EQ(symlink(kCurses, root.Path("curses/pinentry").c_str()), 0);
  std::string path = "PATH=" + root.Path("curses") + ":/usr/bin:/bin", term = "TERM=xterm";
  std::string program = tl::testing::BuiltFile(TL_PINPROMPT_PATH), title = "--title", titleText = "Tolvane",
              label = "--label", labelText = "CursesCardPin", timeout = "--timeout", seconds = "60";
  char* argv[] = {program.data(), title.data(), titleText.data(), label.data(), labelText.data(),
                  timeout.data(), seconds.data(), nullptr};
  char* envp[] = {path.data(), term.data(), nullptr};
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A session of its own whose controlling terminal is the slave.
    if (setsid() < 0) _exit(120);
    const int tty = open(slave.c_str(), O_RDWR);
    if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0) _exit(121);
    if (dup2(tty, STDIN_FILENO) < 0 || dup2(out[1], STDOUT_FILENO) < 0 || dup2(tty, STDERR_FILENO) < 0) _exit(122);
    execve(argv[0], argv, envp);
    _exit(127);
  }
  close(out[1]);

  // Reads the terminal (and the PIN pipe) until `done` holds or the bound
  // passes; the terminal is drained throughout, so that the dialog never
  // blocks on it.
  std::string screen, pin;
  bool outOpen = true;
  auto pump = [&](const std::function<bool()>& done, std::chrono::seconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done() && std::chrono::steady_clock::now() < end) {
      pollfd fds[2] = {{master, POLLIN, 0}, {outOpen ? out[0] : -1, POLLIN, 0}};
      if (poll(fds, 2, 100) <= 0) continue;
      char chunk[512];
      if (fds[0].revents & POLLIN) {
        const ssize_t n = read(master, chunk, sizeof chunk);
        if (n > 0) screen.append(chunk, static_cast<size_t>(n));
      }
      if (fds[1].revents & (POLLIN | POLLHUP)) {
        const ssize_t n = read(out[0], chunk, sizeof chunk);
        if (n > 0) pin.append(chunk, static_cast<size_t>(n));
        else outOpen = false;
      }
    }
    return done();
  };
  const bool shown = pump([&] { return screen.find("CursesCardPin") != std::string::npos; }, std::chrono::seconds(30));
  if (shown) {
    const std::string typed = std::string(kPin) + "\r";
    EXPECT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    EXPECT_TRUE(pump([&] { return !outOpen; }, std::chrono::seconds(30)));
  }
  int status = 0;
  if (!shown || outOpen) kill(pid, SIGKILL);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(out[0]);
  close(master);
  ASSERT_TRUE(shown) << "the dialog did not show; terminal output: " << screen;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(pin, std::string(kPin) + "\n");
  EXPECT_EQ(screen.find(kPin), std::string::npos) << "the PIN was echoed";
}

// The card taken out while pinentry-curses asks on the requester's
// terminal: the cache daemon cancels the prompt (Session::Cancel), and the
// terminal is left in the modes it had before the prompt; so it is after
// the prompt's time-out.
TEST(TlPinPromptCurses, RemovedDuringPrompt_TerminalModesPutBack) {
  constexpr const char* kCurses = "/usr/bin/pinentry-curses";
  if (access(kCurses, X_OK) != 0) GTEST_SKIP() << "pinentry-curses is not installed";
  for (const bool timeOut : {false, true}) {
    SCOPED_TRACE(timeOut ? "time-out" : "cancel");
    // The requester: a process whose controlling terminal is a new pseudo-terminal.
    int master = -1;
    const winsize size{24, 80, 0, 0};
    const pid_t requester = forkpty(&master, nullptr, nullptr, &size);
    ASSERT_GE(requester, 0);
    if (requester == 0) {
      char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("600"), nullptr};
      char* envp[] = {const_cast<char*>("TERM=xterm"), nullptr};
      execve("/bin/sleep", argv, envp);
      _exit(127);
    }
    ASSERT_TRUE(tl::testing::PollUntil([&] {
      std::ifstream in("/proc/" + std::to_string(requester) + "/environ");
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return text == std::string("TERM=xterm") + '\0';
    }));
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    termios before{}, during{}, after{};
    ASSERT_EQ(tcgetattr(slave, &before), 0);

    auto backend = tl::pinprompt::MakeProgramBackend(tl::testing::BuiltFile(TL_PINPROMPT_PATH));
    tl::pinprompt::Request request;
    request.uid = geteuid();
    request.gid = getegid();
    request.requester = Requester(requester);
    request.label = "CursesCardPin";
    request.timeoutSeconds = timeOut ? 4 : 60;
    auto session = backend->Open(request);
    ASSERT_NE(session, nullptr);
    std::atomic<bool> done{false};
    tl::pinprompt::Outcome outcome = tl::pinprompt::Outcome::kEntered;
    std::thread waiter([&] {
      tl::pinprompt::Pin pin;
      outcome = session->Wait(pin);
      done = true;
    });
    // The terminal is drained throughout, so that the dialog never blocks on it.
    std::string screen;
    auto pump = [&](const std::function<bool()>& until) {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!until() && std::chrono::steady_clock::now() < end) {
        pollfd p{master, POLLIN, 0};
        char chunk[512];
        if (poll(&p, 1, 50) > 0 && (p.revents & POLLIN)) {
          const ssize_t n = read(master, chunk, sizeof chunk);
          if (n > 0) screen.append(chunk, static_cast<size_t>(n));
        }
      }
      return until();
    };
    const bool shown = pump([&] { return screen.find("CursesCardPin") != std::string::npos; });
    EXPECT_TRUE(shown) << "the dialog did not show; terminal output: " << screen;
    EXPECT_EQ(tcgetattr(slave, &during), 0);
    if (!timeOut) session->Cancel();
    EXPECT_TRUE(pump([&] { return done.load(); }));
    if (!done) session->Cancel();
    waiter.join();
    EXPECT_EQ(outcome, timeOut ? tl::pinprompt::Outcome::kTimedOut : tl::pinprompt::Outcome::kCancelled);
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_NE(during.c_lflag, before.c_lflag) << "the dialog did not take the terminal";
    EXPECT_EQ(after.c_lflag, before.c_lflag) << std::oct << after.c_lflag << " " << before.c_lflag;
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag) << std::oct << after.c_oflag << " " << before.c_oflag;
    close(slave);
    kill(requester, SIGKILL);
    waitpid(requester, nullptr, 0);
    close(master);
  }
}

// ---- the cache daemon's prompt on a requester's terminal, by job control ----

// The program backend runs the built tlpinprompt with stand-ins first on
// its PATH: the terminal stand-in as pinentry-curses, the fake pinentry
// (answering a PIN) as the display's; a job of an interactive shell on a
// pseudo-terminal is the requester.
// The whole of a file of /proc (NUL-separated lists), "" when it cannot be
// read.
std::string ProcText(const std::filesystem::path& file) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(n));
  close(fd);
  return text;
}

// Whether a process of this test runs with path among its arguments (a
// script's interpreter names it): its arguments or its environment name
// the test's own root (mark), since tests beside it run the same prompt
// program. A process that ends while it is looked at is passed over.
bool RunningProgram(const std::string& path, const std::string& mark) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = ProcText(entry.path() / "cmdline");
    if (cmdline.find(path + '\0') == std::string::npos) continue;
    if (cmdline.find(mark) != std::string::npos || ProcText(entry.path() / "environ").find(mark) != std::string::npos)
      return true;
  }
  return false;
}

class ForegroundOnlyBackend : public TlPinPrompt {
 protected:
  void SetUp() override {
    TlPinPrompt::SetUp();
    root_.WriteFile("term/pinentry-curses", tl::testing::kTerminalPinentry);
    chmod(root_.Path("term/pinentry-curses").c_str(), 0755);
    EXPECT_EQ(symlink(root_.Path("fake/pinentry").c_str(), root_.Path("term/pinentry").c_str()), 0);
    root_.WriteFile("bin/prompt", "#!/bin/sh\nPATH='" + root_.Path("term") + "':/usr/bin:/bin\nFAKE_LOG='" +
                                      root_.Path("log") + "'\nFAKE_MODE=enter\nexport PATH FAKE_LOG FAKE_MODE\nexec '" +
                                      tl::testing::BuiltFile(TL_PINPROMPT_PATH) + "' \"$@\"\n");
    chmod(root_.Path("bin/prompt").c_str(), 0755);
    backend_ = tl::pinprompt::MakeProgramBackend(root_.Path("bin/prompt"));
  }
  void TearDown() override {
    if (waiter_.joinable()) {
      if (session_) session_->Cancel();
      waiter_.join();
    }
    if (job_ > 0) kill(job_, SIGKILL);
  }

  // A shell whose job `sleep 600` (started by line, which prints its pid as
  // job=PID) is the requester.
  std::unique_ptr<tl::testing::Shell> StartJob(const std::string& line, bool display, bool editing = false) {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TERM=vt100", "PS1=$ "};
    if (display) env.push_back("DISPLAY=:5");
    auto shell = std::make_unique<tl::testing::Shell>(env, editing);
    EXPECT_EQ(shell->WaitFor("(\\$ )"), "$ ") << shell->seen();
    EXPECT_TRUE(shell->Modes(&before_));
    shell->Type(line);
    const std::string job = shell->WaitFor("job=([0-9]+)");
    EXPECT_FALSE(job.empty()) << shell->seen();
    job_ = job.empty() ? 0 : std::stoi(job);
    // The requester runs sleep, its exec done: its arguments are sleep's
    // (the kernel names a process sleep before it has its new memory; its
    // environment is then first its shell's, then empty until the exec
    // ends), and its environment is readable.
    EXPECT_TRUE(tl::testing::PollUntil([&] {
      std::ifstream cmdline("/proc/" + job + "/cmdline"), environ("/proc/" + job + "/environ");
      const std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
      const std::string text((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
      return args == std::string("sleep\0" "600\0", 10) && text.find("PATH=") != std::string::npos;
    }));
    return shell;
  }

  // Opens the job's prompt and waits for it on a thread of its own.
  void Ask() {
    tl::pinprompt::Request request;
    request.uid = geteuid();
    request.gid = getegid();
    request.requester = Requester(job_);
    request.timeoutSeconds = 60;
    session_ = backend_->Open(request);
    ASSERT_NE(session_, nullptr);
    waiter_ = std::thread([this] {
      tl::pinprompt::Pin pin;
      outcome_ = session_->Wait(pin);
      pin_.assign(reinterpret_cast<const char*>(pin.bytes), pin.length);
      done_ = true;
    });
  }

  // A job brought to the foreground of its shell and asked on its terminal,
  // up to the stand-in pinentry reading without echo (once its stty ran).
  std::unique_ptr<tl::testing::Shell> AskForegroundJob(bool editing) {
    auto shell = StartJob("sleep 600 & printf 'job=%s\\n' $!; fg\n", false, editing);
    EXPECT_GT(job_, 0);
    EXPECT_TRUE(tl::testing::PollUntil([&] { return shell->Foreground() == job_; }));
    Ask();
    EXPECT_EQ(shell->WaitFor("(ASK-PIN)"), "ASK-PIN") << shell->seen();
    EXPECT_TRUE(tl::testing::PollUntil([&] {
      termios modes{};
      return shell->Modes(&modes) && (modes.c_lflag & ECHO) == 0;
    }));
    return shell;
  }

  // With the job stopped or in the background: a line typed reaches the
  // shell whole; after fg the job is asked on its terminal and gets the PIN
  // typed there, its terminal's modes as before; starts: the pinentry's
  // starts logged by then.
  void ExpectTypedLineThenAskedAfterFg(tl::testing::Shell& shell, const std::string& starts) {
    shell.Type("printf 'typed-%s\\n' whole\n");
    EXPECT_EQ(shell.WaitFor("(typed-whole)"), "typed-whole") << shell.seen();
    shell.Type("fg\n");
    ASSERT_EQ(shell.WaitFor("(ASK-PIN)"), "ASK-PIN") << shell.seen();
    shell.Type("4321\n");
    ASSERT_TRUE(tl::testing::PollUntil([&] { return done_.load(); }));
    waiter_.join();
    EXPECT_EQ(outcome_, tl::pinprompt::Outcome::kEntered);
    EXPECT_EQ(pin_, "4321");
    EXPECT_EQ(root_.ReadFile("log.starts"), starts);
    ExpectModesAsBefore(shell);
    kill(job_, SIGKILL);
  }

  void ExpectModesAsBefore(const tl::testing::Shell& shell) {
    termios after{};
    ASSERT_TRUE(shell.Modes(&after));
    EXPECT_EQ(after.c_lflag, before_.c_lflag) << std::oct << after.c_lflag << " " << before_.c_lflag;
    EXPECT_EQ(after.c_iflag, before_.c_iflag);
    EXPECT_EQ(after.c_oflag, before_.c_oflag);
  }

  std::unique_ptr<tl::pinprompt::Backend> backend_;
  std::unique_ptr<tl::pinprompt::Session> session_;
  std::thread waiter_;
  std::atomic<bool> done_{false};
  tl::pinprompt::Outcome outcome_ = tl::pinprompt::Outcome::kFailed;
  std::string pin_;
  pid_t job_ = 0;
  termios before_{};
};

// A requester in the background of its terminal, without a display, that
// does not stop itself: its prompt starts nothing while it is there, and a
// line typed meanwhile reaches the shell whole; brought to the foreground,
// it is asked on its terminal and gets the PIN typed there.
TEST_F(ForegroundOnlyBackend, BackgroundRequester_AskedOnceInTheForeground) {
  auto shell = StartJob("sleep 600 & printf 'job=%s\\n' $!\n", false);
  ASSERT_GT(job_, 0);
  Ask();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(done_);
  EXPECT_EQ(root_.ReadFile("log.starts"), "") << "a pinentry started for a requester in the background";
  ExpectTypedLineThenAskedAfterFg(*shell, "started\n");
}

// How long a dialog taken down may take to end: far below the prompt's
// 60 s time-out, so a dialog that goes on is still told apart.
constexpr std::chrono::seconds kDialogEnds{30};

// A requester stopped while its prompt asks on its terminal (the shell
// takes the terminal back): the dialog there ends at once, so that a line
// typed meanwhile reaches the shell whole, and the terminal is in its modes
// of before; brought back with fg, the requester is asked anew.
TEST_F(ForegroundOnlyBackend, RequesterLeavesTheForeground_DialogEndsAndAsksAgainAfterFg) {
  auto shell = AskForegroundJob(false);
  ASSERT_FALSE(HasFailure());
  kill(job_, SIGSTOP);
  ASSERT_TRUE(tl::testing::PollUntil([&] { return shell->Foreground() != job_; }));
  // The prompt program and its pinentry end, the terminal put back.
  const std::string pinentry = root_.Path("term/pinentry-curses"),
                    prompt = tl::testing::BuiltFile(TL_PINPROMPT_PATH);
  EXPECT_TRUE(tl::testing::PollUntil(
      [&] { return !RunningProgram(pinentry, root_.path()) && !RunningProgram(prompt, root_.path()); }, kDialogEnds))
      << "the dialog went on with its requester in the background";
  EXPECT_FALSE(done_);
  ExpectModesAsBefore(*shell);
  ExpectTypedLineThenAskedAfterFg(*shell, "started\nstarted\n");
}

// A stand-in pinentry that asks on the terminal it is told (OPTION ttyname),
// its answer to GETPIN these lines of shell.
std::string TerminalStandIn(const std::string& getpin) {
  return R"(#!/bin/sh
echo "OK Pleased to meet you"
while read -r command rest; do
  case "$command" in
    OPTION) case "$rest" in ttyname=*) tty="${rest#ttyname=}" ;; esac; echo OK ;;
    GETPIN)
)" + getpin + R"( ;;
    BYE) echo "OK closing connection"; exit 0 ;;
    *) echo OK ;;
  esac
done
)";
}

// One that, as curses does, puts back the terminal modes it found when
// SIGTERM ends its dialog (its modes are the terminal's cooked ones, from
// before the shell's line editing).
const std::string kModesOnTermPinentry = TerminalStandIn(R"(      saved=$(stty -g < "$tty")
      printf 'ASK-PIN: ' > "$tty"; stty -echo < "$tty"
      tail --pid=$$ -f /dev/null & waiter=$!
      trap 'kill $waiter; stty "$saved" < "$tty"; exit 1' TERM
      wait $waiter)");

// Ctrl-Z at the prompt on the requester's terminal: the shell takes the
// terminal back with its line editing's modes, and the dialog's end leaves
// them alone (the requester no longer holds the terminal), so that a line
// typed shows once and Tab completes. So also with a pinentry that would
// put back the modes it found when told to end.
TEST_F(ForegroundOnlyBackend, CtrlZ_ShellLineEditingLeftAlone) {
  const struct {
    const char* what;
    std::string pinentry;
  } kCases[] = {{"reads the PIN", tl::testing::kTerminalPinentry},
                {"puts back its modes on SIGTERM", kModesOnTermPinentry}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    root_.WriteFile("term/pinentry-curses", c.pinentry);
    auto shell = AskForegroundJob(true);
    ASSERT_FALSE(HasFailure());
    shell->Type("\x1a");
    ASSERT_EQ(shell->WaitFor("(Stopped)"), "Stopped") << shell->seen();
    const std::string pinentry = root_.Path("term/pinentry-curses"),
                      prompt = tl::testing::BuiltFile(TL_PINPROMPT_PATH);
    ASSERT_TRUE(tl::testing::PollUntil(
        [&] { return !RunningProgram(pinentry, root_.path()) && !RunningProgram(prompt, root_.path()); },
        kDialogEnds));
    const size_t mark = shell->seen().size();
    shell->Type("ech\t'typed-'once\n");
    ASSERT_EQ(shell->WaitFor("(typed-once)"), "typed-once") << shell->seen();
    const std::string shown = shell->seen().substr(mark);
    size_t lines = 0;
    for (size_t at = shown.find("echo 'typed-'once"); at != std::string::npos;
         at = shown.find("echo 'typed-'once", at + 1))
      ++lines;
    EXPECT_EQ(lines, 1u) << shown;
    EXPECT_EQ(shown.find('\t'), std::string::npos) << shown;
    session_->Cancel();
    waiter_.join();
    kill(job_, SIGKILL);
    job_ = 0;
  }
}

// One that draws its box as curses does, on the alternate screen with the
// keypad in application mode, then asks there.
const std::string kScreenPinentry = TerminalStandIn(R"(      printf '\033[?1049h\033[?1h\033=ASK-PIN: ' > "$tty"; stty -echo < "$tty"; read -r pin < "$tty"
      echo "D $pin"; echo OK)");

// How often text occurs in shown from `from` on.
size_t Count(const std::string& shown, const std::string& text, size_t from) {
  size_t n = 0;
  for (size_t at = shown.find(text, from); at != std::string::npos; at = shown.find(text, at + 1)) ++n;
  return n;
}

// Ctrl-Z, or Ctrl-C, at a prompt drawn on the alternate screen of the
// requester's terminal: once the box goes, the terminal is back on its main
// screen with keypad mode off, put back once, its modes the shell's.
TEST_F(ForegroundOnlyBackend, CtrlZOrCtrlC_TerminalBackOnItsMainScreenWithKeypadModeOff) {
  const struct {
    const char* key;
    const char* shell;  // what the shell shows once it has the terminal back
  } kCases[] = {{"\x1a", "(Stopped)"}, {"\x03", "\n(\\$ )"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.shell);
    root_.WriteFile("term/pinentry-curses", kScreenPinentry);
    auto shell = AskForegroundJob(false);
    ASSERT_FALSE(HasFailure());
    const size_t drawn = shell->seen().rfind("\033[?1049h");
    ASSERT_NE(drawn, std::string::npos) << shell->seen();
    shell->Type(c.key);
    ASSERT_FALSE(shell->WaitFor(c.shell).empty()) << shell->seen();
    const std::string pinentry = root_.Path("term/pinentry-curses"),
                      prompt = tl::testing::BuiltFile(TL_PINPROMPT_PATH);
    ASSERT_TRUE(tl::testing::PollUntil(
        [&] { return !RunningProgram(pinentry, root_.path()) && !RunningProgram(prompt, root_.path()); },
        kDialogEnds));
    // What the box's end wrote is in before the shell shows a line typed.
    shell->Type("printf 'typed-%s\\n' now\n");
    ASSERT_EQ(shell->WaitFor("(typed-now)"), "typed-now") << shell->seen();
    const std::string& shown = shell->seen();
    EXPECT_EQ(Count(shown, "\033[?1049l", drawn), 1u) << "main screen";
    EXPECT_EQ(Count(shown, "\033[?1l", drawn), 1u) << "cursor keys";
    EXPECT_EQ(Count(shown, "\033>", drawn), 1u) << "keypad";
    ExpectModesAsBefore(*shell);
    session_->Cancel();
    waiter_.join();
    kill(job_, SIGKILL);
    job_ = 0;
  }
}

// With a display, the prompt program is told the requester's terminal only
// while the requester is in the foreground there.
TEST_F(ForegroundOnlyBackend, Display_TerminalToldOnlyInTheForeground) {
  for (const bool foreground : {false, true}) {
    SCOPED_TRACE(foreground ? "foreground" : "background");
    std::remove(root_.Path("log").c_str());
    auto shell = StartJob(std::string("sleep 600 & printf 'job=%s\\n' $!") + (foreground ? "; fg\n" : "\n"), true);
    ASSERT_GT(job_, 0);
    ASSERT_TRUE(tl::testing::PollUntil([&] { return (shell->Foreground() == job_) == foreground; }));
    done_ = false;
    Ask();
    ASSERT_TRUE(tl::testing::PollUntil([&] { return done_.load(); }));
    waiter_.join();
    EXPECT_EQ(outcome_, tl::pinprompt::Outcome::kEntered);
    const std::string log = root_.ReadFile("log");
    EXPECT_EQ(log.find("OPTION ttyname=") != std::string::npos, foreground) << log;
    kill(job_, SIGKILL);
  }
}

}  // namespace
