// The bridge against a scripted reader side of the vpcd protocol (no pcscd).
#include "tl/e2e/vpcd_bridge.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tl/sim/models.h"

namespace tl::e2e {
namespace {

using sim::Bytes;
using sim::FromHex;
using sim::Hex;

// The reader side: listens on a loopback port, accepts the bridge.
class FakeReader {
 public:
  // The port in addr stays zero, so the kernel picks a free one and getsockname reads it back.
  // Listening starts here, not in Accept(), because the tests call Insert() first on the same
  // thread: the connection completes in the listen queue and is picked up afterwards.
  FakeReader() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listener_, 1), 0);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~FakeReader() {
    if (conn_ >= 0) close(conn_);
    close(listener_);
  }
  uint16_t port() const { return port_; }
  // Blocks until a connection is queued, so it has to follow a successful Insert().
  void Accept() { conn_ = accept(listener_, nullptr, nullptr); ASSERT_GE(conn_, 0); }

  void Send(const Bytes& payload) {
    // Length prefix, high byte first: a payload of 5 bytes goes out as 00 05 and then the 5 bytes.
    Bytes msg = {static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())};
    msg.insert(msg.end(), payload.begin(), payload.end());
    ASSERT_EQ(send(conn_, msg.data(), msg.size(), MSG_NOSIGNAL), static_cast<ssize_t>(msg.size()));
  }
  // One message; nullopt when the bridge closed the connection.
  std::optional<Bytes> Receive() {
    uint8_t head[2];
    if (!ReadFull(head, 2)) return std::nullopt;
    // A head of 00 2F gives 47 bytes. A head of 00 00 gives an empty payload, which callers can
    // tell from the nullopt of a closed connection.
    Bytes payload(size_t{head[0]} << 8 | head[1]);
    if (!payload.empty() && !ReadFull(payload.data(), payload.size())) return std::nullopt;
    return payload;
  }

 private:
  bool ReadFull(uint8_t* p, size_t n) {
    while (n > 0) {
      const ssize_t got = recv(conn_, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  int listener_ = -1;
  int conn_ = -1;
  uint16_t port_ = 0;
};

TEST(VpcdBridge, ControlCodesAndApdus) {
  FakeReader reader;
  std::shared_ptr<sim::SimCard> card = sim::MakeCardManagerCard({.model = sim::Model::kPiv, .t0_only = true});
  VpcdBridge bridge(card, {"127.0.0.1", reader.port()});
  ASSERT_TRUE(bridge.Insert());
  reader.Accept();
  EXPECT_TRUE(bridge.Inserted());

  reader.Send({0x04});  // get ATR
  EXPECT_EQ(Hex(reader.Receive().value_or(Bytes{})), Hex(sim::T0Atr(sim::Model::kPiv)));
  reader.Send({0x01});  // power on: no answer; protocol from the ATR
  reader.Send(FromHex("8011000001AA"));   // unknown INS of the card manager
  // The power-on before it sent nothing back, so the first message to arrive has to belong to this
  // command; a stray reply would show up here.
  EXPECT_EQ(Hex(reader.Receive().value_or(Bytes{})), "6D00");
  // Checked after the answer, which proves that the serving thread has already handled the
  // power-on sent before the command.
  EXPECT_EQ(card->Protocol(), 0);
  reader.Send(FromHex("FFFFFFFFFFFFFFFFFFFFFFFFFF"));  // filler delivered as is
  EXPECT_EQ(Hex(reader.Receive().value_or(Bytes{})), "6E00");
  reader.Send({0x02});  // reset: no answer
  reader.Send({0x00});  // power off: no answer
  reader.Send(FromHex("80CA9F7F2D"));
  EXPECT_EQ(reader.Receive().value_or(Bytes{}).size(), 47u);
  // The four control codes are not counted, only the three longer payloads. The count goes up
  // before the answer is sent, so it is current once Receive() returns.
  EXPECT_EQ(bridge.Commands(), 3u);

  const auto log = card->Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(Hex(log[1].command), "FFFFFFFFFFFFFFFFFFFFFFFFFF");
}

TEST(VpcdBridge, RemoveSwitchClosesTheConnection) {
  FakeReader reader;
  std::shared_ptr<sim::SimCard> card = sim::MakeCardManagerCard();
  VpcdBridge bridge(card, {"127.0.0.1", reader.port()});
  ASSERT_TRUE(bridge.Insert());
  reader.Accept();
  card->AddSwitch(sim::Switch::Of(sim::SwitchKind::kRemove).OnIns(0xCA));
  reader.Send(FromHex("80CA9F7F2D"));
  EXPECT_EQ(reader.Receive(), std::nullopt);  // closed, no answer
  // Serve() clears connected_ before it shuts the socket down, so seeing the end of the stream is
  // enough to make this check free of a race.
  EXPECT_FALSE(bridge.Inserted());
  EXPECT_TRUE(card->Removed());

  // Inserting again puts the card back and reconnects.
  ASSERT_TRUE(bridge.Insert());
  // The new connection only waits in the listen queue; Insert() needs no Accept() to succeed.
  EXPECT_FALSE(card->Removed());
}

TEST(VpcdBridge, MuteAnswersEmpty) {
  FakeReader reader;
  std::shared_ptr<sim::SimCard> card = sim::MakeCardManagerCard();
  VpcdBridge bridge(card, {"127.0.0.1", reader.port()});
  ASSERT_TRUE(bridge.Insert());
  reader.Accept();
  card->AddSwitch(sim::Switch::Of(sim::SwitchKind::kMute).OnIns(0xCA));
  reader.Send(FromHex("80CA9F7F2D"));
  // An empty message, not nullopt: the mute leaves the connection open until Remove() ends it.
  EXPECT_EQ(reader.Receive(), Bytes{});
  bridge.Remove();
  EXPECT_FALSE(bridge.Inserted());
  EXPECT_EQ(reader.Receive(), std::nullopt);
}

TEST(VpcdBridge, InsertFailsWithoutReader) {
  uint16_t port;
  {
    // Borrows a free port and gives it up at the end of the block, so that nothing listens there.
    FakeReader gone;
    port = gone.port();
  }
  VpcdBridge bridge(sim::MakeCardManagerCard(), {"127.0.0.1", port});
  // Refused connections are retried every 20 ms until the 100 ms have passed.
  EXPECT_FALSE(bridge.Insert(std::chrono::milliseconds(100)));
  EXPECT_FALSE(bridge.Inserted());
}

}  // namespace
}  // namespace tl::e2e
