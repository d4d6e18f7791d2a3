// A lock file with one holder at a time: an flock on a regular file of this
// uid in a folder, which the kernel drops when the holder ends, however it
// ends. A holder that ends cleanly deletes the file while still holding the
// lock (ReleaseLockFile), so a process that opened the file before then and
// locks it afterwards finds that the name no longer names it, and opens the
// name's file anew (TakeLockFile): two never hold one name.
#pragma once

#include <string>

namespace tl::paths {

enum class LockFileStatus {
  kHeld,    // this process holds the lock
  kBusy,    // another process holds it
  kFailed,  // no regular file of this uid could be opened or locked
};

// Opens `name` below the folder dirFd (AT_FDCWD with a path; made 0600 if
// missing; no link followed, close-on-exec) and takes its flock without
// waiting. kHeld: *fd holds the lock. kBusy: *fd is open on the holder's
// file (to read what the holder wrote into it); the caller closes it.
// kFailed: *fd is -1.
[[nodiscard]] LockFileStatus TakeLockFile(int dirFd, const std::string& name, int* fd);

// Ends a holding: deletes the file when `name` still names the file open as
// fd, then closes fd, which drops the lock. Nothing for fd -1.
void ReleaseLockFile(int dirFd, const std::string& name, int fd);

}  // namespace tl::paths
