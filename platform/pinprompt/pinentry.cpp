#include "tl/pinentry.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "display_env.h"
#include "tl/spawn.h"

namespace tl::pinprompt {
namespace {

constexpr size_t kMaxData = 126;
constexpr size_t kMaxLine = 4096;
constexpr size_t kMaxLocale = 64;
// A pinentry's time to exit by itself after BYE or its input's end, and
// again to end on SIGTERM.
constexpr int64_t kEndMs = 1000;
// What a curses pinentry writes as it leaves its screen: the terminal's main
// screen back, the keypad in its usual mode (xterm's rmcup and rmkx, which
// terminals without an alternate screen pass over).
constexpr char kLeaveScreen[] = "\033[?1049l\033[?1l\033>";

// gpg-error codes (low 16 bits of a pinentry's ERR) that are answers, not
// failures to show the dialog.
struct ErrRow {
  unsigned long code;
  int result;
};
constexpr ErrRow kDialogErrors[] = {
    {0, kPinentryCancelled},    // ERR without a code: taken as the user's answer
    {62, kPinentryTimedOut},    // GPG_ERR_TIMEOUT: the pinentry's own time-out
    {99, kPinentryCancelled},   // GPG_ERR_CANCELED: the Cancel button, Escape
    {114, kPinentryCancelled},  // GPG_ERR_NOT_CONFIRMED: CONFIRM answered no
    {198, kPinentryCancelled},  // GPG_ERR_FULLY_CANCELED
};

// Reaps pid within ms: pid once it ended (its status set), 0 while it runs,
// -1 when it is not this process's child (reaped elsewhere).
pid_t AwaitExit(pid_t pid, int64_t ms, int* status) {
  const int64_t end = MonotonicMs() + ms;
  for (;;) {
    const pid_t got = waitpid(pid, status, WNOHANG);
    if (got != 0 && !(got < 0 && errno == EINTR)) return got;
    if (MonotonicMs() >= end) return 0;
    usleep(10000);
  }
}

// Whether the terminal's modes may be set from here: this process's group is
// the foreground group of its controlling terminal (else SIGTTOU), or, on a
// terminal that is not its controlling terminal (tcgetpgrp: ENOTTY), the
// holder is on that terminal with its group in the foreground there (else
// whoever took the terminal, a shell after Ctrl-Z, has set modes of its own).
bool MaySetModes(int tty, pid_t holder) {
  const pid_t foreground = tcgetpgrp(tty);
  if (foreground >= 0) return foreground == getpgrp();
  if (errno != ENOTTY) return false;
  if (holder <= 0) return true;
  struct stat info;
  return fstat(tty, &info) == 0 && S_ISCHR(info.st_mode) && InForeground(holder, TtyNumber(info.st_rdev));
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

Secret::~Secret() { explicit_bzero(bytes.data(), bytes.size()); }

int64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string AssuanEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '%' || c == '\r' || c == '\n') {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

std::string OwnTerminal() {
  for (int fd : {STDIN_FILENO, STDERR_FILENO}) {
    char name[256];
    if (isatty(fd) && ttyname_r(fd, name, sizeof name) == 0) return name;
  }
  return "";
}

bool EnvironmentHasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

bool PlainLocale(std::string_view value) {
  if (value.empty() || value.size() > kMaxLocale) return false;
  for (char c : value)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '@' || c == '-')) return false;
  return true;
}

std::string PinentryLocale(const char* category) {
  for (const char* name : {"LC_ALL", category, "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    return PlainLocale(value) ? value : "C.UTF-8";
  }
  return "C.UTF-8";
}

Foreground AwaitForeground(std::string* why) {
  const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) return Foreground::kNoTerminal;
  Foreground result = Foreground::kHeld;
  for (;;) {
    const pid_t foreground = tcgetpgrp(tty);
    if (foreground < 0) {
      result = Foreground::kNoTerminal;
      break;
    }
    if (foreground == getpgrp()) break;
    // A handler would have the kernel send SIGTTIN again and again; an
    // ignored or blocked one makes the read fail at once.
    struct sigaction action {};
    sigset_t mask;
    sigemptyset(&mask);
    (void)sigaction(SIGTTIN, nullptr, &action);
    (void)pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    const bool handled = (action.sa_flags & SA_SIGINFO) != 0 || action.sa_handler != SIG_DFL;
    if (handled || sigismember(&mask, SIGTTIN) == 1) {
      *why = std::string("in the background of its terminal, and SIGTTIN is ") +
             (handled ? (action.sa_handler == SIG_IGN ? "ignored" : "caught") : "blocked");
      result = Foreground::kCannotStop;
      break;
    }
    // Stops the group until it is in the foreground; reads nothing.
    char none = 0;
    const ssize_t n = read(tty, &none, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = std::string("in the background of its terminal, which cannot stop it (") + std::strerror(errno) + ")";
      result = Foreground::kCannotStop;
      break;
    }
    if (tcgetpgrp(tty) != getpgrp()) usleep(10000);  // sent back to the background meanwhile
  }
  close(tty);
  return result;
}

bool HoldsTerminal(const std::string& path) {
  const int tty = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (tty < 0) return false;
  const bool held = tcgetpgrp(tty) == getpgrp();
  close(tty);
  return held;
}

// Room for the longest line and one more read: the buffer never moves, so no
// copy of a PIN is left behind in freed memory.
Pinentry::Pinentry(int64_t deadlineMs) : deadline_(deadlineMs) { buffer_.reserve(kMaxLine + 512); }

Pinentry::~Pinentry() {
  // Its input's end tells a pinentry between commands to exit, as BYE does.
  if (to_ >= 0) close(to_);
  if (from_ >= 0) close(from_);
  const bool clean = pid_ > 0 && End();
  if (tty_ >= 0) {
    // A pinentry that exited cleanly has put its terminal back itself.
    if (!clean && MaySetModes(tty_, holder_)) (void)tcsetattr(tty_, TCSANOW, &modes_);
    // One killed with its box shown could not leave its screen: only that is
    // put back, once; the modes stay whoever holds the terminal now.
    if (killed_ && asking_) (void)!write(tty_, kLeaveScreen, sizeof kLeaveScreen - 1);
    close(tty_);
  }
  explicit_bzero(buffer_.data(), buffer_.size());
}

bool Pinentry::End() {
  int status = 0;
  const pid_t ended = AwaitExit(pid_, pending_ ? 0 : kEndMs, &status);
  if (ended != 0) return ended == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // A terminal pinentry ended by SIGTERM puts back the modes it found (as
  // curses does): on a terminal its holder no longer holds, they would undo
  // those of whoever took it, a shell after Ctrl-Z, so it is killed instead.
  killed_ = tty_ >= 0 && !MaySetModes(tty_, holder_);
  kill(pid_, killed_ ? SIGKILL : SIGTERM);
  if (AwaitExit(pid_, kEndMs, &status) == 0) {
    kill(pid_, SIGKILL);
    killed_ = true;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  return false;
}

int Pinentry::Start(const char* program) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return kPinentryFailed;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return kPinentryFailed;
  }
  pid_ = tl::spawn::Fork();
  if (pid_ == 0) {
    // The pinentry ends with this program, killed or not.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (dup2(in[0], STDIN_FILENO) < 0 || dup2(out[1], STDOUT_FILENO) < 0) _exit(127);
    execlp(program, program, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  to_ = in[1];
  from_ = out[0];
  if (pid_ <= 0) return kPinentryFailed;
  if (int rc = Command(""); rc != kPinentryOk) return rc;  // the greeting
  // A pinentry that refuses an option goes on without it.
  constexpr struct {
    const char* option;
    const char* category;
  } kLocales[] = {{"OPTION lc-ctype=", "LC_CTYPE"}, {"OPTION lc-messages=", "LC_MESSAGES"}};
  for (const auto& locale : kLocales) {
    const int rc = Command(locale.option + PinentryLocale(locale.category));
    if (rc != kPinentryOk && pending_) return rc;
  }
  return kPinentryOk;
}

bool Pinentry::Send(const std::string& line) {
  // A pinentry gone between commands must not end the caller, an
  // application that may not ignore SIGPIPE: the signal is held for this
  // thread while it writes, and one that the write raised is taken back.
  sigset_t pipeSignal, held, pending;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &held);
  sigpending(&pending);
  const bool pendingBefore = sigismember(&pending, SIGPIPE) == 1;
  std::string all = line + "\n";
  bool sent = true;
  for (size_t at = 0; at < all.size();) {
    const ssize_t n = write(to_, all.data() + at, all.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0 && errno == EPIPE && !pendingBefore) {
        const timespec now{};
        while (sigtimedwait(&pipeSignal, nullptr, &now) < 0 && errno == EINTR) {
        }
      }
      sent = false;
      break;
    }
    at += static_cast<size_t>(n);
  }
  explicit_bzero(all.data(), all.size());
  pthread_sigmask(SIG_SETMASK, &held, nullptr);
  return sent;
}

