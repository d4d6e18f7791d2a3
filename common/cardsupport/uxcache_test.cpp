/*
 * Exercises the cache protocol from the client's side: header layout, paths, request numbers,
 * argument checks, reply handling, the check on the server's owner, and the PIN transport. Request
 * tests call the client on one end of a socket pair while a FakeDaemon thread on the other end
 * reads each request, records it and sends the bytes a scripted function builds. The records are
 * shared under a mutex and read through seen(), which waits for them. Connect tests use paths
 * under a temporary root, and the ownership cases run server and client in children with chosen
 * uids.
 */
#include "uxcache.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tl/paths.h"
#include "tl/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One received request.
struct Seen {
  // The payload is filled only for UXC_CMD_SET, the one request that sends data after its header.
  UXCHeader header{};
  Bytes payload;
};

// The daemon's end of a socket pair, answering each request from a script.
// A reply function gets the request and answers the raw bytes to send back.
class FakeDaemon {
 public:
  using ReplyFn = std::function<Bytes(const Seen&)>;

  explicit FakeDaemon(ReplyFn reply) : reply_(std::move(reply)) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    client_ = fds[0];
    server_ = fds[1];
    // The thread starts in the body, not in the initialiser list, because Serve uses the mutex,
    // the condition variable and the list, which are declared after thread_ and must be
    // constructed first.
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeDaemon() {
    // The shutdown makes the thread's blocked read see the end of the stream, so Serve returns.
    // Joining first would wait forever. The descriptors are closed only after the thread has
    // stopped using them.
    shutdown(client_, SHUT_RDWR);
    thread_.join();
    close(client_);
    close(server_);
  }
  int client() const { return client_; }
  // The requests received so far, after waiting (bounded) for at least n.
  std::vector<Seen> seen(size_t n = 0) {
    // A disconnect returns to the caller without a reply, so its request may not be recorded yet
    // when the test looks. On timeout the list is simply shorter, which the tests catch by
    // checking its size.
    std::unique_lock<std::mutex> lock(mutex_);
    arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return seen_.size() >= n; });
    return seen_;
  }

  // Builds a reply that echoes the request, with knobs to spoil it: direction picks the magic and
  // requestDelta shifts the number. A handle of 0 means the request's own. The length is separate
  // from the payload, so a reply can announce a size and carry no data.
  static Bytes Reply(const Seen& s, uint32_t status, uint32_t length, Bytes payload = {},
                     int direction = UXC_DIR_DAEMON, int requestDelta = 0, uint32_t handle = 0) {
    Bytes out(UXC_HEADER_SIZE);
    UXCFillHeaderPacket(out.data(), direction, s.header.request + requestDelta, s.header.command,
                        handle ? handle : s.header.handle, s.header.id, status, length);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
  }

 private:
  void Serve() {
    for (;;) {
      Seen s;
      // The struct is read straight off the wire because its layout is the packet's. A short read
      // means the client end is gone, which ends the thread.
      if (readn(server_, &s.header, sizeof s.header) != sizeof s.header) return;
      // In other requests the length field is not a count of following bytes; a get puts its
      // buffer size there. Waiting for data after those would hang, while skipping it here would
      // make the next header read start inside the item.
      if (s.header.command == UXC_CMD_SET) {
        s.payload.resize(s.header.length);
        if (readn(server_, s.payload.data(), s.payload.size()) != static_cast<ssize_t>(s.payload.size()))
          return;
      }
      {
        // The request is recorded before the reply is sent, so once a call that awaits a reply has
        // returned, its request is already in the list.
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back(s);
      }
      arrived_.notify_all();
      // The client waits for no answer to a disconnect. The loop goes on reading because a test
      // may hold another descriptor to the same socket.
      if (s.header.command == UXC_CMD_DISCONNECT) continue;
      Bytes reply = reply_(s);
      // An empty reply sends nothing, which lets a script leave a request unanswered.
      if (!reply.empty() && writen(server_, reply.data(), reply.size()) < 0) return;
    }
  }

  ReplyFn reply_;
  int client_ = -1;
  int server_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Seen> seen_;
};

