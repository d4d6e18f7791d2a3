/*
 * Checks both prompt backends against the outcomes their interface promises. The program backend
 * is run for real, with small shell scripts as the prompt program: a script's standard output
 * becomes the PIN, its exit status the outcome, and what it saw of its arguments or environment
 * comes back as the PIN or in a dump file. Requesters are live processes, since the request is
 * read from their /proc entries; helpers therefore hold such a process in a known environment and
 * terminal until the prompt is over. Outcomes are read from Wait, because Open starts no program.
 * The scripted backend is tested without any process.
 */
#include "tl/pinprompt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "display_env.h"
#include "tl/test_support.h"

namespace tl::pinprompt {
namespace {

// Scripts and their dumps live in root_. Program writes to one fixed path, so a second call
// replaces the script that an earlier backend of the same test would run.
class ProgramBackendTest : public ::testing::Test {
 protected:
  // Writes an executable prompt program and answers its path.
  std::string Program(const std::string& body) {
    // The body runs under sh, so what it prints is taken as the PIN and its last command's status
    // decides the outcome.
    root_.WriteFile("bin/prompt", "#!/bin/sh\n" + body + "\n");
    std::string path = root_.Path("bin/prompt");
    // Others may read and execute it too: under root some tests have the program run as another
    // uid.
    chmod(path.c_str(), 0755);
    return path;
  }
  // A request for pid (this process when 0), read as the daemon reads it.
  Request Me(int timeout = 20, pid_t pid = 0) {
    Request r;
    r.uid = geteuid();
    r.gid = getegid();
    if (pid == 0) pid = getpid();
    // The start time goes with the pid so that the request names this very process and not a later
    // one with the same number.
    std::optional<Requester> requester = ReadRequester(pid, r.uid, StartTime(pid));
    // EXPECT, as ASSERT needs a function returning void; after a failed read the requester stays
    // empty and the test goes on, already marked as failed.
    EXPECT_TRUE(requester.has_value()) << pid;
    if (requester) r.requester = *requester;
    r.timeoutSeconds = timeout;
    return r;
  }
  tl::testing::TempRoot root_;
};

TEST_F(ProgramBackendTest, Wait_OutcomeFromProgram) {
  // The PIN counts with exit status 0 alone: "1234" followed by exit 1 is a cancel and leaves pin
  // empty. A trailing "\r\n" is dropped whole, so "42\r\n" gives "42". The two head cases sit on
  // either side of Pin::kMax: 126 sevens are entered, 127 fail. A null pin marks the 126-byte
  // case, whose text is built in the check below.
  struct Case {
    const char* body;
    Outcome outcome;
    const char* pin;
  } cases[] = {
      {"printf '1234\\n'", Outcome::kEntered, "1234"},
      {"printf 'pa ss;$x'", Outcome::kEntered, "pa ss;$x"},
      {"printf '42\\r\\n'", Outcome::kEntered, "42"},
      {"exit 0", Outcome::kCancelled, ""},
      {"printf '1234'; exit 1", Outcome::kCancelled, ""},
      {"head -c 127 /dev/zero | tr '\\0' 7", Outcome::kFailed, ""},
      {"head -c 126 /dev/zero | tr '\\0' 7", Outcome::kEntered, nullptr},
      // tlpinprompt's other exit statuses.
      {"exit 2", Outcome::kUnavailable, ""},
      {"exit 3", Outcome::kTimedOut, ""},
      {"exit 4", Outcome::kUnavailable, ""},
      {"exit 5", Outcome::kCancelled, ""},
  };
  for (const auto& c : cases) {
    auto backend = MakeProgramBackend(Program(c.body));
    auto session = backend->Open(Me());
    ASSERT_NE(session, nullptr) << c.body;
    Pin pin;
    EXPECT_EQ(session->Wait(pin), c.outcome) << c.body;
    // Built from the length, not up to a zero byte, so that surplus or missing bytes show; for the
    // refused answers it must be empty.
    std::string got(reinterpret_cast<char*>(pin.bytes), pin.length);
    if (c.pin) EXPECT_EQ(got, c.pin) << c.body;
    else EXPECT_EQ(got, std::string(126, '7'));
  }
}

// Why a prompt was not shown, for the daemon's log: what the program's exit
// says, and where it was to ask.
TEST_F(ProgramBackendTest, Why_TellsWhyNoPromptWasShown) {
  struct Case {
    const char* body;
    const char* why;
  } cases[] = {
      {"exit 2", "no pinentry could be run, or its dialog broke off"},
      {"exit 4", "pinentry could not show a dialog ("},
  };
  for (const auto& c : cases) {
    // The backend is a temporary, gone at the end of this statement, so the session has to work
    // without it.
    auto session = MakeProgramBackend(Program(c.body))->Open(Me());
    ASSERT_NE(session, nullptr) << c.body;
    Pin pin;
    ASSERT_EQ(session->Wait(pin), Outcome::kUnavailable) << c.body;
    // rfind with position 0 is a prefix test: the reason may go on after the listed text, as the
    // open parenthesis of the second case shows.
    EXPECT_EQ(session->Why().rfind(c.why, 0), 0u) << session->Why();
  }
}

TEST_F(ProgramBackendTest, Open_FixedArgumentsWithoutShell) {
  // Prints each argument with a bar after it, so that an argument split at a space would show as
  // two. The 71 bytes this gives fit in a PIN, so the answer itself carries them back.
  auto backend = MakeProgramBackend(Program("for a in \"$@\"; do printf '%s|' \"$a\"; done"));
  Request r = Me();
  // A shell would split this label at the semicolon and run the touch; it must arrive as one
  // unchanged argument.
  r.label = "PIN; $(touch x) :";
  auto session = backend->Open(r);
  ASSERT_NE(session, nullptr);
  Pin pin;
  ASSERT_EQ(session->Wait(pin), Outcome::kEntered);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(pin.bytes), pin.length),
            "--title|Tolvane|--label|PIN; $(touch x) :|--cancel|Cancel|--timeout|20|");
}

