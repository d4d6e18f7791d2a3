#include "users.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cached_harness.h"
#include "tl/test_support.h"

namespace tl::cached {
namespace {

// Makes a user namespace, maps this process's uid and gid to 0 in it, and
// so on depth times, as `unshare -r` does.
int EnterNamespaces(int depth) {
  // Its own /proc files, root's since it dropped to its uid, writable again.
  if (prctl(PR_SET_DUMPABLE, 1) != 0) return 3;
  for (int i = 0; i < depth; ++i) {
    const std::string uid = std::to_string(geteuid()), gid = std::to_string(getegid());
    if (unshare(CLONE_NEWUSER) != 0) return 77;  // no user namespaces here
    if (!tl::testing::WriteProcFile("/proc/self/setgroups", "deny") ||
        !tl::testing::WriteProcFile("/proc/self/uid_map", "0 " + uid + " 1") ||
        !tl::testing::WriteProcFile("/proc/self/gid_map", "0 " + gid + " 1"))
      return 2;
  }
  return 0;
}

// A process counts against the uid that made the outermost user namespace
// below this one, however deep it runs; in this process's namespace it
// counts as its own uid, and so does a process that is gone or no longer
// the one that started at the start time given.
TEST(NamespaceOwner, OwnerOfTheOutermostNamespaceBelowThisOne) {
  if (!tl::testing::CanSwitchUser()) GTEST_SKIP() << "needs root";
  const uid_t owner = tl::testing::kUserUid;
  constexpr uid_t kPeerUid = 424242;  // what SO_PEERCRED would say
  EXPECT_EQ(NamespaceOwner(getpid(), kPeerUid, ProcessStartTime(getpid())), kPeerUid);
  for (int depth : {1, 2, 3}) {
    SCOPED_TRACE(depth);
    tl::testing::UserChild child(owner, [depth] { return EnterNamespaces(depth); });
    if (!child.ready() && child.Finish() == 77) GTEST_SKIP() << "user namespaces cannot be made here";
    ASSERT_TRUE(child.ready()) << "status " << child.Finish();
    const uint64_t start = ProcessStartTime(child.pid());
    ASSERT_NE(start, 0u);
    EXPECT_EQ(NamespaceOwner(child.pid(), kPeerUid, start), owner);
    EXPECT_EQ(NamespaceOwner(child.pid(), kPeerUid, start + 1), kPeerUid);  // another process
    EXPECT_EQ(NamespaceOwner(child.pid(), kPeerUid, 0), kPeerUid);
    const pid_t gone = child.pid();
    EXPECT_EQ(child.Finish(), 0);
    EXPECT_EQ(NamespaceOwner(gone, kPeerUid, start), kPeerUid);
  }
  EXPECT_EQ(NamespaceOwner(0, kPeerUid, 1), kPeerUid);
  EXPECT_EQ(NamespaceOwner(-5, kPeerUid, 1), kPeerUid);
}

// A namespace below one of the owner's, made by another uid (300001, which
// the test maps into the owner's namespace as uid 1): the process counts
// against the owner of the outermost namespace, not the innermost.
TEST(NamespaceOwner, InnerNamespaceMadeByAnotherUidCountsAgainstTheOutermostOwner) {
  if (!tl::testing::CanSwitchUser()) GTEST_SKIP() << "needs root";
  const uid_t owner = tl::testing::kUserUid;
  constexpr uid_t kInnerMaker = 300001;
  // made: the outer namespace is made (a byte: 0, or 1 for none); mapped:
  // its maps are written; inner: the inner namespace is made (0) or why
  // not; end: the child may end.
  int made[2], mapped[2], inner[2], end[2];
  for (int* p : {made, mapped, inner, end}) ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  const pid_t parent = getpid();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(end[1]);
    char byte = 0;
    if (!tl::testing::DropToUser(owner) || prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
      _exit(125);
    if (unshare(CLONE_NEWUSER) != 0) byte = 1;
    if (write(made[1], &byte, 1) != 1 || byte != 0 || read(mapped[0], &byte, 1) != 1) _exit(125);
    byte = setresgid(1, 1, 1) != 0 || setresuid(1, 1, 1) != 0 ? 2 : static_cast<char>(EnterNamespaces(1));
    if (write(inner[1], &byte, 1) != 1) _exit(125);
    (void)!read(end[0], &byte, 1);
    _exit(0);
  }
  char byte = 1;
  const bool outerMade = read(made[0], &byte, 1) == 1 && byte == 0;
  const std::string proc = "/proc/" + std::to_string(child);
  const bool mapsWritten =
      outerMade &&
      tl::testing::WriteProcFile(
          proc + "/uid_map", "0 " + std::to_string(owner) + " 1\n1 " + std::to_string(kInnerMaker) + " 1") &&
      tl::testing::WriteProcFile(
          proc + "/gid_map", "0 " + std::to_string(owner) + " 1\n1 " + std::to_string(kInnerMaker) + " 1");
  if (mapsWritten) (void)!write(mapped[1], &byte, 1);
  char innerStatus = -1;
  const bool innerMade = mapsWritten && read(inner[0], &innerStatus, 1) == 1 && innerStatus == 0;
  const uint64_t start = ProcessStartTime(child);
  const uid_t answer = innerMade ? NamespaceOwner(child, 424242, start) : 0;
  close(end[1]);
  int status = 0;
  waitpid(child, &status, 0);
  for (int* p : {made, mapped, inner})
    for (int k : {0, 1}) close(p[k]);
  close(end[0]);
  if (!outerMade || innerStatus == 77) GTEST_SKIP() << "user namespaces cannot be made here";
  ASSERT_TRUE(mapsWritten);
  ASSERT_TRUE(innerMade) << "inner namespace: status " << static_cast<int>(innerStatus);
  EXPECT_EQ(answer, owner);
}

// A listening socket of the abstract namespace, and connections to it.
class Listener {
 public:
  Listener() : name_(std::string(1, '\0') + "tl-identify-" + std::to_string(getpid())) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = Address();
    if (bind(fd_, reinterpret_cast<const sockaddr*>(&address), Length()) != 0 || listen(fd_, 8) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~Listener() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // In a child: a connection, -1 for none.
  int Connect() const {
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = Address();
    return s >= 0 && connect(s, reinterpret_cast<const sockaddr*>(&address), Length()) == 0 ? s : -1;
  }
  // The next connection and its SO_PEERCRED.
  int Accept(ucred* cred) const {
    const int s = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    socklen_t length = sizeof *cred;
    if (s >= 0 && getsockopt(s, SOL_SOCKET, SO_PEERCRED, cred, &length) != 0) *cred = {};
    return s;
  }

 private:
  sockaddr_un Address() const {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name_.data(), name_.size());
    return address;
  }
  socklen_t Length() const { return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size()); }

