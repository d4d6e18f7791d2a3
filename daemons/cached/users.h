// What the daemon keeps per local user, so that one user can neither reach
// another user's items nor deny the daemon to the others.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

namespace tl::cached {

// Limits per uid, well below the daemon's totals (8 card slots, 256 prompt
// places, the process's descriptors). Root is not limited: its daemons serve
// every user.
inline constexpr int kUserConnections = 64;
inline constexpr int kUserSlots = 3;             // card slots a uid creates
inline constexpr size_t kUserItemBytes = 4u << 20;
inline constexpr size_t kItemOverhead = 64;      // charged per item beside its bytes
inline constexpr int kUserPrompts = 3;           // per namespace owner (prompt.h), and per uid
constexpr bool Limited(uid_t uid) { return uid != 0; }

// The start time of a process (field 22 of /proc/<pid>/stat, clock ticks
// after boot); 0 when it cannot be read (no such process). A pid that comes
// back for another process has another start time.
uint64_t ProcessStartTime(pid_t pid);

// Whom a process's prompt places count against (prompt.h): the owner of
// its user namespace, which the kernel sets to the uid that made it and no
// process chooses. For a process in a namespace below this process's, the
// owner, as this process sees it, of the outermost namespace below this
// one; uid (the peer's own, as this process sees it) for a process in this
// process's namespace or in none below it, and for one that is gone or is
// no longer the process that started at start (ProcessStartTime).
uid_t NamespaceOwner(pid_t pid, uid_t uid, uint64_t start);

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
