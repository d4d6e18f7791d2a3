/*
 * Tells whether a run dir is in use, empties an old one and records a process id. A held lock
 * settles the question first; failing that, a connect to the socket does. The pid file only
 * supplies words for the answer, so a stale or missing one changes no decision.
 */
#include "rundir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "tl/lock_file.h"
#include "users.h"

namespace tl::cached {

bool DaemonAnswers(const std::string& socketPath) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs its ending zero, which addr{} supplies: with Linux's 108 bytes, a path of 107
  // fits and one of 108 counts as not answering.
  if (socketPath.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Succeeds once the listener's queue takes the connection, before any accept; a socket file left
  // by a dead process is refused.
  bool answers = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return answers;
}

namespace {

// The process the pid file names, and its owner: "process <pid> of uid
// <uid>"; what can be told of it when less is known.
std::string Holder(const std::string& pidFile) {
  int fd = open(pidFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  char text[32] = {};
  const ssize_t n = fd < 0 ? -1 : read(fd, text, sizeof text - 1);
  if (fd >= 0) close(fd);
  char* end = nullptr;
  const long pid = n > 0 ? std::strtol(text, &end, 10) : 0;
  if (pid <= 0 || end == text) return "a server starting (no pid file yet)";
  const uid_t owner = EffectiveUid(static_cast<pid_t>(pid));
  if (owner == kOwnUid) return "process " + std::to_string(pid) + " (gone meanwhile)";
  return "process " + std::to_string(pid) + " of uid " + std::to_string(owner);
}

}  // namespace

std::string RunningDaemon(const std::string& dir, const std::string& socketPath, const std::string& pidFile,
                          int* staleLock) {
  *staleLock = -1;
  struct stat st;
  if (lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid()) {
    const std::string lock = dir + "/" + kLockName;
    int fd = -1;
    switch (paths::TakeLockFile(AT_FDCWD, lock, &fd)) {
      case paths::LockFileStatus::kBusy:
        close(fd);
        return Holder(pidFile) + " holds its lock " + lock;
      case paths::LockFileStatus::kHeld:
        *staleLock = fd;
        break;
      // A lock that could not be tried proves nothing either way, so the socket decides.
      case paths::LockFileStatus::kFailed:
        break;
    }
  }
  if (DaemonAnswers(socketPath)) return "the socket " + socketPath + " answers";
  return "";
}

bool RemoveRunDir(const std::string& dir) {
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return unlink(dir.c_str()) == 0;
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    close(fd);
    return false;
  }
  while (dirent* entry = readdir(d)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    // Linux answers EISDIR for a folder, POSIX names EPERM. A failed removal is not reported here:
    // what stays makes the final rmdir fail.
    if (unlinkat(fd, name, 0) != 0 && (errno == EISDIR || errno == EPERM))
      unlinkat(fd, name, AT_REMOVEDIR);
  }
  // Closes fd too, which the stream took over at fdopendir.
  closedir(d);
  return rmdir(dir.c_str()) == 0;
}

bool WritePidFile(const std::string& path, long pid) {
  unlink(path.c_str());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::string text = std::to_string(pid);
  // The umask cuts the mode given to open (077 would leave 0600), but not fchmod's.
  bool ok = fchmod(fd, 0644) == 0 &&
            write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close stands first so that it runs even when ok is false.
  return close(fd) == 0 && ok;
}

}  // namespace tl::cached
