// --help of the token daemon and its client: usage on standard output, exit
// 0, nothing started (no user folder content, no PC/SC, no token); an
// unknown option: usage on standard error, exit 2, nothing started.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tl/test_support.h"

// Runs the built daemon and client as child processes and checks their exit status and both output
// streams. Start points the child at a PC/SC socket path inside the test's own root, sends its
// output to files there, waits for its end and returns an Outcome. Two of the tests also compare
// the entries of the user folder with those from before the runs, so a program that begins work
// before it has read its options shows by what it leaves behind.
extern char** environ;

namespace {

struct Outcome {
  // Stays -1 when the program could not be started or did not exit by itself, so it matches none
  // of the expected codes.
  int status = -1;
  std::string out, err;
};

// A folder that cannot be opened gives the same empty set as an empty one, so the comparison works
// whether or not the folder exists.
std::set<std::string> Entries(const std::string& folder) {
  std::set<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* e = readdir(dir))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
    closedir(dir);
  }
  return names;
}

class ProgramHelp : public ::testing::Test {
 protected:
  // Runs the built program with args, its output into files of the root; a
  // PC/SC client in it would find no service.
  Outcome Start(const char* program, std::vector<std::string> args) {
    // The program path becomes argv[0]. It must go in before the pointers are collected, since an
    // insertion moves the strings.
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = {"PCSCLITE_CSOCK_NAME=" + root_.Path("no-pcscd.comm")};
    // The inherited variable is left out so that the one set above is the only one; 20 is the
    // length of the name with its equals sign.
    for (char** e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, "PCSCLITE_CSOCK_NAME=", 20) != 0) env.emplace_back(*e);
    // Collected after env is complete, because a later push_back could move the strings and leave
    // these pointers dangling.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string out = root_.Path("out"), err = root_.Path("err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Empty standard input, so a program that tries to read gets the end of file instead of
    // waiting at a terminal.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    // The result is an error number, 0 on success; pid has a meaning only then.
    const int spawned = posix_spawn(&pid, program, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    Outcome run;
    if (spawned != 0) {
      ADD_FAILURE() << "cannot start " << program;
      return run;
    }
    int status = 0;
    // Polls without blocking, so a daemon that starts to serve instead of printing its usage fails
    // the test rather than hanging it.
    const bool ended = tl::testing::PollUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) {
      ADD_FAILURE() << program << " did not end";
      kill(pid, SIGTERM);
      // Collects the ended child, so that no zombie remains and status is filled in.
      waitpid(pid, &status, 0);
    }
    // An end by a signal, the SIGTERM above included, gives -1.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = root_.ReadFile("out");
    run.err = root_.ReadFile("err");
    return run;
  }

  tl::testing::TempRoot root_;
};

TEST_F(ProgramHelp, Help_PrintsUsageAndStartsNothing) {
  // Each command must open a line of the client's usage, after two spaces and before another
  // space, which keeps a longer word from matching.
  const std::vector<std::string> clientCommands = {"certs", "keys", "verify", "change", "status",
                                                   "locked", "lock", "sign KEY", "decrypt KEY"};
  const struct {
    const char* name;
    const char* program;
    std::vector<std::string> args;
    std::vector<std::string> usage;  // each appears at the start of a line
  } cases[] = {
      {"daemon --help", TL_TLTOKEND_PATH, {"--help"}, {"usage: tltokend [--reader NAME]", "  --reader NAME"}},
      {"daemon -h", TL_TLTOKEND_PATH, {"-h"}, {"usage: tltokend"}},
      {"daemon, reader named", TL_TLTOKEND_PATH, {"--reader", "Sim Reader 0", "--help"}, {"usage: tltokend"}},
      {"client --help", TL_TLTOKENDCLIENT_PATH, {"--help"}, {"usage: tltokendclient TOKEN-FILE COMMAND [ARGS]"}},
      {"client -h", TL_TLTOKENDCLIENT_PATH, {"-h"}, {"usage: tltokendclient"}},
      {"client, token named", TL_TLTOKENDCLIENT_PATH, {"/nonexistent/token", "certs", "--help"},
       {"usage: tltokendclient"}},
  };
  const std::string userDir = root_.Path("user");
  // Taken once before the loop: no case may add anything, so the same set holds for each of them.
  const std::set<std::string> before = Entries(userDir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome run = Start(tl::testing::BuiltFile(c.program), c.args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    // The newline put in front of the output lets the first line match in the same way as the
    // later ones.
    for (const std::string& line : c.usage) EXPECT_NE(("\n" + run.out).find("\n" + line), std::string::npos) << line;
    // Compared as a string, since comparing the two char pointers would test addresses and not
    // text.
    if (std::string(c.program) == TL_TLTOKENDCLIENT_PATH) {
      for (const std::string& command : clientCommands)
        EXPECT_NE(run.out.find("\n  " + command + " "), std::string::npos) << command;
    }
    EXPECT_EQ(Entries(userDir), before);  // no token folder, lock or card file
  }
}

TEST_F(ProgramHelp, Client_WrongCommandLineShowsUsageOnStandardError) {
  // No arguments at all, not even a token file.
  const Outcome run = Start(tl::testing::BuiltFile(TL_TLTOKENDCLIENT_PATH), {});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  // rfind with position 0 looks at the start alone, so the usage must be the first thing printed
  // here.
  EXPECT_EQ(run.err.rfind("usage: tltokendclient", 0), 0u);
}

// Without the refusal the daemon would make tokens/ in the user's folder
// and the client would try the token file it was given.
TEST_F(ProgramHelp, UnknownOptionRefused_UsageOnStandardErrorNothingStarted) {
  // This file is not created; a client that went on to use it would fail to connect.
  const std::string token = root_.Path("user/token");
  const struct {
    const char* name;
    const char* program;
    std::vector<std::string> args;
    const char* usage;
  } cases[] = {
      {"daemon --bogus", TL_TLTOKEND_PATH, {"--bogus"}, "usage: tltokend"},
      {"daemon -x after a reader", TL_TLTOKEND_PATH, {"--reader", "Sim Reader 0", "-x"}, "usage: tltokend"},
      {"daemon --reader=", TL_TLTOKEND_PATH, {"--reader=Sim Reader 0"}, "usage: tltokend"},
      {"daemon, a stray argument", TL_TLTOKEND_PATH, {"Sim Reader 0"}, "usage: tltokend"},
      {"daemon, --reader without its name", TL_TLTOKEND_PATH, {"--reader"}, "usage: tltokend"},
      {"client --bogus first", TL_TLTOKENDCLIENT_PATH, {"--bogus", token, "certs"}, "usage: tltokendclient"},
      {"client -x after the command", TL_TLTOKENDCLIENT_PATH, {token, "certs", "-x"}, "usage: tltokendclient"},
  };
  const std::string userDir = root_.Path("user");
  const std::set<std::string> before = Entries(userDir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome run = Start(tl::testing::BuiltFile(c.program), c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    // The newline is not added to the output this time, so some text must come before the usage on
    // standard error.
    EXPECT_NE(run.err.find("\n" + std::string(c.usage)), std::string::npos) << run.err;
    // This message would show that the client had gone as far as trying the token file.
    EXPECT_EQ(run.err.find("cannot reach"), std::string::npos) << run.err;
    EXPECT_EQ(Entries(userDir), before);
  }
}

}  // namespace
