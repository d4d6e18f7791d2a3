#include "tl/spawn.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace tl::spawn {

namespace testing {
void (*childSeam)() = nullptr;
}  // namespace testing

pid_t Fork() {
  sigset_t all, held;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &held);
  const pid_t pid = fork();
  if (pid == 0) {
    // Still with every signal held: a handler set now can no longer run.
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) (void)sigaction(sig, &defaults, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (testing::childSeam != nullptr) testing::childSeam();
    return 0;
  }
  const int saved = errno;
  pthread_sigmask(SIG_SETMASK, &held, nullptr);
  errno = saved;
  return pid;
}

Attributes::Attributes() {
  if (posix_spawnattr_init(&attributes_) != 0) return;
  // Every signal, those that the C library keeps for itself too (sigfillset
  // leaves them out, and posix_spawn would leave them ignored).
  sigset_t all, none;
  std::memset(&all, 0xff, sizeof all);
  sigemptyset(&none);
  ok_ = posix_spawnattr_setsigdefault(&attributes_, &all) == 0 &&
        posix_spawnattr_setsigmask(&attributes_, &none) == 0 &&
        posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0;
  if (!ok_) posix_spawnattr_destroy(&attributes_);
}

Attributes::~Attributes() {
  if (ok_) posix_spawnattr_destroy(&attributes_);
}

}  // namespace tl::spawn
