// What the daemon keeps per local user, so that one user can neither reach
// another user's items nor deny the daemon to the others.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string_view>

namespace tl::cached {

// Limits per uid, well below the daemon's totals (8 card slots, 256 prompt
// places, the process's descriptors). Root is not limited: its daemons serve
// every user.
inline constexpr int kUserConnections = 64;
inline constexpr int kUserSlots = 3;             // card slots a uid creates
inline constexpr size_t kUserItemBytes = 4u << 20;
inline constexpr size_t kItemOverhead = 64;      // charged per item beside its bytes
inline constexpr int kUserPrompts = 3;           // per login (prompt.h), and per uid
constexpr bool Limited(uid_t uid) { return uid != 0; }

// The start time of a process (field 22 of /proc/<pid>/stat, clock ticks
// after boot); 0 when it cannot be read (no such process). A pid that comes
// back for another process has another start time.
uint64_t ProcessStartTime(pid_t pid);

// The login uid of a process (/proc/<pid>/loginuid): set for a session at
// login and kept by every process of it, whatever uid it runs as (the
// subordinate uids of a rootless container too); once set, only a process
// with CAP_AUDIT_CONTROL changes it. A process without one (started by a
// system service) may set it once, to any value: so a uid keeps its own
// share of the prompt places beside its login's. kNoLogin when it is not
// set, cannot be read or is not a number.
inline constexpr uid_t kNoLogin = static_cast<uid_t>(-1);
uid_t LoginUid(pid_t pid);
// The file's text as LoginUid reads it: decimal digits of a uid below
// kNoLogin, one trailing newline allowed; anything else is kNoLogin.
uid_t ParseLoginUid(std::string_view text);

// Open connections per uid.
class ConnectionCount {
 public:
  // False (nothing counted) when the uid holds its limit already.
  bool Add(uid_t uid);
  void Remove(uid_t uid);

 private:
  std::mutex mutex_;
  std::map<uid_t, int> open_;
};

}  // namespace tl::cached
