// Prompt backend that runs a prompt program as the requesting user and reads
// the PIN from its standard output.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "display_env.h"
#include "tl/pinprompt.h"
#include "tl/spawn.h"

namespace tl::pinprompt {
namespace {

// A program's time to end on SIGTERM (tlpinprompt gives its pinentry 1 s).
constexpr int64_t kEndMs = 3000;

int64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A requester's terminal is looked at this often while its prompt waits for
// it, and while the prompt asks there.
constexpr int kForegroundPollMs = 100;

// What the program is started with.
struct Launch {
  std::vector<std::string> args;  // without --timeout's value and --tty
  std::vector<std::string> env;
  bool switchUser = false;
  uid_t uid = 0;
  gid_t gid = 0;
  Requester requester;  // as read before Open: no /proc file of it is read again but its stat
  bool hasDisplay = false;
  int connection = -1;  // the requester's connection (Request::connection)
};

class ProgramSession : public Session {
 public:
  // where: the display or terminal the program is given, for Why().
  ProgramSession(Launch launch, int cancel, int timeoutSeconds, std::string where)
      : launch_(std::move(launch)), cancel_(cancel),
        deadline_(NowMs() + static_cast<int64_t>(timeoutSeconds) * 1000), where_(std::move(where)) {}

  ~ProgramSession() override {
    Reap(true);
    if (out_ >= 0) close(out_);
    close(cancel_);
  }

  void Cancel() override {
    uint64_t one = 1;
    ssize_t n = write(cancel_, &one, sizeof one);
    (void)n;
  }

  Outcome Wait(Pin& pin) override {
    // One byte more than a PIN may hold, plus a newline, tells "too long".
    uint8_t buf[Pin::kMax + 3];
    size_t got = 0;
    bool tooLong = false;
    // The requester's terminal only while the requester holds it: without a
    // display the prompt waits for that; with one, the terminal is left out.
    // A requester that leaves the foreground while asked on its terminal
    // (stopped, sent to the background) ends that dialog at once, and is
    // asked anew as it would have been from the start.
    bool onTerminal = false;
    for (;;) {
      if (!launch_.requester.terminal.empty()) {
        if (launch_.hasDisplay) {
          onTerminal = HoldsTerminal();
        } else if (Outcome waited = AwaitForeground(); waited != Outcome::kEntered) {
          return waited;
        } else {
          onTerminal = true;
        }
      }
      // Nothing is started for a requester that is gone.
      pollfd ended[2] = {{cancel_, POLLIN, 0}, {launch_.connection, 0, 0}};
      if (poll(ended, 2, 0) > 0 && (ended[0].revents != 0 || (ended[1].revents & (POLLHUP | POLLERR))))
        return Outcome::kCancelled;
      if (!Start(onTerminal)) {
        why_ = "the prompt program could not be started";
        return Outcome::kUnavailable;
      }
      Outcome over = Outcome::kCancelled;
      switch (Read(onTerminal, buf, &got, &tooLong, &over)) {
        case ReadEnd::kClosed: return Answer(pin, buf, got, tooLong);
        case ReadEnd::kOver: return over;
        case ReadEnd::kLeftForeground: break;
      }
    }
  }

  std::string Why() const override { return why_; }

 private:
  static void Wipe(uint8_t* p, size_t n) { OPENSSL_cleanse(p, n); }

  enum class ReadEnd {
    kClosed,          // the program's output closed: its answer follows
    kLeftForeground,  // the requester left the foreground of the terminal the program was given
    kOver,            // cancelled, timed out or failed
  };
  // Reads the program's output into buf until it closes, the requester
  // leaves the foreground of the terminal the program was given, or the
  // prompt ends otherwise (*over tells how). In the last two the program is
  // ended and buf wiped.
  ReadEnd Read(bool onTerminal, uint8_t (&buf)[Pin::kMax + 3], size_t* got, bool* tooLong, Outcome* over) {
    for (;;) {
      int64_t left = deadline_ - NowMs();
      if (left <= 0) {
        Wipe(buf, *got);
        Reap(true);
        *over = Outcome::kTimedOut;
        return ReadEnd::kOver;
      }
      if (onTerminal && !HoldsTerminal()) {
        Wipe(buf, *got);
        *got = 0;
        *tooLong = false;
        Reap(true);
        close(out_);
        out_ = -1;
        return ReadEnd::kLeftForeground;
      }
      const int64_t bound = onTerminal ? kForegroundPollMs : 1000000;
      pollfd fds[2] = {{out_, POLLIN, 0}, {cancel_, POLLIN, 0}};
      int rc = poll(fds, 2, static_cast<int>(left > bound ? bound : left));
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) {
        Wipe(buf, *got);
        Reap(true);
        *over = Outcome::kFailed;
        return ReadEnd::kOver;
      }
      if (fds[1].revents & POLLIN) {
        Wipe(buf, *got);
        Reap(true);
        *over = Outcome::kCancelled;
        return ReadEnd::kOver;
      }
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        uint8_t chunk[64];
        ssize_t n = read(out_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) {
          for (ssize_t i = 0; i < n; ++i) {
            if (*got < sizeof buf) buf[(*got)++] = chunk[i];
            else *tooLong = true;
          }
          OPENSSL_cleanse(chunk, sizeof chunk);
          continue;
        }
        return ReadEnd::kClosed;
      }
    }
  }

