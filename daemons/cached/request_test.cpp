// The request server over a real socket: the message time limit.
#include "request.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "tl/pinprompt.h"
#include "uxcache.h"

namespace tl::cached {
namespace {

constexpr std::chrono::milliseconds kLimit{100};
const Peer kPeer{1000, 1000, 4321};

class SocketServe : public ::testing::Test {
 protected:
  void SetUp() override {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    client_ = pair[0];
    server_ = pair[1];
    served_ = std::async(std::launch::async, [this] {
      SocketStream stream(server_, kLimit);
      ServeConnection(stream, kPeer, store_, prompts_);
    });
  }
  void TearDown() override {
    close(client_);
    served_.wait();
    close(server_);
  }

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
  bool Ended() { return served_.wait_for(std::chrono::seconds(20)) == std::future_status::ready; }

  Store store_;
  pinprompt::ScriptedBackend backend_;
  PromptPlaces prompts_{backend_, 1};
  int client_ = -1;
  int server_ = -1;
  std::future<void> served_;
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
  std::this_thread::sleep_for(kLimit * 3);  // nothing in flight
  EXPECT_EQ(served_.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  ASSERT_TRUE(Send(UXC_CMD_CHECK, 0, 0));
  EXPECT_EQ(ReplyStatus(), UXC_BAD_HANDLE);
}

}  // namespace
}  // namespace tl::cached
