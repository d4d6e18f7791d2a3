/*
 * Drives the USB layer directly, without pcscd, against simulated readers that the test rig
 * serves. A test builds a rig, opens a device on it, prepares the reader with queued replies or
 * faults, and then makes the driver call. It judges the call by its return value, by the device's
 * fields and by what the reader recorded: transfers asked for, halts cleared, resets, messages
 * sent. Faults and replies have to be in place before the call, since the call itself consumes
 * them.
 */
#include "usb.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include "bundle_info.h"
#include "ccid_messages.h"
#include "test/reader_rig.h"
#include "tl/sim/models.h"
#include "tl/usbreader/simwire.h"

namespace tl::usbreader {
namespace {

using testing::ReaderRig;
using sim::Bytes;
using sim::CcidFault;

// Values count up from `start` and wrap after 255, so the halves of a 128-byte pattern differ and
// a repeated or swapped half shows.
Bytes Pattern(size_t n, uint8_t start = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i);
  return b;
}

TEST(OpenUSB, OpensTheSimulatedReaderAndBuildsItsIniPath) {
  ReaderRig rig(kBuildV3);
  ASSERT_TRUE(rig.Open(rig.device, 2));
  EXPECT_EQ(rig.device.location_id, 1u);
  EXPECT_EQ(ReaderInfoCount, 1u);
  // The index passed to Open (2) ends the file name, and the product id 0x0103 names the
  // directory.
  EXPECT_EQ(rig.device.ini_path, rig.root.Path("ini/marrowby_v3/0103/doz3udo_2.ini"));
  ASSERT_FALSE(rig.log.lines.empty());
  EXPECT_EQ(rig.log.lines.back(), "2 INI file is [" + rig.device.ini_path + "]\n");
  EXPECT_EQ(CloseUSB(rig.device), 1);
  EXPECT_EQ(rig.device.usb, nullptr);
}

TEST(OpenUSB, BufferSizeComesFromTheReadersOwnFile) {
  ReaderRig rig;
  // Written before Open, because the buffers are sized while the device is opened; the suffix _1
  // has to match the index 1 given below.
  rig.root.WriteFile("ini/marrowby_v2/0102/doz3udo_1.ini", "BufferSize 262144\n");
  ASSERT_TRUE(rig.Open(rig.device, 1));
  EXPECT_EQ(rig.device.smartcard->SmartcardRequest.Buffer.size(), 262144u);
  EXPECT_EQ(rig.device.smartcard->SmartcardReply.Buffer.size(), 262144u);
}

TEST(OpenUSB, SecondChannelTakesTheNextReaderAndNeverSeizes) {
  ReaderRig rig(kBuildV2, 2);
  DEVICE_EXTENSION second;
  DEVICE_EXTENSION third;
  ASSERT_TRUE(rig.Open(rig.device, 0));
  ASSERT_TRUE(rig.Open(second, 1));
  EXPECT_EQ(rig.device.location_id, 1u);
  EXPECT_EQ(second.location_id, 2u);
  EXPECT_NE(rig.device.ini_path, second.ini_path);
  // Both readers are held: a third channel finds none and takes none away.
  EXPECT_FALSE(rig.Open(third, 2));
  // One open per reader so far: the failed third attempt opened neither of them again.
  EXPECT_EQ(rig.servers[0]->Opens() + rig.servers[1]->Opens(), 2);
  // Released, the reader can be taken again.
  EXPECT_EQ(CloseUSB(second), 1);
  EXPECT_TRUE(rig.Open(third, 2));
  // The first device still holds location 1, so only the released location 2 can be found.
  EXPECT_EQ(third.location_id, 2u);
  CloseUSB(third);
}

TEST(OpenUSB, ReaderHeldByAnotherProcessIsSkipped) {
  ReaderRig rig;
  // Another holder: a connection that opened the device first.
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, rig.servers[0]->path().c_str());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  uint8_t open[simwire::kRequestHeader] = {static_cast<uint8_t>(simwire::Op::kOpen)};
  uint8_t reply[simwire::kReplyHeader + simwire::kOpenReply];
  ASSERT_TRUE(simwire::WriteFull(fd, open, sizeof open));
  // Waiting for the whole reply ensures that the server has handled this open before the driver
  // tries its own; a leading 0 means that it was granted.
  ASSERT_TRUE(simwire::ReadFull(fd, reply, sizeof reply));
  ASSERT_EQ(simwire::GetU32(reply), 0u);

