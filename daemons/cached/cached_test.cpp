// tlcached as a real process on a temporary run dir.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cached_harness.h"
#include "server.h"
#include "tl/paths.h"
#include "tl/test_support.h"
#include "tlcache.h"
#include "users.h"
#include "uxcache.h"

namespace {

constexpr int kUserPromptsHeld = 3;  // the daemon's per-user share of prompt places

using tl::cached::testing::ConnectClient;
using tl::cached::testing::DaemonProcess;
using Bytes = std::vector<uint8_t>;

constexpr uid_t kNobody = 65534;

const uint8_t* U8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A connection that speaks the protocol by hand.
class Raw {
 public:
  Raw() : fd_(ConnectClient()) {}
  ~Raw() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }
  bool Send(uint32_t request, uint32_t command, uint32_t handle, std::vector<uint32_t> id,
            uint32_t length, const Bytes& payload = {}) {
    id.resize(UXC_ID_WORDS);
    uint8_t packet[UXC_HEADER_SIZE];
    UXCFillHeaderPacket(packet, UXC_DIR_CLIENT, request, command, handle, id.data(), 0, length);
    Bytes all(packet, packet + sizeof packet);
    all.insert(all.end(), payload.begin(), payload.end());
    return writen(fd_, all.data(), all.size()) == static_cast<ssize_t>(all.size());
  }
  // Reads n bytes within a bound; fewer when the daemon closed the stream.
  Bytes Read(size_t n) {
    Bytes out;
    while (out.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) break;
      uint8_t buf[4096];
      ssize_t got = read(fd_, buf, std::min(sizeof buf, n - out.size()));
      if (got <= 0) break;
      out.insert(out.end(), buf, buf + got);
    }
    return out;
  }
  bool Reply(UXCHeader* h) {
    Bytes b = Read(UXC_HEADER_SIZE);
    if (b.size() != UXC_HEADER_SIZE) return false;
    std::memcpy(h, b.data(), sizeof *h);
    return std::memcmp(h->magic, "UXCS", 4) == 0;
  }
  // True when the daemon closed the connection (no byte within the bound).
  bool Closed() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return false;
    uint8_t b;
    return read(fd_, &b, 1) == 0;
  }

 private:
  int fd_;
};

constexpr uid_t kNoLoginUid = 4294967295u;  // the kernel's "not set"

// This process's login uid (/proc/self/loginuid); kNoLoginUid when it is not
// set or cannot be read.
uid_t OwnLoginUid() {
  const std::string text = ReadAll("/proc/self/loginuid");
  char* end = nullptr;
  const unsigned long value = std::strtoul(text.c_str(), &end, 10);
  return end == text.c_str() ? kNoLoginUid : static_cast<uid_t>(value);
}

// Sets this process's login uid, as a process of any uid whose login uid is
// not set may, once; true when it then has that one.
bool SetLoginUid(uid_t login) {
  (void)tl::testing::WriteProcFile("/proc/self/loginuid", std::to_string(login));
  return OwnLoginUid() == login;
}

// A connection to the daemon from a user namespace that does not map root:
// the client's check of the daemon's uid would refuse it (the daemon is
// nobody there), so it is made by hand; -1 when none is made.
int ConnectSeeingNoRoot() {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = cacheparam_get_cache_socket();
  if (path.size() >= sizeof address.sun_path) {
    close(fd);
    return -1;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Asks the daemon for a prompted PIN on a connection of this process: 0 when
// it answers expected, 1 no PIN, 2 undecryptable, 3 another PIN.
int PromptedPinIs(const std::string& expected) {
  const int s = ConnectClient();
  uint8_t cipher[64];
  uint32_t length = sizeof cipher;
  if (UXCacheGetInfo(s, 1, getpid(), &length, cipher) != UXC_OK) return 1;
  uint8_t pin[64];
  uint32_t pinLength = sizeof pin;
  if (UXCPinTransportDecrypt(getpid(), cipher, length, pin, &pinLength) != 0) return 2;
  return std::string(reinterpret_cast<char*>(pin), pinLength) == expected ? 0 : 3;
}

class TlcachedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_ = std::make_unique<DaemonProcess>(
        root_.Path("cached.log"), std::vector<std::string>{"-NoDaemon", "-NoCardMonitor"},
        tl::cached::testing::DescriptorLimit{}, kind_, subordinateUids_);
    ASSERT_TRUE(daemon_->ready()) << ReadAll(root_.Path("cached.log"));
    sock_ = ConnectClient();
    ASSERT_GT(sock_, 0);
  }
  void TearDown() override {
    if (sock_ > 0) close(sock_);
    daemon_.reset();
  }
  uint32_t Handle(const std::string& card, uint32_t type) {
    uint32_t h = 0;
    EXPECT_EQ(UXCacheGetHandle(sock_, card.size(), U8(card), type, &h), UXC_OK) << card;
    return h;
  }
  void WritePrompt(const std::string& body) {
    ASSERT_TRUE(tl::cached::testing::InstallPromptScript(body));
  }

  tl::testing::TempRoot root_;
  tl::cached::testing::Daemon kind_ = tl::cached::testing::Daemon::kTlcached;
  std::string subordinateUids_;  // the daemon's /etc/subuid, when not empty
  std::unique_ptr<DaemonProcess> daemon_;
  int sock_ = -1;
};

// The daemon with kFewPromptPlaces prompt places, which a few users fill.
class TlcachedFewPlacesTest : public TlcachedTest {
 protected:
  TlcachedFewPlacesTest() { kind_ = tl::cached::testing::Daemon::kFewPlaces; }
};

TEST_F(TlcachedTest, Protocol_CommandsAndStatuses) {
  uint32_t card = Handle("CARD-A", UXC_TYPE_CARD);
  EXPECT_EQ(card, UXC_HANDLE(UXC_TYPE_CARD, 0));
  uint32_t login = Handle("CARD-A", UXC_TYPE_LOGIN);
  EXPECT_EQ(login, UXC_HANDLE(UXC_TYPE_LOGIN, 0));
  const uint32_t badSlot = UXC_HANDLE(UXC_TYPE_CARD, 8);
  const uint32_t freeSlot = UXC_HANDLE(UXC_TYPE_CARD, 5);
  std::string big(3000, 'b');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);

  uint32_t size = 0;
  uint8_t buf[4096];
  uint32_t length = 0;
  struct Step {
    const char* what;
    std::function<int()> call;
    int expected;
  } steps[] = {
      {"set", [&] { return UXCacheSetData(sock_, card, 7, 0, 10, U8("0123456789")); }, UXC_OK},
      {"set again, shorter", [&] { return UXCacheSetData(sock_, card, 7, 0, 4, U8("wxyz")); }, UXC_OK},
      {"check", [&] { return UXCacheCheckData(sock_, card, 7, 0, &size); }, UXC_OK},
      {"check size", [&] { return static_cast<int>(size); }, 4},
      {"get", [&] { length = sizeof buf; return UXCacheGetData(sock_, card, 7, 0, &length, buf); }, UXC_OK},
      {"get bytes", [&] { return std::string(reinterpret_cast<char*>(buf), length) == "wxyz" ? 0 : 1; }, 0},
      {"same words, other type", [&] { return UXCacheCheckData(sock_, login, 7, 0, &size); }, UXC_NOT_FOUND},
      {"set 3000", [&] { return UXCacheSetData(sock_, card, 8, 0, 3000, U8(big)); }, UXC_OK},
      {"get 3000 into 16", [&] { length = 16; return UXCacheGetData(sock_, card, 8, 0, &length, buf); },
       UXC_BUFFER_TOO_SMALL},
      {"needed length", [&] { return static_cast<int>(length); }, 3000},
      {"socket still in step", [&] { return UXCacheCheckData(sock_, card, 7, 0, &size); }, UXC_OK},
      {"get 3000", [&] { length = sizeof buf; return UXCacheGetData(sock_, card, 8, 0, &length, buf); }, UXC_OK},
      {"3000 bytes", [&] { return std::string(reinterpret_cast<char*>(buf), length) == big ? 0 : 1; }, 0},
      {"set 65535", [&] { std::string m(65535, 'm'); return UXCacheSetData(sock_, card, 9, 0, 65535, U8(m)); }, UXC_OK},
      {"clear item", [&] { return UXCacheClearData(sock_, card, 7, 0); }, UXC_OK},
      {"check cleared", [&] { return UXCacheCheckData(sock_, card, 7, 0, &size); }, UXC_NOT_FOUND},
      {"get cleared", [&] { length = sizeof buf; return UXCacheGetData(sock_, card, 7, 0, &length, buf); }, UXC_NOT_FOUND},
      {"clear absent item", [&] { return UXCacheClearData(sock_, card, 7, 0); }, UXC_NOT_FOUND},
      {"set, slot 8", [&] { return UXCacheSetData(sock_, badSlot, 1, 0, 1, U8("x")); }, UXC_BAD_HANDLE},
      {"set, free slot", [&] { return UXCacheSetData(sock_, freeSlot, 1, 0, 1, U8("x")); }, UXC_BAD_HANDLE},
      {"check, free slot", [&] { return UXCacheCheckData(sock_, freeSlot, 1, 0, &size); }, UXC_NOT_FOUND},
      {"get, free slot", [&] { length = 4; return UXCacheGetData(sock_, freeSlot, 1, 0, &length, buf); }, UXC_NOT_FOUND},
      {"clear item, slot 8", [&] { return UXCacheClearData(sock_, badSlot, 1, 0); }, UXC_BAD_HANDLE},
      {"type clear, slot 8", [&] { return UXCacheTypeClear(sock_, badSlot); }, UXC_BAD_HANDLE},
      {"clear unknown card", [&] { return UXCacheClear(sock_, 6, U8("CARD-Z"), 0); }, UXC_NOT_FOUND},
      {"prompt, word 0 not 1", [&] { length = 64; return UXCacheGetInfo(sock_, 2, getpid(), &length, buf); }, UXC_BAD_PARAM},
      {"type clear", [&] { return UXCacheTypeClear(sock_, card); }, UXC_OK},
      {"cleared by type", [&] { return UXCacheCheckData(sock_, card, 8, 0, &size); }, UXC_NOT_FOUND},
      {"slot freed", [&] { return UXCacheSetData(sock_, card, 1, 0, 1, U8("x")); }, UXC_BAD_HANDLE},
  };
  for (const auto& s : steps) EXPECT_EQ(s.call(), s.expected) << s.what;
}