  // The answer once the program's output closed: its exit status decides.
  // A program that stays on is still bound by cancel and the deadline.
  Outcome Answer(Pin& pin, uint8_t (&buf)[Pin::kMax + 3], size_t got, bool tooLong) {
    int status = 0;
    if (Outcome end = AwaitExit(&status); end != Outcome::kEntered) {
      Wipe(buf, sizeof buf);
      return end;
    }
    if (got > 0 && buf[got - 1] == '\n') --got;
    if (got > 0 && buf[got - 1] == '\r') --got;
    Outcome outcome = Outcome::kCancelled;
    if (tooLong || got > Pin::kMax) {
      outcome = Outcome::kFailed;
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && got > 0) {
      std::copy(buf, buf + got, pin.bytes);
      pin.length = got;
      outcome = Outcome::kEntered;
    } else if (WIFEXITED(status)) {
      outcome = ByExitStatus(WEXITSTATUS(status));
    }
    Wipe(buf, sizeof buf);
    return outcome;
  }

  // The requester, still the process read at Open, is on the terminal read
  // then, its group that terminal's foreground group: a requester that moved
  // to another terminal is not asked on the old one.
  bool HoldsTerminal() const {
    return InForeground(launch_.requester.pid, launch_.requester.tty, launch_.requester.start);
  }

  // Waits until the requester is in the foreground of its terminal:
  // kEntered then, else kCancelled or kTimedOut.
  Outcome AwaitForeground() {
    for (;;) {
      if (HoldsTerminal()) return Outcome::kEntered;
      const int64_t left = deadline_ - NowMs();
      if (left <= 0) return Outcome::kTimedOut;
      pollfd cancel = {cancel_, POLLIN, 0};
      if (poll(&cancel, 1, static_cast<int>(left < kForegroundPollMs ? left : kForegroundPollMs)) > 0)
        return Outcome::kCancelled;
    }
  }

