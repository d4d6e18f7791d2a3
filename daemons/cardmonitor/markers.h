// The two marker files the monitor reads: the session marker AUTH.<uid> in
// <install root>/run (written from outside the system: the keychain the
// session was opened with, or "0") and the PIN-change marker ChangePIN in
// the user's own folder (the reader name, written by the token daemon).
//
// run/ is writable by every user, so a marker is opened without following a
// link and without waiting on a FIFO, and read only when it is a regular
// file owned by root or by the user the monitor runs for. Anything else
// counts as a marker that cannot be opened.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <optional>
#include <string>

namespace tl::cardmonitor {

std::string SessionMarkerPath();    // <install root>/run/AUTH.<uid>
std::string ChangePinMarkerPath();  // <user dir>/ChangePIN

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

// True when the marker exists and would be read (and is not `spent`).
bool MarkerAcceptable(const std::string& path, const SpentMarker& spent = {});

// Removes a marker that was acted on. Answers the version to remember when
// the file is still there (unlink refused); nullopt when it is gone.
SpentMarker RemoveMarker(const std::string& path, const MarkerVersion& version);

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
SessionMarker ReadSessionMarker(const std::string& path, const SpentMarker& spent = {});

struct ChangePinMarker {
  bool opened = false;              // false: cannot be opened, left alone
  std::optional<std::string> reader;  // nullopt: nothing could be read
  MarkerVersion version;
};
// Reads the first line (at most 127 characters, its line feed not part of
// the name); the caller removes the marker when it was opened. The `spent`
// version counts as not opened.
ChangePinMarker ReadChangePinMarker(const std::string& path, const SpentMarker& spent = {});

}  // namespace tl::cardmonitor