TEST_F(TlcachedTest, Protocol_ClearCardByTypeKeepsOthers) {
  uint32_t card = Handle("CARD-A", UXC_TYPE_CARD);
  uint32_t login = Handle("CARD-A", UXC_TYPE_LOGIN);
  ASSERT_EQ(UXCacheSetData(sock_, card, 1, 0, 1, U8("c")), UXC_OK);
  ASSERT_EQ(UXCacheSetData(sock_, login, 1, 0, 1, U8("l")), UXC_OK);
  EXPECT_EQ(UXCacheClear(sock_, 6, U8("CARD-A"), UXC_TYPE_LOGIN), UXC_OK);
  EXPECT_EQ(UXCacheCheckData(sock_, login, 1, 0, nullptr), UXC_NOT_FOUND);
  EXPECT_EQ(UXCacheCheckData(sock_, card, 1, 0, nullptr), UXC_OK);
  EXPECT_EQ(UXCacheClear(sock_, 6, U8("CARD-A"), UXC_TYPE_ANY), UXC_OK);
  EXPECT_EQ(UXCacheCheckData(sock_, card, 1, 0, nullptr), UXC_NOT_FOUND);
}

TEST_F(TlcachedTest, Protocol_NinthCardAndFreedSlotReused) {
  std::vector<uint32_t> handles;
  for (int i = 0; i < 8; ++i) handles.push_back(Handle("CARD-" + std::to_string(i), UXC_TYPE_CARD));
  uint32_t h = 0;
  EXPECT_EQ(UXCacheGetHandle(sock_, 6, U8("CARD-8"), UXC_TYPE_CARD, &h), UXC_NO_MEMORY);
  ASSERT_EQ(UXCacheSetData(sock_, handles[3], 1, 0, 1, U8("x")), UXC_OK);
  ASSERT_EQ(UXCacheClear(sock_, 6, U8("CARD-3"), UXC_TYPE_CARD), UXC_OK);
  ASSERT_EQ(UXCacheGetHandle(sock_, 6, U8("CARD-8"), UXC_TYPE_LOGIN, &h), UXC_OK);
  EXPECT_EQ(h, UXC_HANDLE(UXC_TYPE_LOGIN, 3));
}

TEST_F(TlcachedTest, Protocol_RawRequestsAnsweredInStep) {
  Raw raw;
  ASSERT_GE(raw.fd(), 0);
  UXCHeader h;
  // A command above the last gets no reply; the next request is served and
  // its number, command and identifier echoed.
  ASSERT_TRUE(raw.Send(41, UXC_CMD_LAST + 1, 0, {}, 0));
  ASSERT_TRUE(raw.Send(42, UXC_CMD_CHECK, UXC_HANDLE(3, 1), {5, 6, 7}, 0));
  ASSERT_TRUE(raw.Reply(&h));
  EXPECT_EQ(h.request, 42u);
  EXPECT_EQ(h.command, UXC_CMD_CHECK);
  EXPECT_EQ(h.id[2], 7u);
  EXPECT_EQ(h.status, static_cast<uint32_t>(UXC_BAD_HANDLE));
  // A set of length 0 is refused.
  ASSERT_TRUE(raw.Send(43, UXC_CMD_SET, UXC_HANDLE(3, 0), {1}, 0));
  ASSERT_TRUE(raw.Reply(&h));
  EXPECT_EQ(h.status, static_cast<uint32_t>(UXC_BAD_PARAM));
  // A header from the daemon's side ends the connection.
  uint8_t packet[UXC_HEADER_SIZE];
  UXCFillHeaderPacket(packet, UXC_DIR_DAEMON, 44, 0, 0, nullptr, 0, 0);
  ASSERT_EQ(writen(raw.fd(), packet, sizeof packet), 64);
  EXPECT_TRUE(raw.Closed());

  // A payload cut short answers 3.
  Raw shortSet;
  ASSERT_TRUE(shortSet.Send(1, UXC_CMD_SET, UXC_HANDLE(3, 0), {1}, 10, Bytes(5, 'x')));
  shutdown(shortSet.fd(), SHUT_WR);
  ASSERT_TRUE(shortSet.Reply(&h));
  EXPECT_EQ(h.status, static_cast<uint32_t>(UXC_IO_ERROR));
}

