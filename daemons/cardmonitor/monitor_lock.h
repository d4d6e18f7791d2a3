// One monitor per user: an flock on tlcardmonitor.pid in the user's own
// folder (tl::paths::TakeLockFile), which the kernel drops when the holding
// process ends, however it ends; a clean end deletes the file first. The
// holder's process id is written into the file for the message of a monitor
// that finds the lock taken.
#pragma once

#include <sys/types.h>

#include <mutex>

#include "markers.h"

namespace tl::cardmonitor {

inline constexpr const char* kMonitorLockName = "tlcardmonitor.pid";

class MonitorLock {
 public:
  enum Result {
    kHeld,      // this process holds the lock
    kBusy,      // another process holds it
    kNoFolder,  // the folder is refused, or the file cannot be made in it
  };

  MonitorLock() = default;
  MonitorLock(const MonitorLock&) = delete;
  MonitorLock& operator=(const MonitorLock&) = delete;
  ~MonitorLock();

  // Takes the lock on the file below `folder` (opened without following a
  // link, a regular file of this uid only); kHeld at once when held already,
  // kNoFolder once released. With kBusy, *holder is the holder's process id
  // when the file names one, else 0.
  Result Take(const MarkerFolder& folder, pid_t* holder = nullptr);
  bool held() const;
  // Deletes the file while still holding its lock (when its name still
  // names it), then lets the lock go; no Take after this one takes it.
  void Release();

 private:
  mutable std::mutex mutex_;
  int fd_ = -1;
  int folder_ = -1;  // the folder the file was taken in, for Release
  bool released_ = false;
};

}  // namespace tl::cardmonitor