TEST(UXCHeaderPacket, FillAndParseRoundTrip) {
  uint32_t id[UXC_ID_WORDS] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t packet[UXC_HEADER_SIZE];
  UXCFillHeaderPacket(packet, UXC_DIR_DAEMON, 77, UXC_CMD_GET, UXC_HANDLE(3, 5), id, 9, 4000);
  EXPECT_EQ(std::memcmp(packet, "UXCS", 4), 0);
  int direction = -1;
  uint32_t request, command, handle, status, length, back[UXC_ID_WORDS];
  ASSERT_EQ(UXCParseHeaderPacket(packet, &direction, &request, &command, &handle, back, &status, &length),
            UXC_OK);
  EXPECT_EQ(direction, UXC_DIR_DAEMON);
  EXPECT_EQ(request, 77u);
  EXPECT_EQ(command, 1u);
  // The first argument goes above the low 16 bits: (3 << 16) | 5 = 0x30005.
  EXPECT_EQ(handle, 0x30005u);
  EXPECT_EQ(std::memcmp(back, id, sizeof id), 0);
  EXPECT_EQ(status, 9u);
  EXPECT_EQ(length, 4000u);
  uint32_t word;
  std::memcpy(&word, packet + 56, 4);  // the length sits at offset 56 in host order
  EXPECT_EQ(word, 4000u);

  UXCFillHeaderPacket(packet, UXC_DIR_CLIENT, 1, 0, 0, nullptr, 0, 0);
  EXPECT_EQ(std::memcmp(packet, "UXCC", 4), 0);
  // The request number starts at offset 8, and on a little-endian host the value 1 sets just that
  // byte. Every other byte after the magic must be zero, including the id words, since the id was
  // null.
  for (int i = 4; i < UXC_HEADER_SIZE; ++i) EXPECT_EQ(packet[i], i == 8 ? 1 : 0) << i;
  std::memcpy(packet, "UXCX", 4);
  // All outputs are null here, which the parser allows. Only the unknown magic is at issue.
  EXPECT_EQ(UXCParseHeaderPacket(packet, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            UXC_PROTOCOL_ERROR);
}

TEST(CacheParamPaths, FollowRunDirAndIgnoreCuid) {
  tl::testing::TempRoot root;
  std::string dir = tl::paths::RunDir();
  EXPECT_EQ(cacheparam_get_cache_dir(), dir);
  EXPECT_EQ(get_prefix(), dir + "/TLCache");
  EXPECT_EQ(cacheparam_get_cache_socket(), dir + "/TLCache.sock");
  EXPECT_EQ(cacheparam_get_cache_pidfile(), dir + "/TLCache.pid");
  // 100 characters exceed the 64-byte store, so this also covers the cut. The call makes the next
  // use rebuild the paths, which must come out the same.
  cacheparam_set_CUID(std::string(100, 'C').c_str());
  EXPECT_EQ(cacheparam_get_cache_socket(), dir + "/TLCache.sock");
}

// The counter is shared by the whole process and other tests raise it, so the first number can be
// checked only in a child. Each failing step returns its own code, because the parent sees nothing
// but the status.
TEST(UXCacheRequest, FirstRequestOfProcessIsNumberOne) {
  // A fresh process: the counter starts at 0.
  int status = tl::testing::RunInChild([] {
    FakeDaemon daemon([](const Seen& s) { return FakeDaemon::Reply(s, UXC_OK, 3); });
    uint32_t size = 0;
    if (UXCacheCheckData(daemon.client(), 0x30000, 1, 0, &size) != UXC_OK || size != 3) return 1;
    if (UXCacheCheckData(daemon.client(), 0x30000, 1, 0, &size) != UXC_OK) return 2;
    auto seen = daemon.seen(2);
    if (seen.size() != 2) return 3;
    return seen[0].header.request == 1 && seen[1].header.request == 2 ? 0 : 4;
  });
  EXPECT_EQ(status, 0);
}

// Each case breaks one of the three things ReadHeader compares: direction, request number or
// command. The header is otherwise well formed, so the refusal must come from that comparison.
TEST(UXCacheRequest, BadRepliesAreProtocolErrors) {
  struct Case {
    const char* what;
    FakeDaemon::ReplyFn reply;
  } cases[] = {
      {"magic UXCC", [](const Seen& s) { return FakeDaemon::Reply(s, 0, 0, {}, UXC_DIR_CLIENT); }},
      {"request number echoed wrong",
       [](const Seen& s) { return FakeDaemon::Reply(s, 0, 0, {}, UXC_DIR_DAEMON, -1); }},
      {"other command",
       [](const Seen& s) {
         // Reply echoes the command of the request it is given, so a changed copy makes it answer
         // a check with the get command.
         Seen other = s;
         other.header.command = UXC_CMD_GET;
         return FakeDaemon::Reply(other, 0, 0);
       }},
  };
  for (const auto& c : cases) {
    FakeDaemon daemon(c.reply);
    EXPECT_EQ(UXCacheCheckData(daemon.client(), 0x30000, 1, 0, nullptr), UXC_PROTOCOL_ERROR) << c.what;
  }
}

// The other arguments are valid, so the socket alone can cause the refusal. Disconnect must return
// before its close, or socket 0 would take the process's standard input with it.
TEST(UXCacheRequest, SocketBelowOneAnswersNoConnection) {
  uint32_t u = 4;
  uint8_t b[4] = {1, 2, 3, 4};
  for (int sock : {0, -1}) {
    EXPECT_EQ(UXCacheCheckData(sock, 0, 0, 0, &u), UXC_NO_CONNECTION);
    EXPECT_EQ(UXCacheGetData(sock, 0, 0, 0, &u, b), UXC_NO_CONNECTION);
    EXPECT_EQ(UXCacheSetData(sock, 0, 0, 0, 4, b), UXC_NO_CONNECTION);
    EXPECT_EQ(UXCacheClearData(sock, 0, 0, 0), UXC_NO_CONNECTION);
    EXPECT_EQ(UXCacheTypeClear(sock, 0), UXC_NO_CONNECTION);
    EXPECT_EQ(UXCacheClear(sock, 4, b, 3), UXC_NO_CONNECTION);
    EXPECT_EQ(UXCacheGetHandle(sock, 4, b, 3, &u), UXC_NO_CONNECTION);
    EXPECT_EQ(UXCacheGetInfo(sock, 1, 1, &u, b), UXC_NO_CONNECTION);
    EXPECT_EQ(UXCacheDisconnect(sock), UXC_NO_CONNECTION);
  }
}

TEST(UXCacheRequest, ArgumentsRefusedBeforeSending) {
  FakeDaemon daemon([](const Seen& s) { return FakeDaemon::Reply(s, 0, 0); });
  int sock = daemon.client();
  uint32_t zero = 0, handle = 0;
  uint8_t b[8] = {};
  // One byte more than the largest item the client accepts, so the same buffer serves the refused
  // set and the 65535-byte one.
  Bytes big(65536, 0x5A);
  EXPECT_EQ(UXCacheGetData(sock, 0, 1, 0, nullptr, b), UXC_BAD_PARAM);
  EXPECT_EQ(UXCacheGetData(sock, 0, 1, 0, &zero, b), UXC_BAD_PARAM);
  EXPECT_EQ(UXCacheGetInfo(sock, 1, 1, &zero, b), UXC_BAD_PARAM);
  EXPECT_EQ(UXCacheSetData(sock, 0, 1, 0, 65536, big.data()), UXC_BAD_PARAM);
  EXPECT_EQ(UXCacheClear(sock, 0, b, 3), UXC_BAD_PARAM);
  EXPECT_EQ(UXCacheClear(sock, 4, nullptr, 3), UXC_BAD_PARAM);
  EXPECT_EQ(UXCacheGetHandle(sock, 4, b, 3, nullptr), UXC_BAD_PARAM);
  EXPECT_EQ(UXCacheGetHandle(sock, 0, b, 3, &handle), UXC_BAD_PARAM);
  // The largest item goes out whole; a set without data is a clear.
  EXPECT_EQ(UXCacheSetData(sock, 0x30000, 1, 0, 65535, big.data()), UXC_OK);
  EXPECT_EQ(UXCacheSetData(sock, 0x30000, 1, 0, 0, big.data()), UXC_OK);
  EXPECT_EQ(UXCacheSetData(sock, 0x30000, 1, 0, 5, nullptr), UXC_OK);
  // Disconnect closes the descriptor it is given, so it gets a duplicate. The original stays open
  // for the daemon's destructor to shut down and close.
  EXPECT_EQ(UXCacheDisconnect(dup(sock)), UXC_OK);
  auto seen = daemon.seen(4);
  // Exactly four requests shows that the refused calls above sent nothing: one set, two clears and
  // the disconnect.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].header.command, UXC_CMD_SET);
  EXPECT_EQ(seen[0].payload.size(), 65535u);
  EXPECT_EQ(seen[1].header.command, UXC_CMD_CLEAR_ITEM);
  EXPECT_EQ(seen[2].header.command, UXC_CMD_CLEAR_ITEM);
  EXPECT_EQ(seen[3].header.command, UXC_CMD_DISCONNECT);
}

TEST(UXCacheGetHandle, SendsAtMostThirtyTwoBytesZeroPadded) {
  // The reply carries a handle different from the one sent, so the check below proves that the
  // value came from the reply.
  FakeDaemon daemon([](const Seen& s) { return FakeDaemon::Reply(s, UXC_OK, 0, {}, UXC_DIR_DAEMON, 0, 0x30002); });
  std::string longId(40, 'L');
  std::string shortId = "0123456789ABCDEFGHIJ";
  uint32_t handle = 0;
  ASSERT_EQ(UXCacheGetHandle(daemon.client(), 40, reinterpret_cast<const uint8_t*>(longId.data()), 3, &handle),
            UXC_OK);
  EXPECT_EQ(handle, 0x30002u);
  ASSERT_EQ(UXCacheGetHandle(daemon.client(), 20, reinterpret_cast<const uint8_t*>(shortId.data()), 2, &handle),
            UXC_OK);
  auto seen = daemon.seen(2);
  ASSERT_EQ(seen.size(), 2u);
  const auto& first = seen[0].header;
  EXPECT_EQ(first.handle, 0x30000u);
  // Of the 40 id bytes only the first 32 are sent.
  EXPECT_EQ(std::memcmp(first.id, std::string(32, 'L').data(), 32), 0);
  const auto& second = seen[1].header;
  EXPECT_EQ(second.handle, 0x20000u);
  uint8_t expected[32] = {};
  std::memcpy(expected, shortId.data(), 20);
  // The 20 id bytes are followed by 12 zeros, so nothing left on the stack reaches the daemon.
  EXPECT_EQ(std::memcmp(second.id, expected, 32), 0);
}

TEST(UXCacheGetData, TooSmallBufferKeepsSocketUsable) {
  Bytes item(40);
  for (size_t i = 0; i < item.size(); ++i) item[i] = static_cast<uint8_t>(i);
  // This script ignores the buffer size in the request and sends all 40 bytes with UXC_OK, which
  // drives Fetch into its discarding path and not the one for a UXC_BUFFER_TOO_SMALL status. The
  // item is declared before the daemon, so it outlives the thread that reads it.
  FakeDaemon daemon([&](const Seen& s) {
    if (s.header.command == UXC_CMD_GET) return FakeDaemon::Reply(s, UXC_OK, 40, item);
    return FakeDaemon::Reply(s, UXC_OK, 7);
  });
  uint8_t small[16];
  uint32_t length = sizeof small;
  EXPECT_EQ(UXCacheGetData(daemon.client(), 0x30000, 1, 0, &length, small), UXC_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 40u);
  uint32_t size = 0;
  // Had the 40 bytes stayed on the stream, this call would read 0, 1, 2, 3 where the magic belongs
  // and fail with UXC_PROTOCOL_ERROR.
  EXPECT_EQ(UXCacheCheckData(daemon.client(), 0x30000, 1, 0, &size), UXC_OK);
  EXPECT_EQ(size, 7u);
  uint8_t big[64];
  length = sizeof big;
  ASSERT_EQ(UXCacheGetData(daemon.client(), 0x30000, 1, 0, &length, big), UXC_OK);
  EXPECT_EQ(Bytes(big, big + length), item);
}

// A daemon's status reaches the caller unchanged, except that UXC_BAD_HANDLE becomes UXC_NOT_FOUND
// for a check and a get. The clearing commands keep it, and the table holds both sides of that
// difference.
TEST(UXCacheRequest, ReplyStatusesAsAnswered) {
  struct Case {
    uint32_t command;
    uint32_t status;
    int expected;
  } cases[] = {
      {UXC_CMD_CHECK, UXC_BAD_HANDLE, UXC_NOT_FOUND},
      {UXC_CMD_CHECK, UXC_NOT_FOUND, UXC_NOT_FOUND},
      {UXC_CMD_GET, UXC_BAD_HANDLE, UXC_NOT_FOUND},
      {UXC_CMD_GET, UXC_NO_MEMORY, UXC_NO_MEMORY},
      {UXC_CMD_PIN_PROMPT, UXC_BAD_PARAM, UXC_BAD_PARAM},
      {UXC_CMD_CLEAR_ITEM, UXC_BAD_HANDLE, UXC_BAD_HANDLE},
      {UXC_CMD_CLEAR_TYPE, UXC_BAD_HANDLE, UXC_BAD_HANDLE},
      {UXC_CMD_CLEAR_CARD, UXC_NOT_FOUND, UXC_NOT_FOUND},
      {UXC_CMD_SET, UXC_NO_MEMORY, UXC_NO_MEMORY},
      {UXC_CMD_GET_HANDLE, UXC_NO_MEMORY, UXC_NO_MEMORY},
  };
  for (const auto& c : cases) {
    FakeDaemon daemon([&](const Seen& s) { return FakeDaemon::Reply(s, c.status, 0); });
    int sock = daemon.client();
    uint8_t b[8] = {1};
    uint32_t length = sizeof b;
    // No expected status is negative, so a table row without a matching case in the switch fails.
    int rc = -1;
    switch (c.command) {
      case UXC_CMD_CHECK: rc = UXCacheCheckData(sock, 0x30000, 1, 0, nullptr); break;
      case UXC_CMD_GET: rc = UXCacheGetData(sock, 0x30000, 1, 0, &length, b); break;
      case UXC_CMD_PIN_PROMPT: rc = UXCacheGetInfo(sock, 1, 1, &length, b); break;
      case UXC_CMD_CLEAR_ITEM: rc = UXCacheClearData(sock, 0x30000, 1, 0); break;
      case UXC_CMD_CLEAR_TYPE: rc = UXCacheTypeClear(sock, 0x30000); break;
      case UXC_CMD_CLEAR_CARD: rc = UXCacheClear(sock, 1, b, 3); break;
      case UXC_CMD_SET: rc = UXCacheSetData(sock, 0x30000, 1, 0, 1, b); break;
      case UXC_CMD_GET_HANDLE: rc = UXCacheGetHandle(sock, 1, b, 3, &length); break;
    }
    EXPECT_EQ(rc, c.expected) << c.command << " " << UXCacheStatusName(c.status);
  }
}

TEST(UXCacheConnect, NoDaemonAnswersConnectFailed) {
  tl::testing::TempRoot root;
  // Starting from 99 shows that a failed connect really writes -1.
  int sock = 99;
  EXPECT_EQ(UXCacheConnect(&sock), UXC_CONNECT_FAILED);
  EXPECT_EQ(sock, -1);
  EXPECT_EQ(UXCacheConnect(nullptr), UXC_BAD_PARAM);
  EXPECT_EQ(CacheConnectBySockName(&sock, nullptr), UXC_BAD_PARAM);
  EXPECT_EQ(UXCacheConnectWithCUID(&sock, nullptr), UXC_BAD_PARAM);
}

// A socket at the daemon's path, bound by one uid; a client of another uid
// connects. Only a server of root or of the client's own uid is talked to.
struct PlantCase {
  const char* name;
  uid_t server;
  uid_t client;
  int expected;
};

class UXCacheConnectPlanted : public ::testing::TestWithParam<PlantCase> {};

TEST_P(UXCacheConnectPlanted, OnlyRootOrOwnUserServerIsUsed) {
  // Binding as one uid and connecting as another needs the right to switch users, so the test is
  // skipped without it.
  if (!tl::testing::CanSwitchUser()) GTEST_SKIP() << "needs root";
  tl::testing::TempRoot root;
  // The old layout: a run dir every user may create entries in.
  const std::string dir = tl::paths::RunDir();
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  // The mkdir mode is subject to the umask, while chmod sets the exact bits. With 01777 any uid
  // can bind a socket here, which sets up the case being tested.
  ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
  const std::string path = cacheparam_get_cache_socket();
  tl::testing::UserChild server(GetParam().server, [&] {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
    // Connecting to a local socket needs write permission on it, so 0666 leaves the decision to
    // the client's owner check and not to the file mode. No accept is needed, because connect
    // succeeds once the connection is queued.
    if (chmod(path.c_str(), 0666) != 0 || listen(fd, 5) != 0) return 2;
    return 0;  // the socket stays open while the child waits
  });
  ASSERT_TRUE(server.ready());
  EXPECT_EQ(tl::testing::RunAsUser(GetParam().client, [] {
              int sock = 99;
              // If a failed connect leaves sock at anything but -1, the child returns 100, which
              // is none of the expected results.
              int rc = UXCacheConnect(&sock);
              if (rc == UXC_OK) close(sock);
              else if (sock != -1) return 100;
              return rc;
            }),
            GetParam().expected);
}

// The names become part of the test names, which GoogleTest limits to letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Servers, UXCacheConnectPlanted,
    ::testing::Values(PlantCase{"OtherUsersSocketRefusedByRoot", tl::testing::kOtherUid, 0,
                                UXC_CONNECT_FAILED},
                      PlantCase{"OtherUsersSocketRefusedByUser", tl::testing::kOtherUid,
                                tl::testing::kUserUid, UXC_CONNECT_FAILED},
                      PlantCase{"RootDaemonUsedByUser", 0, tl::testing::kUserUid, UXC_OK},
                      PlantCase{"OwnUsersServerUsed", tl::testing::kUserUid,
                                tl::testing::kUserUid, UXC_OK}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UXCPinTransport, RoundTripAndPaddedLength) {
  struct Case {
    std::string pin;
    // Padding always adds 1 to 8 bytes: a PIN of 7 gives 8, one of 8 gives 16, and one of 126
    // gives 15 * 8 + 8 = 128.
    uint32_t cipherLength;
  } cases[] = {{"1", 8}, {"1234", 8}, {"1234567", 8}, {"12345678", 16}, {"123456789", 16},
               {std::string(126, '9'), 128}};
  for (const auto& c : cases) {
    const auto* pin = reinterpret_cast<const uint8_t*>(c.pin.data());
    uint8_t cipher[256];
    uint32_t cipherLength = 0;
    // A null output asks only for the size. The call answers the buffer error and stores the
    // length needed.
    ASSERT_EQ(UXCPinTransportEncrypt(4242, pin, c.pin.size(), nullptr, &cipherLength), 3);
    EXPECT_EQ(cipherLength, c.cipherLength);
    cipherLength = sizeof cipher;
    ASSERT_EQ(UXCPinTransportEncrypt(4242, pin, c.pin.size(), cipher, &cipherLength), 0) << c.pin;
    EXPECT_EQ(cipherLength, c.cipherLength);
    // std::search answers the end of the range when the PIN's bytes occur nowhere in the
    // ciphertext. Key and IV are fixed for a given diversifier, so the outcome is the same on
    // every run.
    EXPECT_EQ(std::search(cipher, cipher + cipherLength, pin, pin + c.pin.size()), cipher + cipherLength);
    uint8_t back[256];
    uint32_t backLength = sizeof back;
    ASSERT_EQ(UXCPinTransportDecrypt(4242, cipher, cipherLength, back, &backLength), 0) << c.pin;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), backLength), c.pin);
    // Another process's key does not give the PIN back (4242 and 5000
    // differ beyond the DES parity bits).
    backLength = sizeof back;
    // A wrong key usually fails the padding check, but garbage can pass it by chance, so a success
    // with a different PIN is accepted too.
    int other = UXCPinTransportDecrypt(5000, cipher, cipherLength, back, &backLength);
    EXPECT_TRUE(other != 0 || std::string(reinterpret_cast<char*>(back), backLength) != c.pin);
  }
  uint32_t n = 8;
  uint8_t b[8] = {};
  // 7 bytes are not a whole number of 8-byte blocks, and an empty PIN has nothing to encrypt, so
  // both are refused as bad parameters. The null PIN gets its own code because pointers are
  // checked before lengths.
  EXPECT_EQ(UXCPinTransportDecrypt(1, b, 7, b, &n), 2);
  EXPECT_EQ(UXCPinTransportEncrypt(1, b, 0, b, &n), 2);
  EXPECT_EQ(UXCPinTransportEncrypt(1, nullptr, 4, b, &n), 1);
}

}  // namespace