// Another user tries to take a victim's fallback folder before the victim's
// first use (a folder, a link, a file at run/user/<victim uid>); the victim
// then asks the daemon, which makes the folder for the uid on the socket.
TEST_F(TlcachedTest, MakeUserDir_PlantBeforeFirstUseLeavesTheFolderWorking) {
  if (!tl::testing::CanSwitchUser()) GTEST_SKIP() << "needs root";
  const std::string userRoot = root_.Path("run/user");
  ASSERT_EQ(mkdir(userRoot.c_str(), 0755), 0);
  ASSERT_EQ(chmod(userRoot.c_str(), 0755), 0);
  const uid_t victim = tl::testing::kUserUid;
  const std::string dir = tl::paths::SharedUserDir(victim);
  // The fallback folder is chosen: no other source of the user's folder.
  unsetenv("TOLVANE_USER_DIR");
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(tl::testing::RunAsUser(tl::testing::kOtherUid, [&] {
              if (mkdir(dir.c_str(), 0700) == 0) return 1;
              if (symlink("/tmp", dir.c_str()) == 0) return 2;
              if (open(dir.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600) >= 0) return 3;
              // Its own request makes its own folder only.
              uint32_t made = 99;
              if (UXCacheRequestUserDir(&made) != UXC_OK || made != 0) return 4;
              return 0;
            }),
            0);
  struct stat info;
  ASSERT_EQ(lstat(tl::paths::SharedUserDir(tl::testing::kOtherUid).c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, tl::testing::kOtherUid);
  EXPECT_FALSE(Exists(dir));
  EXPECT_EQ(tl::testing::RunAsUser(victim, [&] {
              if (tl::paths::PrepareUserDir().status != tl::paths::UserDirStatus::kNotMade) return 1;
              uint32_t made = 99;
              if (UXCacheRequestUserDir(&made) != UXC_OK || made != 0) return 2;
              tl::paths::UserDirResult result;
              const int fd = tl::paths::OpenUserDir(&result);
              if (fd < 0 || result.path != dir) return 3;
              const int file = openat(fd, "tlregcard.reg", O_WRONLY | O_CREAT | O_NOFOLLOW, 0600);
              close(fd);
              if (file < 0) return 4;
              close(file);
              // Asked again: the folder is there as it should be.
              return UXCacheRequestUserDir(&made) == UXC_OK ? 0 : 5;
            }),
            0);
  ASSERT_EQ(lstat(dir.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_uid, victim);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

// run/user that others may write, or a name taken by something else: the
// daemon refuses and says why.
TEST_F(TlcachedTest, MakeUserDir_RefusedWithTheFolderStatus) {
  const std::string userRoot = root_.Path("run/user");
  uint32_t made = 99;
  EXPECT_EQ(UXCacheMakeUserDir(sock_, &made), UXC_BAD_PARAM);
  EXPECT_EQ(made, static_cast<uint32_t>(tl::paths::UserDirStatus::kUnsafeParent));
  ASSERT_EQ(mkdir(userRoot.c_str(), 0755), 0);
  ASSERT_EQ(chmod(userRoot.c_str(), 01777), 0);
  EXPECT_EQ(UXCacheMakeUserDir(sock_, &made), UXC_BAD_PARAM);
  EXPECT_EQ(made, static_cast<uint32_t>(tl::paths::UserDirStatus::kUnsafeParent));
  ASSERT_EQ(chmod(userRoot.c_str(), 0755), 0);
  ASSERT_EQ(symlink("/tmp", tl::paths::SharedUserDir(geteuid()).c_str()), 0);
  EXPECT_EQ(UXCacheMakeUserDir(sock_, &made), UXC_BAD_PARAM);
  EXPECT_EQ(made, static_cast<uint32_t>(tl::paths::UserDirStatus::kNotFolder));
}

// Requests written together, as one write or split anywhere, are each
// answered in turn: sets of payloads shorter and longer than a read, a
// skipped command between them, then the gets of what was set; and any
// number of requests in one write.
TEST_F(TlcachedTest, Protocol_RequestsWrittenTogetherEachAnsweredInTurn) {
  const uint32_t card = Handle("CARD-A", UXC_TYPE_CARD);
  const auto packet = [](uint32_t request, uint32_t command, uint32_t handle, uint32_t item, uint32_t length,
                         const Bytes& payload) {
    const uint32_t id[UXC_ID_WORDS] = {item};
    uint8_t header[UXC_HEADER_SIZE];
    UXCFillHeaderPacket(header, UXC_DIR_CLIENT, request, command, handle, id, 0, length);
    Bytes all(header, header + sizeof header);
    all.insert(all.end(), payload.begin(), payload.end());
    return all;
  };
  const auto value = [](int item) { return Bytes(item * 97 % 1500 + 1, static_cast<uint8_t>('a' + item)); };
  constexpr int kItems = 12;
  for (size_t split : {size_t{0}, size_t{1}, size_t{37}, size_t{UXC_HEADER_SIZE + 3}, size_t{700}}) {
    SCOPED_TRACE(split);
    Bytes stream;
    for (int i = 1; i <= kItems; ++i) {
      const Bytes v = value(i);
      Bytes p = packet(i, UXC_CMD_SET, card, i, static_cast<uint32_t>(v.size()), v);
      stream.insert(stream.end(), p.begin(), p.end());
      if (i == kItems / 2) {
        p = packet(1000, UXC_CMD_LAST + 1, 0, 0, 0, {});
        stream.insert(stream.end(), p.begin(), p.end());
      }
    }
    for (int i = 1; i <= kItems; ++i) {
      Bytes p = packet(100 + i, UXC_CMD_GET, card, i, 2000, {});
      stream.insert(stream.end(), p.begin(), p.end());
    }
    Raw raw;
    ASSERT_GE(raw.fd(), 0);
    const size_t first = split == 0 ? stream.size() : split;
    ASSERT_EQ(writen(raw.fd(), stream.data(), first), static_cast<ssize_t>(first));
    if (first < stream.size()) {
      usleep(50'000);
      ASSERT_EQ(writen(raw.fd(), stream.data() + first, stream.size() - first),
                static_cast<ssize_t>(stream.size() - first));
    }
    UXCHeader h;
    for (int i = 1; i <= kItems; ++i) {
      ASSERT_TRUE(raw.Reply(&h)) << i;
      EXPECT_EQ(h.request, static_cast<uint32_t>(i));
      EXPECT_EQ(h.status, static_cast<uint32_t>(UXC_OK)) << i;
    }
    for (int i = 1; i <= kItems; ++i) {
      ASSERT_TRUE(raw.Reply(&h)) << i;
      EXPECT_EQ(h.request, static_cast<uint32_t>(100 + i));
      ASSERT_EQ(h.status, static_cast<uint32_t>(UXC_OK)) << i;
      ASSERT_EQ(h.length, value(i).size());
      EXPECT_EQ(raw.Read(h.length), value(i)) << i;
    }
  }
  // A short set then 1 to 40 gets in one write: wherever a read ends among
  // them, none waits for more bytes to come.
  for (int gets = 1; gets <= 40; ++gets) {
    SCOPED_TRACE(gets);
    Bytes stream = packet(1, UXC_CMD_SET, card, 1, 32, Bytes(32, 's'));
    for (int i = 0; i < gets; ++i) {
      Bytes p = packet(2 + i, UXC_CMD_GET, card, 1, 64, {});
      stream.insert(stream.end(), p.begin(), p.end());
    }
    Raw raw;
    ASSERT_EQ(writen(raw.fd(), stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
    UXCHeader h;
    ASSERT_TRUE(raw.Reply(&h));
    for (int i = 0; i < gets; ++i) {
      ASSERT_TRUE(raw.Reply(&h)) << i;
      ASSERT_EQ(h.request, static_cast<uint32_t>(2 + i));
      ASSERT_EQ(raw.Read(h.length), Bytes(32, 's'));
    }
  }
}

TEST_F(TlcachedTest, Protocol_HugePayloadClosesWithoutAllocating) {
  const auto round = [](const char* when) {
    for (uint32_t length : {0xFFFFFFFFu, 0x80000000u, 65536u}) {
      Raw raw;
      ASSERT_TRUE(raw.Send(1, UXC_CMD_SET, UXC_HANDLE(3, 0), {1}, length)) << when;
      UXCHeader h;
      ASSERT_TRUE(raw.Reply(&h)) << when << length;
      EXPECT_EQ(h.status, static_cast<uint32_t>(UXC_BAD_PARAM)) << when << length;
      EXPECT_TRUE(raw.Closed()) << when << length;
    }
  };
  // Each worker thread serves each case once first: what a thread touches
  // the first time it runs a path (its stack, the sanitizers' per-thread
  // stacks and caches) is not what a request allocates.
  for (int i = 0; i < tl::cached::kWorkers; ++i) round("warming: ");
  long before = daemon_->VmRssKb();
  ASSERT_GT(before, 0);
  round("");
  EXPECT_LT(daemon_->VmRssKb() - before, 4096);
  EXPECT_EQ(Handle("CARD-A", UXC_TYPE_CARD), UXC_HANDLE(UXC_TYPE_CARD, 0));
}

TEST_F(TlcachedTest, Peers_OtherUserSeesOnlySharedItems) {
  uint32_t card = Handle("CARD-A", UXC_TYPE_CARD);
  uint32_t login = Handle("CARD-A", UXC_TYPE_LOGIN);
  uint32_t pin = Handle("CARD-A", UXC_TYPE_PIN);
  uint32_t change = Handle("CARD-A", UXC_TYPE_CHANGE);
  const uint32_t me = static_cast<uint32_t>(getpid());
  ASSERT_EQ(UXCacheSetData(sock_, card, 1, 0, 4, U8("card")), UXC_OK);
  ASSERT_EQ(UXCacheSetData(sock_, card, UXC_ID_SELECTED_APPLET, 0, 7, U8("applet1")), UXC_OK);
  ASSERT_EQ(UXCacheSetData(sock_, change, 1, 0, 6, U8("change")), UXC_OK);
  ASSERT_EQ(UXCacheSetData(sock_, login, 1, 0, 5, U8("login")), UXC_OK);
  ASSERT_EQ(UXCacheSetData(sock_, pin, 0x80, me, 8, U8("12345678")), UXC_OK);

  int status = tl::testing::RunInChild([&] {
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) return 90;
    int s = ConnectClient();
    if (s < 0) return 91;
    uint8_t buf[64];
    uint32_t length = sizeof buf;
    uint32_t h = 0;
    if (UXCacheGetHandle(s, 6, U8("CARD-A"), UXC_TYPE_CARD, &h) != UXC_OK || h != card) return 1;
    if (UXCacheGetData(s, card, 1, 0, &length, buf) != UXC_NOT_FOUND) return 2;
    length = sizeof buf;
    if (UXCacheGetData(s, change, 1, 0, &length, buf) != UXC_OK || length != 6) return 3;
    length = sizeof buf;
    if (UXCacheGetData(s, card, UXC_ID_SELECTED_APPLET, 0, &length, buf) != UXC_OK || length != 7) return 10;
    length = sizeof buf;
    if (UXCacheGetData(s, login, 1, 0, &length, buf) != UXC_NOT_FOUND) return 4;
    if (UXCacheCheckData(s, login, 1, 0, nullptr) != UXC_NOT_FOUND) return 5;
    // Through a type-0 handle the owned items do not show either.
    length = sizeof buf;
    if (UXCacheGetData(s, UXC_HANDLE(0, 0), 1, 0, &length, buf) != UXC_OK || length != 6) return 6;  // the change
    length = sizeof buf;
    if (UXCacheGetData(s, UXC_HANDLE(0, 0), 0x80, me, &length, buf) != UXC_NOT_FOUND) return 7;
    if (UXCacheCheckData(s, UXC_HANDLE(0, 0), 0x80, me, nullptr) != UXC_NOT_FOUND) return 8;
    // A PIN item naming another process is refused.
    if (UXCacheCheckData(s, pin, 0x80, me, nullptr) != UXC_BAD_PARAM) return 9;
    return 0;
  });
  EXPECT_EQ(status, 0);
  uint8_t buf[64];
  uint32_t length = sizeof buf;
  ASSERT_EQ(UXCacheGetData(sock_, pin, 0x80, me, &length, buf), UXC_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), length), "12345678");
  length = sizeof buf;
  EXPECT_EQ(UXCacheGetData(sock_, login, 1, 0, &length, buf), UXC_OK);
}

TEST_F(TlcachedTest, Peers_StatedProcessIdMustBeOwn) {
  uint32_t pin = Handle("CARD-A", UXC_TYPE_PIN);
  const uint32_t other = static_cast<uint32_t>(getppid());
  uint8_t buf[64];
  uint32_t length = sizeof buf;
  WritePrompt("printf 1234");
  EXPECT_EQ(UXCacheSetData(sock_, pin, 0x80, other, 4, U8("1234")), UXC_BAD_PARAM);
  EXPECT_EQ(UXCacheCheckData(sock_, pin, 0x80, other, nullptr), UXC_BAD_PARAM);
  EXPECT_EQ(UXCacheGetData(sock_, pin, 0x80, other, &length, buf), UXC_BAD_PARAM);
  length = sizeof buf;
  EXPECT_EQ(UXCacheGetInfo(sock_, 1, other, &length, buf), UXC_BAD_PARAM);
  length = sizeof buf;
  EXPECT_EQ(UXCacheGetInfo(sock_, 1, getpid(), &length, buf), UXC_OK);
}

TEST_F(TlcachedTest, PinPrompt_PinReachesRequesterEncrypted) {
  struct Case {
    const char* script;
    int status;
    uint32_t cipherLength;
    const char* pin;
  } cases[] = {
      {"printf '4321\\n'", UXC_OK, 8, "4321"},
      {"printf 12345678", UXC_OK, 16, "12345678"},
      {"exit 1", UXC_BAD_PARAM, 0, nullptr},
      {"printf ''", UXC_BAD_PARAM, 0, nullptr},
  };
  for (const auto& c : cases) {
    WritePrompt(c.script);
    uint8_t cipher[256];
    uint32_t length = sizeof cipher;
    ASSERT_EQ(UXCacheGetInfo(sock_, 1, getpid(), &length, cipher), c.status) << c.script;
    if (c.status != UXC_OK) continue;
    EXPECT_EQ(length, c.cipherLength);
    EXPECT_EQ(std::search(cipher, cipher + length, U8(c.pin), U8(c.pin) + std::strlen(c.pin)),
              cipher + length);
    uint8_t pin[128];
    uint32_t pinLength = sizeof pin;
    ASSERT_EQ(UXCPinTransportDecrypt(getpid(), cipher, length, pin, &pinLength), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(pin), pinLength), c.pin);
  }
  // A buffer too small for the answer: 9 with the needed length.
  WritePrompt("printf 12345678");
  uint8_t small[8];
  uint32_t length = sizeof small;
  EXPECT_EQ(UXCacheGetInfo(sock_, 1, getpid(), &length, small), UXC_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 16u);
  EXPECT_EQ(UXCacheCheckData(sock_, UXC_HANDLE(3, 0), 1, 0, nullptr), UXC_NOT_FOUND);
}

// Asks for a prompted PIN as uid on a connection of its own: the reply's
// status.
int PromptStatusAs(uid_t uid) {
  return tl::testing::RunAsUser(uid, [] {
    const int s = ConnectClient();
    uint8_t cipher[64];
    uint32_t length = sizeof cipher;
    return UXCacheGetInfo(s, 1, getpid(), &length, cipher);
  });
}

// A prompt that cannot be shown answers its own status, and the daemon
// says why in one line of its standard error, once a minute per user: the
// same user's next request within it writes none.
TEST_F(TlcachedTest, PinPrompt_NotShownAnswersNoPromptAndSaysWhyOnce) {
  if (!tl::testing::CanSwitchUser()) GTEST_SKIP() << "needs root";
  struct Case {
    const char* name;
    const char* script;
    mode_t mode;
    const char* why;
  } cases[] = {
      {"no dialog", "exit 4", 0755, "pinentry could not show a dialog ("},
      {"no pinentry", "exit 2", 0755, "no pinentry could be run, or its dialog broke off"},
      {"program not executable", "printf 1234", 0644, "the prompt program could not be run"},
  };
  auto lines = [&] {
    std::istringstream log(ReadAll(root_.Path("cached.log")));
    std::vector<std::string> found;
    for (std::string l; std::getline(log, l);)
      if (l.find("no PIN prompt") != std::string::npos) found.push_back(l);
    return found;
  };
  uid_t uid = tl::testing::kUserUid;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(tl::cached::testing::InstallPromptScript(c.script, c.mode));
    const size_t before = lines().size();
    ++uid;
    for (int i = 0; i < 2; ++i) EXPECT_EQ(PromptStatusAs(uid), UXC_NO_PROMPT);
    const std::vector<std::string> after = lines();
    ASSERT_EQ(after.size(), before + 1);
    EXPECT_NE(after.back().find(" of uid " + std::to_string(uid) + ": " + c.why), std::string::npos) << after.back();
    EXPECT_EQ(after.back().rfind("tlcached: no PIN prompt for process ", 0), 0u) << after.back();
  }
  // A cancel says nothing.
  WritePrompt("exit 1");
  const size_t before = lines().size();
  uint8_t cipher[64];
  uint32_t length = sizeof cipher;
  EXPECT_EQ(UXCacheGetInfo(sock_, 1, getpid(), &length, cipher), UXC_BAD_PARAM);
  EXPECT_EQ(lines().size(), before);
}

TEST_F(TlcachedTest, PinPrompt_RunsAsRequestingUser) {
  WritePrompt("id -u");
  int status = tl::testing::RunInChild([&] {
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) return 90;
    return PromptedPinIs("65534");
  });
  EXPECT_EQ(status, 0);
}