  // The connection stays open across this call, so the reader is still held when the driver looks
  // for one.
  EXPECT_FALSE(rig.Open());
  close(fd);
}

// Vendor and product ids pair up by position. Two vendors against one product leave an entry
// without a partner, and the open fails before any reader is contacted, although the one product
// listed is the rig's own.
TEST(OpenUSB, MismatchedIdArraysFail) {
  ReaderRig rig;
  rig.root.WriteFile("bundle/Contents/Info.plist",
                     "<plist><dict><key>CFBundleIdentifier</key><string>com.marrowby.tltusbv2</string>"
                     "<key>ifdVendorID</key><array><string>0x2F5A</string><string>0x2F5A</string></array>"
                     "<key>ifdProductID</key><array><string>0x0102</string></array></dict></plist>");
  SetInfoPlistPath(rig.root.Path("bundle/Contents/Info.plist"));
  EXPECT_FALSE(rig.Open());
  EXPECT_EQ(rig.servers[0]->Opens(), 0);
}

TEST(OpenUSB, OtherProductIsNotMatched) {
  ReaderRig rig;
  SetInfoPlistPath(testing::PlistOf(kBuildV3));  // lists 0x0103, the reader is 0x0102
  EXPECT_FALSE(rig.Open());
}

// Gives each test a freshly opened reader; the assertion in SetUp keeps a test body from running
// on a device that failed to open.
class ReadUSBTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(rig.Open()); }
  ReaderRig rig;
};

TEST_F(ReadUSBTest, OneTransferOf128BytesServesTwoReadsOf64) {
  rig.device.large_transfer = 1;
  const Bytes data = Pattern(128);
  rig.reader.QueueReply(data);
  uint8_t first[64];
  uint8_t second[64];
  ASSERT_EQ(ReadUSB(rig.device, 100, 64, first), 64u);
  ASSERT_EQ(ReadUSB(rig.device, 100, 64, second), 64u);
  EXPECT_EQ(Bytes(first, first + 64), Bytes(data.begin(), data.begin() + 64));
  EXPECT_EQ(Bytes(second, second + 64), Bytes(data.begin() + 64, data.end()));
  // The first read fills the ring with all 128 bytes and takes 64; the second is served from the
  // ring alone. Hence one request, of kMaxBulkRead bytes and not of the 64 asked for.
  EXPECT_EQ(rig.reader.InRequests(), std::vector<size_t>{1024});
}

TEST_F(ReadUSBTest, WithoutLargeTransfersThePipeIsAskedForTheCallersLength) {
  rig.reader.QueueReply(Pattern(100));
  uint8_t buf[100];
  EXPECT_EQ(ReadUSB(rig.device, 100, 64, buf), 64u);
  EXPECT_EQ(ReadUSB(rig.device, 100, 64, buf), 36u);
  // Each call needs a transfer of its own here: 64 of the 100 bytes come with the first and the
  // remaining 36 with the second.
  EXPECT_EQ(rig.reader.InRequests(), (std::vector<size_t>{64, 64}));
}

TEST_F(ReadUSBTest, RingWrapsAroundItsEnd) {
  rig.device.large_transfer = 1;
  uint8_t buf[1000];
  // Each round moves 1000 bytes: 600 go out first, and the next read gets the 400 left, since the
  // ring is not refilled while it holds data. The pattern starts one higher each round, so bytes
  // left over from an earlier round would not compare equal.
  for (uint8_t round = 0; round < 3; ++round) {
    const Bytes data = Pattern(1000, round);
    rig.reader.QueueReply(data);
    ASSERT_EQ(ReadUSB(rig.device, 100, 600, buf), 600u);
    ASSERT_EQ(ReadUSB(rig.device, 100, 600, buf + 600), 400u);
    EXPECT_EQ(Bytes(buf, buf + 1000), data) << "round " << int{round};
  }
}

TEST_F(ReadUSBTest, OneFailedTransferIsRetried) {
  rig.reader.AddFault(CcidFault::ReadFailures(1));
  rig.reader.QueueReply(Pattern(10));
  uint8_t buf[10];
  EXPECT_EQ(ReadUSB(rig.device, 100, 10, buf), 10u);
  EXPECT_EQ(rig.reader.Resets(), 0);
}

