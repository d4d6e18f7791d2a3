// The two marker files the monitor reads, both in the user's own folder
// (tl::paths::UserDir), where no other user can create a name first: the
// session marker AUTH.<uid> (written from outside the system: the keychain
// the session was opened with, or "0") and the PIN-change marker ChangePIN
// (the reader name, written by the token daemon).
//
// A marker is opened by name below the folder that PrepareUserDir checked
// (openat on the descriptor of tl::paths::OpenUserDir), without following a
// link and without waiting on a FIFO, and read only when it is a regular
// file owned by root or by the user the monitor runs for. Anything else
// counts as a marker that cannot be opened.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <optional>
#include <string>
#include <utility>

#include "tl/paths.h"

namespace tl::cardmonitor {

std::string SessionMarkerName();  // AUTH.<uid>
inline constexpr const char* kChangePinMarkerName = "ChangePIN";
std::string SessionMarkerPath();    // <user dir>/AUTH.<uid>
std::string ChangePinMarkerPath();  // <user dir>/ChangePIN

// The user's folder held open while markers in it are read or removed.
class MarkerFolder {
 public:
  // tl::paths::OpenUserDir. With `askDaemon`, a fallback folder that is not
  // made yet is first asked of the cache daemon (UXCacheRequestUserDir), so
  // that the markers' writers find it. Not ok() while the folder is refused.
  static MarkerFolder Open(bool askDaemon);
  MarkerFolder(MarkerFolder&& other) noexcept : fd_(other.fd_), result_(other.result_) { other.fd_ = -1; }
  MarkerFolder(const MarkerFolder&) = delete;
  MarkerFolder& operator=(const MarkerFolder&) = delete;
  MarkerFolder& operator=(MarkerFolder&&) = delete;
  ~MarkerFolder();
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Why the folder was refused, and its path.
  const paths::UserDirResult& result() const { return result_; }

 private:
  MarkerFolder(int fd, paths::UserDirResult result) : fd_(fd), result_(std::move(result)) {}
  int fd_;
  paths::UserDirResult result_;
};

// One version of a marker file: a marker that could not be removed after it
// was acted on is acted on once, not again at every pass, until it changes.
struct MarkerVersion {
  dev_t device = 0;
  ino_t inode = 0;
  struct timespec modified {};
  bool operator==(const MarkerVersion& other) const {
    return device == other.device && inode == other.inode &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
  }
};
// The version acted on and left behind, if any.
using SpentMarker = std::optional<MarkerVersion>;

// The functions below take the folder's descriptor (MarkerFolder::fd) and
// the marker's name in it; a descriptor of -1 finds nothing.

// True when the marker exists and would be read (and is not `spent`).
bool MarkerAcceptable(int folder, const std::string& name, const SpentMarker& spent = {});
// The same for a marker given by its full path: its folder is opened without
// following a link in its last part.
bool MarkerAcceptable(const std::string& path, const SpentMarker& spent = {});

// Removes a marker that was acted on. Answers the version to remember when
// the file is still there (unlink refused); nullopt when it is gone.
SpentMarker RemoveMarker(int folder, const std::string& name, const MarkerVersion& version);

struct SessionMarker {
  enum Kind {
    kAbsent,      // cannot be opened (missing, refused): ignored this pass
    kUnreadable,  // opened, but reading failed: closed, left in place
    kRead,        // read: `word` is its first word ("" for an empty file)
  } kind = kAbsent;
  std::string word;  // at most 255 characters
  MarkerVersion version;
};
// Reads the first word of the session marker; the caller removes it. The
// `spent` version counts as absent.
SessionMarker ReadSessionMarker(int folder, const std::string& name, const SpentMarker& spent = {});

struct ChangePinMarker {
  bool opened = false;              // false: cannot be opened, left alone
  std::optional<std::string> reader;  // nullopt: nothing could be read
  MarkerVersion version;
};
// Reads the first line (at most 127 characters, its line feed not part of
// the name); the caller removes the marker when it was opened. The `spent`
// version counts as not opened.
ChangePinMarker ReadChangePinMarker(int folder, const std::string& name, const SpentMarker& spent = {});

}  // namespace tl::cardmonitor