// Another user's clears (one item, a type, the whole card) leave the
// caller's login data and PIN items; the card's data goes with the card.
TEST_F(TlcachedTest, Users_AnotherUsersClearsLeaveLoginDataAndPinItems) {
  if (!tl::testing::CanSwitchUser()) GTEST_SKIP() << "needs root";
  uint32_t card = Handle("CARD-A", UXC_TYPE_CARD);
  uint32_t login = Handle("CARD-A", UXC_TYPE_LOGIN);
  uint32_t pin = Handle("CARD-A", UXC_TYPE_PIN);
  const uint32_t me = static_cast<uint32_t>(getpid());
  ASSERT_EQ(UXCacheSetData(sock_, card, 1, me, 4, U8("card")), UXC_OK);
  ASSERT_EQ(UXCacheSetData(sock_, login, 1, me, 5, U8("login")), UXC_OK);
  ASSERT_EQ(UXCacheSetData(sock_, pin, 1, me, 4, U8("1234")), UXC_OK);

  EXPECT_EQ(tl::testing::RunAsUser(tl::testing::kOtherUid, [&] {
              int s = ConnectClient();
              if (s < 0) return 90;
              for (uint32_t h : {login, pin, UXC_HANDLE(UXC_TYPE_ANY, 0)})
                (void)UXCacheClearData(s, h, 1, me);
              for (uint32_t h : {login, pin}) (void)UXCacheTypeClear(s, h);
              return UXCacheClear(s, 6, U8("CARD-A"), UXC_TYPE_ANY) == UXC_OK ? 0 : 1;
            }),
            0);
  EXPECT_EQ(UXCacheCheckData(sock_, login, 1, me, nullptr), UXC_OK);
  EXPECT_EQ(UXCacheCheckData(sock_, pin, 1, me, nullptr), UXC_OK);
  EXPECT_EQ(UXCacheCheckData(sock_, card, 1, me, nullptr), UXC_NOT_FOUND);
  // The owner's own clears still work.
  EXPECT_EQ(UXCacheClear(sock_, 6, U8("CARD-A"), UXC_TYPE_ANY), UXC_OK);
  EXPECT_EQ(UXCacheCheckData(sock_, login, 1, me, nullptr), UXC_NOT_FOUND);
}

// One user holds every card slot, byte, connection and prompt place it may;
// another user is still served in full.
TEST_F(TlcachedTest, Users_OneUserAtEveryLimitLeavesAnotherServed) {
  if (!tl::testing::CanSwitchUser()) GTEST_SKIP() << "needs root";
  // Prompts of the holding user wait until the fifo is opened for writing.
  const std::string fifo = root_.Path("release");
  const std::string marks = root_.Path("marks");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  ASSERT_EQ(chmod(fifo.c_str(), 0666), 0);
  ASSERT_EQ(mkdir(marks.c_str(), 0777), 0);
  ASSERT_EQ(chmod(marks.c_str(), 0777), 0);
  WritePrompt("if [ \"$(id -u)\" = " + std::to_string(tl::testing::kOtherUid) + " ]; then touch " +
              marks + "/$$; read x < " + fifo + "; exit 1; fi; printf 4321");
  auto markCount = [&] {
    int n = 0;
    if (DIR* d = opendir(marks.c_str())) {
      while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
      closedir(d);
    }
    return n;
  };

  tl::testing::UserChild holder(tl::testing::kOtherUid, [&] {
    int opened = 0;
    // Each prompt from a process of its own (a client sends one request at
    // a time); they end when the fifo releases their prompts.
    for (int i = 0; i < kUserPromptsHeld; ++i) {
      if (fork() == 0) {
        int s = ConnectClient();
        uint8_t cipher[64];
        uint32_t length = sizeof cipher;
        _exit(s >= 0 && UXCacheGetInfo(s, 1, getpid(), &length, cipher) == UXC_BAD_PARAM ? 0 : 1);
      }
      ++opened;
    }
    if (!tl::testing::PollUntil([&] { return markCount() == kUserPromptsHeld; })) return 2;
    int s = ConnectClient();
    ++opened;
    uint8_t cipher[64];
    uint32_t length = sizeof cipher;
    if (UXCacheGetInfo(s, 1, getpid(), &length, cipher) != UXC_NO_PROMPT) return 3;
    // Card slots: its own three, then no more.
    uint32_t h = 0;
    for (int i = 0; i < 3; ++i) {
      std::string card = "HOG-" + std::to_string(i);
      if (UXCacheGetHandle(s, card.size(), U8(card), UXC_TYPE_CARD, &h) != UXC_OK) return 4;
    }
    if (UXCacheGetHandle(s, 5, U8("HOG-3"), UXC_TYPE_CARD, &h) != UXC_NO_MEMORY) return 5;
    // Item bytes until refused.
    std::string big(UXC_MAX_ITEM_SIZE, 'h');
    int stored = 0;
    while (UXCacheSetData(s, h, 100 + stored, 0, big.size(), U8(big)) == UXC_OK) ++stored;
    if (stored == 0 || stored > 64) return 6;
    // Connections until the daemon closes one at once.
    for (;;) {
      int c = ConnectClient();
      if (c < 0) return 7;
      if (UXCacheGetHandle(c, 5, U8("HOG-0"), UXC_TYPE_CARD, &h) != UXC_OK) break;
      if (++opened > 200) return 8;
    }
    return opened == 64 ? 0 : 9;
  });
  ASSERT_TRUE(holder.ready());

  // Another user: a card slot of its own, items, a connection and a prompt.
  EXPECT_EQ(tl::testing::RunAsUser(tl::testing::kUserUid, [&] {
              int s = ConnectClient();
              if (s < 0) return 1;
              uint32_t h = 0;
              if (UXCacheGetHandle(s, 6, U8("USER-A"), UXC_TYPE_CARD, &h) != UXC_OK) return 2;
              std::string big(UXC_MAX_ITEM_SIZE, 'u');
              if (UXCacheSetData(s, h, 1, 0, big.size(), U8(big)) != UXC_OK) return 3;
              uint8_t cipher[64];
              uint32_t length = sizeof cipher;
              return UXCacheGetInfo(s, 1, getpid(), &length, cipher) == UXC_OK ? 0 : 4;
            }),
            0);

  int release = open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(release, 0);
  close(release);
  EXPECT_EQ(holder.Finish(), 0);
}

// How a requester runs beside its uid: the login uid it sets once it runs
// as that uid, as any process without one may (kNoLoginUid: none set), and
// whether a pty of its own is its terminal.
struct RequesterAs {
  uid_t claimedLogin = kNoLoginUid;
  bool terminal = false;
};

// Prompt requesters, each a process of its own blocked in command 8, whose
// prompt program marks its pid in a folder and then stays open until killed
// (every uid but `answering`, which is answered 4321 at once). Requesters
// and programs are killed at the end.
class HeldPrompts {
 public:
  HeldPrompts(const std::string& marks, uid_t answering) : marks_(marks) {
    mkdir(marks_.c_str(), 0777);
    chmod(marks_.c_str(), 0777);
    ok_ = tl::cached::testing::InstallPromptScript(
        "if [ \"$(id -u)\" = " + std::to_string(answering) + " ]; then printf 4321; exit 0; fi\n" +
        "touch '" + marks_ + "'/$$\nexec sleep 600");
  }
  ~HeldPrompts() {
    EndRequesters();
    for (pid_t program : Programs()) kill(program, SIGKILL);
  }
  bool ok() const { return ok_; }