// The prompt program's environment: PATH, the requester's pid and the
// requester's display variables, nothing else of its environment.
TEST_F(ProgramBackendTest, Open_PassesOnlyTheRequestersDisplayVariables) {
  // The requester's lifeline: cat blocks reading this pipe, and so keeps its /proc entry, until
  // the test closes the write end.
  int hold[2];
  ASSERT_EQ(pipe(hold), 0);
  const pid_t requester = fork();
  ASSERT_GE(requester, 0);
  if (requester == 0) {
    // With its own copy of the write end open, cat would never see the end of its input and the
    // waitpid below would hang.
    close(hold[1]);
    char* argv[] = {const_cast<char*>("cat"), nullptr};
    // The first four are display variables and must be passed on; LD_PRELOAD and SECRET must not
    // turn up in the dump.
    char* envp[] = {const_cast<char*>("DISPLAY=:7"), const_cast<char*>("XAUTHORITY=/home/ann/.Xauthority"),
                    const_cast<char*>("WAYLAND_DISPLAY=wayland-0"), const_cast<char*>("XDG_RUNTIME_DIR=/run/user/1000"),
                    const_cast<char*>("LD_PRELOAD=/tmp/evil.so"), const_cast<char*>("SECRET=nope"), nullptr};
    dup2(hold[0], STDIN_FILENO);
    execve("/bin/cat", argv, envp);
    // Not exit, which would run the test process's own exit handlers in the child.
    _exit(127);
  }
  close(hold[0]);
  // The requester has run its program once its environment is readable.
  ASSERT_TRUE(tl::testing::PollUntil([&] {
    // Between fork and execve this file still shows the test's own environment, and a request read
    // then would hold the wrong variables.
    std::ifstream in("/proc/" + std::to_string(requester) + "/environ");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.find("DISPLAY=:7") != std::string::npos;
  }));
  const std::string dump = root_.Path("env");
  // The names taken out by grep are ones the shell sets by itself. The final echo gives a PIN of
  // "1": without it the answer would be empty, which counts as a cancel.
  auto backend = MakeProgramBackend(Program("env | sort | grep -v -E '^(PWD|SHLVL|OLDPWD|_)=' > " + dump +
                                            "; echo 1"));
  Request r = Me(20, requester);
  auto session = backend->Open(r);
  ASSERT_NE(session, nullptr);
  Pin pin;
  EXPECT_EQ(session->Wait(pin), Outcome::kEntered);
  // Must come before waitpid, since cat exits only at the end of its input.
  close(hold[1]);
  int status = 0;
  waitpid(requester, &status, 0);
  EXPECT_EQ(root_.ReadFile("env"),
            "DISPLAY=:7\nPATH=/usr/bin:/bin\nTOLVANE_PROMPT_PID=" + std::to_string(requester) +
                "\nWAYLAND_DISPLAY=wayland-0\nXAUTHORITY=/home/ann/.Xauthority\nXDG_RUNTIME_DIR=/run/user/1000\n");
}

