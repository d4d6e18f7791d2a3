#include "tl/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tl::paths {
namespace {

// A try fails only when a holder of the name ended meanwhile and deleted its
// file, or the name names no regular file; past this many tries, kFailed.
constexpr int kLockTries = 64;

// Whether `name` below dirFd still names the regular file open as fd.
bool NamesFile(int dirFd, const std::string& name, int fd) {
  struct stat held {}, named {};
  return fstat(fd, &held) == 0 && fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(named.st_mode) && held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

LockFileStatus TakeLockFile(int dirFd, const std::string& name, int* fd) {
  *fd = -1;
  for (int tries = 0; tries < kLockTries; ++tries) {
    const int file = openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (file < 0) return LockFileStatus::kFailed;
    struct stat info {};
    if (fstat(file, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid()) {
      close(file);
      return LockFileStatus::kFailed;
    }
    const bool locked = flock(file, LOCK_EX | LOCK_NB) == 0;
    const bool busy = !locked && errno == EWOULDBLOCK;
    if (!locked && !busy) {
      close(file);
      return LockFileStatus::kFailed;
    }
    // A lock on a file the name no longer names guards nothing.
    if (NamesFile(dirFd, name, file)) {
      *fd = file;
      return locked ? LockFileStatus::kHeld : LockFileStatus::kBusy;
    }
    close(file);
  }
  return LockFileStatus::kFailed;
}

void ReleaseLockFile(int dirFd, const std::string& name, int fd) {
  if (fd < 0) return;
  if (NamesFile(dirFd, name, fd)) unlinkat(dirFd, name.c_str(), 0);
  close(fd);
}

}  // namespace tl::paths
