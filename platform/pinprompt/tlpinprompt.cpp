// tlpinprompt: the PIN prompt program that the cache daemon runs as the
// requesting user (see tl/pinprompt.h for its arguments). It asks through the
// desktop's pinentry, found on PATH, speaking Assuan on the pinentry's
// standard input and output: SETTITLE, SETDESC, SETPROMPT, SETCANCEL, GETPIN,
// BYE. When this program runs on a terminal (standard input or error), the
// pinentry is told its name (OPTION ttyname), so that a terminal pinentry
// such as pinentry-curses can draw there; the cache daemon runs it with
// neither, and a desktop pinentry uses the display variables of the
// environment. The PIN goes to standard output, one line, and nowhere else; every
// copy of it is wiped. Exit status: 0 entered, 1 cancelled, 2 failed (no
// pinentry, a broken dialog), 3 timed out.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kEntered = 0, kCancelled = 1, kFailed = 2, kTimedOut = 3;
constexpr size_t kMaxPin = 126;
constexpr size_t kMaxLine = 4096;

// A buffer that is wiped when it goes.
struct Secret {
  std::string bytes;
  ~Secret() { explicit_bzero(bytes.data(), bytes.size()); }
};

int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Assuan escapes '%', CR and LF in the texts it carries.
std::string Escape(const std::string& text) {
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

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

class Pinentry {
 public:
  Pinentry(int64_t deadline) : deadline_(deadline) {}
  ~Pinentry() {
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    explicit_bzero(buffer_.data(), buffer_.size());
  }

  // Starts "pinentry" from PATH with this process's environment.
  bool Start() {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return false;
    }
    pid_ = fork();
    if (pid_ == 0) {
      // The pinentry ends with this program, killed or not.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (dup2(in[0], STDIN_FILENO) < 0 || dup2(out[1], STDOUT_FILENO) < 0) _exit(127);
      execlp("pinentry", "pinentry", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    return pid_ > 0;
  }

  bool Send(const std::string& line) {
    std::string all = line + "\n";
    for (size_t at = 0; at < all.size();) {
      const ssize_t n = write(to_, all.data() + at, all.size() - at);
      if (n <= 0) {
        explicit_bzero(all.data(), all.size());
        return false;
      }
      at += static_cast<size_t>(n);
    }
    explicit_bzero(all.data(), all.size());
    return true;
  }

  // One line (without the newline); kTimedOut or kFailed when none comes.
  int Read(Secret* line) {
    for (;;) {
      const size_t newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        line->bytes.assign(buffer_, 0, newline);
        explicit_bzero(buffer_.data(), newline + 1);
        buffer_.erase(0, newline + 1);
        return kEntered;
      }
      if (buffer_.size() > kMaxLine) return kFailed;
      const int64_t left = deadline_ - NowMs();
      if (left <= 0) return kTimedOut;
      pollfd p{from_, POLLIN, 0};
      const int ready = poll(&p, 1, static_cast<int>(left > 60000 ? 60000 : left));
      if (ready < 0 && errno != EINTR) return kFailed;
      if (ready <= 0) continue;
      char chunk[256];
      const ssize_t n = read(from_, chunk, sizeof chunk);
      if (n <= 0) return kFailed;
      buffer_.append(chunk, static_cast<size_t>(n));
      explicit_bzero(chunk, sizeof chunk);
    }
  }

  // Sends a command and waits for its OK; the data lines go to data.
  int Command(const std::string& command, Secret* data = nullptr) {
    if (!command.empty() && !Send(command)) return kFailed;
    for (;;) {
      Secret line;
      if (int rc = Read(&line); rc != kEntered) return rc;
      const std::string& l = line.bytes;
      if (l == "OK" || l.rfind("OK ", 0) == 0) return kEntered;
      if (l.rfind("ERR", 0) == 0) return command.rfind("GETPIN", 0) == 0 ? kCancelled : kFailed;
      if (l.rfind("D ", 0) == 0 && data != nullptr) {
        for (size_t i = 2; i < l.size(); ++i) {
          if (l[i] == '%' && i + 2 < l.size() && HexDigit(l[i + 1]) >= 0 && HexDigit(l[i + 2]) >= 0) {
            data->bytes += static_cast<char>(HexDigit(l[i + 1]) * 16 + HexDigit(l[i + 2]));
            i += 2;
          } else {
            data->bytes += l[i];
          }
        }
        if (data->bytes.size() > kMaxPin) return kCancelled;
      }
      // Status and comment lines ("S ...", "# ...") are passed over.
    }
  }

 private:
  int64_t deadline_;
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
};

// The terminal on standard input, else on standard error; empty for none.
std::string Terminal() {
  for (int fd : {STDIN_FILENO, STDERR_FILENO}) {
    char name[256];
    if (isatty(fd) && ttyname_r(fd, name, sizeof name) == 0) return name;
  }
  return "";
}

int Prompt(const std::string& title, const std::string& label, const std::string& cancel, int timeout) {
  Pinentry pinentry(NowMs() + static_cast<int64_t>(timeout) * 1000);
  if (!pinentry.Start()) return kFailed;
  if (int rc = pinentry.Command(""); rc != kEntered) return rc;  // the greeting
  if (const std::string tty = Terminal(); !tty.empty()) {
    if (int rc = pinentry.Command("OPTION ttyname=" + Escape(tty)); rc != kEntered) return rc;
  }
  for (const std::string& command :
       {"SETTITLE " + Escape(title), "SETDESC " + Escape(label), std::string("SETPROMPT PIN:"),
        "SETCANCEL " + Escape(cancel)}) {
    if (int rc = pinentry.Command(command); rc != kEntered) return rc;
  }
  Secret pin;
  if (int rc = pinentry.Command("GETPIN", &pin); rc != kEntered) return rc;
  (void)pinentry.Command("BYE");
  if (pin.bytes.empty()) return kCancelled;
  pin.bytes += '\n';
  for (size_t at = 0; at < pin.bytes.size();) {
    const ssize_t n = write(STDOUT_FILENO, pin.bytes.data() + at, pin.bytes.size() - at);
    if (n <= 0) return kFailed;
    at += static_cast<size_t>(n);
  }
  return kEntered;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string title = "Tolvane", label = "Please enter your PIN :", cancel = "Cancel";
  int timeout = 60;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--title") {
      title = argv[i + 1];
    } else if (option == "--label") {
      label = argv[i + 1];
    } else if (option == "--cancel") {
      cancel = argv[i + 1];
    } else if (option == "--timeout") {
      timeout = std::atoi(argv[i + 1]);
      if (timeout < 1 || timeout > 3600) timeout = 60;
    } else {
      return kFailed;
    }
  }
  return Prompt(title, label, cancel, timeout);
}
