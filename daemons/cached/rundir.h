// The daemon's run dir: what marks a running daemon, and its removal.
#pragma once

#include <string>

namespace tl::cached {

// True when something accepts connections on the socket.
bool DaemonAnswers(const std::string& socketPath);

// The file in the run dir on which the running daemon holds a lock from its
// start to its end (tl/lock_file.h: an flock, which the kernel drops however
// the daemon ends). No other user can make a file in the run dir, so no
// other user can hold it.
inline constexpr const char* kLockName = "TLCache.lock";

// What shows that a daemon still runs in a run dir that exists: its lock
// held ("process <pid> of uid <uid> holds its lock <path>", the process as
// the pid file names it), or its socket answering ("the socket <path>
// answers"); empty when nothing does. The lock counts only in a real folder
// of this uid's. Whatever process now has the pid of a daemon that died
// decides nothing. When the answer is empty and the lock was free,
// *staleLock holds it (close it once the old run dir is removed, so that a
// start at the same time finds it held meanwhile), else it is -1.
std::string RunningDaemon(const std::string& dir, const std::string& socketPath, const std::string& pidFile,
                          int* staleLock);

// Removes every entry of the dir with unlinkat (a symbolic link is removed,
// never followed; a sub-folder is removed only when empty, never entered),
// then the dir itself. A run dir that is itself a symbolic link is only
// unlinked. True when the dir is gone.
bool RemoveRunDir(const std::string& dir);

// Writes the process id in decimal (no newline), mode 0644, replacing any
// old file without following a symbolic link. True on success.
bool WritePidFile(const std::string& path, long pid);

}  // namespace tl::cached
