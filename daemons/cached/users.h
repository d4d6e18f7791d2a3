// What the daemon keeps per local user, so that one user can neither reach
// another user's items nor deny the daemon to the others.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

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

// Who asks: the peer's credentials from SO_PEERCRED, and the start time of
// its process, the owner of its user namespace (ProcessStartTime,
// NamespaceOwner; kOwnUid: its uid) and the users it counts against
// (UsersOf) when it connected (IdentifyPeer).
inline constexpr uid_t kOwnUid = static_cast<uid_t>(-1);
struct Peer {
  uid_t uid = 0;
  gid_t gid = 0;
  pid_t pid = 0;
  uint64_t start = 0;
  uid_t owner = kOwnUid;
  Users users = {};
};

// The owner of the peer's user namespace (its uid when it is in this one).
uid_t NamespaceOwnerOf(const Peer& peer);

// The user a peer counts as, for its share of the daemon's workers, its
// turns at a display and its refusal lines: the owner of its user namespace
// (but root, whose namespaces' uids are users of their own), else the first
// user whose subordinate range holds its uid, else its uid.
uid_t UserOf(const Peer& peer);

// The owners of the subordinate ranges holding a uid, as libsubid's
// subid_get_uid_owners answers them: their number, or < 0 when the source
// cannot be read; *owners is then malloc'd for free().
using RangeOwners = std::function<int(uid_t uid, uid_t** owners)>;
// subid_get_uid_owners, read anew at each call. A source that cannot be read
// gives no ranges and one line on standard error, until it reads again.
int SubordinateOwners(uid_t uid, uid_t** owners);
// SubordinateOwners with its answers kept while /etc/subuid (the file
// libsubid reads) has not changed, and a minute at most (a source that
// nsswitch.conf names instead may change unseen), so that a range added
// while the daemon runs counts from the next connection and a uid's
// connections do not each look the ranges up.
int KeptSubordinateOwners(uid_t uid, uid_t** owners);

// The users of a requester of uid whose user namespace owner is owner
// (NamespaceOwner).
Users UsersOf(uid_t uid, uid_t owner, RangeOwners rangeOwners = KeptSubordinateOwners);
// UsersOf from the answers kept for the file as it is now, with no look-up:
// false when some are not kept, their uids in *missing (look them up with
// KeptSubordinateOwners, then ask again).
bool KeptUsersOf(uid_t uid, uid_t owner, Users* users, std::vector<uid_t>* missing);
// The users of uid's subordinate ranges as far as the kept answers tell,
// with no look-up and no file read; false when none are kept for uid.
bool KnownUsersOf(uid_t uid, Users* users);

// How a connection's peer is made sure to be the process that connected:
// by the pidfd that SO_PEERPIDFD gives for it (where the kernel has none,
// as kOwner), or by its pid's effective uid being the peer's.
enum class PeerCheck { kPidfd, kOwner };

// The peer of a connection whose SO_PEERCRED is cred, read once at accept:
// the start time and namespace owner of the process that connected (its
// users are the caller's to add: UsersOf, KeptUsersOf). They are taken only
// while that pid is known to name the process that connected (PeerCheck): a
// peer gone, or whose pid now names another process (given back meanwhile),
// gets start 0 and counts as its uid (and the users of its uid's ranges)
// alone, never as whatever process holds its pid now.
Peer IdentifyPeer(int connection, const ucred& cred, PeerCheck check = PeerCheck::kPidfd);

// The effective uid of a process (/proc/<pid>/status); kOwnUid when it
// cannot be read (no such process).
uid_t EffectiveUid(pid_t pid);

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
  // A connection counted with the users `from` counted with `to` instead
  // (its users known better); false, and nothing counted for it any more,
  // when one of the users `to` adds holds its limit already.
  bool Change(uid_t uid, const Users& from, const Users& to);

 private:
  bool FullLocked(uid_t id) const;
  void DropLocked(uid_t id);

  std::mutex mutex_;
  std::map<uid_t, int> open_;
};

}  // namespace tl::cached