// A process on a pseudo-terminal of its own, with the environment given,
// until Stop().
class PtyProcess {
 public:
  // With controlling set, the child leads a session whose controlling terminal is the new
  // pseudo-terminal; otherwise it has no terminal, and master_ stays -1.
  explicit PtyProcess(std::vector<std::string> environment, bool controlling = true) {
    int hold[2];
    EXPECT_EQ(pipe(hold), 0);
    pid_ = controlling ? forkpty(&master_, nullptr, nullptr, nullptr) : fork();
    if (pid_ == 0) {
      // Leaves the session of the test, whose controlling terminal the child would otherwise
      // inherit.
      if (!controlling) setsid();
      // cat waits on the pipe, not on the terminal; replacing standard input does not take the
      // controlling terminal away.
      dup2(hold[0], STDIN_FILENO);
      close(hold[1]);
      std::vector<char*> envp;
      // The pointers lead into the child's own copy of the strings, which lasts until execve has
      // copied them.
      for (std::string& e : environment) envp.push_back(e.data());
      envp.push_back(nullptr);
      char* argv[] = {const_cast<char*>("cat"), nullptr};
      execve("/bin/cat", argv, envp.data());
      _exit(127);
    }
    close(hold[0]);
    hold_ = hold[1];
    // Running its program once its environment is the one given.
    EXPECT_TRUE(tl::testing::PollUntil([&] {
      std::ifstream in("/proc/" + std::to_string(pid_) + "/environ");
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The first entry must open the file, as execve keeps the order given. An empty list matches
      // at once and so waits for nothing.
      return text.rfind(environment.empty() ? "" : environment.front(), 0) == 0;
    }));
  }
  ~PtyProcess() {
    // Ends cat's input so that it exits; waiting first would block for good.
    close(hold_);
    waitpid(pid_, nullptr, 0);
    if (master_ >= 0) close(master_);
  }
  pid_t pid() const { return pid_; }
  // The path of the child's side, asked of the master side; empty without a pseudo-terminal.
  std::string terminal() const {
    char name[128] = {};
    return master_ >= 0 && ptsname_r(master_, name, sizeof name) == 0 ? name : "";
  }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  int hold_ = -1;
};

TEST(ControllingTerminal, ForProcessesWithAndWithoutDisplay) {
  // A terminal can be found without a usable TERM: a missing one, or one with odd bytes, leaves
  // term empty and the terminal in place.
  struct Case {
    const char* name;
    std::vector<std::string> environment;
    bool controlling;
    bool otherUser;
    bool found;
    const char* term;
  } cases[] = {
      {"terminal", {"TERM=xterm-256color"}, true, false, true, "TERM=xterm-256color"},
      {"no TERM", {"HOME=/"}, true, false, true, ""},
      {"TERM with odd bytes", {"TERM=x;rm -rf /"}, true, false, true, ""},
      {"another user's", {"TERM=xterm"}, true, true, false, ""},
      {"no controlling terminal", {"TERM=xterm"}, false, false, false, ""},
  };
  for (const Case& c : cases) {
    PtyProcess process(c.environment, c.controlling);
    // The pseudo-terminal belongs to this user, so asking on behalf of the next uid makes it
    // another user's. The requester is still read, but without a terminal.
    const uid_t uid = c.otherUser ? geteuid() + 1 : geteuid();
    std::optional<Requester> requester = ReadRequester(process.pid(), uid, StartTime(process.pid()));
    ASSERT_TRUE(requester.has_value()) << c.name;
    ASSERT_EQ(!requester->terminal.empty(), c.found) << c.name;
    if (!c.found) continue;
    EXPECT_EQ(requester->terminal, process.terminal()) << c.name;
    EXPECT_EQ(requester->term, c.term) << c.name;
  }
}

