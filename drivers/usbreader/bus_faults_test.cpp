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

// A data-block reply of slot 0 carrying `data`.
Bytes DataBlock(uint8_t sequence, const Bytes& data) {
  Bytes b(10 + data.size(), 0);
  b[0] = 0x80;
  b[1] = static_cast<uint8_t>(data.size());
  b[6] = sequence;
  std::copy(data.begin(), data.end(), b.begin() + 10);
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
        CutCase{"LengthMoreThanAWholePacketSent", CcidFault::LongerLength(0x6F, 16), 52, {64, 64},
                "a reply announcing 70 data bytes ended after 54; the command 0x6F failed at once"}),
    [](const ::testing::TestParamInfo<CutCase>& info) { return info.param.name; });

// A presence poll answered after its 10 ms: the reader is not reset (which
// would deactivate the card), and the late reply is the card's state for
// the next poll, even when that poll gets no reply of its own.
TEST_F(BusFaultsTest, LatePresenceReplyIsTheCardsState) {
  rig.reader.Insert(sim::MakeCardManagerCard());
  rig.device.card_present = 1;
  rig.reader.Remove();
  rig.reader.AddFault(CcidFault::Late(0x65, 50));
  EXPECT_EQ(GetCardStatus(rig.device), 1);  // no reply in 10 ms: as last known
  EXPECT_EQ(rig.reader.Resets(), 0);        // a late reader is not reset
  ASSERT_EQ(rig.log.lines.size(), 1u);
  EXPECT_EQ(rig.log.lines[0],
            "4 tltusbv2 reader 0: no slot-status reply within 10 ms; the card's state stays as last "
            "known until its late reply comes");
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  ASSERT_EQ(rig.reader.Queued(), 1u);  // the late reply has come
  rig.reader.AddFault(CcidFault::NoReply(0x65));
  EXPECT_EQ(GetCardStatus(rig.device), 0);  // the late reply's state
  EXPECT_EQ(rig.reader.Sent()[1][6], 0x66);  // a sequence other than the one still owed
  EXPECT_EQ(rig.reader.Resets(), 0);
  EXPECT_EQ(LinesWith(rig.log, "a slot-status reply came after its poll had given up; the card's state "
                               "is taken from it and polls wait up to 100 ms for their own"),
            1u);
}

// Once a poll's reply came late, polls wait long enough for their own; one
// answered within the usual time-out brings the usual wait back.
TEST_F(BusFaultsTest, AfterALatePollReplyPollsWaitForTheirOwn) {
  rig.reader.Insert(sim::MakeCardManagerCard());
  rig.reader.AddFault(CcidFault::Late(0x65, 50).Always());
  EXPECT_EQ(GetCardStatus(rig.device), 0);  // silent: as last known
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  rig.reader.Remove();
  EXPECT_EQ(GetCardStatus(rig.device), 0);  // the late reply said present, its own absent
  EXPECT_EQ(rig.device.slow_polls, 1);
  rig.reader.Insert(sim::MakeCardManagerCard());
  EXPECT_EQ(GetCardStatus(rig.device), 1);  // its own, 50 ms late
  rig.reader.ClearFaults();
  EXPECT_EQ(GetCardStatus(rig.device), 1);
  EXPECT_EQ(rig.device.slow_polls, 0);
  std::vector<uint8_t> sequences;
  for (const Bytes& m : rig.reader.Sent()) sequences.push_back(m[6]);
  EXPECT_EQ(sequences, (std::vector<uint8_t>{0x65, 0x66, 0x65, 0x65}));
  EXPECT_EQ(rig.reader.Queued(), 0u);
  EXPECT_EQ(rig.reader.Resets(), 0);
}