  // A requester of uid in a session of its own; it ends with the reply's
  // status (125: it could not run as asked).
  void Request(uid_t uid, RequesterAs as = {}) {
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
      if (setsid() < 0 || !tl::testing::DropToUser(uid) || prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 ||
          getppid() != parent)
        _exit(125);
      // Its /proc files its own again, as for any process that never
      // changed its uid.
      if (as.claimedLogin != kNoLoginUid && (prctl(PR_SET_DUMPABLE, 1) != 0 || !SetLoginUid(as.claimedLogin)))
        _exit(125);
      if (as.terminal) {
        const int pty = posix_openpt(O_RDWR | O_NOCTTY);
        // The session leader's first terminal opened becomes its own.
        if (pty < 0 || grantpt(pty) != 0 || unlockpt(pty) != 0 || ptsname(pty) == nullptr ||
            open(ptsname(pty), O_RDWR) < 0)
          _exit(125);
      }
      const int s = ConnectClient();
      uint8_t cipher[64];
      uint32_t length = sizeof cipher;
      _exit(s < 0 ? 126 : UXCacheGetInfo(s, 1, getpid(), &length, cipher));
    }
    if (pid > 0) requesters_.push_back(pid);
  }
  // The requesters that have ended with the status so far.
  int Answered(int status) {
    for (pid_t pid : requesters_) {
      int exit = 0;
      if (!answers_.contains(pid) && waitpid(pid, &exit, WNOHANG) == pid)
        answers_[pid] = WIFEXITED(exit) ? WEXITSTATUS(exit) : -1;
    }
    return static_cast<int>(std::count_if(answers_.begin(), answers_.end(),
                                          [&](const auto& answer) { return answer.second == status; }));
  }
  // Kills every requester, closing its connection.
  void EndRequesters() {
    for (pid_t pid : requesters_)
      if (!answers_.contains(pid)) kill(pid, SIGKILL);
    for (pid_t pid : requesters_)
      if (!answers_.contains(pid)) waitpid(pid, nullptr, 0);
    requesters_.clear();
    answers_.clear();
  }
  // The prompt programs started so far.
  std::vector<pid_t> Programs() const {
    std::vector<pid_t> pids;
    if (DIR* d = opendir(marks_.c_str())) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') pids.push_back(std::atoi(e->d_name));
      closedir(d);
    }
    return pids;
  }
  // None of the programs runs any more (each was reaped).
  bool ProgramsEnded() const {
    for (pid_t program : Programs())
      if (kill(program, 0) == 0 || errno != ESRCH) return false;
    return true;
  }

 private:
  std::string marks_;
  bool ok_ = false;
  std::vector<pid_t> requesters_;
  std::map<pid_t, int> answers_;  // requesters reaped, with their statuses
};

// The lines of the daemon's log that hold the text.
int LogLines(const std::string& log, const std::string& text) {
  std::istringstream lines(ReadAll(log));
  int found = 0;
  for (std::string l; std::getline(lines, l);) found += l.find(text) != std::string::npos;
  return found;
}

// Uids that each ask for one prompt more than their share: with their
// shares they leave one of the few places, and a victim is still prompted
// (without them they would take every place). A holder's refusals make one
// line in the log.
TEST_F(TlcachedFewPlacesTest, PromptPlacesPerUser_OtherUidsAtTheirLimitLeaveTheVictimPrompted) {
  if (!tl::testing::CanSwitchUser()) GTEST_SKIP() << "needs root";
  constexpr int kPlaces = tl::cached::testing::kFewPromptPlaces;
  constexpr int kHolders = (kPlaces - 1) / kUserPromptsHeld;
  static_assert(kHolders * (kUserPromptsHeld + 1) >= kPlaces, "the holders could fill the places");
  const uid_t victim = tl::testing::kUserUid;
  const uid_t firstHolder = 60201;
  HeldPrompts held(root_.Path("marks"), victim);
  ASSERT_TRUE(held.ok());
  for (int h = 0; h < kHolders; ++h)
    for (int i = 0; i <= kUserPromptsHeld; ++i) held.Request(firstHolder + h);
  ASSERT_TRUE(tl::testing::PollUntil([&] {
    return static_cast<int>(held.Programs().size()) + held.Answered(UXC_NO_PROMPT) ==
           kHolders * (kUserPromptsHeld + 1);
  })) << held.Programs().size()
      << " prompts open";
  EXPECT_EQ(held.Programs().size(), static_cast<size_t>(kHolders * kUserPromptsHeld));

  EXPECT_EQ(tl::testing::RunAsUser(victim, [] { return PromptedPinIs("4321"); }), 0);

  EXPECT_EQ(tl::testing::RunAsUser(firstHolder,
                                   [&] {
                                     const int s = ConnectClient();
                                     uint8_t cipher[64];
                                     uint32_t length = sizeof cipher;
                                     return UXCacheGetInfo(s, 1, getpid(), &length, cipher);
                                   }),
            UXC_NO_PROMPT);
  const std::string line =
      " of uid " + std::to_string(firstHolder) + ": uid " + std::to_string(firstHolder) + "'s share is full: 3 open prompts";
  EXPECT_EQ(LogLines(root_.Path("cached.log"), line), 1);
  EXPECT_EQ(LogLines(root_.Path("cached.log"), "tlcached: no PIN prompt for process "), kHolders);
}

// Another uid claims the victim's uid as its login uid, as any process whose
// login uid is not set may, and holds three prompts on terminals of its
// own: the victim is still prompted.
TEST_F(TlcachedTest, PlacesCannotBeClaimed_LoginUidSetToTheVictims) {
  if (!tl::testing::CanSwitchUser()) GTEST_SKIP() << "needs root";
  if (OwnLoginUid() != kNoLoginUid)
    GTEST_SKIP() << "this process's login uid is set: no process it starts can set its own";
  const uid_t victim = tl::testing::kUserUid;
  const uid_t hostile = 60211;
  HeldPrompts held(root_.Path("marks"), victim);
  ASSERT_TRUE(held.ok());
  for (int i = 0; i < kUserPromptsHeld; ++i) held.Request(hostile, {.claimedLogin = victim, .terminal = true});
  ASSERT_TRUE(tl::testing::PollUntil([&] {
    return held.Programs().size() == kUserPromptsHeld || held.Answered(125) != 0;
  }));
  ASSERT_EQ(held.Answered(125), 0) << "a requester could not claim the login uid or open a terminal";

  EXPECT_EQ(tl::testing::RunAsUser(victim, [] { return PromptedPinIs("4321"); }), 0);
}

// Processes of many uids in one user namespace (a rootless container's,
// which the test maps from 300000), their owner an unprivileged uid, ask for
// more prompts than the places hold without shares. They hold their owner's
// share and no more; a victim of another owner is still prompted.
TEST_F(TlcachedFewPlacesTest, PlacesCannotBeClaimed_ManyUidsOfOneNamespaceHoldItsOwnersShare) {
  if (!tl::testing::CanSwitchUser()) GTEST_SKIP() << "needs root";
  constexpr int kPlaces = tl::cached::testing::kFewPromptPlaces;
  constexpr int kUids = kPlaces / kUserPromptsHeld + 1;  // their uids' shares would fill the places
  constexpr int kRequests = kUids * kUserPromptsHeld;
  static_assert(kUids <= 16, "the namespace maps 16 uids");
  const uid_t owner = 60300;
  const uid_t victim = tl::testing::kUserUid;
  HeldPrompts held(root_.Path("marks"), victim);
  ASSERT_TRUE(held.ok());

  // made: the namespace is made; mapped: its maps are written; answers: a
  // byte per reply status of the requesters in it; refused: the errno of a
  // requester that could not take its uid there.
  int made[2], mapped[2], answers[2], refused[2];
  ASSERT_EQ(pipe2(made, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(mapped, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(answers, O_CLOEXEC | O_NONBLOCK), 0);
  ASSERT_EQ(pipe2(refused, O_CLOEXEC | O_NONBLOCK), 0);
  const pid_t parent = getpid();
  const pid_t maker = fork();
  ASSERT_GE(maker, 0);
  if (maker == 0) {
    char byte = 0;
    if (!tl::testing::DropToUser(owner) || prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
      _exit(125);
    if (unshare(CLONE_NEWUSER) != 0) byte = 1;
    if (write(made[1], &byte, 1) != 1 || byte != 0 || read(mapped[0], &byte, 1) != 1) _exit(125);
    const pid_t self = getpid();
    for (uid_t uid = 0; uid < kUids; ++uid)
      for (int i = 0; i < kUserPromptsHeld; ++i)
        if (fork() == 0) {
          if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) {
            const int error = errno;
            (void)!write(refused[1], &error, sizeof error);
            _exit(125);
          }
          if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != self) _exit(125);
          const int s = ConnectSeeingNoRoot();
          uint8_t cipher[64];
          uint32_t length = sizeof cipher;
          const char status = static_cast<char>(s < 0 ? 126 : UXCacheGetInfo(s, 1, getpid(), &length, cipher));
          (void)!write(answers[1], &status, 1);
          _exit(0);
        }
    for (;;) pause();  // until the test ends it, and with it the requesters
  }
  close(answers[1]);
  close(refused[1]);
  char byte = 1;
  const bool namespaceMade = read(made[0], &byte, 1) == 1 && byte == 0;
  const std::string proc = "/proc/" + std::to_string(maker);
  const bool mapsWritten = namespaceMade && tl::testing::WriteProcFile(proc + "/uid_map", "0 300000 16") &&
                           tl::testing::WriteProcFile(proc + "/gid_map", "0 300000 16");
  if (mapsWritten) (void)!write(mapped[1], &byte, 1);
  int noPrompt = 0;
  std::string others;  // statuses but the refusal
  int switchError = 0;
  const bool placed = mapsWritten && tl::testing::PollUntil([&] {
    for (char status; read(answers[0], &status, 1) == 1;) {
      if (status == UXC_NO_PROMPT)
        ++noPrompt;
      else
        others += " " + std::to_string(status);
    }
    if (read(refused[0], &switchError, sizeof switchError) != sizeof switchError) switchError = 0;
    return static_cast<int>(held.Programs().size()) + noPrompt == kRequests || !others.empty() ||
           switchError != 0;
  });
  const size_t shown = held.Programs().size();
  const int prompted =
      placed && switchError == 0 ? tl::testing::RunAsUser(victim, [] { return PromptedPinIs("4321"); }) : -1;
  kill(maker, SIGKILL);
  waitpid(maker, nullptr, 0);
  for (int fd : {made[0], made[1], mapped[0], mapped[1], answers[0], refused[0]}) close(fd);
  if (!namespaceMade) GTEST_SKIP() << "user namespaces cannot be made here";
  ASSERT_TRUE(mapsWritten);
  if (switchError != 0)
    GTEST_SKIP() << "setresuid or setresgid is refused inside the user namespace: "
                 << std::strerror(switchError);
  ASSERT_TRUE(placed) << shown << " prompts open, " << noPrompt << " refused";
  EXPECT_EQ(others, "") << "other answers";
  EXPECT_EQ(shown, static_cast<size_t>(kUserPromptsHeld));
  EXPECT_EQ(prompted, 0);
  EXPECT_EQ(LogLines(root_.Path("cached.log"), ": the share of uid " + std::to_string(owner) +
                                                   ", owner of the namespace, is full: 3 open prompts"),
            1);
}

// The daemon sees its own /etc/subuid, which gives the test's user the
// uids from kFirstSubordinate on (rangeAtStart), or nothing until a test
// writes it.
class SubordinateUidsTest : public TlcachedTest {
 protected:
  static constexpr uid_t kFirstSubordinate = 400000;
  static constexpr int kUids = 6;
  void SetUp() override {
    if (!tl::testing::CanSwitchUser()) GTEST_SKIP() << "needs root";
    if (access("/etc/subuid", F_OK) != 0) GTEST_SKIP() << "no /etc/subuid to lay the test's ranges over";
    subordinateUids_ = root_.Path("subuid");
    ASSERT_TRUE(WriteRanges(rangeAtStart_ ? Range() + filler_ : ""));
    if (!filler_.empty()) {
      // Its times set back, so that the daemon may keep its answers.
      const timespec before[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, subordinateUids_.c_str(), before, 0), 0);
    }
    TlcachedTest::SetUp();
  }
  static std::string Range() {
    return std::to_string(tl::testing::kUserUid) + ":" + std::to_string(kFirstSubordinate) + ":65536\n";
  }
  // In place: the daemon's bind mount holds the file's inode.
  bool WriteRanges(const std::string& text) {
    std::ofstream out(subordinateUids_, std::ios::trunc);
    out << text;
    out.close();
    return static_cast<bool>(out);
  }

  bool rangeAtStart_ = true;
  std::string filler_;  // lines of other users after the test's range
};