// The prompt program is told the requester's terminal and gets its TERM,
// with a display too: it falls back to the terminal when the display's
// dialog cannot be shown.
TEST_F(ProgramBackendTest, Open_TerminalWithOrWithoutDisplay_FallsBackToTerminal) {
  for (bool display : {false, true}) {
    std::vector<std::string> environment = {"TERM=vt100"};
    if (display) environment.push_back("DISPLAY=:3");
    // forkpty's child has its group in the terminal's foreground, so Wait can give the terminal to
    // the program at once. No display server is needed for DISPLAY=:3, as the script does not
    // connect to it.
    PtyProcess requester(environment);
    const std::string dump = root_.Path("args");
    // printf repeats its format for each argument, so TERM ends up as the last field, after the
    // arguments.
    auto backend = MakeProgramBackend(Program("printf '%s|' \"$@\" \"$TERM\" > " + dump + "; echo 1"));
    Request r = Me(20, requester.pid());
    auto session = backend->Open(r);
    ASSERT_NE(session, nullptr);
    Pin pin;
    EXPECT_EQ(session->Wait(pin), Outcome::kEntered);
    const std::string fixed = "--title|Tolvane|--label|Please enter your PIN :|--cancel|Cancel|--timeout|20|";
    EXPECT_EQ(root_.ReadFile("args"), fixed + "--tty|" + requester.terminal() + "|vt100|") << display;
  }
}

// The prompt program gets the requester's locale variables, those with a
// plain locale name (at most 64 bytes); others, and other LC_ variables, are
// left out.
TEST_F(ProgramBackendTest, ForegroundOnly_Open_PassesTheRequestersLocale) {
  // The third case tries the limits: LANG has a space and a semicolon, LC_CTYPE is 65 bytes, one
  // too long, and LC_MESSAGES with 64 is just passed.
  struct Case {
    std::vector<std::string> environment;
    const char* passed;
  } cases[] = {
      {{"LANG=de_DE.UTF-8"}, "LANG=de_DE.UTF-8\n"},
      {{"LC_ALL=fr_FR.UTF-8@euro", "LC_CTYPE=pt_BR.UTF-8", "LC_MESSAGES=C", "LANG=de_DE"},
       "LANG=de_DE\nLC_ALL=fr_FR.UTF-8@euro\nLC_CTYPE=pt_BR.UTF-8\nLC_MESSAGES=C\n"},
      {{"LANG=de DE;x", "LC_CTYPE=" + std::string(65, 'a'), "LC_MESSAGES=" + std::string(64, 'b')},
       "LC_MESSAGES=bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\n"},
      {{"LC_NUMERIC=de_DE.UTF-8", "LANGUAGE=de"}, ""},
  };
  for (const Case& c : cases) {
    // No controlling terminal, so there is no foreground to wait for.
    PtyProcess requester(c.environment, false);
    const std::string dump = root_.Path("locale");
    // The pattern also matches LC_NUMERIC and LANGUAGE, so either would show in the dump if it
    // were passed.
    auto backend = MakeProgramBackend(Program("env | grep -E '^(LC_|LANG)' | sort > " + dump + "; echo 1"));
    Request r = Me(20, requester.pid());
    auto session = backend->Open(r);
    ASSERT_NE(session, nullptr);
    Pin pin;
    EXPECT_EQ(session->Wait(pin), Outcome::kEntered);
    EXPECT_EQ(root_.ReadFile("locale"), c.passed) << c.environment.front();
  }
}

