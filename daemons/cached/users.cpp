#include "users.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/nsfs.h>
#include <poll.h>
#include <shadow/subid.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "display_env.h"

// Linux 6.5; the headers of older systems lack it.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace tl::cached {

uint64_t ProcessStartTime(pid_t pid) { return pinprompt::StartTime(pid); }

// The second field of Uid: in /proc/<pid>/status.
uid_t EffectiveUid(pid_t pid) {
  const int fd = open(("/proc/" + std::to_string(pid) + "/status").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kOwnUid;
  char text[4096];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return kOwnUid;
  text[n] = '\0';
  const char* line = std::strstr(text, "\nUid:");
  if (line == nullptr) return kOwnUid;
  char* end = nullptr;
  std::strtoul(line + 5, &end, 10);  // the real uid
  const unsigned long effective = std::strtoul(end, &end, 10);
  return end != nullptr && (*end == '\t' || *end == ' ') ? static_cast<uid_t>(effective) : kOwnUid;
}

namespace {

// A descriptor, closed when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  int get() const { return fd_; }
  void Reset(Descriptor&& other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }

 private:
  int fd_;
};

// A pidfd polls readable once its process has ended.
bool Running(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  while (poll(&p, 1, 0) < 0)
    if (errno != EINTR) return false;
  return (p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0;
}

bool SameFile(int fd, const struct stat& other) {
  struct stat st;
  return fstat(fd, &st) == 0 && st.st_dev == other.st_dev && st.st_ino == other.st_ino;
}

// The kernel nests user namespaces 32 deep at most.
constexpr int kNamespaceDepth = 33;

}  // namespace

namespace {

// This process's user namespace, which it never leaves.
const struct stat* OwnNamespace() {
  static const struct stat self = [] {
    struct stat st {};
    if (stat("/proc/self/ns/user", &st) != 0) st.st_ino = 0;
    return st;
  }();
  return self.st_ino != 0 ? &self : nullptr;
}

// The owner, as this process sees it, of the outermost namespace below this
// process's on the way up from the namespace open as ns; uid when ns is this
// process's or none below it.
uid_t OwnerUpFrom(Descriptor ns, uid_t uid) {
  const struct stat* self = OwnNamespace();
  if (self == nullptr || ns.get() < 0 || SameFile(ns.get(), *self)) return uid;
  // Up to the namespace whose parent is this process's; above this
  // process's namespace the kernel gives no parent (EPERM), so a namespace
  // not below it ends the walk.
  for (int depth = 0; depth < kNamespaceDepth; ++depth) {
    Descriptor parent(ioctl(ns.get(), NS_GET_PARENT));
    if (parent.get() < 0) return uid;
    if (SameFile(parent.get(), *self)) {
      uid_t owner = uid;
      return ioctl(ns.get(), NS_GET_OWNER_UID, &owner) == 0 ? owner : uid;
    }
    ns.Reset(std::move(parent));
  }
  return uid;
}

int OpenNamespace(pid_t pid) {
  return open(("/proc/" + std::to_string(pid) + "/ns/user").c_str(), O_RDONLY | O_CLOEXEC);
}

}  // namespace

uid_t NamespaceOwner(pid_t pid, uid_t uid, uint64_t start) {
  if (pid <= 0 || start == 0) return uid;
  Descriptor ns(OpenNamespace(pid));
  if (ns.get() < 0) return uid;
  // Checked once the namespace is open: it is that of the process that
  // connected, not of one that came after it under its pid.
  if (ProcessStartTime(pid) != start) return uid;
  return OwnerUpFrom(std::move(ns), uid);
}

bool Users::Has(uid_t user) const {
  for (uid_t known : *this)
    if (known == user) return true;
  return false;
}

void Users::Add(uid_t user) {
  if (!Limited(user) || Has(user) || count == kMaxUsers) return;
  uid[count++] = user;
}

int SubordinateOwners(uid_t uid, uid_t** owners) {
  // libsubid keeps the state of its source in globals: one look-up at a time.
  static std::mutex lookUp;
  static bool unreadable = false;
  std::lock_guard<std::mutex> lock(lookUp);
  *owners = nullptr;
  const int found = subid_get_uid_owners(uid, owners);
  if (found < 0 && !unreadable)
    std::fputs("tlcached: the subordinate uid ranges cannot be read; none are counted\n", stderr);
  unreadable = found < 0;
  return found;
}

namespace {

// The file libsubid reads the subordinate uid ranges from.
constexpr const char* kSubordinateUidFile = "/etc/subuid";
// How long an answer is kept at most, for a source other than the file.
constexpr int64_t kKeptMs = 60'000;
// A file changed this recently may change again without its times showing
// it (they move in coarse steps): what is read of it then is kept only
// kFreshMs, for the connection that asked.
constexpr int64_t kSettledMs = 2'000;
constexpr int64_t kFreshMs = 1'000;
// Uids whose answers are kept; past them the table starts anew.
constexpr size_t kKeptUids = 1 << 16;

struct FileState {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};
  bool operator==(const FileState& o) const {
    return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

int64_t Ms(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000; }
int64_t ClockMs(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return Ms(now);
}

FileState CurrentFile() {
  FileState file;
  struct stat st;
  if (stat(kSubordinateUidFile, &st) == 0) file = {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  return file;
}

struct KeptAnswer {
  std::vector<uid_t> owners;
  int64_t atMs = 0;  // CLOCK_MONOTONIC
  bool settled = false;
};

std::mutex gKeptMutex;
FileState gKeptFile;  // the file as the kept answers read it
std::unordered_map<uid_t, KeptAnswer> gKept;

// The kept answer for uid, valid for the file as it is now; forgets every
// answer once the file changed.
const KeptAnswer* KeptLocked(uid_t uid, const FileState& file) {
  if (!(file == gKeptFile)) {
    gKept.clear();
    gKeptFile = file;
  }
  auto it = gKept.find(uid);
  if (it == gKept.end()) return nullptr;
  const int64_t age = ClockMs(CLOCK_MONOTONIC) - it->second.atMs;
  return age < (it->second.settled ? kKeptMs : kFreshMs) ? &it->second : nullptr;
}

// The answer as SubordinateOwners gives it: a malloc'd copy.
int Copy(const std::vector<uid_t>& kept, uid_t** owners) {
  *owners = nullptr;
  if (kept.empty()) return 0;
  *owners = static_cast<uid_t*>(std::malloc(kept.size() * sizeof(uid_t)));
  if (*owners == nullptr) return -1;
  std::copy(kept.begin(), kept.end(), *owners);
  return static_cast<int>(kept.size());
}

}  // namespace

int KeptSubordinateOwners(uid_t uid, uid_t** owners) {
  const FileState file = CurrentFile();
  {
    std::lock_guard<std::mutex> lock(gKeptMutex);
    if (const KeptAnswer* kept = KeptLocked(uid, file)) return Copy(kept->owners, owners);
  }
  const bool settled = !file.exists || ClockMs(CLOCK_REALTIME) - Ms(file.mtime) >= kSettledMs;
  const int found = SubordinateOwners(uid, owners);
  std::lock_guard<std::mutex> lock(gKeptMutex);
  if (!(file == gKeptFile)) return found;
  if (gKept.size() >= kKeptUids) gKept.clear();
  // A source that cannot be read gives no ranges, asked again after kFreshMs.
  gKept[uid] = {found > 0 ? std::vector<uid_t>(*owners, *owners + found) : std::vector<uid_t>{},
                ClockMs(CLOCK_MONOTONIC), settled && found >= 0};
  return found;
}

bool KeptUsersOf(uid_t uid, uid_t owner, Users* users, std::vector<uid_t>* missing) {
  missing->clear();
  const FileState file = CurrentFile();
  *users = UsersOf(uid, owner, [&](uid_t asked, uid_t** owners) {
    std::lock_guard<std::mutex> lock(gKeptMutex);
    if (const KeptAnswer* kept = KeptLocked(asked, file)) return Copy(kept->owners, owners);
    missing->push_back(asked);
    *owners = nullptr;
    return 0;
  });
  return missing->empty();
}

bool KnownUsersOf(uid_t uid, Users* users) {
  std::lock_guard<std::mutex> lock(gKeptMutex);
  auto it = gKept.find(uid);
  if (it == gKept.end()) return false;
  *users = {};
  for (uid_t owner : it->second.owners)
    if (owner != uid) users->Add(owner);
  return true;
}

uid_t NamespaceOwnerOf(const Peer& peer) { return peer.owner != kOwnUid ? peer.owner : peer.uid; }

uid_t UserOf(const Peer& peer) {
  const uid_t owner = NamespaceOwnerOf(peer);
  if (Limited(owner) && owner != peer.uid) return owner;
  return peer.users.count > 0 ? *peer.users.begin() : peer.uid;
}

Peer IdentifyPeer(int connection, const ucred& cred, PeerCheck check) {
  Peer peer{cred.uid, cred.gid, cred.pid};
  int pidfd = -1;
  bool gone = cred.pid <= 0;
  if (!gone && check == PeerCheck::kPidfd) {
    socklen_t length = sizeof pidfd;
    if (getsockopt(connection, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) != 0) {
      pidfd = -1;
      gone = errno != ENOPROTOOPT;  // the kernel has it: the process that connected is gone
    }
  }
  const Descriptor held(pidfd);
  uint64_t start = gone ? 0 : ProcessStartTime(cred.pid);
  // Without a pidfd: the pid's process is the peer's uid's, from start to end of the look.
  if (start != 0 && pidfd < 0 && (EffectiveUid(cred.pid) != cred.uid || ProcessStartTime(cred.pid) != start))
    start = 0;
  // With a pidfd the process is made sure of below, once for all that was read.
  uid_t owner = start == 0      ? cred.uid
                : pidfd >= 0    ? OwnerUpFrom(Descriptor(OpenNamespace(cred.pid)), cred.uid)
                                : NamespaceOwner(cred.pid, cred.uid, start);
  // With one: what was read is of the process that connected while it still runs.
  if (pidfd >= 0 && !Running(pidfd)) {
    start = 0;
    owner = cred.uid;
  }
  peer.start = start;
  peer.owner = owner;
  return peer;
}

Users UsersOf(uid_t uid, uid_t owner, RangeOwners rangeOwners) {
  Users users;
  if (owner != uid) users.Add(owner);
  const uid_t asked[] = {uid, owner};
  for (size_t i = 0; i < (owner == uid ? 1u : 2u); ++i) {
    if (!Limited(asked[i])) continue;
    uid_t* owners = nullptr;
    const int found = rangeOwners(asked[i], &owners);
    for (int k = 0; k < found; ++k)
      if (owners[k] != uid) users.Add(owners[k]);
    std::free(owners);
  }
  return users;
}

bool ConnectionCount::FullLocked(uid_t id) const {
  auto it = open_.find(id);
  return it != open_.end() && it->second >= kUserConnections;
}

void ConnectionCount::DropLocked(uid_t id) {
  auto it = open_.find(id);
  if (it != open_.end() && --it->second <= 0) open_.erase(it);
}

bool ConnectionCount::Add(uid_t uid, const Users& users) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Limited(uid) && FullLocked(uid)) return false;
  for (uid_t user : users)
    if (FullLocked(user)) return false;
  ++open_[uid];
  for (uid_t user : users) ++open_[user];
  return true;
}

bool ConnectionCount::Change(uid_t uid, const Users& from, const Users& to) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (uid_t user : from) DropLocked(user);
  for (uid_t user : to) {
    if (FullLocked(user)) {
      DropLocked(uid);
      return false;
    }
  }
  for (uid_t user : to) ++open_[user];
  return true;
}

void ConnectionCount::Remove(uid_t uid, const Users& users) {
  std::lock_guard<std::mutex> lock(mutex_);
  DropLocked(uid);
  for (uid_t user : users) DropLocked(user);
}

}  // namespace tl::cached
