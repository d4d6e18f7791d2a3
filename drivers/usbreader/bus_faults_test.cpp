// What the driver does with the faults of a reader on a real USB bus
// (bus_faults.h), in-process on the simulated reader: the reply that is not
// the command's own, the cut one, the silent poll, the halted pipe, and the
// one log line of each. usbreader_e2e_test runs the same faults through
// pcscd (RealBus).
#include "bus_faults.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ccid_messages.h"
#include "ifd_ops.h"
#include "ifdhandler.h"
#include "status.h"
#include "test/reader_rig.h"
#include "tl/sim/apdu.h"
#include "tl/sim/atr.h"
#include "tl/sim/models.h"
#include "usb.h"

namespace tl::usbreader {
namespace {

using sim::Bytes;
using sim::CcidFault;
using testing::ReaderRig;

// Answers each command with `size` bytes of its INS and 90 00, so that the
// answers of two commands differ.
class EchoCard : public sim::Card {
 public:
  explicit EchoCard(size_t size, Bytes atr = sim::T0Atr(sim::Model::kGsc))
      : size_(size), atr_(std::move(atr)) {}
  Bytes Atr() const override { return atr_; }
  void SetProtocol(int) override {}
  Bytes Transmit(const Bytes& command) override {
    Bytes b(size_, command.size() > 1 ? command[1] : 0);
    b.push_back(0x90);
    b.push_back(0x00);
    return b;
  }
  void Reset() override {}
  void set_size(size_t size) { size_ = size; }

 private:
  size_t size_;
  Bytes atr_;
};

Bytes Command(uint8_t ins) { return {0x80, ins, 0x00, 0x00, 0x00}; }

Bytes AnswerTo(uint8_t ins, size_t size) {
  Bytes b(size, ins);
  b.push_back(0x90);
  b.push_back(0x00);
  return b;
}

size_t LinesWith(const testing::RecordingLog& log, const std::string& text) {
  size_t n = 0;
  for (const std::string& line : log.lines) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

class BusFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig.Open());
    rig.log.lines.clear();  // the ini path's line
  }

  // A T=0 card whose answers carry `size` data bytes, powered on.
  void PowerOn(size_t size) {
    card = std::make_shared<EchoCard>(size);
    rig.reader.Insert(card);
    PowerRecord power;
    power.function = 3;
    ASSERT_EQ(IFDPowerControl(rig.device, power), kStatusSuccess);
    rig.reader.ClearSent();
    rig.log.lines.clear();
  }

  DriverStatus Transmit(uint8_t ins, Bytes* answer) {
    answer->assign(4096, 0);
    ReplyOut out{answer->data(), answer->size()};
    const DriverStatus rc = IFDTransmitRaw(rig.device, Command(ins), &out);
    answer->resize(out.length);
    return rc;
  }

  ReaderRig rig;
  std::shared_ptr<EchoCard> card;
};

TEST_F(BusFaultsTest, ZeroLengthPacketAfterAWholePacketReplyIsNoReply) {
  rig.reader.SetZeroLengthPackets(true);
  PowerOn(52);  // 10 + 52 + 2: one whole packet of 64 bytes
  Bytes answer;
  ASSERT_EQ(Transmit(0x10, &answer), kStatusSuccess);
  EXPECT_EQ(answer, AnswerTo(0x10, 52));
  ASSERT_EQ(Transmit(0x11, &answer), kStatusSuccess);
  EXPECT_EQ(answer, AnswerTo(0x11, 52));
  // The second command's first read brought the packet of nothing.
  EXPECT_EQ(rig.reader.InRequests(), (std::vector<size_t>{64, 64, 64}));
  EXPECT_EQ(rig.reader.Queued(), 1u);  // the second reply's own packet of nothing
  EXPECT_TRUE(rig.log.lines.empty());  // nothing wrong with that
}

struct StrayCase {
  const char* name;
  CcidFault fault;
  const char* line;
};
void PrintTo(const StrayCase& c, std::ostream* os) { *os << c.name; }

class StrayReplyTest : public BusFaultsTest, public ::testing::WithParamInterface<StrayCase> {};

