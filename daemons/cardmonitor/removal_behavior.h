// CardRemovalBehavior, read from the administrator registry file only when
// that file's modification time changed since the last read.
#pragma once

#include <cstdint>
#include <ctime>

namespace tl::cardmonitor {

// Values of CardRemovalBehavior (written by the console).
enum : uint32_t {
  kBehaviorNothing = 0,
  kBehaviorLockScreen = 1,
  kBehaviorLogOut = 2,
};

class RemovalBehavior {
 public:
  // The behaviour to use now: re-read when the file changed or cannot be
  // found; the last known one when reading fails (1 when none was read).
  uint32_t Refresh();
  // Registry reads done so far (tests).
  int reads() const { return reads_; }

 private:
  void Read();

  uint32_t behavior_ = kBehaviorLockScreen;
  bool looked_ = false;
  time_t mtime_ = 0;
  int reads_ = 0;
};

}  // namespace tl::cardmonitor