int Pinentry::Read(Secret* line) {
  for (;;) {
    const size_t newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      line->bytes.assign(buffer_, 0, newline);
      explicit_bzero(buffer_.data(), newline + 1);
      buffer_.erase(0, newline + 1);
      return kPinentryOk;
    }
    if (buffer_.size() > kMaxLine) return kPinentryFailed;
    const int64_t left = deadline_ - MonotonicMs();
    if (left <= 0) return kPinentryTimedOut;
    pollfd p[2] = {{from_, POLLIN, 0}, {stop_, POLLIN, 0}};
    const int ready = poll(p, 2, static_cast<int>(left > 60000 ? 60000 : left));
    if (ready < 0 && errno != EINTR) return kPinentryFailed;
    if (ready <= 0) continue;
    if (p[1].revents != 0) return kPinentryCancelled;
    char chunk[256];
    const ssize_t n = read(from_, chunk, sizeof chunk);
    if (n <= 0) return kPinentryFailed;
    buffer_.append(chunk, static_cast<size_t>(n));
    explicit_bzero(chunk, sizeof chunk);
  }
}

int Pinentry::Command(const std::string& command, Secret* data) {
  // A pinentry that broke off a reply (it may be gone) is sent nothing more.
  if (pending_) return kPinentryFailed;
  pending_ = true;
  if (!command.empty() && !Send(command)) return kPinentryFailed;
  const bool asksUser = command.rfind("GETPIN", 0) == 0 || command.rfind("CONFIRM", 0) == 0;
  asking_ = asksUser;
  if (data != nullptr) data->bytes.reserve(kMaxData + kMaxLine + 512);
  for (;;) {
    Secret line;
    if (int rc = Read(&line); rc != kPinentryOk) return rc;
    const std::string& l = line.bytes;
    if (l == "OK" || l.rfind("OK ", 0) == 0) {
      pending_ = asking_ = false;
      return kPinentryOk;
    }
    if (l.rfind("ERR", 0) == 0) {
      pending_ = asking_ = false;
      return asksUser ? DialogError(l) : kPinentryFailed;
    }
    if (l.rfind("D ", 0) == 0 && data != nullptr) {
      for (size_t i = 2; i < l.size(); ++i) {
        if (l[i] == '%' && i + 2 < l.size() && HexDigit(l[i + 1]) >= 0 && HexDigit(l[i + 2]) >= 0) {
          data->bytes += static_cast<char>(HexDigit(l[i + 1]) * 16 + HexDigit(l[i + 2]));
          i += 2;
        } else {
          data->bytes += l[i];
        }
      }
      if (data->bytes.size() > kMaxData) return kPinentryCancelled;
    }
    // Status and comment lines ("S ...", "# ...") are passed over.
  }
}

int DialogError(const std::string& errLine) {
  unsigned long code = 0;
  if (errLine.size() > 4 && errLine[3] == ' ') code = std::strtoul(errLine.c_str() + 4, nullptr, 10) & 0xFFFFu;
  for (const ErrRow& row : kDialogErrors)
    if (row.code == code) return row.result;
  return kPinentryNoDialog;
}

int Pinentry::UseTerminal(const std::string& tty, const char* type, pid_t holder) {
  holder_ = holder;
  if (tty_ < 0) {
    tty_ = open(tty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (tty_ >= 0 && tcgetattr(tty_, &modes_) != 0) {
      close(tty_);
      tty_ = -1;
    }
  }
  if (int rc = Command("OPTION ttyname=" + AssuanEscape(tty)); rc != kPinentryOk) return rc;
  if (type != nullptr && *type != '\0') return Command("OPTION ttytype=" + AssuanEscape(type));
  return kPinentryOk;
}

}  // namespace tl::pinprompt
