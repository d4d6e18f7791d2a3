// Tests: a monitor program (cardmonitor_testprog, or tlcardmonitor itself on
// the rig) run as a process, its standard output and error read through
// pipes. Killed at the end when still running.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tl/test_support.h"

extern char** environ;

namespace tl::cardmonitor {

class ProgramProcess {
 public:
  struct Options {
    std::vector<std::string> args;
    uid_t uid = 0;                // run as this user (when not 0)
    bool fallbackFolder = false;  // no TOLVANE_USER_DIR, no XDG_RUNTIME_DIR
    std::vector<std::string> env;  // "NAME=value" entries, in place of the inherited ones
  };

  explicit ProgramProcess(const std::string& program) : ProgramProcess(program, Options{}) {}
  ProgramProcess(const std::string& program, const Options& options) {
    std::vector<std::string> args = {program};
    args.insert(args.end(), options.args.begin(), options.args.end());
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (options.fallbackFolder &&
          (entry.rfind("TOLVANE_USER_DIR=", 0) == 0 || entry.rfind("XDG_RUNTIME_DIR=", 0) == 0))
        continue;
      if (std::any_of(options.env.begin(), options.env.end(), [&](const std::string& set) {
            return entry.compare(0, set.find('=') + 1, set, 0, set.find('=') + 1) == 0;
          }))
        continue;
      env.push_back(entry);
    }
    env.insert(env.end(), options.env.begin(), options.env.end());
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    if (pipe2(err, O_CLOEXEC) != 0) {
      close(out[0]);
      close(out[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      if (options.uid != 0 && !testing::DropToUser(options.uid)) _exit(125);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    stdout_ = out[0];
    stderr_ = err[0];
  }
  ~ProgramProcess() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) close(stdout_);
    if (stderr_ >= 0) close(stderr_);
  }
  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Reads standard error until it holds `text` or the bound runs out.
  bool WaitForText(const std::string& text, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (errors_.find(text) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd wait = {stderr_, POLLIN, 0};
      if (left.count() <= 0 || poll(&wait, 1, static_cast<int>(left.count())) <= 0 ||
          !ReadSome(stderr_, errors_))
        return false;
    }
    return true;
  }
  // Reads standard error until the start banner (handlers are in place).
  bool WaitForBanner() {
    return WaitForText("getting into the main processing...\n") &&
           errors_.find("tlcardmonitor: start successful") != std::string::npos;
  }
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return status;
  }
  // The exit status when the process ends within the bound, else -1 (it is
  // then killed); standard output and error are read to their end.
  int ExitStatus(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    int status = 0;
    if (!testing::PollUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, bound)) return -1;
    reaped_ = true;
    while (ReadSome(stdout_, output_)) {
    }
    while (ReadSome(stderr_, errors_)) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& output() const { return output_; }
  const std::string& errors() const { return errors_; }

 private:
  static bool ReadSome(int fd, std::string& into) {
    char buffer[256];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    into.append(buffer, n);
    return true;
  }

  pid_t pid_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  std::string output_;
  std::string errors_;
  bool reaped_ = false;
};

}  // namespace tl::cardmonitor
