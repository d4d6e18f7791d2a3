// The daemon's run dir: what marks a running daemon, and its removal.
#pragma once

#include <string>

namespace tl::cached {

// True when something accepts connections on the socket.
bool DaemonAnswers(const std::string& socketPath);

// True when the pid file names a process that still exists.
bool PidFileNamesLiveProcess(const std::string& pidFile);

// Removes every entry of the dir with unlinkat (a symbolic link is removed,
// never followed; a sub-folder is removed only when empty, never entered),
// then the dir itself. A run dir that is itself a symbolic link is only
// unlinked. True when the dir is gone.
bool RemoveRunDir(const std::string& dir);

// Writes the process id in decimal (no newline), mode 0644, replacing any
// old file without following a symbolic link. True on success.
bool WritePidFile(const std::string& path, long pid);

}  // namespace tl::cached
