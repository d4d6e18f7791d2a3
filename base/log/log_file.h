// Log files of the trace log: opening under an fcntl write lock, the
// per-process fallback name, and rolling to numbered backups.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace tl::log {

struct LogFile {
  bool inUse = false;
  std::string path;
  int users = 0;
  bool prefixed = false;       // path carries the process's prefix
  bool headerWritten = false;  // since the last open
  std::FILE* stream = nullptr;
};

// The process's fallback prefix (its id as text); empty until another
// process is first found holding one of our files.
struct FilePrefix {
  std::string text;
};

// Opens the file for appending under an exclusive write lock. When another
// process holds the lock, the process's prefix is set and the file becomes
// "<folder>/<pid>-<name>" for the rest of the process; once the prefix is set
// every file opened later goes there at once. Leaves stream NULL when no
// path can be opened and locked.
void OpenLogFile(LogFile* file, FilePrefix* prefix);

// Releases the lock and closes the stream (once).
void CloseLogFile(LogFile* file);

// Opens the file when needed and, when it is larger than maxSize, rolls it:
// <path>.<backups-1> -> .<backups> ... .1 -> .2, <path> -> .1 (or removed
// without backups), then reopens it.
void PrepareLogFile(LogFile* file, FilePrefix* prefix, uint64_t maxSize, uint32_t backups);

}  // namespace tl::log
