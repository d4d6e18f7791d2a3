// The connection server over a real socket: the message time limit, and the
// order in which what waits at its listener is served.
#include "server.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tl/pinprompt.h"
#include "tl/test_support.h"
#include "uxcache.h"

namespace tl::cached {
namespace {

constexpr std::chrono::milliseconds kLimit{100};
const Peer kPeer{1000, 1000, 4321};

class SocketServe : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ready());
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    client_ = pair[0];
    server_.Serve(pair[1], kPeer);
  }
  void TearDown() override { close(client_); }

  bool Send(uint32_t command, uint32_t handle, uint32_t length, size_t bytes = UXC_HEADER_SIZE) {
    uint8_t packet[UXC_HEADER_SIZE];
    uint32_t id[UXC_ID_WORDS] = {1};
    UXCFillHeaderPacket(packet, UXC_DIR_CLIENT, 9, command, handle, id, 0, length);
    return writen(client_, packet, bytes) == static_cast<ssize_t>(bytes);
  }
  // The reply's status, or -1 when the stream ended instead.
  int ReplyStatus() {
    UXCHeader reply;
    if (readn(client_, &reply, sizeof reply) != static_cast<ssize_t>(sizeof reply)) return -1;
    return static_cast<int>(reply.status);
  }
  // The server closed its end, within the bound.
  bool Ended(int boundMs = 20000) {
    for (;;) {
      pollfd p{client_, POLLIN, 0};
      if (poll(&p, 1, boundMs) <= 0) return false;
      uint8_t byte;
      const ssize_t n = read(client_, &byte, 1);
      if (n <= 0) return n == 0;
    }
  }

  Store store_;
  pinprompt::ScriptedBackend backend_;
  PromptPlaces prompts_{backend_, 1};
  ConnectionCount connections_;
  ConnectionServer server_{store_, prompts_, connections_, {.messageTimeLimit = kLimit}};
  int client_ = -1;
};

TEST_F(SocketServe, HalfHeaderEndsTheConnectionAfterTheLimit) {
  ASSERT_TRUE(Send(UXC_CMD_CHECK, 0, 0, 10));
  EXPECT_TRUE(Ended());
}

TEST_F(SocketServe, HalfPayloadAnswersIoErrorAndEnds) {
  const uint8_t part[3] = {1, 2, 3};
  ASSERT_TRUE(Send(UXC_CMD_SET, UXC_HANDLE(UXC_TYPE_CARD, 0), 10));
  ASSERT_EQ(writen(client_, part, sizeof part), 3);
  EXPECT_EQ(ReplyStatus(), UXC_IO_ERROR);
  EXPECT_TRUE(Ended());
}

TEST_F(SocketServe, IdleConnectionStaysOpenPastTheLimit) {
  ASSERT_TRUE(Send(UXC_CMD_CHECK, 0, 0));
  EXPECT_EQ(ReplyStatus(), UXC_BAD_HANDLE);
  EXPECT_FALSE(Ended(static_cast<int>(kLimit.count() * 3)));  // nothing in flight
  ASSERT_TRUE(Send(UXC_CMD_CHECK, 0, 0));
  EXPECT_EQ(ReplyStatus(), UXC_BAD_HANDLE);
}

