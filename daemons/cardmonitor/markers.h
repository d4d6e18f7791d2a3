// The two marker files the monitor reads in <install root>/run: the
// session marker AUTH.<uid> (the keychain the session was opened with, or
// "0") and the PIN-change marker ChangePIN (the reader name).
//
// run/ is writable by every user, so a marker is opened without following a
// link and without waiting on a FIFO, and read only when it is a regular
// file owned by root, by the user the monitor runs for or by the token
// daemon's user (the owner of run/tokens/, when that folder is a real folder
// that only its owner may change). Anything else counts as a marker that
// cannot be opened.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace tl::cardmonitor {

std::string SessionMarkerPath();    // <install root>/run/AUTH.<uid>
std::string ChangePinMarkerPath();  // <install root>/run/ChangePIN

// True when the marker exists and would be read.
bool MarkerAcceptable(const std::string& path);

struct SessionMarker {
  enum Kind {
    kAbsent,      // cannot be opened (missing, refused): ignored this pass
    kUnreadable,  // opened, but reading failed: closed, left in place
    kRead,        // read: `word` is its first word ("" for an empty file)
  } kind = kAbsent;
  std::string word;  // at most 255 characters
};
// Reads the first word of the session marker; the caller deletes it.
SessionMarker ReadSessionMarker(const std::string& path);

struct ChangePinMarker {
  bool opened = false;              // false: cannot be opened, left alone
  std::optional<std::string> reader;  // nullopt: nothing could be read
};
// Reads the first line (at most 127 characters, its line feed not part of
// the name); the caller deletes the marker when it was opened.
ChangePinMarker ReadChangePinMarker(const std::string& path);

}  // namespace tl::cardmonitor