// A reply that is not the command's own is discarded and the command's own
// is read after it; the next command gets its own too.
TEST_P(StrayReplyTest, IsDiscardedAndTheCommandsOwnReplyRead) {
  PowerOn(4);
  rig.reader.AddFault(GetParam().fault);
  Bytes answer;
  ASSERT_EQ(Transmit(0x20, &answer), kStatusSuccess);
  EXPECT_EQ(answer, AnswerTo(0x20, 4));
  ASSERT_EQ(Transmit(0x21, &answer), kStatusSuccess);
  EXPECT_EQ(answer, AnswerTo(0x21, 4));
  EXPECT_EQ(rig.reader.Queued(), 0u);
  ASSERT_EQ(rig.log.lines.size(), 1u);
  EXPECT_EQ(rig.log.lines[0], std::string("4 tltusbv2 reader 0: ") + GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    BusFaults, StrayReplyTest,
    ::testing::Values(
        StrayCase{"StaleSlotStatusFirst", CcidFault::StaleFirst(0x6F),
                  "discarded a reply (type 0x81, slot 0, sequence 0x65, 10 bytes) that is not the "
                  "reply to the command 0x6F (sequence 0x6F)"},
        StrayCase{"WrongSequenceFirst", CcidFault::WrongSequenceFirst(0x6F),
                  "discarded a reply (type 0x80, slot 0, sequence 0x70, 16 bytes) that is not the "
                  "reply to the command 0x6F (sequence 0x6F)"},
        StrayCase{"OtherSlotFirst",
                  CcidFault::StaleFirst(0x6F, sim::FromHex("8002000000016F0000009000")),
                  "discarded a reply (type 0x80, slot 1, sequence 0x6F, 12 bytes) that is not the "
                  "reply to the command 0x6F (sequence 0x6F)"}),
    [](const ::testing::TestParamInfo<StrayCase>& info) { return info.param.name; });

TEST_F(BusFaultsTest, OneLineAMinuteForEachKindOfFault) {
  PowerOn(4);
  Bytes answer;
  for (uint8_t ins = 0x30; ins < 0x33; ++ins) {
    rig.reader.AddFault(CcidFault::StaleFirst(0x6F));
    ASSERT_EQ(Transmit(ins, &answer), kStatusSuccess);
    EXPECT_EQ(answer, AnswerTo(ins, 4));
  }
  rig.reader.AddFault(CcidFault::CutHeader(0x6F));
  EXPECT_EQ(Transmit(0x33, &answer), kStatusUnsuccessful);
  EXPECT_EQ(LinesWith(rig.log, "discarded a reply"), 1u);
  EXPECT_EQ(LinesWith(rig.log, "ended before its 10-byte header"), 1u);
  EXPECT_EQ(rig.log.lines.size(), 2u);
}

struct CutCase {
  const char* name;
  CcidFault fault;
  size_t answer_size;
  std::vector<size_t> reads;  // bulk-in sizes the failed command asked for
  const char* line;
};
void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class CutReplyTest : public BusFaultsTest, public ::testing::WithParamInterface<CutCase> {};

// The bytes that came show that the reply cannot be whole: the command fails
// at once, with no wait for bytes that cannot come, and the next one works.
TEST_P(CutReplyTest, FailsTheCommandAtOnce) {
  const CutCase& c = GetParam();
  rig.reader.SetRealTiming(true);  // a read for bytes that never come would wait its 60 s
  rig.reader.SetZeroLengthPackets(true);
  PowerOn(c.answer_size);
  rig.reader.AddFault(c.fault);
  Bytes answer;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Transmit(0x40, &answer), kStatusUnsuccessful);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_TRUE(answer.empty());
  EXPECT_EQ(rig.reader.InRequests(), c.reads);
  EXPECT_EQ(rig.reader.Resets(), 0);
  ASSERT_EQ(rig.log.lines.size(), 1u);
  EXPECT_EQ(rig.log.lines[0], std::string("4 tltusbv2 reader 0: ") + c.line);
  ASSERT_EQ(Transmit(0x41, &answer), kStatusSuccess);
  EXPECT_EQ(answer, AnswerTo(0x41, c.answer_size));
}

INSTANTIATE_TEST_SUITE_P(
    BusFaults, CutReplyTest,
    ::testing::Values(
        CutCase{"CutHeader", CcidFault::CutHeader(0x6F), 4, {64},
                "a reply of 6 bytes ended before its 10-byte header; the command 0x6F failed"},
        CutCase{"LengthSixteenMoreThanSent", CcidFault::LongerLength(0x6F, 16), 4, {64},
                "a reply announcing 22 data bytes ended after 6; the command 0x6F failed at once"},
        CutCase{"CutToHalfItsData", CcidFault::Cut(0x6F, 10 + 51), 100, {64},
                "a reply announcing 102 data bytes ended after 51; the command 0x6F failed at once"},
        // 64 bytes came as a whole packet; the rest read brings the packet of nothing.
        CutCase{"LengthMoreThanAWholePacketSent", CcidFault::LongerLength(0x6F, 16), 52, {64, 16},
                "a reply announcing 70 data bytes ended after 54; the command 0x6F failed at once"}),
    [](const ::testing::TestParamInfo<CutCase>& info) { return info.param.name; });

