// tlpinprompt: the PIN prompt program that the cache daemon runs as the
// requesting user (see tl/pinprompt.h for its arguments). It asks through the
// desktop's pinentry, found on PATH, speaking Assuan on the pinentry's
// standard input and output: SETTITLE, SETDESC, SETPROMPT, SETCANCEL, GETPIN,
// BYE. With --tty PATH (the cache daemon passes the requester's terminal) and
// no display in the environment (DISPLAY, WAYLAND_DISPLAY) it runs
// pinentry-curses on that terminal (OPTION ttyname, and OPTION ttytype from
// TERM); with a display, the pinentry is told the terminal too, and when it
// cannot show its dialog, pinentry-curses asks on the terminal. Without
// --tty, when this program runs on a terminal (standard input or error) in
// its foreground, the pinentry is told its name, so that a terminal pinentry
// can draw there. The pinentry is told the locale of this program's
// environment (LC_ALL, LC_CTYPE, LC_MESSAGES, LANG; C.UTF-8 without one).
// SIGTERM breaks the prompt off: the pinentry is ended so that a terminal
// dialog puts its terminal back (status 1), the modes of the terminal given
// with --tty only while the process TOLVANE_PROMPT_PID names still holds it
// (in the foreground there). The PIN goes to standard output,
// one line, and nowhere else; every copy of it is wiped. Exit status: 0
// entered, 1 cancelled, 2 failed (no pinentry, a broken dialog, a bad
// option), 3 timed out, 4 no dialog could be shown (no display, no usable
// terminal). --help prints the usage and runs nothing.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tl/pinentry.h"

namespace {

using namespace tl::pinprompt;

int gStop[2] = {-1, -1};  // written by the SIGTERM handler

void OnTerm(int) {
  const int saved = errno;
  const char byte = 1;
  (void)!write(gStop[1], &byte, 1);
  errno = saved;
}

// The process the cache daemon prompts for (TOLVANE_PROMPT_PID); 0 for none.
pid_t PromptedProcess() {
  const char* value = std::getenv("TOLVANE_PROMPT_PID");
  if (value == nullptr || *value == '\0') return 0;
  char* end = nullptr;
  errno = 0;
  const long pid = std::strtol(value, &end, 10);
  return errno == 0 && *end == '\0' && pid > 0 && pid <= INT32_MAX ? static_cast<pid_t>(pid) : 0;
}

// One dialog through the program, on tty when it is not empty; holder: the
// process whose terminal that is, when not this program's.
int Ask(const char* program, const std::string& tty, int64_t deadline, const std::string& title,
        const std::string& label, const std::string& cancel, pid_t holder = 0) {
  Pinentry pinentry(deadline);
  pinentry.StopOn(gStop[0]);
  if (int rc = pinentry.Start(program); rc != kPinentryOk) return rc;
  if (!tty.empty()) {
    if (int rc = pinentry.UseTerminal(tty, std::getenv("TERM"), holder); rc != kPinentryOk) return rc;
  }
  for (const std::string& command :
       {"SETTITLE " + AssuanEscape(title), "SETDESC " + AssuanEscape(label), std::string("SETPROMPT PIN:"),
        "SETCANCEL " + AssuanEscape(cancel)}) {
    if (int rc = pinentry.Command(command); rc != kPinentryOk) return rc;
  }
  Secret pin;
  if (int rc = pinentry.Command("GETPIN", &pin); rc != kPinentryOk) return rc;
  (void)pinentry.Command("BYE");
  if (pin.bytes.empty()) return kPinentryCancelled;
  pin.bytes += '\n';
  for (size_t at = 0; at < pin.bytes.size();) {
    const ssize_t n = write(STDOUT_FILENO, pin.bytes.data() + at, pin.bytes.size() - at);
    if (n <= 0) return kPinentryFailed;
    at += static_cast<size_t>(n);
  }
  return kPinentryOk;
}

int Prompt(const std::string& title, const std::string& label, const std::string& cancel, int timeout,
           const std::string& givenTty) {
  const int64_t deadline = MonotonicMs() + static_cast<int64_t>(timeout) * 1000;
  if (givenTty.empty()) {
    const std::string own = OwnTerminal();
    return Ask("pinentry", HoldsTerminal(own) ? own : "", deadline, title, label, cancel);
  }
  // The given terminal is the requester's: its modes go back only while the
  // requester holds it.
  const pid_t holder = PromptedProcess();
  if (!EnvironmentHasDisplay()) return Ask("pinentry-curses", givenTty, deadline, title, label, cancel, holder);
  // The display first; its dialog not shown (or no pinentry for it), the terminal.
  const int rc = Ask("pinentry", givenTty, deadline, title, label, cancel, holder);
  if (rc != kPinentryNoDialog && rc != kPinentryFailed) return rc;
  return Ask("pinentry-curses", givenTty, deadline, title, label, cancel, holder);
}

constexpr const char* kUsage =
    "usage: tlpinprompt [--title TEXT] [--label TEXT] [--cancel TEXT] [--timeout SECONDS]\n"
    "                   [--tty TERMINAL]\n"
    "Asks for a PIN through pinentry and writes it on standard output. The cache\n"
    "daemon tlcached runs it as the user whose process needs the PIN.\n"
    "  --title, --label, --cancel  the dialog's title, text and cancel button\n"
    "  --timeout SECONDS           give up after 1 to 3600 seconds (default 60)\n"
    "  --tty TERMINAL              ask on that terminal (pinentry-curses); with\n"
    "                              DISPLAY or WAYLAND_DISPLAY set, there only when\n"
    "                              the display's dialog cannot be shown\n"
    "Exit status: 0 entered, 1 cancelled, 2 failed (no pinentry, a broken dialog,\n"
    "a bad option), 3 timed out, 4 no dialog could be shown (no display, no usable\n"
    "terminal).\n";

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (pipe2(gStop, O_CLOEXEC | O_NONBLOCK) != 0) return kPinentryFailed;
  struct sigaction term = {};
  term.sa_handler = OnTerm;
  sigemptyset(&term.sa_mask);
  sigaction(SIGTERM, &term, nullptr);
  std::string title = "Tolvane", label = "Please enter your PIN :", cancel = "Cancel", tty;
  int timeout = 60;
  for (int i = 1; i < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--help" || option == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    const bool known = option == "--title" || option == "--label" || option == "--cancel" || option == "--tty" ||
                       option == "--timeout";
    if (!known || i + 1 == argc) {
      std::fprintf(stderr, known ? "tlpinprompt: %s needs a value\n%s" : "tlpinprompt: unknown option %s\n%s",
                   option.c_str(), kUsage);
      return kPinentryFailed;
    }
    if (option == "--title") {
      title = argv[i + 1];
    } else if (option == "--label") {
      label = argv[i + 1];
    } else if (option == "--cancel") {
      cancel = argv[i + 1];
    } else if (option == "--tty") {
      tty = argv[i + 1];
    } else {
      timeout = std::atoi(argv[i + 1]);
      if (timeout < 1 || timeout > 3600) timeout = 60;
    }
  }
  return Prompt(title, label, cancel, timeout, tty);
}
