/*
 * Turns the command line into an exit status, or runs one monitor from taking its lock to
 * releasing it. The lock comes first, then the signal pipe and the handlers, and only then the
 * monitor's threads. A handler writes one byte to the pipe; a detached thread reads it and calls
 * Stop, so that the card loop on the calling thread returns and RunProgram can answer.
 */
#include "program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

namespace tl::cardmonitor {

namespace {

int g_signalPipe[2] = {-1, -1};

// sig_pipe: a broken pipe never ends the program.
void OnSigPipe(int) {}

// signal_trap: only tells the watcher thread.
void OnEndSignal(int signal) {
  // write may change errno, and the handler can interrupt code that has yet to check its own
  // errno.
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(signal);
  (void)!write(g_signalPipe[1], &byte, 1);
  errno = saved;
}

void Install(int signal, void (*handler)(int)) {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(signal, &action, nullptr);
}

constexpr const char* kUsage =
    "usage: tlcardmonitor\n"
    "The card-removal monitor of the user's session: locks the screen or logs\n"
    "the user out when the card the session was opened with leaves the first\n"
    "reader (registry value CardRemovalBehavior), and starts the PIN change\n"
    "when the token daemon asks for one. Run in each user's session, e.g. by\n"
    "its systemd user unit (lib/systemd/user/tlcardmonitor.service); one\n"
    "monitor runs per user.\n";

}  // namespace

std::optional<int> HandleArguments(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  std::fprintf(stderr, "tlcardmonitor: unknown option: %s\n%s", argv[1], kUsage);
  return 2;
}

int RunProgram(session::Desktop& desktop, PowerFactory power, Timing timing) {
  // The monitor lives until the process ends (threads may still use it).
  auto* monitor = new Monitor(desktop, timing);
  if (!monitor->TakeLock()) {
    delete monitor;  // no thread of it runs yet
    return kExitAlreadyRunning;
  }
  // The pipe must exist before the handlers that write to it; O_NONBLOCK keeps a handler from
  // hanging on a full pipe.
  if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  // A handler, unlike SIG_IGN, is reset to the default in programs started by exec.
  Install(SIGPIPE, OnSigPipe);
  for (int signal : {SIGQUIT, SIGTERM, SIGINT, SIGHUP}) Install(signal, OnEndSignal);

  static const char kBanner[] = "tlcardmonitor: start successful, getting into the main processing...\n";
  (void)!write(STDERR_FILENO, kBanner, sizeof kBanner - 1);

  std::thread([monitor] {
    pollfd wait = {g_signalPipe[0], POLLIN, 0};
    for (;;) {
      unsigned char byte = 0;
      // An empty pipe makes read fail at once, and poll then waits; a poll cut short by a signal
      // only leads to another read.
      if (read(g_signalPipe[0], &byte, 1) == 1) break;
      poll(&wait, 1, -1);
    }
    monitor->Stop();
  }).detach();

  monitor->Start(std::move(power));
  monitor->RunCardLoop();
  monitor->ReleaseLock();
  return monitor->exitStatus();
}

}  // namespace tl::cardmonitor
