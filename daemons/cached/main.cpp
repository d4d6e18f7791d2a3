// tlcached: the machine's cache daemon.
//
//   tlcached [-NoDaemon] [-NoCardMonitor]
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "card_gone.h"
#include "cardwatch.h"
#include "prompt.h"
#include "request.h"
#include "rundir.h"
#include "server.h"
#include "store.h"
#include "users.h"
#include "tl/lock_file.h"
#include "tl/paths.h"
#include "tl/pinprompt.h"
#include "uxcache.h"

namespace {

using namespace tl::cached;

constexpr const char* kVersion = "1.1.3";
constexpr int kPromptSeconds = 60;
// The test build tlcached_fewplaces takes fewer places, so that a test fills
// them with a few users.
#ifdef TL_CACHED_PROMPT_PLACES
constexpr int kPromptPlaces = TL_CACHED_PROMPT_PLACES;
#else
constexpr int kPromptPlaces = PromptPlaces::kPlaces;
#endif

int gSignalPipe[2] = {-1, -1};
volatile sig_atomic_t gStopping = 0;
// The daemon's own process: the stop handler acts in no other (a child,
// should it ever run the handler, changes nothing of the daemon).
volatile sig_atomic_t gDaemonPid = 0;

// Only records the signal; the main loop shuts down.
void signal_trap(int) {
  if (getpid() != gDaemonPid || gStopping) return;
  gStopping = 1;
  int saved = errno;
  char byte = 1;
  ssize_t n = write(gSignalPipe[1], &byte, 1);
  (void)n;
  errno = saved;
}

__attribute__((format(printf, 1, 2))) void Message(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::fputs("tlcached: ", stderr);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fflush(stderr);
}

// Removes the socket, the pid file and the run dir, and ends the process:
// status 0 for a stop asked for by a signal, 1 for a failure (the unit
// restarts the daemon after a failure only).
[[noreturn]] void at_exit(int status = 1) {
  unlink(cacheparam_get_cache_socket());
  unlink(cacheparam_get_cache_pidfile());
  RemoveRunDir(cacheparam_get_cache_dir());
  Message("cache server end\n");
  _exit(status);
}

struct Daemon {
  Store store;
  std::unique_ptr<tl::pinprompt::Backend> backend =
      tl::pinprompt::MakeProgramBackend(tl::paths::InstallPath("bin/tlpinprompt"));
  PromptPlaces prompts{*backend, kPromptSeconds, kPromptPlaces};
  DropAllOnCardGone cardGone{store, prompts};
  ConnectionCount connections;  // per uid (users.h)
};

// Every connection holds a descriptor: the soft limit goes up to the hard one.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) Message("cannot raise the descriptor limit\n");
}

// Detaches from the terminal; answers false when the fork failed (the
// daemon then carries on in the foreground).
bool Daemonise() {
  Message("starting as a daemon now\n");
  int devnull = open("/dev/null", O_RDWR);
  if (devnull >= 0) {
    dup2(devnull, STDIN_FILENO);
    dup2(devnull, STDOUT_FILENO);
    dup2(devnull, STDERR_FILENO);
    if (devnull > STDERR_FILENO) close(devnull);
  }
  if (chdir("/") != 0) return false;
  umask(0);
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return false;
  // Signals wait until the child, which goes on as the daemon, knows its pid.
  sigset_t all, held;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &held);
  pid_t pid = fork();
  if (pid == 0) gDaemonPid = getpid();
  pthread_sigmask(SIG_SETMASK, &held, nullptr);
  if (pid < 0) {
    close(ready[0]);
    close(ready[1]);
    return false;
  }
  if (pid > 0) {
    close(ready[1]);
    char byte;
    while (read(ready[0], &byte, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  close(ready[0]);
  setsid();
  char byte = 1;
  ssize_t n = write(ready[1], &byte, 1);
  (void)n;
  close(ready[1]);
  return true;
}

int OpenListeningSocket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 1) {
    Message("cannot open Socket\n");
    at_exit();
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  unlink(path.c_str());
  if (path.size() >= sizeof addr.sun_path ||
      (std::memcpy(addr.sun_path, path.c_str(), path.size()),
       bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)) {
    Message("cannot bind to the socket -> %s -> cache server start abort.\n", path.c_str());
    close(fd);
    at_exit();
  }
  // Every local user may connect; each peer is checked with SO_PEERCRED.
  if (chmod(path.c_str(), 0666) != 0) {
    close(fd);
    at_exit();
  }
  for (int option : {SO_SNDBUF, SO_RCVBUF}) {
    int size = 0;
    socklen_t len = sizeof size;
    if (getsockopt(fd, SOL_SOCKET, option, &size, &len) == 0 && size != 65535) {
      size = 65535;
      setsockopt(fd, SOL_SOCKET, option, &size, sizeof size);
    }
  }
  return fd;
}

void Usage(FILE* out) {
  std::fputs(
      "usage: tlcached [-NoDaemon] [-NoCardMonitor]\n"
      "The machine's card cache daemon: keeps card data and PIN items for the\n"
      "card-service layer and shows its PIN prompt.\n"
      "  -NoDaemon       stay in the foreground (messages on standard error)\n"
      "  -NoCardMonitor  do not drop the cached items when the card is removed\n"
      "Run once per machine, e.g. by its systemd unit (lib/systemd/system/tlcached.service).\n",
      out);
}

}  // namespace