  // Starts the program, with the requester's terminal when onTerminal, and
  // what is left of the time-out; false when it cannot be started.
  bool Start(bool onTerminal) {
    std::vector<std::string> args = launch_.args;
    const int64_t left = deadline_ - NowMs();
    args.push_back(std::to_string(left <= 1000 ? 1 : (left + 999) / 1000));
    std::vector<std::string> env = launch_.env;
    if (onTerminal) {
      args.push_back("--tty");
      args.push_back(launch_.requester.terminal);
      if (!launch_.requester.term.empty()) env.push_back(launch_.requester.term);
    }
    // Everything the child needs is built before the fork: after it only
    // async-signal-safe calls run.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) return false;
    int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    // The program runs as the requesting user, who may inspect it: it gets
    // /dev/null on 0 and 2, the PIN pipe on 1 and no other descriptor of
    // the daemon.
    rlimit limit{};
    int maxFd = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
                        limit.rlim_cur < 1u << 20
                    ? static_cast<int>(limit.rlim_cur)
                    : 1 << 20;
    const bool switchUser = launch_.switchUser;
    const uid_t uid = launch_.uid;
    const gid_t gid = launch_.gid;
    pid_t pid = tl::spawn::Fork();
    if (pid == 0) {
      int out = pipefd[1];
      if (devnull < 0) _exit(127);
      // Sources move above 2 first, so that no dup2 overwrites another.
      if (out <= STDERR_FILENO) out = fcntl(out, F_DUPFD_CLOEXEC, 3);
      if (devnull <= STDERR_FILENO) devnull = fcntl(devnull, F_DUPFD_CLOEXEC, 3);
      if (out < 0 || devnull < 0 || dup2(devnull, STDIN_FILENO) < 0 ||
          dup2(out, STDOUT_FILENO) < 0 || dup2(devnull, STDERR_FILENO) < 0)
        _exit(127);
      if (close_range(3, ~0u, 0) != 0)
        for (int fd = 3; fd < maxFd; ++fd) close(fd);
      if (switchUser) {
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(127);
      }
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    if (devnull >= 0) close(devnull);
    close(pipefd[1]);
    if (pid < 0) {
      close(pipefd[0]);
      return false;
    }
    child_ = pid;
    out_ = pipefd[0];
    return true;
  }

  // The outcome of an exit without a PIN, by tlpinprompt's exit statuses.
  Outcome ByExitStatus(int status) {
    switch (status) {
      case 2:
        why_ = "no pinentry could be run, or its dialog broke off";
        return Outcome::kUnavailable;
      case 3:
        return Outcome::kTimedOut;
      case 4:
        why_ = "pinentry could not show a dialog (" + where_ + ")";
        return Outcome::kUnavailable;
      case 127:
        why_ = "the prompt program could not be run";
        return Outcome::kUnavailable;
      default:
        return Outcome::kCancelled;
    }
  }

  // Waits for the program's exit: kEntered once it exited (status set),
  // kCancelled or kTimedOut after killing it.
  Outcome AwaitExit(int* status) {
    for (;;) {
      pid_t got = waitpid(child_, status, WNOHANG);
      if (got == child_) {
        child_ = -1;
        status_ = *status;
        return Outcome::kEntered;
      }
      if (got < 0 && errno != EINTR) {
        child_ = -1;
        return Outcome::kFailed;
      }
      int64_t left = deadline_ - NowMs();
      if (left <= 0) {
        Reap(true);
        return Outcome::kTimedOut;
      }
      pollfd cancel = {cancel_, POLLIN, 0};
      if (poll(&cancel, 1, static_cast<int>(left < 20 ? left : 20)) > 0) {
        Reap(true);
        return Outcome::kCancelled;
      }
    }
  }

  // Waits for the program (ending it first when asked); answers its status.
  // It is ended with SIGTERM, so that it can end its dialog and put the
  // user's terminal back, and killed when it has not ended within kEndMs.
  int Reap(bool end) {
    if (child_ <= 0) return status_;
    if (end) {
      ::kill(child_, SIGTERM);
      const int64_t until = NowMs() + kEndMs;
      for (;;) {
        const pid_t got = waitpid(child_, &status_, WNOHANG);
        if (got == child_ || (got < 0 && errno != EINTR)) {
          child_ = -1;
          return status_;
        }
        if (NowMs() >= until) break;
        usleep(10000);
      }
      ::kill(child_, SIGKILL);
    }
    while (waitpid(child_, &status_, 0) < 0 && errno == EINTR) {
    }
    child_ = -1;
    return status_;
  }

  Launch launch_;
  pid_t child_ = -1;
  int out_ = -1;
  int cancel_;
  int64_t deadline_;
  std::string where_;
  std::string why_;
  int status_ = -1;
};

class ProgramBackend : public Backend {
 public:
  explicit ProgramBackend(std::string program) : program_(std::move(program)) {}

  // Does not block and reads nothing of the requester (the daemon opens
  // prompts under a lock): the program is started by Wait.
  std::unique_ptr<Session> Open(const Request& r) override {
    bool root = geteuid() == 0;
    if (!root && r.uid != geteuid()) return nullptr;
    Launch launch;
    launch.switchUser = root && r.uid != 0;
    launch.uid = r.uid;
    launch.gid = r.gid;
    launch.requester = r.requester;
    launch.connection = r.connection;
    const Requester& requester = launch.requester;
    launch.args = {program_, "--title", r.title, "--label", r.label, "--cancel", r.cancelLabel, "--timeout"};
    // PATH, the requester, and the requester's display and locale
    // variables, nothing else of anyone's environment. A requester is asked
    // on its controlling terminal, when that is the requesting user's and
    // the requester is in the foreground there, if it has no display or the
    // display's dialog cannot be shown.
    launch.env = {"PATH=/usr/bin:/bin", "TOLVANE_PROMPT_PID=" + std::to_string(requester.pid)};
    launch.hasDisplay = HasDisplay(requester.display);
    std::string where = launch.hasDisplay ? "on its display" : "it has no display, and no terminal of its user's";
    if (!requester.terminal.empty())
      where = (launch.hasDisplay ? "on its display, or its terminal " : "on its terminal ") + requester.terminal;
    launch.env.insert(launch.env.end(), requester.display.begin(), requester.display.end());
    launch.env.insert(launch.env.end(), requester.locale.begin(), requester.locale.end());
    int cancel = eventfd(0, EFD_CLOEXEC);
    if (cancel < 0) return nullptr;
    return std::make_unique<ProgramSession>(std::move(launch), cancel, r.timeoutSeconds, std::move(where));
  }

 private:
  std::string program_;
};

}  // namespace

Pin::~Pin() { OPENSSL_cleanse(bytes, sizeof bytes); }

const char* OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kEntered: return "entered";
    case Outcome::kCancelled: return "cancelled";
    case Outcome::kTimedOut: return "timed out";
    case Outcome::kFailed: return "failed";
    case Outcome::kUnavailable: return "unavailable";
  }
  return "?";
}

std::unique_ptr<Backend> MakeProgramBackend(std::string program) {
  return std::make_unique<ProgramBackend>(std::move(program));
}

}  // namespace tl::pinprompt
