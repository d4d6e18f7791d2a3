// Starting programs: every child begins with each signal at its default
// action and an empty signal mask, before it runs any code of its parent,
// so that no handler of the parent (one that writes to the parent's pipe,
// say) ever runs in a child.
#pragma once

#include <spawn.h>
#include <sys/types.h>

namespace tl::spawn {

// fork() for a child that goes on to exec: all signals are held across the
// fork; the child sets every handler to SIG_DFL and clears its mask before
// fork returns there, the parent gets its own mask back. Answers as fork
// does (the child's pid, 0 in the child, -1 with errno).
pid_t Fork();

// posix_spawn attributes with the same start: every signal at its default
// (POSIX_SPAWN_SETSIGDEF) and an empty mask (POSIX_SPAWN_SETSIGMASK).
// get() is null when they could not be set up.
class Attributes {
 public:
  Attributes();
  ~Attributes();
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  const posix_spawnattr_t* get() const { return ok_ ? &attributes_ : nullptr; }

 private:
  posix_spawnattr_t attributes_;
  bool ok_ = false;
};

namespace testing {
// Tests only: when set, the child of Fork() runs this right where the
// caller's code after fork starts (async-signal-safe code only). Never set
// in a shipped program.
extern void (*childSeam)();
}  // namespace testing

}  // namespace tl::spawn
