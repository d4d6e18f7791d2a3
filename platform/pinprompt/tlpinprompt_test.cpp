// tlpinprompt over a fake pinentry (a small script speaking Assuan), as a
// table: PIN entered, cancel, pinentry failing, time-out; the texts escaped;
// the PIN on standard output and nowhere else.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tl/test_support.h"

namespace {

constexpr const char* kPin = "271828";

// The fake pinentry: answers by FAKE_MODE and logs the commands it got.
constexpr const char* kFakePinentry = R"(#!/bin/sh
[ "$FAKE_MODE" = fail ] && exit 1
echo "OK Pleased to meet you"
while read -r command rest; do
  echo "$command $rest" >> "$FAKE_LOG"
  case "$command" in
    GETPIN)
      case "$FAKE_MODE" in
        enter) echo "D 27%318"; echo "D 28"; echo "OK" ;;
        cancel) echo "ERR 83886179 Operation cancelled <Pinentry>" ;;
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
  }

  Outcome Prompt(const std::string& mode, std::vector<std::string> args) {
    std::vector<std::string> env = {"PATH=" + root_.Path("fake") + ":/usr/bin:/bin", "FAKE_MODE=" + mode,
                                    "FAKE_LOG=" + root_.Path("log")};
    args.insert(args.begin(), TL_PINPROMPT_PATH);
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
    EXPECT_EQ(posix_spawn(&pid, TL_PINPROMPT_PATH, &actions, nullptr, argv.data(), envp.data()), 0);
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
                                           Case{"TimedOut", "silent", 3, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TlPinPrompt, Dialog_TextsEscapedAndThePinOnlyOnStandardOutput) {
  const Outcome run = Prompt("enter", {"--title", "Tolvane 100%", "--label", "line one\nline two", "--cancel",
                                   "Stop", "--timeout", "20"});
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "271828\n");
  const std::string log = root_.ReadFile("log");
  EXPECT_EQ(log,
            "SETTITLE Tolvane 100%25\nSETDESC line one%0Aline two\nSETPROMPT PIN:\nSETCANCEL Stop\nGETPIN \nBYE \n");
  EXPECT_EQ(log.find(kPin), std::string::npos);
  EXPECT_EQ(run.err.find(kPin), std::string::npos);
}

TEST_F(TlPinPrompt, UnknownOptionFails) {
  EXPECT_EQ(Prompt("enter", {"--colour", "red"}).status, 2);
}

}  // namespace
