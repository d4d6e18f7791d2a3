// What the token daemon's files in the user's own folder tell of one
// reader, read without changing them: whether a daemon serves the reader
// now, and whether a token of that reader is published in tokens/.
#pragma once

#include <string>

namespace Tokend {

// The reader as the daemon's file names carry it: the first 16 bytes of
// the name's SHA-256, in lower-case hex (32 characters).
std::string ReaderDigest(const std::string& reader);

// The file in the user's own folder whose flock the daemon serving the
// reader holds while it runs: "tltokend-<ReaderDigest>.pid". The daemon
// deletes it at its end, before it lets go of the lock; a daemon that locks
// a file the name no longer names gives that lock up and tries again.
std::string DaemonLockName(const std::string& reader);

// Whether a process holds the flock of the file so named now (a lock on a
// deleted one does not count); userDir is an open descriptor of the
// user's own folder. Read from /proc/locks, never by
// taking the lock: a lock taken here, even for a moment, would turn away a
// daemon starting then. False when the file is missing or not a regular
// file, and when /proc/locks cannot be read.
bool DaemonServes(int userDir, const std::string& reader);

// Whether a token file in tokens/ (tokensDir, an open descriptor of it)
// names the reader (ParseTokenFile). Only regular files whose names a
// daemon may publish (TokenNameAcceptable) count, opened without following
// links; a file over 4 KiB or not well formed does not count.
bool TokenPublished(int tokensDir, const std::string& reader);

}  // namespace Tokend