// A stale reply of two packets before the poll's own, on a bus where a
// packet longer than a transfer's room overflows it: the poll asks for
// whole packets, passes the stale reply over whole, and resets nothing.
TEST_F(BusFaultsTest, PollPassesOverAStaleReplyLongerThanAPacketWithoutAReset) {
  rig.reader.SetPacketOverflow(true);
  rig.reader.Insert(sim::MakeCardManagerCard());
  rig.reader.AddFault(CcidFault::StaleFirst(0x65, DataBlock(0x6F, AnswerTo(0x11, 98))));
  EXPECT_EQ(GetCardStatus(rig.device), 1);
  EXPECT_EQ(rig.reader.Resets(), 0);
  EXPECT_EQ(rig.reader.Queued(), 0u);
  EXPECT_EQ(LinesWith(rig.log, "a slot-status poll discarded a reply that was not its own"), 1u);
  rig.reader.Remove();
  EXPECT_EQ(GetCardStatus(rig.device), 0);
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
  EXPECT_EQ(GetCardStatus(rig.device), 1);  // the reply of the poll before, then its own
  EXPECT_EQ(rig.reader.ClearedHalts(false), 1);
  EXPECT_EQ(rig.reader.ClearedHalts(true), 1);
  EXPECT_EQ(rig.reader.Resets(), 0);
  EXPECT_EQ(LinesWith(rig.log, "the bulk-out pipe halted; its halt was cleared"), 1u);
  EXPECT_EQ(LinesWith(rig.log, "the bulk-in pipe halted; its halt was cleared"), 1u);
}

TEST_F(BusFaultsTest, ReplyLeftUnreadIsPassedOverByTheNextCommand) {
  PowerOn(4);
  // The transport-mechanism escape reads no reply; the reader sends one.
  ASSERT_EQ(IFDSetTransportMechanism(rig.device, 1), kStatusSuccess);
  ASSERT_EQ(rig.reader.Queued(), 1u);
  Bytes answer;
  ASSERT_EQ(Transmit(0x50, &answer), kStatusSuccess);
  EXPECT_EQ(answer, AnswerTo(0x50, 4));
  EXPECT_EQ(rig.reader.Sent().back()[6], 0x6F);  // a reply of another type was owed
  EXPECT_EQ(LinesWith(rig.log, "passed over the late reply (type 0x83, sequence 0x10)"), 1u);
}

// An escape's sequence is its sub-code and cannot differ from the owed one:
// the late reply is drained first, and the escape gets its own.
TEST_F(BusFaultsTest, EscapeWhoseSubCodeIsOwedDrainsTheLateReplyFirst) {
  PowerOn(4);
  rig.reader.AddFault(CcidFault::NoReply(0x6B));
  EXPECT_EQ(IFDReaderGetMode(rig.device), kStatusIoTimeout);
  const Bytes late = {0x83, 1, 0, 0, 0, 0, kEscGetMode, 0, 0, 0, 0x55};  // mode 0x55
  rig.reader.QueueReply(late);
  rig.device.reader_mode = 0x33;
  EXPECT_EQ(IFDReaderGetMode(rig.device), kStatusSuccess);
  EXPECT_EQ(rig.device.reader_mode, rig.reader.Mode());
  EXPECT_EQ(rig.reader.Sent().back()[6], kEscGetMode);
  EXPECT_EQ(LinesWith(rig.log, "passed over the late reply (type 0x83, sequence 0x02)"), 1u);
}

struct LateAnswerCase {
  const char* name;
  // Before the first command.
  std::function<void(ReaderRig&)> fault;
  // After the first command ended without its reply.
  std::function<void(ReaderRig&)> then;
  // The sequence of the second command: another while the first is owed.
  uint8_t next_sequence;
};
void PrintTo(const LateAnswerCase& c, std::ostream* os) { *os << c.name; }

class LateAnswerTest : public BusFaultsTest, public ::testing::WithParamInterface<LateAnswerCase> {};

// The reply to a command that ended without it comes after all: it is that
// command's and never becomes a later command's answer.
TEST_P(LateAnswerTest, IsPassedOverAndEachLaterCommandGetsItsOwn) {
  const LateAnswerCase& c = GetParam();
  PowerOn(4);
  c.fault(rig);
  Bytes answer;
  EXPECT_EQ(Transmit(0x20, &answer), kStatusIoTimeout);
  EXPECT_TRUE(answer.empty());
  if (c.then) c.then(rig);
  if (rig.reader.Resets() > 0) {  // the reset deactivated the card
    PowerRecord power;
    power.function = 3;
    ASSERT_EQ(IFDPowerControl(rig.device, power), kStatusSuccess);
  }
  const size_t sent = rig.reader.Sent().size();
  ASSERT_EQ(Transmit(0x21, &answer), kStatusSuccess);
  EXPECT_EQ(answer, AnswerTo(0x21, 4));
  ASSERT_GT(rig.reader.Sent().size(), sent);
  EXPECT_EQ(rig.reader.Sent()[sent][6], c.next_sequence);
  ASSERT_EQ(Transmit(0x22, &answer), kStatusSuccess);
  EXPECT_EQ(answer, AnswerTo(0x22, 4));
  EXPECT_EQ(rig.reader.Sent().back()[6], 0x6F);  // the late reply came: the usual one again
  EXPECT_EQ(rig.reader.Queued(), 0u);
  EXPECT_EQ(LinesWith(rig.log, "passed over the late reply (type 0x80, sequence 0x6F) to an earlier "
                               "command that had ended without it"),
            1u);
}