// A requester that moved to another terminal after it asked (its session
// left the first, the second is its controlling terminal now, where it is
// in the foreground) is not asked on the first: without a display its
// prompt waits out its time-out, with one it is asked on the display alone.
TEST_F(ProgramBackendTest, ForegroundOnly_RequesterOnAnotherTerminal_NotAskedOnTheOldOne) {
  for (const bool display : {false, true}) {
    SCOPED_TRACE(display ? "display" : "no display");
    int first = -1, second = -1, firstSlave = -1, secondSlave = -1;
    char firstName[128] = {}, secondName[128] = {};
    ASSERT_EQ(openpty(&first, &firstSlave, firstName, nullptr, nullptr), 0);
    ASSERT_EQ(openpty(&second, &secondSlave, secondName, nullptr, nullptr), 0);
    close(firstSlave);
    close(secondSlave);
    // Two pipes keep the steps in order: "r" says the child is on the first terminal, a byte on go
    // sends it over, "m" says it has moved.
    int go[2], ready[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(ready), 0);
    const pid_t requester = fork();
    ASSERT_GE(requester, 0);
    if (requester == 0) {
      // A session of its own on the first terminal; on a byte, over to the second.
      signal(SIGHUP, SIG_IGN);
      close(go[1]);
      close(ready[0]);
      char byte = 0;
      if (setsid() < 0) _exit(1);
      // A session leader without a controlling terminal gets the one it opens without O_NOCTTY.
      const int tty = open(firstName, O_RDWR);
      if (tty < 0 || dup2(tty, STDIN_FILENO) < 0) _exit(1);
      if (write(ready[1], "r", 1) != 1 || read(go[0], &byte, 1) != 1) _exit(1);
      // Giving up the terminal as session leader sends SIGHUP to its foreground group, which is
      // why the signal is ignored above. The open then makes the second terminal the controlling
      // one.
      if (ioctl(STDIN_FILENO, TIOCNOTTY) != 0 || open(secondName, O_RDWR) < 0) _exit(1);
      if (write(ready[1], "m", 1) != 1) _exit(1);
      (void)read(go[0], &byte, 1);
      _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    // Read between "r" and "m", so the request names the first terminal. Pid and start time stay
    // the same after the move; the terminal's number is what gives it away. The time-out is short
    // because the round without a display waits it out.
    Request r = Me(2, requester);
    ASSERT_EQ(r.requester.terminal, firstName);
    // Set by hand, as the child runs no program of its own and so has no environment chosen for
    // it.
    if (display) r.requester.display = {"DISPLAY=:9"};
    ASSERT_EQ(write(go[1], "g", 1), 1);
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'm');

    // A dump left from an earlier round would look like a run of the program.
    std::remove(root_.Path("args").c_str());
    auto backend = MakeProgramBackend(Program("printf '%s|' \"$@\" > " + root_.Path("args") + "; echo 1"));
    auto session = backend->Open(r);
    ASSERT_NE(session, nullptr);
    Pin pin;
    EXPECT_EQ(session->Wait(pin), display ? Outcome::kEntered : Outcome::kTimedOut);
    const std::string args = root_.ReadFile("args");
    EXPECT_EQ(args.find("--tty"), std::string::npos) << args;
    // No dump means that no program was started: expected without a display, where the prompt
    // timed out while waiting for the foreground.
    EXPECT_EQ(args.empty(), !display);

    // The child's last read then meets the end of the pipe and it exits, so the waitpid returns.
    close(go[1]);
    waitpid(requester, nullptr, 0);
    for (int fd : {go[0], ready[0], ready[1], first, second}) close(fd);
  }
}

TEST_F(ProgramBackendTest, Open_MissingProgramShowsNoPrompt) {
  auto backend = MakeProgramBackend(root_.Path("bin/none"));
  // Open still gives a session, since the program is first run in Wait, where the failure shows.
  auto session = backend->Open(Me());
  ASSERT_NE(session, nullptr);
  Pin pin;
  EXPECT_EQ(session->Wait(pin), Outcome::kUnavailable);
  EXPECT_EQ(session->Why(), "the prompt program could not be run");
}

// A requester whose connection to the daemon has hung up by the time its
// prompt would start gets none: no program is run; one still connected is
// asked.
TEST_F(ProgramBackendTest, Wait_NoProgramForARequesterThatHungUp) {
  auto backend = MakeProgramBackend(Program("echo started >> " + root_.Path("runs") + "; echo 1234"));
  // The hung-up round has to come first: the script appends to runs, so the file must still be
  // empty there and hold exactly one line after the connected round.
  for (const bool hungUp : {true, false}) {
    SCOPED_TRACE(hungUp ? "hung up" : "connected");
    int connection[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, connection), 0);
    // Closing the peer's end is what makes poll report POLLHUP on connection[0].
    if (hungUp) close(connection[1]);
    Request r = Me();
    r.connection = connection[0];
    auto session = backend->Open(r);
    ASSERT_NE(session, nullptr);
    Pin pin;
    EXPECT_EQ(session->Wait(pin), hungUp ? Outcome::kCancelled : Outcome::kEntered);
    EXPECT_EQ(root_.ReadFile("runs"), hungUp ? "" : "started\n");
    close(connection[0]);
    if (!hungUp) close(connection[1]);
  }
}