// The second failure uses up the single retry, so the read returns 0 and the queued reply is not
// delivered by this call.
TEST_F(ReadUSBTest, TwoFailedTransfersResetTheDevice) {
  rig.reader.AddFault(CcidFault::ReadFailures(2));
  rig.reader.QueueReply(Pattern(10));
  uint8_t buf[10];
  EXPECT_EQ(ReadUSB(rig.device, 100, 10, buf), 0u);
  EXPECT_EQ(rig.reader.Resets(), 1);
}

// A halted pipe is cleared, not reset (a reset would deactivate the card):
// the read that met it fails, the next one is served.
TEST_F(ReadUSBTest, HaltedInPipeIsClearedAndOnlyThatReadFails) {
  rig.reader.AddFault(CcidFault::StallIn());
  uint8_t buf[10];
  EXPECT_EQ(ReadUSB(rig.device, 100, 10, buf), 0u);
  EXPECT_EQ(rig.device.last_read, ReadEnd::kStall);
  // One request only: unlike a failed transfer, a halt is not tried again within the same read.
  EXPECT_EQ(rig.reader.InRequests().size(), 1u);
  EXPECT_EQ(rig.reader.ClearedHalts(true), 1);
  EXPECT_EQ(rig.reader.Resets(), 0);
  EXPECT_FALSE(rig.device.usb->InStalled());
  rig.reader.QueueReply(Pattern(10));
  EXPECT_EQ(ReadUSB(rig.device, 100, 10, buf), 10u);
  ASSERT_FALSE(rig.log.lines.empty());
  EXPECT_EQ(rig.log.lines.back(),
            "4 tltusbv2 reader 0: the bulk-in pipe halted; its halt was cleared, the command failed");
}

TEST_F(ReadUSBTest, HaltedOutPipeIsClearedAndOnlyThatWriteFails) {
  rig.reader.AddFault(CcidFault::StallOut());
  const Bytes msg = CcidBuildSlotStatus().bytes;
  // The driver does not repeat the message after clearing the halt; a caller that gets 0 has to
  // send it again.
  EXPECT_EQ(WriteUSB(rig.device, msg.size(), msg.data()), 0u);
  EXPECT_EQ(rig.reader.ClearedHalts(false), 1);
  EXPECT_EQ(rig.reader.Resets(), 0);
  EXPECT_FALSE(rig.device.usb->OutStalled());
  EXPECT_EQ(WriteUSB(rig.device, msg.size(), msg.data()), msg.size());
  EXPECT_EQ(rig.reader.Queued(), 1u);  // the second one reached the reader
}

TEST_F(ReadUSBTest, WriteGoesOutAsOneTransfer) {
  const Bytes msg = CcidBuildSlotStatus().bytes;
  EXPECT_EQ(WriteUSB(rig.device, msg.size(), msg.data()), msg.size());
  EXPECT_EQ(rig.LastSent(), msg);
}

// Slot status: the card's state, and what a reader that answers wrongly or
// not at all leaves.
struct SlotCase {
  const char* name;
  bool card;            // a card in the reader
  bool known_present;   // the state known before the query
  // Applied after the open and just before the query; null leaves the reader answering normally.
  std::function<void(sim::CcidReader&)> fault;
  // Expected both as the return value and as the stored flag.
  int expected;
};
// Makes GoogleTest show the case's name in its output instead of the struct's raw bytes.
void PrintTo(const SlotCase& c, std::ostream* os) { *os << c.name; }

class SlotStatusTest : public ::testing::TestWithParam<SlotCase> {};

// Where a reply should be believed, the known state is the opposite of the true one, so an
// unchanged flag cannot pass for a fresh answer.
TEST_P(SlotStatusTest, ReportsPresenceAndKeepsStateWithoutAReply) {
  const SlotCase& c = GetParam();
  ReaderRig rig;
  ASSERT_TRUE(rig.Open());
  if (c.card) rig.reader.Insert(sim::MakeCardManagerCard());
  rig.device.card_present = c.known_present ? 1 : 0;
  if (c.fault) c.fault(rig.reader);
  EXPECT_EQ(GetCardStatus(rig.device), c.expected);
  EXPECT_EQ(rig.device.card_present, c.expected);
  // The flag is kept in two places, and both have to follow the query.
  EXPECT_EQ(rig.device.smartcard->ReaderExtension->card_present, c.expected);
  // Equal down to the sequence byte: no reply is owed yet, so the query keeps the sequence it was
  // built with.
  EXPECT_EQ(rig.reader.Sent().front(), CcidBuildSlotStatus().bytes);
}

