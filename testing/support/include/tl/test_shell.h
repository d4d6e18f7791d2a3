// Test rig: an interactive bash (job control on) on a new pseudo-terminal,
// driven by typing lines on the terminal's master side; what the terminal
// shows is collected.
#pragma once

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace tl::testing {

// The state letter of a process in /proc ('T' stopped), '?' when gone.
inline char ProcessState(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat;
  std::getline(in, stat);
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

// A stand-in pinentry that asks on the terminal it is told (OPTION
// ttyname): "ASK-PIN: " for GETPIN (the PIN read without echo) and
// "ASK-CONFIRM: " for CONFIRM (yes when "y" is typed), a line read there. It adds "started" to
// $FAKE_LOG.starts when it starts and every OPTION's value to $FAKE_LOG.options.
inline constexpr const char* kTerminalPinentry = R"(#!/bin/sh
echo started >> "$FAKE_LOG.starts"
echo "OK Pleased to meet you"
while read -r command rest; do
  case "$command" in
    OPTION) echo "$rest" >> "$FAKE_LOG.options"; case "$rest" in ttyname=*) tty="${rest#ttyname=}" ;; esac; echo OK ;;
    GETPIN)
      printf 'ASK-PIN: ' > "$tty"; stty -echo < "$tty"; read -r pin < "$tty"; stty echo < "$tty"
      echo "D $pin"; echo OK ;;
    CONFIRM)
      printf 'ASK-CONFIRM: ' > "$tty"; read -r yes < "$tty"
      if [ "$yes" = y ]; then echo OK; else echo "ERR 83886179 Operation cancelled"; fi ;;
    BYE) echo "OK closing connection"; exit 0 ;;
    *) echo OK ;;
  esac
done
)";

class Shell {
 public:
  // bash --norc --noprofile --noediting -i with exactly this environment;
  // with editing, bash's line editing on (no --noediting).
  explicit Shell(std::vector<std::string> environment, bool editing = false) {
    std::vector<std::string> args = {"bash", "--norc", "--noprofile", "--noediting", "-i"};
    if (editing) args.erase(args.begin() + 3);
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

  static std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
  }

  bool started() const { return pid_ > 0; }
  // The terminal's modes, as its master side tells them.
  bool Modes(termios* modes) const { return tcgetattr(master_, modes) == 0; }
  // The terminal's foreground process group.
  pid_t Foreground() const { return tcgetpgrp(master_); }
  void Type(const std::string& line) { (void)!write(master_, line.data(), line.size()); }
  // Reads on until what came since the last match holds one of pattern;
  // answers its first group, empty when none came within the bound.
  std::string WaitFor(const std::string& pattern,
                      std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    const std::regex re(pattern);
    const auto end = std::chrono::steady_clock::now() + bound;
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

}  // namespace tl::testing