TEST_F(ProgramBackendTest, Cancel_EndsOpenPrompt) {
  // exec puts sleep in the shell's place, so the signal ends the process that holds the output,
  // with no child left to sleep on.
  auto backend = MakeProgramBackend(Program("exec sleep 60"));
  auto session = backend->Open(Me());
  ASSERT_NE(session, nullptr);
  // The thread may cancel before Wait has begun or while it blocks; the outcome must be the same.
  std::thread canceller([&] { session->Cancel(); });
  Pin pin;
  EXPECT_EQ(session->Wait(pin), Outcome::kCancelled);
  canceller.join();
  EXPECT_EQ(pin.length, 0u);
}

TEST_F(ProgramBackendTest, Wait_TimeOutEndsPrompt) {
  // Also when the program closed its output and stays on.
  auto backend = MakeProgramBackend(Program("exec sleep 60 >&-"));
  // The script's output ends at once while it sleeps for 60 s, so Wait must keep to its limit of 1
  // s after the end of the output too.
  auto session = backend->Open(Me(1));
  ASSERT_NE(session, nullptr);
  Pin pin;
  EXPECT_EQ(session->Wait(pin), Outcome::kTimedOut);
}

TEST_F(ProgramBackendTest, Open_RunsAsRequestingUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  // The last field counts the groups: 1 is the gid alone, so no supplementary group of root's was
  // kept.
  auto backend = MakeProgramBackend(Program("printf '%s:%s:%s' $(id -u) $(id -g) $(id -G | wc -w)"));
  Request r = Me();
  r.uid = 65534;
  r.gid = 65534;
  auto session = backend->Open(r);
  ASSERT_NE(session, nullptr);
  Pin pin;
  ASSERT_EQ(session->Wait(pin), Outcome::kEntered);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(pin.bytes), pin.length), "65534:65534:1");
}

TEST_F(ProgramBackendTest, Open_ProgramGetsNoDescriptorOfTheDaemon) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  // A descriptor the daemon holds open without close-on-exec, and the
  // daemon's own standard error: the requesting user must reach neither.
  root_.WriteFile("daemon-only", "secret");
  int file = open(root_.Path("daemon-only").c_str(), O_RDONLY);
  ASSERT_GE(file, 0);
  ASSERT_EQ(dup2(file, 40), 40);
  close(file);
  // $$ is the shell itself, so the links are the program's descriptors and not those of readlink;
  // for a closed one readlink fails and "none" is printed.
  auto backend = MakeProgramBackend(Program(
      "for fd in 0 2 40; do printf '%s|' \"$(readlink /proc/$$/fd/$fd || echo none)\"; done"));
  Request r = Me();
  r.uid = tl::testing::kOtherUid;
  r.gid = tl::testing::kOtherUid;
  auto session = backend->Open(r);
  close(40);
  ASSERT_NE(session, nullptr);
  Pin pin;
  ASSERT_EQ(session->Wait(pin), Outcome::kEntered);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(pin.bytes), pin.length),
            "/dev/null|/dev/null|none|");
}

TEST(ScriptedBackend, Open_AnswersInOrderAndHolds) {
  ScriptedBackend backend;
  backend.Push({Outcome::kEntered, "9876", false});
  backend.Push({Outcome::kCancelled, "", false});
  // With hold set the step's kEntered is never reached: the prompt stays open until Cancel, which
  // makes it kCancelled.
  backend.Push({Outcome::kEntered, "", true});
  Request r;
  Pin pin;
  EXPECT_EQ(backend.Open(r)->Wait(pin), Outcome::kEntered);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(pin.bytes), pin.length), "9876");
  Pin none;
  EXPECT_EQ(backend.Open(r)->Wait(none), Outcome::kCancelled);
  auto held = backend.Open(r);
  // The first two sessions were temporaries, destroyed with their statements, so the held one
  // alone counts as open.
  EXPECT_EQ(backend.open(), 1);
  std::thread canceller([&] { held->Cancel(); });
  EXPECT_EQ(held->Wait(none), Outcome::kCancelled);
  // Joined before the reset, as the thread still uses the session.
  canceller.join();
  held.reset();
  EXPECT_EQ(backend.open(), 0);
  // An exhausted script still opens a session, which then fails; it counts as the fourth prompt
  // opened.
  EXPECT_EQ(backend.Open(r)->Wait(none), Outcome::kFailed);  // script exhausted
  EXPECT_EQ(backend.opened(), 4);
}

}  // namespace
}  // namespace tl::pinprompt