int main(int argc, char** argv) {
  bool foreground = false;
  bool cardMonitor = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      Usage(stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "-NoDaemon") == 0) {
      foreground = true;
    } else if (std::strcmp(argv[i], "-NoCardMonitor") == 0) {
      cardMonitor = false;
    } else {
      std::fprintf(stderr, "tlcached: unknown option %s\n", argv[i]);
      Usage(stderr);
      return 2;
    }
  }
  std::fprintf(stderr, "\n\nMarrowby Cache server %s\n", kVersion);

  const std::string dir = cacheparam_get_cache_dir();
  const std::string socketPath = cacheparam_get_cache_socket();
  const std::string pidPath = cacheparam_get_cache_pidfile();

  struct stat st;
  if (lstat(dir.c_str(), &st) == 0) {
    // A run dir left by a daemon that died without its exit routine is
    // cleaned; one of a daemon that still runs refuses the start.
    int staleLock = -1;
    std::string refusal = RunningDaemon(dir, socketPath, pidPath, &staleLock);
    if (refusal.empty() && !RemoveRunDir(dir)) refusal = "it cannot be removed";
    if (staleLock >= 0) close(staleLock);
    if (!refusal.empty()) {
      Message("directory %s exists. Cannot start server: %s.\n", dir.c_str(), refusal.c_str());
      Message("cache server end\n");
      return 1;
    }
    Message("removed the directory %s left by a stopped server\n", dir.c_str());
  }

  auto daemon = std::make_unique<Daemon>();

  RaiseDescriptorLimit();
  if (pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  signal(SIGPIPE, sig_pipe);
  gDaemonPid = getpid();
  struct sigaction sa {};
  sa.sa_handler = signal_trap;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGQUIT, SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &sa, nullptr);

  // Run by root, the run dir is root's alone (users only connect to the
  // socket), so no user can bind a socket or leave anything in it.
  const mode_t dirMode = geteuid() == 0 ? 0755 : 01777;
  if (mkdir(dir.c_str(), 0700) != 0) {
    Message("cannot create the directory -> %s %d\n", dir.c_str(), errno);
    at_exit();
  }
  if (chmod(dir.c_str(), dirMode) != 0) {
    Message("cannot chmod the directory -> %s\n", dir.c_str());
    at_exit();
  }
  // Held until the process ends, however it ends (a daemon forked off by
  // Daemonise shares it).
  const std::string lockPath = dir + "/" + kLockName;
  if (int lock = -1; tl::paths::TakeLockFile(AT_FDCWD, lockPath, &lock) != tl::paths::LockFileStatus::kHeld) {
    Message("cannot take the lock -> %s\n", lockPath.c_str());
    at_exit();
  }

  int listener = OpenListeningSocket(socketPath);

  if (!foreground) Daemonise();

  if (!WritePidFile(pidPath, static_cast<long>(getpid()))) {
    Message("cannot write the pid file -> %s\n", pidPath.c_str());
    close(listener);
    at_exit();
  }
  // Clients are taken only now, so whoever reaches the daemon finds its pid file.
  if (listen(listener, kListenBacklog) != 0) {
    close(listener);
    at_exit();
  }

  std::unique_ptr<CardWatch> watch;
  if (cardMonitor) {
    Message("starting Smartcard monitoring thread\n");
    watch = std::make_unique<CardWatch>(daemon->cardGone, CardWatchTiming{});
    watch->Start();
  }

  ConnectionServer server(daemon->store, daemon->prompts, daemon->connections);
  if (!server.ready()) {
    Message("cannot start the connection server\n");
    close(listener);
    at_exit();
  }
  Message("start successful, getting into the main processing...\n");
  server.Run(listener, gSignalPipe[0]);
  close(listener);
  at_exit(0);
}
