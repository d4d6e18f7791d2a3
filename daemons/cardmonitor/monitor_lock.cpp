/*
 * Takes and releases the lock file that keeps a user to one monitor. A mutex covers both
 * descriptors and the released flag, so taking, asking and releasing may come from different
 * threads.
 */
#include "monitor_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "tl/lock_file.h"

namespace tl::cardmonitor {

namespace {

// The process id written in the lock file; 0 when it names none.
pid_t ReadHolder(int fd) {
  char text[16] = {};
  const ssize_t n = pread(fd, text, sizeof text - 1, 0);
  pid_t pid = 0;
  // The bound keeps pid from overflowing: at most 99999999 * 10 + 9 = 999999999, which fits an
  // int.
  for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9' && pid < 100000000; ++i)
    pid = pid * 10 + (text[i] - '0');
  return pid;
}

}  // namespace

MonitorLock::~MonitorLock() {
  if (fd_ >= 0) close(fd_);
  if (folder_ >= 0) close(folder_);
}

bool MonitorLock::held() const {
  std::lock_guard hold(mutex_);
  return fd_ >= 0;
}

MonitorLock::Result MonitorLock::Take(const MarkerFolder& folder, pid_t* holder) {
  if (holder != nullptr) *holder = 0;
  std::lock_guard hold(mutex_);
  if (fd_ >= 0) return kHeld;
  if (released_ || !folder.ok()) return kNoFolder;
  int fd = -1;
  switch (paths::TakeLockFile(folder.fd(), kMonitorLockName, &fd)) {
    case paths::LockFileStatus::kFailed:
      return kNoFolder;
    case paths::LockFileStatus::kBusy:
      if (holder != nullptr) *holder = ReadHolder(fd);
      close(fd);
      return kBusy;
    case paths::LockFileStatus::kHeld:
      break;
  }
  // The caller's folder closes its own descriptor, so Release needs a duplicate that lives as long
  // as the lock.
  const int dir = fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0);
  if (dir < 0) {
    close(fd);
    return kNoFolder;
  }
  const std::string pid = std::to_string(getpid()) + "\n";
  // A failed write is ignored: the lock holds without the text, and a refused monitor then just
  // cannot name the process.
  if (ftruncate(fd, 0) == 0) (void)!pwrite(fd, pid.data(), pid.size(), 0);
  fd_ = fd;
  folder_ = dir;
  return kHeld;
}

void MonitorLock::Release() {
  std::lock_guard hold(mutex_);
  released_ = true;
  if (fd_ < 0) return;
  paths::ReleaseLockFile(folder_, kMonitorLockName, fd_);
  close(folder_);
  fd_ = folder_ = -1;
}

}  // namespace tl::cardmonitor
