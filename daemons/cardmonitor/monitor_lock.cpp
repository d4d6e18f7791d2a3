#include "monitor_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tl::cardmonitor {

namespace {

// The process id written in the lock file; 0 when it names none.
pid_t ReadHolder(int fd) {
  char text[16] = {};
  const ssize_t n = pread(fd, text, sizeof text - 1, 0);
  pid_t pid = 0;
  for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9' && pid < 100000000; ++i)
    pid = pid * 10 + (text[i] - '0');
  return pid;
}

}  // namespace

MonitorLock::~MonitorLock() {
  if (fd_ >= 0) close(fd_);
}

MonitorLock::Result MonitorLock::Take(const MarkerFolder& folder, pid_t* holder) {
  if (holder != nullptr) *holder = 0;
  if (fd_ >= 0) return kHeld;
  if (!folder.ok()) return kNoFolder;
  const int fd =
      openat(folder.fd(), kMonitorLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return kNoFolder;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid()) {
    close(fd);
    return kNoFolder;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const bool busy = errno == EWOULDBLOCK;
    if (busy && holder != nullptr) *holder = ReadHolder(fd);
    close(fd);
    return busy ? kBusy : kNoFolder;
  }
  const std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) == 0) (void)!pwrite(fd, pid.data(), pid.size(), 0);
  fd_ = fd;
  return kHeld;
}

}  // namespace tl::cardmonitor