INSTANTIATE_TEST_SUITE_P(
    BusFaults, LateAnswerTest,
    ::testing::Values(
        // The reply comes 30 ms after the halt was cleared: after any drain.
        LateAnswerCase{"AfterAClearedHalt",
                       [](ReaderRig& r) { r.reader.AddFault(CcidFault::HaltThenAnswer(0x6F, 30)); }, nullptr,
                       0x70},
        // Both reads timed out (and reset the device); then the reply comes.
        LateAnswerCase{"AfterTheReadTimedOut", [](ReaderRig& r) { r.reader.AddFault(CcidFault::NoReply(0x6F)); },
                       [](ReaderRig& r) { r.reader.QueueReply(DataBlock(0x6F, AnswerTo(0x20, 4))); },
                       0x6F},  // the power-on after the reset passed it over
        // The budget spent on one time extension; another and the reply follow.
        LateAnswerCase{"AfterTheTimeExtensionBudget",
                       [](ReaderRig& r) {
                         r.device.time_extension_budget_ms = 0;
                         r.reader.AddFault(CcidFault::TimeExtensions(0x6F, 2, 1));
                       },
                       [](ReaderRig& r) { r.device.time_extension_budget_ms = 600000; }, 0x70}),
    [](const ::testing::TestParamInfo<LateAnswerCase>& info) { return info.param.name; });

struct FramingCase {
  const char* name;
  CcidFault fault;
  size_t answer_size;
  const char* line;
};
void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

class ReplyFramingTest : public BusFaultsTest, public ::testing::WithParamInterface<FramingCase> {};

// A stray reply is skipped whole, never read from its middle; a transfer
// that timed out after part of a reply ends no message.
TEST_P(ReplyFramingTest, TheCommandGetsItsOwnAnswer) {
  const FramingCase& c = GetParam();
  PowerOn(c.answer_size);
  rig.reader.AddFault(c.fault);
  Bytes answer;
  ASSERT_EQ(Transmit(0x30, &answer), kStatusSuccess);
  EXPECT_EQ(answer, AnswerTo(0x30, c.answer_size));
  ASSERT_EQ(Transmit(0x31, &answer), kStatusSuccess);
  EXPECT_EQ(answer, AnswerTo(0x31, c.answer_size));
  EXPECT_EQ(rig.reader.Queued(), 0u);
  EXPECT_EQ(rig.reader.Resets(), 0);
  ASSERT_EQ(rig.log.lines.size(), 1u);
  EXPECT_EQ(rig.log.lines[0], std::string("4 tltusbv2 reader 0: ") + c.line);
}

INSTANTIATE_TEST_SUITE_P(
    BusFaults, ReplyFramingTest,
    ::testing::Values(
        // Its second packet begins with what reads as this command's reply.
        FramingCase{"StrayOfTwoPackets", CcidFault::StrayTwoPacketsFirst(0x6F), 4,
                    "discarded a reply (type 0x80, slot 0, sequence 0xEF, 64 bytes) that is not the "
                    "reply to the command 0x6F (sequence 0x6F)"},
        FramingCase{"TimeOutAfterPartOfTheHeader", CcidFault::TimeoutAfterPart(0x6F, 5), 4,
                    "a bulk-in transfer timed out after 5 bytes; the message they begin is read on"},
        FramingCase{"TimeOutAfterPartOfTheData", CcidFault::TimeoutAfterPart(0x6F, 30), 52,
                    "a bulk-in transfer timed out after 30 bytes; the message they begin is read on"}),
    [](const ::testing::TestParamInfo<FramingCase>& info) { return info.param.name; });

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