// A complete CCID data block: type 0x80, little-endian length 2, slot 0, sequence 0x6F, three zero
// bytes, then the two data bytes 90 00; 12 bytes in all.
const Bytes kStaleDataBlock = {0x80, 0x02, 0, 0, 0, 0, 0x6F, 0x00, 0x00, 0x00, 0x90, 0x00};

// Silence is tried with both known states, to show that the old value is kept and not a fixed
// default. In the last case the stale block comes ahead of the real reply, so the query has to
// read on to reach the 0.
INSTANTIATE_TEST_SUITE_P(
    GetCardStatus, SlotStatusTest,
    ::testing::Values(
        SlotCase{"Present", true, false, nullptr, 1},
        SlotCase{"Absent", false, true, nullptr, 0},
        SlotCase{"SilentKeepsPresent", true, true,
                 [](sim::CcidReader& r) { r.AddFault(CcidFault::NoReply(0x65)); }, 1},
        SlotCase{"SilentKeepsAbsent", true, false,
                 [](sim::CcidReader& r) { r.AddFault(CcidFault::NoReply(0x65)); }, 0},
        SlotCase{"WrongSequenceKeepsState", false, true,
                 [](sim::CcidReader& r) {
                   // The reader is empty, yet 1 is expected: a reply with another sequence is not
                   // taken as this poll's answer, so the absence it reports leaves the flag alone.
                   r.AddFault(CcidFault::WrongSequence(0x65));
                 },
                 1},
        SlotCase{"StaleReplyIsDropped", false, true,
                 [](sim::CcidReader& r) { r.QueueReply(kStaleDataBlock); }, 0}),
    [](const ::testing::TestParamInfo<SlotCase>& info) { return info.param.name; });

// Ten of the stale block's 12 bytes are still in the ring when the query starts. Were they kept,
// the query would read the middle of an old message as the start of its reply.
TEST_F(ReadUSBTest, StaleBytesInTheRingAreDroppedBeforeASlotStatus) {
  rig.reader.Insert(sim::MakeCardManagerCard());
  rig.device.large_transfer = 1;
  rig.reader.QueueReply(kStaleDataBlock);
  uint8_t two[2];
  ASSERT_EQ(ReadUSB(rig.device, 100, 2, two), 2u);  // the rest stays in the ring
  EXPECT_EQ(GetCardStatus(rig.device), 1);
}

TEST_F(ReadUSBTest, ExchangeOperations) {
  ExchangeBlock block{};
  // No card is inserted, so the 1 read back below comes from this flag and not from a query to the
  // reader.
  rig.device.card_present = 1;
  EXPECT_EQ(ioctl_scr(rig.device, kOpCardPresent, block), 2);
  EXPECT_EQ(block.read[0], 1);
  EXPECT_EQ(block.read_length, 1u);
  EXPECT_EQ(ioctl_scr(rig.device, kOpNothing, block), 0);
  // An operation code outside the defined ones gives a negative result, which cannot be mistaken
  // for a length.
  EXPECT_EQ(ioctl_scr(rig.device, 22, block), -19);
  const Bytes msg = CcidBuildSlotStatus().bytes;
  std::memcpy(block.write, msg.data(), msg.size());
  block.write_length = static_cast<uint32_t>(msg.size());
  EXPECT_EQ(ioctl_scr(rig.device, kOpWrite, block), 10);
  block.read_length = 0;  // 0 asks for 2048
  // Fetches the reply to the message written just above, so the write has to come first. A slot
  // status is a bare 10-byte header, and the result repeats the length stored in the block.
  EXPECT_EQ(ioctl_scr(rig.device, kOpRead, block), 10);
  EXPECT_EQ(block.read_length, 10u);
  EXPECT_EQ(block.read[0], 0x81);
}

}  // namespace
}  // namespace tl::usbreader