TEST_F(BusFaultsTest, LatePresenceReplyIsDiscardedAndTheNextPollDecides) {
  rig.reader.Insert(sim::MakeCardManagerCard());
  rig.device.card_present = 1;
  rig.reader.AddFault(CcidFault::Late(0x65, 50));
  EXPECT_EQ(GetCardStatus(rig.device), 1);  // no reply in 10 ms: as last known
  EXPECT_EQ(rig.reader.Resets(), 0);        // a late reader is not reset
  ASSERT_EQ(rig.log.lines.size(), 1u);
  EXPECT_EQ(rig.log.lines[0],
            "4 tltusbv2 reader 0: no slot-status reply within 10 ms; the card's state stays as last "
            "known and a late reply is discarded");
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  ASSERT_EQ(rig.reader.Queued(), 1u);  // the late reply has come
  rig.reader.Remove();
  EXPECT_EQ(GetCardStatus(rig.device), 0);  // its own reply, not the late one
  EXPECT_EQ(rig.reader.Queued(), 0u);
  ASSERT_EQ(rig.log.lines.size(), 2u);
  EXPECT_EQ(rig.log.lines[1],
            "4 tltusbv2 reader 0: discarded 10 bytes of a reply to an earlier command (type 0x81, "
            "sequence 0x65) before the next command");
}

TEST_F(BusFaultsTest, HaltedPipesDuringPollsAreClearedAndTheNextPollSeesARemoval) {
  rig.reader.Insert(sim::MakeCardManagerCard());
  EXPECT_EQ(GetCardStatus(rig.device), 1);
  rig.reader.AddFault(CcidFault::StallOut());
  rig.reader.Remove();
  EXPECT_EQ(GetCardStatus(rig.device), 1);  // the write failed: as last known
  EXPECT_EQ(GetCardStatus(rig.device), 0);
  rig.reader.Insert(sim::MakeCardManagerCard());
  rig.reader.AddFault(CcidFault::StallIn());
  EXPECT_EQ(GetCardStatus(rig.device), 0);  // the read failed: as last known
  EXPECT_EQ(GetCardStatus(rig.device), 1);  // its reply of the first poll drained
  EXPECT_EQ(rig.reader.ClearedHalts(false), 1);
  EXPECT_EQ(rig.reader.ClearedHalts(true), 1);
  EXPECT_EQ(rig.reader.Resets(), 0);
  EXPECT_EQ(LinesWith(rig.log, "the bulk-out pipe halted; its halt was cleared"), 1u);
  EXPECT_EQ(LinesWith(rig.log, "the bulk-in pipe halted; its halt was cleared"), 1u);
}

TEST_F(BusFaultsTest, ReplyLeftUnreadIsDrainedBeforeTheNextCommand) {
  PowerOn(4);
  // The transport-mechanism escape reads no reply; the reader sends one.
  ASSERT_EQ(IFDSetTransportMechanism(rig.device, 1), kStatusSuccess);
  ASSERT_EQ(rig.reader.Queued(), 1u);
  Bytes answer;
  ASSERT_EQ(Transmit(0x50, &answer), kStatusSuccess);
  EXPECT_EQ(answer, AnswerTo(0x50, 4));
  EXPECT_EQ(LinesWith(rig.log, "discarded 10 bytes of a reply to an earlier command (type 0x83"), 1u);
}

// Through the entry points: a T=1 response longer than the receive capacity
// (2500 bytes) is aborted by the driver; the command fails, a line says
// why, the next one works.
TEST(BusFaults, T1ResponseOverTheReceiveCapacityFailsWithALogLine) {
  ReaderRig rig;
  constexpr DWORD kLun = 0;
  ASSERT_EQ(IFDHCreateChannel(kLun, 0), kIfdSuccess);
  auto card = std::make_shared<EchoCard>(3000, sim::DefaultAtr(sim::Model::kGsc));
  rig.reader.Insert(card);
  EXPECT_EQ(IFDHICCPresence(kLun), kIfdIccPresent);
  UCHAR atr[33];
  DWORD atr_length = sizeof atr;
  ASSERT_EQ(IFDHPowerICC(kLun, kIfdPowerUp, atr, &atr_length), kIfdSuccess);
  ASSERT_EQ(IFDHSetProtocolParameters(kLun, 2, 0, 0, 0, 0), kIfdSuccess);
  rig.log.lines.clear();
  auto transmit = [&](uint8_t ins, Bytes* answer) {
    answer->assign(4096, 0);
    SCARD_IO_HEADER pci{1, 8};
    Bytes command = Command(ins);
    DWORD len = static_cast<DWORD>(answer->size());
    const RESPONSECODE rc = IFDHTransmitToICC(kLun, pci, command.data(), static_cast<DWORD>(command.size()),
                                              answer->data(), &len, nullptr);
    answer->resize(len);
    return rc;
  };
  Bytes answer;
  EXPECT_EQ(transmit(0x60, &answer), kIfdCommunicationError);
  EXPECT_TRUE(answer.empty());
  ASSERT_EQ(rig.log.lines.size(), 1u);
  EXPECT_EQ(rig.log.lines[0],
            "4 tltusbv2 reader 0: a T=1 response of more than 2500 bytes was aborted (S(ABORT)): the "
            "driver's receive capacity; the command failed");
  card->set_size(2000);
  ASSERT_EQ(transmit(0x61, &answer), kIfdSuccess);
  EXPECT_EQ(answer, AnswerTo(0x61, 2000));
  (void)IFDHCloseChannel(kLun);
}

}  // namespace
}  // namespace tl::usbreader
