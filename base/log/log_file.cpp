/*
 * Opens, locks and rolls the log files. PrepareLogFile opens a file when needed, measures it and,
 * once it is past its limit, shifts it into the numbered backups and starts a new one. When
 * another process holds the lock, the process id goes in front of the file name and is kept in the
 * caller's FilePrefix, so files opened later with that prefix use it at once. A null stream marks
 * a file that is closed or could not be opened.
 */
#include "log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tl::log {
namespace {

enum class OpenResult { kOpened, kLockedByOther, kFailed };

// Opens an existing log file for appending, or creates it with mode 0600.
// Log folders may be shared: no symbolic link is followed, a new file is
// made with O_EXCL, and an existing file is appended to only when it is a
// regular file of this process's effective uid with one name.
int OpenForAppend(const std::string& path) {
  constexpr int kFlags = O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  // Another process may create the file between the two open calls. O_EXCL then fails with EEXIST,
  // and the second round opens it as an existing file.
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = open(path.c_str(), kFlags);
    if (fd >= 0) {
      struct stat st {};
      if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
          st.st_nlink == 1)
        return fd;
      close(fd);
      return -1;
    }
    if (errno != ENOENT) return -1;
    fd = open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
      // The umask can take bits from the mode given to open; fchmod sets exactly 0600.
      if (fchmod(fd, 0600) == 0) return fd;
      close(fd);
      return -1;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

OpenResult OpenLocked(const std::string& path, std::FILE** stream) {
  int fd = OpenForAppend(path);
  if (fd < 0) return OpenResult::kFailed;
  // Start and length stay zero, which covers the whole file however far it grows.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (fcntl(fd, F_SETLK, &lock) != 0) {
    // Saved first because close may change errno.
    int why = errno;
    close(fd);
    return why == EACCES || why == EAGAIN ? OpenResult::kLockedByOther : OpenResult::kFailed;
  }
  *stream = fdopen(fd, "a+");
  if (*stream == nullptr) {
    close(fd);
    return OpenResult::kFailed;
  }
  return OpenResult::kOpened;
}

// "/logs/a.log" with prefix "42" becomes "/logs/42-a.log"; the folder stays the same.
std::string WithPrefix(const std::string& path, const std::string& prefix) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return prefix + "-" + path;
  return path.substr(0, slash + 1) + prefix + "-" + path.substr(slash + 1);
}

void UsePrefix(LogFile* file, const FilePrefix& prefix) {
  // Keeps a reopened file from getting the prefix twice.
  if (file->prefixed) return;
  file->path = WithPrefix(file->path, prefix.text);
  file->prefixed = true;
}

bool SizeOf(std::FILE* stream, uint64_t* size) {
  struct stat st {};
  if (fstat(fileno(stream), &st) != 0) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

std::string Numbered(const std::string& path, uint32_t n) { return path + "." + std::to_string(n); }

}  // namespace

void OpenLogFile(LogFile* file, FilePrefix* prefix) {
  if (file->stream != nullptr) return;
  file->headerWritten = false;
  if (!prefix->text.empty()) UsePrefix(file, *prefix);
  OpenResult result = OpenLocked(file->path, &file->stream);
  if (result == OpenResult::kLockedByOther && !file->prefixed) {
    prefix->text = std::to_string(static_cast<long>(getpid()));
    UsePrefix(file, *prefix);
    result = OpenLocked(file->path, &file->stream);
  }
  if (result != OpenResult::kOpened) file->stream = nullptr;
}

void CloseLogFile(LogFile* file) {
  if (file->stream == nullptr) return;
  struct flock unlock {};
  unlock.l_type = F_UNLCK;
  unlock.l_whence = SEEK_SET;
  fcntl(fileno(file->stream), F_SETLK, &unlock);
  std::fclose(file->stream);
  file->stream = nullptr;
  file->headerWritten = false;
}

void PrepareLogFile(LogFile* file, FilePrefix* prefix, uint64_t maxSize, uint32_t backups) {
  OpenLogFile(file, prefix);
  if (file->stream == nullptr) return;
  uint64_t size = 0;
  if (!SizeOf(file->stream, &size)) {
    CloseLogFile(file);
    OpenLogFile(file, prefix);
    if (file->stream == nullptr || !SizeOf(file->stream, &size)) return;
  }
  // A file exactly at its limit is not rolled yet.
  if (size <= maxSize) return;

  // An open stream would follow the renamed file, so it is closed here and opened anew below.
  CloseLogFile(file);
  // Goes from the oldest down so that no backup is overwritten before it has moved. With backups =
  // 3, ".2" becomes ".3" and ".1" becomes ".2", which frees ".1" for the current file. With 0 or 1
  // the loop doesn't run.
  for (uint32_t i = backups > 0 ? backups - 1 : 0; i >= 1; --i) {
    std::remove(Numbered(file->path, i + 1).c_str());
    std::rename(Numbered(file->path, i).c_str(), Numbered(file->path, i + 1).c_str());
  }
  if (backups >= 1) {
    std::remove(Numbered(file->path, 1).c_str());
    std::rename(file->path.c_str(), Numbered(file->path, 1).c_str());
  } else {
    std::remove(file->path.c_str());
  }
  OpenLogFile(file, prefix);
}

}  // namespace tl::log
