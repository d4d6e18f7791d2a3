// What the daemon keeps per local user, so that one user can neither reach
// another user's items nor deny the daemon to the others.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

namespace tl::cached {

// Limits per user, well below the daemon's totals (8 card slots, 256 prompt
// places, kMachineItemBytes, the process's descriptors). Each holds for a
// uid, and for all the uids a user controls together (Users). Root is not
// limited: its daemons serve every user.
inline constexpr int kUserConnections = 64;
inline constexpr int kUserSlots = 3;             // card slots a user creates
inline constexpr size_t kUserItemBytes = 4u << 20;
inline constexpr size_t kItemOverhead = 64;      // charged per item beside its bytes
inline constexpr int kUserPrompts = 3;           // per user (prompt.h), and per uid
// The bytes of every item together (overhead counted): out of any one
// user's reach.
inline constexpr size_t kMachineItemBytes = 64 * kUserItemBytes;
constexpr bool Limited(uid_t uid) { return uid != 0; }

// The users a requester counts against besides its own uid: the owner of its
// user namespace, and the users in whose subordinate uid ranges (/etc/subuid,
// or the source nsswitch.conf names for subid) its uid or that owner lies.
// Never root, never the uid itself; a uid in more users' ranges than there
// is room for counts against the first kMaxUsers.
inline constexpr size_t kMaxUsers = 4;
struct Users {
  std::array<uid_t, kMaxUsers> uid{};
  size_t count = 0;

  bool Has(uid_t user) const;
  // Skips root, duplicates and users past the room.
  void Add(uid_t user);
  const uid_t* begin() const { return uid.data(); }
  const uid_t* end() const { return uid.data() + count; }
};

// The owners of the subordinate ranges holding a uid, as libsubid's
// subid_get_uid_owners answers them: their number, or < 0 when the source
// cannot be read; *owners is then malloc'd for free().
using RangeOwners = int (*)(uid_t uid, uid_t** owners);
// subid_get_uid_owners, read anew at each call, so that a range added while
// the daemon runs counts from then on. A source that cannot be read gives no
// ranges and one line on standard error, until it reads again.
int SubordinateOwners(uid_t uid, uid_t** owners);

// The users of a requester of uid whose user namespace owner is owner
// (NamespaceOwner).
Users UsersOf(uid_t uid, uid_t owner, RangeOwners rangeOwners = SubordinateOwners);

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

// Open connections per uid and per user (Users).
class ConnectionCount {
 public:
  // False (nothing counted) when the uid or one of its users holds its
  // limit already.
  bool Add(uid_t uid, const Users& users = {});
  void Remove(uid_t uid, const Users& users = {});

 private:
  std::mutex mutex_;
  std::map<uid_t, int> open_;
};

}  // namespace tl::cached