class SubordinateUidsAddedTest : public SubordinateUidsTest {
 protected:
  SubordinateUidsAddedTest() { rangeAtStart_ = false; }
};

// Six subordinate uids of one user ask for a prompt each: they hold that
// user's three, and another user is still prompted.
TEST_F(SubordinateUidsTest, SubordinateUids_HoldTheirUsersPromptsAndAnotherUserIsPrompted) {
  const uid_t other = tl::testing::kOtherUid;
  HeldPrompts held(root_.Path("marks"), other);
  ASSERT_TRUE(held.ok());
  for (int i = 0; i < kUids; ++i) held.Request(kFirstSubordinate + 1 + i);
  ASSERT_TRUE(tl::testing::PollUntil([&] {
    return static_cast<int>(held.Programs().size()) + held.Answered(UXC_NO_PROMPT) == kUids;
  })) << held.Programs().size()
      << " prompts open";
  EXPECT_EQ(held.Programs().size(), static_cast<size_t>(kUserPromptsHeld));
  EXPECT_EQ(tl::testing::RunAsUser(other, [] { return PromptedPinIs("4321"); }), 0);
}

// Processes of six subordinate uids of one user, each taking up to 11
// connections, a card slot and 16 of the largest items, hold between them
// that user's 64 connections, 3 card slots and 4 MiB; another user then
// gets a slot for a new card and stores its item.
TEST_F(SubordinateUidsTest, SubordinateUids_HoldTheirUsersConnectionsSlotsAndBytes) {
  constexpr int kConnectionsEach = 11, kItemsEach = 16;
  static_assert(kUids * kConnectionsEach > tl::cached::kUserConnections &&
                    kUids * kItemsEach * UXC_MAX_ITEM_SIZE > tl::cached::kUserItemBytes &&
                    kUids > tl::cached::kUserSlots,
                "the uids ask for more than a user's share");
  // taken: what each holder got, three ints.
  int taken[2];
  ASSERT_EQ(pipe2(taken, O_CLOEXEC), 0);
  // Let go last first: each holder has the release pipes of those before it.
  struct Holders {
    std::vector<std::unique_ptr<tl::testing::UserChild>> list;
    ~Holders() {
      while (!list.empty()) list.pop_back();
    }
  } holders;
  for (int i = 0; i < kUids; ++i) {
    holders.list.push_back(std::make_unique<tl::testing::UserChild>(kFirstSubordinate + 1 + i, [&, i] {
      int got[3] = {0, 0, 0};  // connections, slots, items
      const int s = ConnectClient();
      uint32_t own = 0, shared = 0;
      if (s >= 0 && UXCacheGetHandle(s, 5, U8("SUB-0"), UXC_TYPE_CARD, &shared) == UXC_OK) {
        ++got[0];
        const std::string card = "SUB-" + std::to_string(i + 1);
        got[1] += UXCacheGetHandle(s, card.size(), U8(card), UXC_TYPE_CARD, &own) == UXC_OK;
        const std::string big(UXC_MAX_ITEM_SIZE, 's');
        for (int k = 0; k < kItemsEach; ++k)
          got[2] += UXCacheSetData(s, shared, 100 + k, 0, big.size(), U8(big)) == UXC_OK;
      }
      for (int c = 1; c < kConnectionsEach; ++c) {
        const int extra = ConnectClient();  // held until the child ends
        uint32_t h = 0;
        if (extra < 0 || UXCacheGetHandle(extra, 5, U8("SUB-0"), UXC_TYPE_CARD, &h) != UXC_OK) break;
        ++got[0];
      }
      return write(taken[1], got, sizeof got) == sizeof got ? 0 : 1;
    }));
    ASSERT_TRUE(holders.list.back()->ready()) << "holder " << i;
  }
  int total[3] = {0, 0, 0};
  for (int i = 0; i < kUids; ++i) {
    int got[3];
    ASSERT_EQ(read(taken[0], got, sizeof got), static_cast<ssize_t>(sizeof got));
    for (int k = 0; k < 3; ++k) total[k] += got[k];
  }
  close(taken[0]);
  close(taken[1]);
  EXPECT_EQ(total[0], tl::cached::kUserConnections);
  // The shared card SUB-0 is one of the user's slots too.
  EXPECT_EQ(total[1] + 1, tl::cached::kUserSlots);
  EXPECT_EQ(static_cast<size_t>(total[2]),
            tl::cached::kUserItemBytes / (UXC_MAX_ITEM_SIZE + tl::cached::kItemOverhead));

  EXPECT_EQ(
      tl::testing::RunAsUser(tl::testing::kOtherUid,
                             [] {
                               const int s = ConnectClient();
                               uint32_t h = 0;
                               if (s < 0 || UXCacheGetHandle(s, 5, U8("OTHER"), UXC_TYPE_CARD, &h) != UXC_OK)
                                 return 1;
                               const std::string big(UXC_MAX_ITEM_SIZE, 'o');
                               return UXCacheSetData(s, h, 1, 0, big.size(), U8(big)) == UXC_OK ? 0 : 2;
                             }),
      0);
  for (auto holder = holders.list.rbegin(); holder != holders.list.rend(); ++holder)
    EXPECT_EQ((*holder)->Finish(), 0);
}

// A range written while the daemon runs counts from the next connection:
// four of its uids make one card slot each, and the fourth is refused (a
// slot made before is its uid's alone).
TEST_F(SubordinateUidsAddedTest, SubordinateUids_RangeAddedWhileRunningCounts) {
  const auto newSlot = [](int i) {
    const int s = ConnectClient();
    uint32_t h = 0;
    const std::string card = "ADDED-" + std::to_string(i);
    return s < 0 ? -1 : UXCacheGetHandle(s, card.size(), U8(card), UXC_TYPE_CARD, &h);
  };
  ASSERT_EQ(tl::testing::RunAsUser(kFirstSubordinate + 1, [&] { return newSlot(0); }), UXC_OK);
  ASSERT_TRUE(WriteRanges("# the test's user\n" + Range()));
  for (int i = 1; i <= tl::cached::kUserSlots + 1; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(tl::testing::RunAsUser(kFirstSubordinate + 1 + i, [&] { return newSlot(i); }),
              i <= tl::cached::kUserSlots ? UXC_OK : UXC_NO_MEMORY);
  }
}

// The daemon's subordinate ranges in a long file, which libsubid reads whole
// at each look-up (half a second or so, as a slow source answers).
class SlowRangesTest : public SubordinateUidsTest {
 protected:
  SlowRangesTest() {
    for (int i = 0; i < 1'000'000; ++i) filler_ += "filler" + std::to_string(i) + ":" + std::to_string(10'000'000 + i) + ":1\n";
  }
};

// One uid's flood of prompt requests hung up at once, from 8 processes,
// beside a slow source of subordinate ranges: another uid's 50 round trips
// (connect, a card-data handle, close) each come back within a bound that a
// loaded machine keeps, its ranges looked up once before the flood.
TEST_F(SlowRangesTest, UnderAFlood_AnotherUidsRoundTripsAllComplete) {
  constexpr int kTrips = 50;
  constexpr auto kBound = std::chrono::seconds(2);
  // The first, before the flood, waits for the slow source and is not
  // bounded: it only gets the ranges looked up and kept.
  const auto trips = [&](int count, bool bounded) {
    return tl::testing::RunAsUser(tl::testing::kOtherUid, [&] {
      for (int i = 0; i < count; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const int s = ConnectClient();
        uint32_t h = 0;
        if (s < 0 || UXCacheGetHandle(s, 4, U8("TRIP"), UXC_TYPE_CARD, &h) != UXC_OK) return 100 + i;
        close(s);
        if (bounded && std::chrono::steady_clock::now() - start > kBound) return 1 + i;
      }
      return 0;
    });
  };
  const auto first = std::chrono::steady_clock::now();
  ASSERT_EQ(trips(1, false), 0) << "before the flood, "
                                << std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - first)
                                       .count()
                                << " ms";
  tl::cached::testing::Flood flood(tl::testing::kUserUid, 8, ":99");
  ASSERT_TRUE(flood.started());
  EXPECT_EQ(trips(kTrips, true), 0)
      << "the round trip that failed or took over the bound (from 1), or 100 + it";
  EXPECT_TRUE(daemon_->Running());
}

