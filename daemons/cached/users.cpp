#include "users.h"

#include <fcntl.h>
#include <linux/nsfs.h>
#include <shadow/subid.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "display_env.h"

namespace tl::cached {

uint64_t ProcessStartTime(pid_t pid) { return pinprompt::StartTime(pid); }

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
  int get() const { return fd_; }
  void Reset(Descriptor&& other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }

 private:
  int fd_;
};

bool SameFile(int fd, const struct stat& other) {
  struct stat st;
  return fstat(fd, &st) == 0 && st.st_dev == other.st_dev && st.st_ino == other.st_ino;
}

// The kernel nests user namespaces 32 deep at most.
constexpr int kNamespaceDepth = 33;

}  // namespace

uid_t NamespaceOwner(pid_t pid, uid_t uid, uint64_t start) {
  if (pid <= 0 || start == 0) return uid;
  struct stat self;
  if (stat("/proc/self/ns/user", &self) != 0) return uid;
  const std::string path = "/proc/" + std::to_string(pid) + "/ns/user";
  Descriptor ns(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (ns.get() < 0) return uid;
  // Checked once the namespace is open: it is that of the process that
  // connected, not of one that came after it under its pid.
  if (ProcessStartTime(pid) != start) return uid;
  if (SameFile(ns.get(), self)) return uid;
  // Up to the namespace whose parent is this process's; above this
  // process's namespace the kernel gives no parent (EPERM), so a namespace
  // not below it ends the walk.
  for (int depth = 0; depth < kNamespaceDepth; ++depth) {
    Descriptor parent(ioctl(ns.get(), NS_GET_PARENT));
    if (parent.get() < 0) return uid;
    if (SameFile(parent.get(), self)) {
      uid_t owner = uid;
      return ioctl(ns.get(), NS_GET_OWNER_UID, &owner) == 0 ? owner : uid;
    }
    ns.Reset(std::move(parent));
  }
  return uid;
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
  static bool unreadable = false;  // the accept loop's thread alone asks
  *owners = nullptr;
  const int found = subid_get_uid_owners(uid, owners);
  if (found < 0 && !unreadable)
    std::fputs("tlcached: the subordinate uid ranges cannot be read; none are counted\n", stderr);
  unreadable = found < 0;
  return found;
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

bool ConnectionCount::Add(uid_t uid, const Users& users) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto full = [&](uid_t id) {
    auto it = open_.find(id);
    return it != open_.end() && it->second >= kUserConnections;
  };
  if (Limited(uid) && full(uid)) return false;
  for (uid_t user : users)
    if (full(user)) return false;
  ++open_[uid];
  for (uid_t user : users) ++open_[user];
  return true;
}

void ConnectionCount::Remove(uid_t uid, const Users& users) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto drop = [&](uid_t id) {
    auto it = open_.find(id);
    if (it != open_.end() && --it->second <= 0) open_.erase(it);
  };
  drop(uid);
  for (uid_t user : users) drop(user);
}

}  // namespace tl::cached