// The server's Run on a listener of its own, with one worker, so that the
// connections are served in the order they are handed on.
class ListenerServe : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ready());
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener_, 0);
    // Abstract: every uid reaches it, whatever folder the test runs in.
    const std::string name = "tl-listener-test-" + std::to_string(getpid());
    address_.sun_family = AF_UNIX;
    std::memcpy(address_.sun_path + 1, name.data(), name.size());
    length_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address_), length_), 0);
    ASSERT_EQ(listen(listener_, kListenBacklog), 0);
  }
  void TearDown() override {
    Stop();
    close(listener_);
  }
  void Start() {
    ASSERT_EQ(pipe2(stop_, O_CLOEXEC), 0);
    run_ = std::thread([this] { server_.Run(listener_, stop_[0]); });
  }
  void Stop() {
    if (!run_.joinable()) return;
    (void)!write(stop_[1], "x", 1);
    run_.join();
    close(stop_[0]);
    close(stop_[1]);
  }
  // Connects s (made by this process) as the calling process, and sends a
  // request its connection answers at once.
  int ConnectAndAsk(int s) {
    uint8_t packet[UXC_HEADER_SIZE];
    uint32_t id[UXC_ID_WORDS] = {1, static_cast<uint32_t>(getpid())};
    UXCFillHeaderPacket(packet, UXC_DIR_CLIENT, 1, UXC_CMD_CHECK, 0, id, 0, 0);
    if (connect(s, reinterpret_cast<sockaddr*>(&address_), length_) != 0) return 1;
    return writen(s, packet, sizeof packet) == static_cast<ssize_t>(sizeof packet) ? 0 : 2;
  }
  // A whole round trip as uid: its ranges are looked up and kept after it.
  int RoundTripAs(uid_t uid) {
    return tl::testing::RunAsUser(uid, [&] {
      const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      UXCHeader reply;
      if (s < 0 || ConnectAndAsk(s) != 0) return 1;
      return readn(s, &reply, sizeof reply) == static_cast<ssize_t>(sizeof reply) ? 0 : 2;
    });
  }

  Store store_;
  pinprompt::ScriptedBackend backend_;
  PromptPlaces prompts_{backend_, 1};
  ConnectionCount connections_;
  ConnectionServer server_{store_, prompts_, connections_, {.workers = 1}};
  int listener_ = -1;
  sockaddr_un address_{};
  socklen_t length_ = 0;
  int stop_[2] = {-1, -1};
  std::thread run_;
};

// One user's connections wait at the listener, then one of another user's:
// the other user's is answered right after the first of the flood's, not
// behind all of them.
TEST_F(ListenerServe, UnderAFlood_AnotherUsersConnectionWaitsBehindNoQueue) {
  if (!tl::testing::CanSwitchUser()) GTEST_SKIP() << "needs root";
  constexpr int kFlood = 12;
  Start();
  ASSERT_EQ(RoundTripAs(tl::testing::kUserUid), 0);
  ASSERT_EQ(RoundTripAs(tl::testing::kOtherUid), 0);
  Stop();

  // Made here, connected by children of each uid: this process holds them.
  std::vector<int> sockets;
  for (int i = 0; i <= kFlood; ++i) sockets.push_back(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  for (int s : sockets) ASSERT_GE(s, 0);
  tl::testing::UserChild flood(tl::testing::kUserUid, [&] {
    for (int i = 0; i < kFlood; ++i)
      if (ConnectAndAsk(sockets[i]) != 0) return 1;
    return 0;
  });
  ASSERT_TRUE(flood.ready());
  tl::testing::UserChild other(tl::testing::kOtherUid, [&] { return ConnectAndAsk(sockets[kFlood]); });
  ASSERT_TRUE(other.ready());

  // Each answer as it comes: how many of the flood's came strictly before
  // the other user's (answers seen in one look count as at once).
  Start();
  std::vector<bool> answered(sockets.size(), false);
  int floodBefore = -1;
  int seen = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (seen < static_cast<int>(sockets.size()) && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> looks;
    for (int s : sockets) looks.push_back({s, POLLIN, 0});
    ASSERT_GE(poll(looks.data(), looks.size(), 10), 0);
    const int before = seen;
    for (size_t i = 0; i < looks.size(); ++i) {
      if (answered[i] || !(looks[i].revents & POLLIN)) continue;
      answered[i] = true;
      ++seen;
      if (i == static_cast<size_t>(kFlood)) floodBefore = before;
    }
  }
  ASSERT_EQ(seen, kFlood + 1) << "every connection answered";
  EXPECT_LE(floodBefore, 1) << "the flood's connections answered before the other user's";
  // The later child first: it holds a copy of the earlier one's release.
  EXPECT_EQ(other.Finish(), 0);
  EXPECT_EQ(flood.Finish(), 0);
  for (int s : sockets) close(s);
}

}  // namespace
}  // namespace tl::cached