// A desktop's pinentry (pinentry-gtk2) grabs the keyboard of its display
// while its dialog shows; one started meanwhile cannot and answers a
// cancel. As it does, a stand-in pinentry, run by the real tlpinprompt. Its
// dialog shows until the daemon has read every requester's request (a file
// each in asked/, made by the requester once the daemon has read it all),
// the first also until the others have met its grab (two refusals) or for
// 5 s, so that prompts not taking turns would meet it.
std::string GrabbingPinentry(const std::string& folder) {
  return "runs='" + folder + "'\n" + R"sh(count() { [ -f "$1" ] && wc -l < "$1" || echo 0; }
echo 'OK Pleased to meet you'
while read -r command rest; do
  case "$command" in
    GETPIN)
      exec 9>>"$runs/grab"
      if flock -n 9; then
        first=; [ -s "$runs/shown" ] || first=1
        echo $$ >> "$runs/shown"
        n=0
        until [ "$(ls "$runs/asked" | wc -l)" -ge 3 ] || [ $n -ge 1200 ]; do sleep 0.05; n=$((n+1)); done
        n=0
        while [ -n "$first" ] && [ "$(count "$runs/refused")" -lt 2 ] && [ $n -lt 100 ]; do sleep 0.05; n=$((n+1)); done
        echo 'D 4321'; echo OK
        exec 9>&-
      else
        echo $$ >> "$runs/refused"
        echo 'ERR 83886179 Operation cancelled <Pinentry>'
      fi ;;
    BYE) echo 'OK closing connection'; exit 0 ;;
    *) echo OK ;;
  esac
done)sh";
}

// Three applications of one user ask for the PIN at once on one display:
// the daemon asks them in turn, and each gets its PIN.
TEST_F(TlcachedTest, PromptsTakeTurns_ThreeRequestsOfOneUserOnOneDisplayAllGetTheirPin) {
  if (!tl::testing::CanSwitchUser()) GTEST_SKIP() << "needs root";
  const std::string folder = root_.Path("pinentry-runs");
  const std::string asked = folder + "/asked";
  for (const std::string& f : {folder, asked}) {
    ASSERT_EQ(mkdir(f.c_str(), 0777), 0);
    ASSERT_EQ(chmod(f.c_str(), 0777), 0);
  }
  ASSERT_TRUE(tl::cached::testing::InstallPinentry(GrabbingPinentry(folder)));
  const std::string requester = tl::cached::testing::InstallPromptRequester();
  ASSERT_FALSE(requester.empty());

  std::vector<pid_t> requesters;
  const pid_t parent = getpid();
  for (int i = 0; i < 3; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      // A process of the user's desktop: the display, no terminal.
      if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent || setsid() < 0 ||
          !tl::testing::DropToUser(tl::testing::kUserUid))
        _exit(125);
      setenv("DISPLAY", ":71", 1);
      unsetenv("WAYLAND_DISPLAY");
      const std::string mark = asked + "/" + std::to_string(getpid());
      execl(requester.c_str(), requester.c_str(), "4321", mark.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    requesters.push_back(pid);
  }
  for (pid_t pid : requesters) {
    int status = -1;
    if (!tl::testing::PollUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                                std::chrono::seconds(60))) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "requester " << pid << ": status " << status;
  }
  std::istringstream shown(ReadAll(folder + "/shown"));
  int dialogs = 0;
  for (std::string l; std::getline(shown, l);) ++dialogs;
  EXPECT_EQ(dialogs, 3);
  EXPECT_EQ(ReadAll(folder + "/refused"), "");
}

// A requester that goes away (killed, its connection closed) takes its
// prompt with it: the program ends within a second and the uid's places are
// free again.
TEST_F(TlcachedTest, PromptEndsWithRequester) {
  if (!tl::testing::CanSwitchUser()) GTEST_SKIP() << "needs root";
  const uid_t uid = tl::testing::kUserUid;
  HeldPrompts held(root_.Path("marks"), 0);
  ASSERT_TRUE(held.ok());
  for (int i = 0; i < kUserPromptsHeld; ++i) held.Request(uid);
  ASSERT_TRUE(tl::testing::PollUntil([&] { return held.Programs().size() == kUserPromptsHeld; }));
  ASSERT_FALSE(held.ProgramsEnded());

  held.EndRequesters();
  EXPECT_TRUE(tl::testing::PollUntil([&] { return held.ProgramsEnded(); }, std::chrono::seconds(1)));

  for (int i = 0; i < kUserPromptsHeld; ++i) held.Request(uid);
  EXPECT_TRUE(tl::testing::PollUntil([&] { return held.Programs().size() == 2 * kUserPromptsHeld; }))
      << held.Programs().size() << " prompts opened";
}

// An option the daemon does not know: its usage on standard error, status 2,
// and no run dir made. (-NoDaemon and -NoCardMonitor in every case keep a
// daemon that would start anyway in the test's hands.)
TEST(TlcachedStart, UnknownOptionRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string unknown;
  } cases[] = {
      {{"-NoDaemon", "-NoCardMonitor", "--bogus"}, "--bogus"},
      {{"--no-such-option", "-NoDaemon", "-NoCardMonitor"}, "--no-such-option"},
      {{"-NoDaemon", "-NoCardMonitor", "-nodaemon"}, "-nodaemon"},
      {{"-NoDaemon", "-NoCardMonitor", "extra"}, "extra"},
  };
  for (const auto& c : cases) {
    tl::testing::TempRoot root;
    DaemonProcess daemon(root.Path("cached.log"), c.args);
    EXPECT_FALSE(daemon.ready()) << c.unknown;
    EXPECT_EQ(daemon.Wait(), 2) << c.unknown;
    const std::string log = ReadAll(root.Path("cached.log"));
    const std::string start = "tlcached: unknown option " + c.unknown + "\nusage: tlcached [-NoDaemon] [-NoCardMonitor]\n";
    EXPECT_EQ(log.rfind(start, 0), 0u) << log;
    EXPECT_FALSE(Exists(tl::paths::RunDir())) << c.unknown;
  }
}

// 64 processes over 8 cards, each with its own item: every read returns the
// process's own last write. Answers the daemon's VmRSS after the run.
long StressRun(DaemonProcess& daemon, int round) {
  auto statuses = tl::testing::RunInChildren(64, [round](int i) {
    int s = ConnectClient();
    if (s < 0) return 1;
    std::string card = "STRESS-CARD-" + std::to_string(i % 8);
    uint32_t h = 0;
    if (UXCacheGetHandle(s, card.size(), U8(card), UXC_TYPE_CARD, &h) != UXC_OK) return 2;
    for (uint32_t k = 0; k < 2000; ++k) {
      char value[64];
      int n = std::snprintf(value, sizeof value, "client %d round %d write %u", i, round, k);
      if (UXCacheSetData(s, h, 1000 + i, 0, n, reinterpret_cast<uint8_t*>(value)) != UXC_OK) return 3;
      uint8_t back[64];
      uint32_t length = sizeof back;
      if (UXCacheGetData(s, h, 1000 + i, 0, &length, back) != UXC_OK) return 4;
      if (length != static_cast<uint32_t>(n) || std::memcmp(back, value, n) != 0) return 5;
    }
    UXCacheDisconnect(s);
    return 0;
  });
  for (size_t i = 0; i < statuses.size(); ++i) EXPECT_EQ(statuses[i], 0) << "client " << i;
  return daemon.VmRssKb();
}

TEST_F(TlcachedTest, Load_SixtyFourClientsReadOwnWrites) {
  long first = StressRun(*daemon_, 1);
  ASSERT_TRUE(daemon_->Running());
  long second = StressRun(*daemon_, 2);
  ASSERT_TRUE(daemon_->Running());
  ASSERT_GT(first, 0);
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "AddressSanitizer's quarantine holds freed memory: its leak check stands in for this one";
#endif
#endif
  EXPECT_LT(second - first, 2048) << "VmRSS kB after run 1: " << first << ", after run 2: " << second;
}