  std::string name_;
  int fd_ = -1;
};

// The peer is the process that connected, by either check: one that runs,
// in a namespace of another uid's, counts against that owner; one gone
// before the accept, its pid given to a process of another user in a
// namespace of that user's, counts as its own uid alone.
TEST(IdentifyPeer, TheProcessThatConnectedOrItsUidAlone) {
  if (!tl::testing::CanSwitchUser()) GTEST_SKIP() << "needs root";
  const uid_t owner = tl::testing::kUserUid, gone = tl::testing::kOtherUid;
  Listener listener;
  ASSERT_TRUE(listener.ok());
  for (const PeerCheck check : {PeerCheck::kPidfd, PeerCheck::kOwner}) {
    SCOPED_TRACE(check == PeerCheck::kPidfd ? "pidfd" : "owner");
    {
      tl::testing::UserChild running(owner, [&] {
        if (int rc = EnterNamespaces(1); rc != 0) return rc;
        return listener.Connect() >= 0 ? 0 : 4;
      });
      if (!running.ready() && running.Finish() == 77) GTEST_SKIP() << "user namespaces cannot be made here";
      ASSERT_TRUE(running.ready());
      ucred cred{};
      const int s = listener.Accept(&cred);
      const Peer peer = IdentifyPeer(s, cred, check);
      EXPECT_EQ(peer.owner, owner);
      EXPECT_EQ(peer.start, ProcessStartTime(running.pid()));
      close(s);
    }
    const pid_t connecting = fork();
    ASSERT_GE(connecting, 0);
    if (connecting == 0) _exit(tl::testing::DropToUser(gone) && listener.Connect() >= 0 ? 0 : 1);
    int status = -1;
    ASSERT_EQ(waitpid(connecting, &status, 0), connecting);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    testing::ProcessAtPid holder(connecting, owner, true);
    ASSERT_EQ(holder.pid(), connecting) << holder.why();
    ucred cred{};
    const int s = listener.Accept(&cred);
    ASSERT_EQ(cred.pid, connecting);
    const Peer peer = IdentifyPeer(s, cred, check);
    EXPECT_EQ(peer.start, 0u);
    EXPECT_EQ(peer.owner, gone);
    EXPECT_EQ(UserOf(peer), gone);
    close(s);
  }
}

// Subordinate ranges as a table: uid -> the users whose ranges hold it;
// kUnreadable: the source cannot be read.
constexpr uid_t kUnreadable = 999;
int FakeRangeOwners(uid_t uid, uid_t** owners) {
  static const std::map<uid_t, std::vector<uid_t>> kRanges = {
      {400001, {1000}}, {400002, {1000, 1001}}, {500000, {1002}},
      {1000, {1000}},   {400009, {0}},          {410000, {1000, 1001, 1002, 1003, 1004, 1005}}};
  if (uid == kUnreadable) return -1;
  auto it = kRanges.find(uid);
  if (it == kRanges.end()) return 0;
  *owners = static_cast<uid_t*>(std::malloc(it->second.size() * sizeof(uid_t)));
  std::copy(it->second.begin(), it->second.end(), *owners);
  return static_cast<int>(it->second.size());
}

// Whom a requester counts against beside its own uid: its namespace owner,
// and the users whose ranges hold its uid or that owner; never root, never
// itself, at most kMaxUsers.
TEST(UsersOf, SubordinateUidsCountAgainstTheirUsers) {
  const struct {
    uid_t uid, owner;
    std::vector<uid_t> users;
  } kCases[] = {
      {1000, 1000, {}},                            // a user's own uid
      {400001, 400001, {1000}},                    // its subordinate uid
      {400002, 400002, {1000, 1001}},              // in two users' ranges
      {400003, 400001, {400001, 1000}},            // in a namespace its subordinate uid made
      {400001, 500000, {500000, 1000, 1002}},      // both in ranges
      {2000, 0, {}},                               // in root's namespace
      {400009, 400009, {}},                        // a range of root's
      {kUnreadable, kUnreadable, {}},              // the source cannot be read
      {410000, 410000, {1000, 1001, 1002, 1003}},  // more users than room
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.uid) + " owned by " + std::to_string(c.owner));
    const Users users = UsersOf(c.uid, c.owner, FakeRangeOwners);
    EXPECT_EQ(std::vector<uid_t>(users.begin(), users.end()), c.users);
  }
}

}  // namespace
}  // namespace tl::cached