TEST_F(TlcachedTest, Lifecycle_FilesAndModes) {
  std::string dir = tl::paths::RunDir();
  struct stat st;
  ASSERT_EQ(lstat(dir.c_str(), &st), 0);
  // Run by root, the run dir is root's alone: no user can plant a socket or
  // leave anything in it.
  if (tl::testing::CanSwitchUser()) {
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(tl::testing::RunAsUser(tl::testing::kOtherUid, [&] {
                return mkdir((dir + "/planted").c_str(), 0755) == 0 ? 1 : 0;
              }),
              0);
  } else {
    EXPECT_EQ(st.st_mode & 07777, 01777u);
  }
  ASSERT_EQ(lstat((dir + "/TLCache.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  ASSERT_EQ(lstat((dir + "/TLCache.pid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(ReadAll(dir + "/TLCache.pid"), std::to_string(daemon_->pid()));
}

// A second daemon beside one that runs refuses, naming what it found: the
// first one's lock held, by its process.
TEST_F(TlcachedTest, Lifecycle_SecondStartRefused) {
  std::string dir = tl::paths::RunDir();
  DaemonProcess second(root_.Path("second.log"));
  EXPECT_EQ(second.Wait(), 1);
  std::string log = ReadAll(root_.Path("second.log"));
  EXPECT_NE(log.find("tlcached: directory " + dir + " exists. Cannot start server: process " +
                     std::to_string(daemon_->pid()) + " of uid " + std::to_string(geteuid()) + " holds its lock " +
                     dir + "/TLCache.lock.\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("tlcached: cache server end\n"), std::string::npos);
  EXPECT_TRUE(Exists(dir + "/TLCache.sock"));
  EXPECT_TRUE(daemon_->Running());
}

TEST_F(TlcachedTest, Lifecycle_SigtermRemovesEverything) {
  close(sock_);
  sock_ = -1;
  std::string dir = tl::paths::RunDir();
  EXPECT_EQ(daemon_->Stop(SIGTERM), 0);  // a clean stop
  EXPECT_FALSE(Exists(dir + "/TLCache.sock"));
  EXPECT_FALSE(Exists(dir + "/TLCache.pid"));
  EXPECT_FALSE(Exists(dir));
}

// A stop asked for by a signal is a clean end (status 0), which the unit
// does not restart; failures end with 1 (see Lifecycle_SecondStartRefused).
TEST(TlcachedStart, StopSignalEndsWithStatusZero) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    tl::testing::TempRoot root;
    DaemonProcess daemon(root.Path("cached.log"));
    ASSERT_TRUE(daemon.ready()) << signal;
    EXPECT_EQ(daemon.Stop(signal), 0) << signal;
    EXPECT_FALSE(Exists(tl::paths::RunDir())) << signal;
  }
}

TEST_F(TlcachedTest, Lifecycle_StartAfterKillCleansStaleRunDir) {
  close(sock_);
  sock_ = -1;
  std::string dir = tl::paths::RunDir();
  EXPECT_EQ(daemon_->Stop(SIGKILL), -SIGKILL);
  ASSERT_TRUE(Exists(dir + "/TLCache.sock"));
  // A link planted in the stale dir is removed, never followed.
  root_.WriteFile("outside/keep", "keep");
  ASSERT_EQ(symlink(root_.Path("outside").c_str(), (dir + "/link").c_str()), 0);
  ASSERT_EQ(mkdir((dir + "/empty").c_str(), 0755), 0);
  daemon_ = std::make_unique<DaemonProcess>(root_.Path("again.log"));
  ASSERT_TRUE(daemon_->ready()) << ReadAll(root_.Path("again.log"));
  EXPECT_EQ(ReadAll(root_.Path("outside/keep")), "keep");
  EXPECT_FALSE(Exists(dir + "/link"));
  sock_ = ConnectClient();
  EXPECT_EQ(Handle("CARD-A", UXC_TYPE_CARD), UXC_HANDLE(UXC_TYPE_CARD, 0));
}

// After a crash (SIGKILL, as the OOM killer sends it) a process of another
// uid holds the dead daemon's pid: the next start cleans up and serves, and
// beside it a second start still refuses, naming the one that runs.
TEST_F(TlcachedTest, AfterACrash_NextStartServesWhateverProcessHasTheOldPid) {
  if (!tl::testing::CanSwitchUser()) GTEST_SKIP() << "needs root";
  close(sock_);
  sock_ = -1;
  const std::string dir = tl::paths::RunDir();
  const pid_t crashed = daemon_->pid();
  ASSERT_EQ(daemon_->Stop(SIGKILL), -SIGKILL);  // reaped: its pid is free
  tl::cached::testing::ProcessAtPid holder(crashed, tl::testing::kOtherUid, false);
  ASSERT_EQ(holder.pid(), crashed) << holder.why();

  daemon_ = std::make_unique<DaemonProcess>(root_.Path("again.log"));
  ASSERT_TRUE(daemon_->ready()) << ReadAll(root_.Path("again.log"));
  EXPECT_NE(ReadAll(root_.Path("again.log")).find("removed the directory " + dir + " left by a stopped server"),
            std::string::npos);
  sock_ = ConnectClient();
  EXPECT_EQ(Handle("CARD-A", UXC_TYPE_CARD), UXC_HANDLE(UXC_TYPE_CARD, 0));

  DaemonProcess second(root_.Path("second.log"));
  EXPECT_EQ(second.Wait(), 1);
  const std::string refusal = "tlcached: directory " + dir + " exists. Cannot start server: process " +
                              std::to_string(daemon_->pid()) + " of uid " + std::to_string(geteuid()) +
                              " holds its lock " + dir + "/TLCache.lock.\n";
  EXPECT_NE(ReadAll(root_.Path("second.log")).find(refusal), std::string::npos) << ReadAll(root_.Path("second.log"));
  EXPECT_TRUE(daemon_->Running());
}

// A client connects and is gone before the daemon takes its connection (the
// daemon stopped meanwhile), the connection kept open by its child; its pid
// goes to a process of another user, in a user namespace of that user's.
// The connection counts against its own uid alone: the three card slots it
// makes leave that user its own three.
TEST_F(TlcachedTest, UnderAFlood_ReusedPeerPidCountsAgainstNoOneElse) {
  if (!tl::testing::CanSwitchUser()) GTEST_SKIP() << "needs root";
  const uid_t hostile = tl::testing::kOtherUid, victim = tl::testing::kUserUid;
  int go[2], made[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(made), 0);
  ASSERT_EQ(kill(daemon_->pid(), SIGSTOP), 0);
  const pid_t connecting = fork();
  ASSERT_GE(connecting, 0);
  if (connecting == 0) {
    close(go[1]);
    close(made[0]);
    if (!tl::testing::DropToUser(hostile)) _exit(125);
    const int s = ConnectClient();  // into the backlog: the daemon takes nothing now
    if (s < 0) _exit(126);
    const pid_t keeper = fork();
    if (keeper != 0) _exit(keeper > 0 ? 0 : 127);
    // The keeper ends when the test closes its end of `go`.
    char byte;
    if (read(go[0], &byte, 1) != 1) _exit(0);
    char slots = 0;
    for (int i = 0; i < 3; ++i) {
      const std::string card = "HOSTILE-" + std::to_string(i);
      uint32_t h = 0;
      slots += UXCacheGetHandle(s, card.size(), U8(card), UXC_TYPE_CARD, &h) == UXC_OK;
    }
    (void)!write(made[1], &slots, 1);
    while (read(go[0], &byte, 1) > 0) {
    }
    _exit(0);
  }
  close(go[0]);
  close(made[1]);
  int status = -1;
  ASSERT_EQ(waitpid(connecting, &status, 0), connecting);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  tl::cached::testing::ProcessAtPid holder(connecting, victim, true);
  ASSERT_EQ(kill(daemon_->pid(), SIGCONT), 0);
  if (holder.why() == "no user namespaces here") GTEST_SKIP() << holder.why();
  ASSERT_EQ(holder.pid(), connecting) << holder.why();

  char slots = -1;
  ASSERT_EQ(write(go[1], "g", 1), 1);
  ASSERT_EQ(read(made[0], &slots, 1), 1);
  EXPECT_EQ(slots, 3);
  EXPECT_EQ(tl::testing::RunAsUser(victim,
                                   [] {
                                     const int s = ConnectClient();
                                     uint32_t h = 0;
                                     return UXCacheGetHandle(s, 6, U8("VICTIM"), UXC_TYPE_CARD, &h);
                                   }),
            UXC_OK);
  close(go[1]);
  close(made[0]);
}

bool PollFor(const std::function<bool()>& done) {
  for (int i = 0; i < 4000 && !done(); ++i) usleep(5000);
  return done();
}

TEST(TlcachedStart, DaemonModeDetachesAndWritesChildPid) {
  tl::testing::TempRoot root;
  std::string dir = tl::paths::RunDir();
  DaemonProcess launcher(root.Path("cached.log"), {"-NoCardMonitor"});
  const pid_t launcherPid = launcher.pid();
  EXPECT_EQ(launcher.Wait(), 0);  // the parent ends once the daemon runs
  ASSERT_TRUE(tl::cached::testing::WaitForSocket(dir + "/TLCache.sock"));
  ASSERT_TRUE(PollFor([&] { return !ReadAll(dir + "/TLCache.pid").empty(); }));
  pid_t pid = std::stoi(ReadAll(dir + "/TLCache.pid"));
  EXPECT_NE(pid, launcherPid);
  EXPECT_EQ(getsid(pid), pid);  // a session of its own
  int sock = ConnectClient();
  uint32_t h = 0;
  EXPECT_EQ(UXCacheGetHandle(sock, 4, U8("CARD"), UXC_TYPE_CARD, &h), UXC_OK);
  UXCacheDisconnect(sock);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_TRUE(PollFor([&] { return !Exists(dir); }));
  std::string log = ReadAll(root.Path("cached.log"));
  EXPECT_NE(log.find("tlcached: starting as a daemon now\n"), std::string::npos) << log;
}

TEST(TlcachedStart, StaleDirWithFolderContentIsNotEntered) {
  tl::testing::TempRoot root;
  std::string dir = tl::paths::RunDir();
  root.WriteFile("cached/sub/file", "x");
  DaemonProcess daemon(root.Path("cached.log"));
  EXPECT_FALSE(daemon.ready());
  EXPECT_EQ(daemon.Wait(), 1);
  EXPECT_EQ(root.ReadFile("cached/sub/file"), "x");
}

// "Max open files" soft limit of a process, -1 when unknown.
long SoftDescriptorLimit(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) == 0) return std::stol(line.substr(26));
  }
  return -1;
}

// A local user opens every descriptor the daemon has with connections that
// send half a header. The daemon rests instead of spinning, ends those
// connections after the message time limit and then serves a new client; a
// facade connection with nothing in flight keeps working throughout.
TEST(TlcachedLimits, HalfSentConnectionsAtTheDescriptorLimit) {
  tl::testing::TempRoot root;
  DaemonProcess daemon(root.Path("cached.log"), {"-NoDaemon", "-NoCardMonitor"}, {32, 128});
  ASSERT_TRUE(daemon.ready()) << ReadAll(root.Path("cached.log"));
  EXPECT_EQ(SoftDescriptorLimit(daemon.pid()), 128);  // raised to the hard limit

  const std::string card = "LIMIT-CARD";
  uint32_t handle = 0;
  ASSERT_EQ(CacheLookupDataID(U8(card), card.size(), CACHE_KIND_CARD_DATA, &handle), CACHE_OK);
  ASSERT_EQ(CacheSetData(1, 0, &handle, U8(card), card.size()), CACHE_OK);

  uint8_t header[UXC_HEADER_SIZE];
  UXCFillHeaderPacket(header, UXC_DIR_CLIENT, 1, UXC_CMD_CHECK, 0, nullptr, 0, 0);
  std::vector<int> half;
  for (int i = 0; i < 150; ++i) {  // more than the daemon's 128 descriptors
    int fd = ConnectClient();
    ASSERT_GE(fd, 0);
    half.push_back(fd);
    ASSERT_EQ(writen(fd, header, 10), 10);
  }
  // Nothing is asked of it: it uses little CPU (the threads of the last
  // connections may still be starting, slowly under the sanitizers). A
  // spinning loop would use the whole half second.
  const long before = daemon.CpuTicks();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long used = daemon.CpuTicks() - before;
  EXPECT_LT(used, sysconf(_SC_CLK_TCK) * 2 / 5) << "clock ticks used while idle";

  // The first connection was accepted: it ends after the time limit.
  pollfd p{half.front(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 30000), 1);
  uint8_t byte;
  EXPECT_EQ(read(half.front(), &byte, 1), 0);
  // A new client is served.
  Raw fresh;
  ASSERT_GE(fresh.fd(), 0);
  ASSERT_TRUE(fresh.Send(7, UXC_CMD_CHECK, handle, {1}, 0));
  UXCHeader reply;
  ASSERT_TRUE(fresh.Reply(&reply));
  EXPECT_EQ(reply.status, static_cast<uint32_t>(UXC_OK));
  for (int fd : half) close(fd);

  // The facade's connection, idle all along, still works.
  uint8_t back[32];
  uint32_t length = sizeof back;
  ASSERT_EQ(CacheGetData(1, 0, &handle, back, &length), CACHE_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back), length), card);
  CacheEnd();
}

}  // namespace
