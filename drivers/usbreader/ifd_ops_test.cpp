/*
 * Drives the IFD operations against a simulated CCID reader and checks three things: the status
 * returned, the bytes written to the reader and the sizes of the bulk-in reads. Most tests use a
 * fixture that opens a rig, inserts and powers a card, then queues a fault that spoils the reply
 * to one message type. The exchange state lives in rig.device, so the expected sequence code, the
 * transfer size and the time budget can be set or inspected between calls. Parameterised suites
 * run one test body over a table of replies or faults. The last tests call the fix-up and the two
 * status mappings directly, without a reader.
 */
#include "ifd_ops.h"

#include <gtest/gtest.h>

#include <optional>

#include "ccid_exchange.h"
#include "ccid_messages.h"
#include "device_setup.h"
#include "test/reader_rig.h"
#include "tl/sim/apdu.h"
#include "tl/sim/models.h"

namespace tl::usbreader {
namespace {

using sim::Bytes;
using sim::CcidFault;
using testing::ReaderRig;

// A card that answers every command with the same bytes.
class FixedCard : public sim::Card {
 public:
  // The default ATR is a T=0 one, so transfer blocks carry the APDU as it is and the answer comes
  // back in a single block exchange.
  explicit FixedCard(Bytes answer, Bytes atr = sim::T0Atr(sim::Model::kGsc))
      : answer_(std::move(answer)), atr_(std::move(atr)) {}
  Bytes Atr() const override { return atr_; }
  void SetProtocol(int) override {}
  // The command is ignored, so a test picks the exact length of the reply, and with it the number
  // of reads, through the constructor alone.
  Bytes Transmit(const Bytes&) override { return answer_; }
  void Reset() override {}

 private:
  Bytes answer_;
  Bytes atr_;
};

// The result is two bytes longer than the argument, because 90 00 is appended: Answer(58) is 60
// bytes. The data counts up from 0xA0 and wraps to 0 at index 96, so a chunk that is copied to the
// wrong place shows up in a comparison.
Bytes Answer(size_t data_bytes) {
  Bytes b(data_bytes);
  for (size_t i = 0; i < data_bytes; ++i) b[i] = static_cast<uint8_t>(0xA0 + i);
  b.push_back(0x90);
  b.push_back(0x00);
  return b;
}

// A reply as the reader would send it.
Bytes ReplyBytes(uint8_t type, uint8_t seq, uint8_t status, uint8_t error, uint32_t dw_length,
                 const Bytes& data) {
  // The length field is passed apart from the data so that the two can disagree. Only its low 16
  // bits are written, low byte first: 600 becomes 58 02. Sequence, status and error land in bytes
  // 6, 7 and 8, which are the ones the driver judges a reply by.
  Bytes r = {type, static_cast<uint8_t>(dw_length), static_cast<uint8_t>(dw_length >> 8), 0, 0,
             0, seq, status, error, 0};
  r.insert(r.end(), data.begin(), data.end());
  return r;
}

const Bytes kGetDataCplc = sim::FromHex("80CA9F7F00");

// The card manager card with its T=0 ATR: transfer blocks carry APDUs.
std::shared_ptr<sim::Card> T0Card() {
  sim::CardOptions options;
  options.t0_only = true;
  return sim::MakeCardManagerCard(options);
}

// Each test gets a fresh rig, so expected codes, queued faults and recorded traffic do not carry
// over from one test to the next. If the rig does not open, the fatal assertion in SetUp keeps the
// test body from running.
class IfdOpsTest : public ::testing::Test {
 protected:
  explicit IfdOpsTest(const DriverBuild& build = kBuildV2) : rig(build) {}
  void SetUp() override { ASSERT_TRUE(rig.Open()); }

  // Inserts a card and powers it on.
  void PowerOn(std::shared_ptr<sim::Card> card) {
    // The record of sent messages is cleared at the end, so a test can take Sent().front() as its
    // own first message; the read sizes compared later also start from here. A failed assertion
    // leaves only this helper, not the test that called it.
    rig.reader.Insert(std::move(card));
    PowerRecord power;
    power.function = 3;
    ASSERT_EQ(IFDPowerControl(rig.device, power), kStatusSuccess);
    rig.reader.ClearSent();
  }

  // The answer is shrunk to the length the driver reports, whatever the status. An empty answer
  // after a failure therefore shows that no length was reported, not merely that the call failed.
  DriverStatus Transmit(const Bytes& command, Bytes* answer, size_t room = 4096) {
    answer->assign(room, 0);
    ReplyOut out{answer->data(), room};
    const DriverStatus rc = IFDTransmitRaw(rig.device, command, &out);
    answer->resize(out.length);
    return rc;
  }

  ReaderRig rig;
};

TEST_F(IfdOpsTest, PowerOnReadsTheAtrAndPowerOffAnswersStatus) {
  auto card = sim::MakeCardManagerCard();
  // Taken before the card is moved into the reader, since the moved-from pointer is null
  // afterwards.
  const Bytes atr = card->Atr();
  rig.reader.Insert(std::move(card));
  PowerRecord power;
  power.function = 3;
  ASSERT_EQ(IFDPowerControl(rig.device, power), kStatusSuccess);
  // The ATR is delivered in the same record that asked for the power-on, and the record is then
  // reused with function 0 to switch the card off.
  EXPECT_EQ(Bytes(power.atr, power.atr + power.atr_length), atr);
  EXPECT_EQ(rig.LastSent(), CcidBuildPowerOn().bytes);
  EXPECT_TRUE(rig.reader.Powered());
  power.function = 0;
  EXPECT_EQ(IFDPowerControl(rig.device, power), kStatusSuccess);
  EXPECT_EQ(rig.LastSent(), CcidBuildPowerOff().bytes);
  EXPECT_FALSE(rig.reader.Powered());
}

// Calls the operation directly, because the PowerOn helper inserts a card and insists on success.
TEST_F(IfdOpsTest, PowerOnWithoutCardMapsTheReadersError) {
  PowerRecord power;
  power.function = 3;
  EXPECT_EQ(IFDPowerControl(rig.device, power), kStatusTransferError);  // 0xFE card mute
  EXPECT_EQ(power.atr_length, 0u);
}

TEST_F(IfdOpsTest, AtrLongerThanItsBufferIsReportedButNotCopied) {
  const Bytes long_atr(40, 0x3B);
  // The reply has to carry sequence 0x10, the one the power-on exchange waits for; with another it
  // would be refused before its length mattered. Header and data make 50 bytes, so it fits into
  // one 64-byte read.
  rig.reader.AddFault(CcidFault::Raw(0x62, ReplyBytes(0x80, 0x10, 0, 0, 40, long_atr)));
  PowerRecord power;
  power.function = 3;
  EXPECT_EQ(IFDPowerControl(rig.device, power), kStatusSuccess);
  // Success with a length of 40 and an untouched buffer means that a caller must compare
  // atr_length with the buffer size before it reads atr.
  EXPECT_EQ(power.atr_length, 40u);
  EXPECT_EQ(power.atr[0], 0);
}

TEST_F(IfdOpsTest, AtrAnnouncedLongerThanReceivedIsNotTaken) {
  // The header announces 20 ATR bytes but only 5 follow. Taking the announced length would present
  // 15 bytes that never arrived as part of the ATR.
  rig.reader.AddFault(CcidFault::Raw(0x62, ReplyBytes(0x80, 0x10, 0, 0, 20, Bytes(5, 0x3B))));
  PowerRecord power;
  power.function = 3;
  (void)IFDPowerControl(rig.device, power);
  // Only the length matters here, so the status is dropped on purpose.
  EXPECT_EQ(power.atr_length, 0u);
}

TEST_F(IfdOpsTest, TransferBlockCarriesTheCommandAndDeliversTheAnswer) {
  PowerOn(T0Card());
  Bytes answer;
  ASSERT_EQ(Transmit(kGetDataCplc, &answer), kStatusSuccess);
  // Fatal because the next line indexes from the end: with fewer than two bytes the subtraction
  // would wrap around.
  ASSERT_GT(answer.size(), 2u);  // the CPLC data and 90 00
  EXPECT_EQ(answer[answer.size() - 2], 0x90);
  // The header by position: type 6F, length 5 in four bytes with the low one first, slot 0,
  // sequence 6F, then 00 01 00. The sequence equals the message type, which is why the replies
  // built in this suite for a transfer block carry 0x6F too.
  Bytes expected = sim::FromHex("6F05000000006F000100");
  expected.insert(expected.end(), kGetDataCplc.begin(), kGetDataCplc.end());
  EXPECT_EQ(rig.LastSent(), expected);
}

// The rest is asked for as a whole packet, which its last 6 bytes end.
TEST_F(IfdOpsTest, SixtyByteReplyIsReadAsSixtyFourAndTheRest) {
  // 58 data bytes, 90 00 and the 10-byte header make 70. The first read brings 64 of them, header
  // included, and the second asks for 64 again but receives 6.
  PowerOn(std::make_shared<FixedCard>(Answer(58)));
  Bytes answer;
  ASSERT_EQ(Transmit(kGetDataCplc, &answer), kStatusSuccess);
  EXPECT_EQ(answer, Answer(58));
  EXPECT_EQ(rig.reader.InRequests(), (std::vector<size_t>{64, 64}));
}

TEST_F(IfdOpsTest, LargeTransferReadsOneChunkOf512) {
  // Set before the card is powered, so the power-on exchange runs with the large size as well.
  rig.device.large_transfer = 1;
  PowerOn(std::make_shared<FixedCard>(Answer(298)));
  Bytes answer;
  ASSERT_EQ(Transmit(kGetDataCplc, &answer), kStatusSuccess);
  EXPECT_EQ(answer, Answer(298));
  // The reply is 10 + 300 = 310 bytes. At 64 bytes a read it would take five requests; with
  // large_transfer set, one request for 1024 covers it.
  EXPECT_EQ(rig.reader.InRequests(), std::vector<size_t>{1024});
}

// One raw reply to a transfer block and the status it must lead to. There is no field for expected
// data, since no case may deliver any.
struct LengthCase {
  const char* name;
  Bytes reply;
  DriverStatus status;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name instead of a dump of
// the structure's bytes.
void PrintTo(const LengthCase& c, std::ostream* os) { *os << c.name; }

class ReplyLengthTest : public IfdOpsTest, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(ReplyLengthTest, CopiesAreBoundedByWhatCameIn) {
  PowerOn(sim::MakeCardManagerCard());
  // Switched on after the power-up, so that even the 512-byte reply of the first case arrives in a
  // single read and its length field is what gets judged.
  rig.device.large_transfer = 1;
  rig.reader.AddFault(CcidFault::Raw(0x6F, GetParam().reply));
  Bytes answer;
  EXPECT_EQ(Transmit(kGetDataCplc, &answer), GetParam().status);
  EXPECT_TRUE(answer.empty());
}

// The first reply is exactly 512 bytes, 10 of header and 502 of data, yet announces 600. The
// second brings 30 bytes where 50 are needed. The failed status 0x40 is translated through its
// error byte, 0xA2 here, while 0xC0 sets both upper status bits and is refused although the reply
// looks complete and ends in 90 00.
INSTANTIATE_TEST_SUITE_P(
    IfdOps, ReplyLengthTest,
    ::testing::Values(
        // dwLength above what the 512-byte message buffer holds.
        LengthCase{"AboveMessageBuffer", ReplyBytes(0x80, 0x6F, 0, 0, 600, Bytes(502, 1)),
                   kStatusBufferTooSmall},
        // dwLength announces more than ever arrives.
        LengthCase{"ShortOfItsLength", ReplyBytes(0x80, 0x6F, 0, 0, 40, Bytes(20, 1)),
                   kStatusUnsuccessful},
        // Not the command's own reply: discarded, and no other comes.
        LengthCase{"WrongSequenceIsTheTransfersFailure", ReplyBytes(0x80, 0x70, 0, 0, 2, {0x90, 0x00}),
                   kStatusUnsuccessful},
        LengthCase{"FailedStatus", ReplyBytes(0x80, 0x6F, 0x40, 0xA2, 0, {}), kStatusNoAnswer},
        LengthCase{"ReservedStatusBits", ReplyBytes(0x80, 0x6F, 0xC0, 0, 2, {0x90, 0x00}),
                   kStatusUnsuccessful}),
    [](const ::testing::TestParamInfo<LengthCase>& info) { return info.param.name; });

TEST_F(IfdOpsTest, ReplyLargerThanTheCallersRoomIsRefused) {
  PowerOn(std::make_shared<FixedCard>(Answer(30)));
  Bytes answer;
  // The answer is 32 bytes and the room 10. The reply is refused as a whole: a card answer cut
  // short would lose its status word, so nothing is delivered rather than the first 10 bytes.
  EXPECT_EQ(Transmit(kGetDataCplc, &answer, 10), kStatusNoMemory);
  EXPECT_TRUE(answer.empty());
}

TEST_F(IfdOpsTest, CommandsOverFiveHundredTwoBytesAreRefusedUnsent) {
  PowerOn(sim::MakeCardManagerCard());
  Bytes answer;
  // 502 is what remains of the 512-byte message buffer after the 10-byte header. The status is the
  // same as for a reply that is too large, so the empty send record is what proves the command was
  // stopped before the write.
  EXPECT_EQ(Transmit(Bytes(503, 0), &answer), kStatusNoMemory);
  EXPECT_TRUE(rig.reader.Sent().empty());
}

// The time extension's error byte is the wait multiplier: any value, 2
// included, is followed by another read.
class TimeExtensionTest : public IfdOpsTest, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(TimeExtensionTest, RealAnswerFollowsAndTheNextExchangeStaysInStep) {
  PowerOn(std::make_shared<FixedCard>(Answer(4)));
  // Two extensions come before the real answer, each with the parameter as its error byte. The
  // driver has to read three replies for one command.
  rig.reader.AddFault(CcidFault::TimeExtensions(0x6F, 2, GetParam()));
  Bytes answer;
  ASSERT_EQ(Transmit(kGetDataCplc, &answer), kStatusSuccess);
  EXPECT_EQ(answer, Answer(4));
  // Nothing may stay queued: a reply left behind would be read by the next exchange, whose
  // sequence check would then fail, and so on for each one after it.
  EXPECT_EQ(rig.reader.Queued(), 0u);
  // The next exchange reads its own reply, not a left-over one.
  ReaderParams params;
  // Another message type is exchanged in between, so the second transfer is checked after the
  // expected code has changed to 0x6C and back.
  ASSERT_EQ(IFDGetParams(rig.device, &params), kStatusSuccess);
  ASSERT_EQ(Transmit(kGetDataCplc, &answer), kStatusSuccess);
  EXPECT_EQ(answer, Answer(4));
}

INSTANTIATE_TEST_SUITE_P(IfdOps, TimeExtensionTest, ::testing::Values(1, 2, 5),
                         [](const ::testing::TestParamInfo<uint8_t>& info) {
                           // The byte is promoted to int by to_string, which gives Multiplier2 and
                           // not a control character that is not allowed in a test name.
                           return "Multiplier" + std::to_string(info.param);
                         });

TEST_F(IfdOpsTest, TimeExtensionsPastTheBudgetEndTheExchange) {
  PowerOn(std::make_shared<FixedCard>(Answer(4)));
  // Lowered only after the power-on, so that exchange still has its normal budget. With 0 ms the
  // three queued extensions cannot be waited out, and the call ends in a timeout although the
  // reader kept answering.
  rig.device.time_extension_budget_ms = 0;
  rig.reader.AddFault(CcidFault::TimeExtensions(0x6F, 3, 1));
  Bytes answer;
  EXPECT_EQ(Transmit(kGetDataCplc, &answer), kStatusIoTimeout);
}

TEST_F(IfdOpsTest, TimeExtensionBeforeAnotherReplyIsReadThrough) {
  PowerOn(sim::MakeCardManagerCard());
  // Waiting through an extension belongs to the exchange and not to card transfers alone, so a
  // parameters request gets the same treatment.
  rig.reader.AddFault(CcidFault::TimeExtensions(0x61, 1, 2));
  EXPECT_EQ(IFDSetProtocol(rig.device, 0, 1, 1), kStatusSuccess);
  EXPECT_EQ(rig.reader.Queued(), 0u);
}

TEST_F(IfdOpsTest, SilentReaderGivesIoTimeout) {
  PowerOn(sim::MakeCardManagerCard());
  // No reply at all gives a timeout, whereas a reply that arrives but does not match gives
  // kStatusUnsuccessful from the same call.
  rig.reader.AddFault(CcidFault::NoReply(0x6F));
  Bytes answer;
  EXPECT_EQ(Transmit(kGetDataCplc, &answer), kStatusIoTimeout);
}

// The fault is a function, so that each case can prepare the reader in its own way; nullptr stands
// for a reader that behaves normally.
struct SetProtocolCase {
  const char* name;
  std::function<void(sim::CcidReader&)> fault;
  DriverStatus status;
};
void PrintTo(const SetProtocolCase& c, std::ostream* os) { *os << c.name; }

class SetProtocolTest : public IfdOpsTest, public ::testing::WithParamInterface<SetProtocolCase> {};

// A parameters reply of another type or sequence is a failure, never an acceptance.
TEST_P(SetProtocolTest, OnlyTheMatchingParametersReplyCounts) {
  PowerOn(sim::MakeCardManagerCard());
  // The check is needed because calling an empty std::function throws.
  if (GetParam().fault) GetParam().fault(rig.reader);
  EXPECT_EQ(IFDSetProtocol(rig.device, 1, 9, 6), GetParam().status);
  // The request must be the first message after the power-on and carry the three arguments
  // unchanged, also in the cases where the reply is bad.
  EXPECT_EQ(rig.reader.Sent().front(), CcidBuildSetParameters(1, 9, 6).bytes);
}

// A reply of the wrong type or sequence and a refusal are kept apart: the first two give
// kStatusUnsuccessful, while a matching reply with failed status and error 0xBE gives
// kStatusProtocolFailed. A caller can thus tell that the reader really turned the parameters down.
INSTANTIATE_TEST_SUITE_P(
    IfdOps, SetProtocolTest,
    ::testing::Values(
        SetProtocolCase{"Accepted", nullptr, kStatusSuccess},
        SetProtocolCase{"WrongType", [](sim::CcidReader& r) { r.AddFault(CcidFault::WrongType(0x61)); },
                        kStatusUnsuccessful},
        SetProtocolCase{"WrongSequence",
                        [](sim::CcidReader& r) { r.AddFault(CcidFault::WrongSequence(0x61)); },
                        kStatusUnsuccessful},
        SetProtocolCase{"Refused", [](sim::CcidReader& r) { r.AddFault(CcidFault::Failed(0x61, 0xBE)); },
                        kStatusProtocolFailed},
        SetProtocolCase{"Silent", [](sim::CcidReader& r) { r.AddFault(CcidFault::NoReply(0x61)); },
                        kStatusIoTimeout}),
    [](const ::testing::TestParamInfo<SetProtocolCase>& info) { return info.param.name; });

TEST_F(IfdOpsTest, GetParamsReadsTheProtocolFields) {
  PowerOn(sim::MakeCardManagerCard());
  // Sets known values first, so the fields read back can be compared with something the reader was
  // told.
  ASSERT_EQ(IFDSetProtocol(rig.device, 1, 1, 1), kStatusSuccess);
  ReaderParams p;
  ASSERT_EQ(IFDGetParams(rig.device, &p), kStatusSuccess);
  EXPECT_EQ(p.protocol, 1);
  EXPECT_EQ(p.fi, 1);
  EXPECT_EQ(p.di, 1);
  // The earlier success shows that the request itself works, so the failure now can only come from
  // the sequence number.
  rig.reader.AddFault(CcidFault::WrongSequence(0x6C));
  EXPECT_EQ(IFDGetParams(rig.device, &p), kStatusUnsuccessful);
}

// The output starts with the reply's status and error bytes, and the reader's own data follows
// from index 2. Code that looks at stored reader information has to count from there.
TEST_F(IfdOpsTest, ReaderInfoDeliversStatusErrorAndData) {
  rig.reader.SetReaderInfo({0x05, 0x01, 0x33});
  uint8_t info[32] = {};
  ReplyOut out{info, sizeof info};
  ASSERT_EQ(IFDReaderGetInfo(rig.device, &out), kStatusSuccess);
  // Status byte 2: no card in the slot.
  EXPECT_EQ(Bytes(info, info + out.length), (Bytes{0x02, 0x00, 0x05, 0x01, 0x33}));
  // Error 0xBF is reported as a busy reader, while a reply out of sequence is a plain failure. The
  // output record can be used again because its capacity is kept apart from the length written.
  rig.reader.AddFault(CcidFault::Failed(0x6B, 0xBF));
  EXPECT_EQ(IFDReaderGetInfo(rig.device, &out), kStatusReaderBusy);
  rig.reader.AddFault(CcidFault::WrongSequence(0x6B));
  EXPECT_EQ(IFDReaderGetInfo(rig.device, &out), kStatusUnsuccessful);
}

TEST_F(IfdOpsTest, InterfaceDetailsFillTheCapabilityBlockAndTheFirmwareVersion) {
  rig.reader.SetReaderInfo({0x03, 0x07, 0x55});
  ASSERT_EQ(IFDGetInterfaceDetails(rig.device), kStatusSuccess);
  EXPECT_EQ(rig.LastSent(), CcidBuildReaderGetInfo(1).bytes);
  // The request goes out with sequence 1 and the expected code stands at 2 afterwards, so the code
  // is advanced once the message is built.
  EXPECT_EQ(rig.LastSent()[6], 1);
  EXPECT_EQ(rig.device.expected_code, 2);
  ASSERT_NE(rig.device.capabilities, nullptr);
  const READER_CAPABILITY_BLOCK& caps = *rig.device.capabilities;
  // These values do not come from the reader's answer, which holds only 03 07 55. Its first two
  // bytes become the firmware version, stored both in this block and in the reader extension.
  EXPECT_EQ(caps.supported_protocols, 4);
  EXPECT_EQ(caps.slots, 1);
  EXPECT_EQ(caps.clock_default_khz, 4000);
  EXPECT_EQ(caps.clock_max_khz, 4000);
  EXPECT_EQ(caps.data_rate, 12000);
  EXPECT_STREQ(caps.reader_name, rig.build.vendor->reader_name);
  EXPECT_STREQ(caps.vendor_name, rig.build.vendor->vendor_name);
  EXPECT_EQ(caps.max_ifsd, 252);
  EXPECT_EQ(caps.firmware_major, 3);
  EXPECT_EQ(caps.firmware_minor, 7);
  const READER_EXTENSION& rx = *rig.device.smartcard->ReaderExtension;
  EXPECT_EQ(rx.firmware_major, 3);
  EXPECT_EQ(rx.firmware_minor, 7);
  // Has to come last: caps refers to the block that the record gives up here and must not be read
  // after this call.
  ReleaseDevice(rig.device);  // as channel close does
  EXPECT_EQ(rig.device.capabilities, nullptr);
}

// The fixed part of the capability block is filled even when the call fails; only the version
// stays 0. A caller may therefore find a block present after an error and must go by the status.
TEST_F(IfdOpsTest, InterfaceDetailsTakeNoVersionFromABadReply) {
  struct Case {
    const char* name;
    std::optional<CcidFault> fault;
    Bytes info;
    DriverStatus expected;
  };
  // Apart from OneDataByte, the reader holds a good version 03 07, so a version taken from a
  // rejected reply would show up as 3. With one data byte the minor number is absent, and the
  // major is not taken either.
  const Case cases[] = {
      {"WrongSequence", CcidFault::WrongSequence(0x6B), {0x03, 0x07}, kStatusUnsuccessful},
      {"WrongType", CcidFault::WrongType(0x6B), {0x03, 0x07}, kStatusUnsuccessful},
      {"Failed", CcidFault::Failed(0x6B, 0xBF), {0x03, 0x07}, kStatusReaderBusy},
      {"OneDataByte", std::nullopt, {0x03}, kStatusUnsuccessful},
      {"NoReply", CcidFault::NoReply(0x6B), {0x03, 0x07}, kStatusIoTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig.reader.SetReaderInfo(c.info);
    if (c.fault) rig.reader.AddFault(*c.fault);
    EXPECT_EQ(IFDGetInterfaceDetails(rig.device), c.expected);
    // All five rounds share one device, and each ends with 2. The call sets the sequence anew and
    // does not count on from the round before.
    EXPECT_EQ(rig.device.expected_code, 2);
    ASSERT_NE(rig.device.capabilities, nullptr);
    EXPECT_EQ(rig.device.capabilities->firmware_major, 0);
    EXPECT_EQ(rig.device.capabilities->max_ifsd, 252);
    EXPECT_EQ(rig.device.smartcard->ReaderExtension->firmware_major, 0);
  }
}

TEST_F(IfdOpsTest, EmptyReplyIsAFailedRead) {
  // A bulk-in transfer that brings no byte: nothing copied, the read failed.
  rig.reader.AddFault(CcidFault::Raw(0x6B, {}));
  uint8_t info[32] = {};
  ReplyOut out{info, sizeof info};
  EXPECT_EQ(IFDReaderGetInfo(rig.device, &out), kStatusIoTimeout);
  EXPECT_EQ(out.length, 0u);
}

TEST_F(IfdOpsTest, SetModeThenGetModeRoundTrip) {
  ASSERT_EQ(IFDReaderSetMode(rig.device, 1), kStatusSuccess);
  EXPECT_EQ(rig.reader.Mode(), 1);
  // 10 header bytes and 2 data bytes.
  EXPECT_EQ(rig.LastSent().size(), 12u);
  // Wiped so that the 1 checked below can only have come out of the reader's reply.
  rig.device.reader_mode = 0;
  ASSERT_EQ(IFDReaderGetMode(rig.device), kStatusSuccess);
  EXPECT_EQ(rig.device.reader_mode, 1);
}

// This message has no sequence code of its own. It borrows the one left by the exchange before it,
// 0x6C here, and leaves 0x6D behind, so its bytes depend on the order of calls.
TEST_F(IfdOpsTest, SwitchSpeedCarriesThePreviousCodeAndRaisesIt) {
  ReaderParams p;
  rig.reader.Insert(sim::MakeCardManagerCard());
  (void)IFDGetParams(rig.device, &p);  // expected code 0x6C
  ASSERT_EQ(IFDReaderSwitchSpeed(rig.device, 9, 6), kStatusSuccess);
  EXPECT_EQ(rig.LastSent(), CcidBuildSwitchSpeed(0x6C, 9, 6).bytes);
  EXPECT_EQ(rig.device.expected_code, 0x6D);
}

TEST_F(IfdOpsTest, EscapeOperations) {
  EXPECT_EQ(IFDEmvTimerMode(rig.device, 255), kStatusSuccess);
  EXPECT_EQ(rig.LastSent(), CcidBuildTimerMode(255).bytes);
  EXPECT_EQ(IFDEmvSingleShot(rig.device), kStatusSuccess);
  // The same operation has just succeeded, so the failure now is due to the sequence alone.
  rig.reader.AddFault(CcidFault::WrongSequence(0x6B));
  EXPECT_EQ(IFDEmvSingleShot(rig.device), kStatusUnsuccessful);
  EXPECT_EQ(IFDEmvLoopBack(rig.device), kStatusSuccess);  // any reply counts
}

// The input starts with the escape sub-code, and the output is the reader's data only, without the
// status and error bytes that IFDReaderGetInfo puts in front: mode 7 comes back as the single byte
// 7.
TEST_F(IfdOpsTest, PassThroughDeliversWithinCapacity) {
  ASSERT_EQ(IFDReaderSetMode(rig.device, 7), kStatusSuccess);
  const Bytes get_mode = {kEscGetMode};
  uint8_t buf[8];
  ReplyOut out{buf, sizeof buf};
  ASSERT_EQ(IFDProcessEscapeMessages(rig.device, get_mode, &out), kStatusSuccess);
  EXPECT_EQ(Bytes(buf, buf + out.length), Bytes{7});
  // No room at all counts as not wanting the data and succeeds with length 0. Some room, but less
  // than the data needs, is refused with kStatusNoMemory.
  ReplyOut none{buf, 0};
  EXPECT_EQ(IFDProcessEscapeMessages(rig.device, get_mode, &none), kStatusSuccess);
  EXPECT_EQ(none.length, 0u);
  const Bytes info = {kEscReaderInfo};
  ReplyOut small{buf, 2};
  EXPECT_EQ(IFDProcessEscapeMessages(rig.device, info, &small), kStatusNoMemory);
  const Bytes unknown = {0x55};
  EXPECT_EQ(IFDProcessEscapeMessages(rig.device, unknown, &out), kStatusUnsuccessful);
}

// The command travels inside an escape message and not in a transfer block, yet the caller gets
// the same bytes as from IFDTransmitRaw: the card's data and its status word.
TEST_F(IfdOpsTest, EscapeTransmitLetsTheReaderRunTheApdu) {
  PowerOn(std::make_shared<FixedCard>(Answer(3)));
  uint8_t buf[64];
  ReplyOut out{buf, sizeof buf};
  ASSERT_EQ(IFDEscapeTransmit(rig.device, kGetDataCplc, &out), kStatusSuccess);
  EXPECT_EQ(Bytes(buf, buf + out.length), Answer(3));
  EXPECT_EQ(rig.reader.Sent().back(), CcidBuildCardTransmit(kGetDataCplc)->bytes);
}

TEST_F(IfdOpsTest, OperationsTheExchangeDoesNotOffer) {
  // These two report a timeout though nothing was sent, so that status does not prove the reader
  // was asked. The two calls after them succeed just as silently.
  EXPECT_EQ(IFDGetClkFrequencies(rig.device), kStatusIoTimeout);
  EXPECT_EQ(IFDGetDataRates(rig.device), kStatusIoTimeout);
  EXPECT_EQ(IFDGetInterruptStatus(rig.device), kStatusSuccess);
  EXPECT_EQ(IFDGetDeviceType(rig.device), kStatusSuccess);
  EXPECT_TRUE(rig.reader.Sent().empty());
}

// IFDApduTransmit: a transfer block with byte 9 = 2, its reply read in
// chunks like the other transfers; a failed second read gives 14.
struct ApduTransmitCase {
  const char* name;
  Bytes answer;  // the card's answer to every command
  std::function<void(sim::CcidReader&)> fault;
  DriverStatus status;
  // Kept apart from the status because success does not imply data: the ErrorByteDeliversNothing
  // case returns success with an empty answer.
  bool delivered;
  std::vector<size_t> reads;  // bulk-in sizes asked for; empty: not checked
};
void PrintTo(const ApduTransmitCase& c, std::ostream* os) { *os << c.name; }

class ApduTransmitTest : public IfdOpsTest, public ::testing::WithParamInterface<ApduTransmitCase> {};

TEST_P(ApduTransmitTest, ChunkedLikeATransferBlock) {
  const ApduTransmitCase& c = GetParam();
  PowerOn(std::make_shared<FixedCard>(c.answer));
  if (c.fault) c.fault(rig.reader);
  Bytes answer(4096, 0);
  ReplyOut out{answer.data(), answer.size()};
  EXPECT_EQ(IFDApduTransmit(rig.device, kGetDataCplc, &out), c.status);
  answer.resize(out.length);
  EXPECT_EQ(answer, c.delivered ? c.answer : Bytes{});
  // The request is compared in failing cases too, which shows that the failure arises from the
  // reply and not from a different command.
  EXPECT_EQ(rig.reader.Sent().front(), CcidBuildApduxmit(kGetDataCplc)->bytes);
  if (!c.reads.empty()) {
    EXPECT_EQ(rig.reader.InRequests(), c.reads);
  }
}

// A wrong sequence ends in kStatusIoTimeout here, while IFDTransmitRaw reports kStatusUnsuccessful
// for it; callers cannot treat the two alike. SixtyBytesInTwoReads again has 70 bytes in all, read
// as 64 and 6.
INSTANTIATE_TEST_SUITE_P(
    IfdOps, ApduTransmitTest,
    ::testing::Values(
        ApduTransmitCase{"Delivered", Answer(3), nullptr, kStatusSuccess, true, {64}},
        ApduTransmitCase{"SixtyBytesInTwoReads", Answer(58), nullptr, kStatusSuccess, true, {64, 64}},
        // 20 of the 40 announced bytes come: the second read finds nothing.
        ApduTransmitCase{"SecondReadFails", Answer(3),
                         [](sim::CcidReader& r) {
                           // 30 bytes arrive with the header, but the length field calls for 50,
                           // so a second read is started. The 20 data bytes already received must
                           // not be delivered.
                           r.AddFault(CcidFault::Raw(0x6F, ReplyBytes(0x80, 0x6F, 0, 0, 40, Bytes(20, 1))));
                         },
                         kStatusIoTimeout, false, {}},
        ApduTransmitCase{"FailedStatus", Answer(3),
                         [](sim::CcidReader& r) { r.AddFault(CcidFault::Failed(0x6F, 0xA2)); },
                         kStatusNoAnswer, false, {}},
        ApduTransmitCase{"WrongSequenceIsTheTransfersFailure", Answer(3),
                         [](sim::CcidReader& r) { r.AddFault(CcidFault::WrongSequence(0x6F)); },
                         kStatusIoTimeout, false, {}},
        ApduTransmitCase{"ErrorByteDeliversNothing", Answer(3),
                         [](sim::CcidReader& r) { r.AddFault(CcidFault::ErrorByte(0x6F, 1)); },
                         kStatusSuccess, false, {}},
        ApduTransmitCase{"Silent", Answer(3), [](sim::CcidReader& r) { r.AddFault(CcidFault::NoReply(0x6F)); },
                         kStatusIoTimeout, false, {}}),
    [](const ::testing::TestParamInfo<ApduTransmitCase>& info) { return info.param.name; });

// IFDSetTransportMechanism: escape sub-code 20 written with the current
// expected code as its sequence, which then goes up by one; no reply read.
struct TransportMechanismCase {
  const char* name;
  uint8_t mechanism;
  bool write_fails;
  DriverStatus status;
};
void PrintTo(const TransportMechanismCase& c, std::ostream* os) { *os << c.name; }

class TransportMechanismTest : public IfdOpsTest,
                               public ::testing::WithParamInterface<TransportMechanismCase> {};

TEST_P(TransportMechanismTest, WrittenUnansweredAndTheCodeRaised) {
  const TransportMechanismCase& c = GetParam();
  rig.reader.Insert(sim::MakeCardManagerCard());
  ReaderParams params;
  (void)IFDGetParams(rig.device, &params);  // expected code 0x6C
  // Drops the parameters exchange from the records, so that the first message is the one under
  // test and the list of reads is empty unless this operation starts one.
  rig.reader.ClearSent();
  if (c.write_fails) rig.reader.AddFault(CcidFault::StallOut());
  EXPECT_EQ(IFDSetTransportMechanism(rig.device, c.mechanism), c.status);
  // Holds for the failed write as well: the code moves on whether or not the reader took the
  // message, so it must not be used as a count of successful exchanges.
  EXPECT_EQ(rig.device.expected_code, 0x6D);
  EXPECT_EQ(rig.reader.Sent().front(), CcidBuildTransportMechanism(0x6C, c.mechanism).bytes);
  EXPECT_TRUE(rig.reader.InRequests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    IfdOps, TransportMechanismTest,
    ::testing::Values(TransportMechanismCase{"Mechanism1", 1, false, kStatusSuccess},
                      TransportMechanismCase{"Mechanism3", 3, false, kStatusSuccess},
                      TransportMechanismCase{"WriteFails", 1, true, kStatusIoTimeout}),
    [](const ::testing::TestParamInfo<TransportMechanismCase>& info) { return info.param.name; });

// IFDReaderGetInfoEx (sub-code 30: status, error and data bytes out) and
// IFDReaderGetSpecificInfo (sub-code 43: the status only).
struct ReaderInfoCase {
  const char* name;
  bool extended;
  // Runs before the operation and may both set an escape answer and queue a fault. When empty, the
  // reader knows no answer for the sub-code.
  std::function<void(sim::CcidReader&)> setup;
  DriverStatus status;
  Bytes out;  // IFDReaderGetInfoEx's output
  // May be at most 32, the size of the test's buffer. With 3, the five bytes 02 00 07 08 09 are
  // cut to 02 00 07 and the call still succeeds, unlike a card transfer, which refuses a reply
  // that does not fit.
  size_t capacity = 32;
};
void PrintTo(const ReaderInfoCase& c, std::ostream* os) { *os << c.name; }

class ReaderInfoTest : public IfdOpsTest, public ::testing::WithParamInterface<ReaderInfoCase> {};

TEST_P(ReaderInfoTest, SubCodesThirtyAndFortyThree) {
  const ReaderInfoCase& c = GetParam();
  if (c.setup) c.setup(rig.reader);
  uint8_t info[32] = {};
  ReplyOut out{info, c.capacity};
  const DriverStatus rc =
      c.extended ? IFDReaderGetInfoEx(rig.device, &out) : IFDReaderGetSpecificInfo(rig.device);
  EXPECT_EQ(rc, c.status);
  EXPECT_EQ(rig.LastSent(), c.extended ? CcidBuildReaderGetInfoEx().bytes
                                       : CcidBuildReaderGetSpecificInfo().bytes);
  // IFDReaderGetSpecificInfo takes no output record, so there is nothing to compare for it.
  if (c.extended) {
    EXPECT_EQ(Bytes(info, info + out.length), c.out);
  }
}

// The data is captured by value, because the returned function runs long after this call's
// arguments are gone.
auto Answers(uint8_t sub_code, Bytes data) {
  return [sub_code, data](sim::CcidReader& r) { r.SetEscapeAnswer(sub_code, data); };
}

// No card in the slot: status byte 2 when processed, 0x42 when failed.
INSTANTIATE_TEST_SUITE_P(
    IfdOps, ReaderInfoTest,
    ::testing::Values(
        ReaderInfoCase{"ExDelivered", true, Answers(30, {7, 8, 9}), kStatusSuccess, {0x02, 0x00, 7, 8, 9}},
        ReaderInfoCase{"ExCutToCapacity", true, Answers(30, {7, 8, 9}), kStatusSuccess, {0x02, 0x00, 7}, 3},
        ReaderInfoCase{"ExNotSupported", true, nullptr, kStatusUnsuccessful, {0x42, 0x00}},
        ReaderInfoCase{"ExReaderBusy", true,
                       [](sim::CcidReader& r) { r.AddFault(CcidFault::Failed(0x6B, 0xBF)); }, kStatusReaderBusy,
                       {0x42, 0xBF}},
        ReaderInfoCase{"ExWrongSequence", true,
                       [](sim::CcidReader& r) {
                         // Without an answer set, the reader would report the sub-code as not
                         // supported, which gives the same status. With it, the wrong sequence is
                         // the only thing amiss, and the output stays empty where an unsupported
                         // sub-code still yields 42 00.
                         r.SetEscapeAnswer(30, {7});
                         r.AddFault(CcidFault::WrongSequence(0x6B));
                       },
                       kStatusUnsuccessful, {}},
        ReaderInfoCase{"ExSilent", true, [](sim::CcidReader& r) { r.AddFault(CcidFault::NoReply(0x6B)); },
                       kStatusIoTimeout, {}},
        ReaderInfoCase{"SpecificAnswered", false, Answers(43, {1}), kStatusSuccess, {}},
        ReaderInfoCase{"SpecificNotSupported", false, nullptr, kStatusUnsuccessful, {}},
        ReaderInfoCase{"SpecificWrongSequence", false,
                       [](sim::CcidReader& r) {
                         // Needed even more here: this operation has no output that could tell a
                         // wrong sequence from an unsupported sub-code.
                         r.SetEscapeAnswer(43, {1});
                         r.AddFault(CcidFault::WrongSequence(0x6B));
                       },
                       kStatusUnsuccessful, {}},
        ReaderInfoCase{"SpecificSilent", false, [](sim::CcidReader& r) { r.AddFault(CcidFault::NoReply(0x6B)); },
                       kStatusIoTimeout, {}}),
    [](const ::testing::TestParamInfo<ReaderInfoCase>& info) { return info.param.name; });

// IFDGetFwVersion and IFDPerformPCCardErase: nothing goes to the reader and
// the exchange state is left as it was.
struct UnofferedCase {
  const char* name;
  std::function<DriverStatus(DEVICE_EXTENSION&)> op;
  DriverStatus status;
};
void PrintTo(const UnofferedCase& c, std::ostream* os) { *os << c.name; }

class UnofferedTest : public IfdOpsTest, public ::testing::WithParamInterface<UnofferedCase> {};

TEST_P(UnofferedTest, NothingReachesTheReader) {
  PowerOn(sim::MakeCardManagerCard());
  // Remembered after the power-on, because that exchange changes the code itself.
  const uint8_t code = rig.device.expected_code;
  EXPECT_EQ(GetParam().op(rig.device), GetParam().status);
  EXPECT_TRUE(rig.reader.Sent().empty());
  EXPECT_TRUE(rig.reader.InRequests().empty());
  EXPECT_EQ(rig.device.expected_code, code);
  EXPECT_TRUE(rig.reader.Powered());
}

INSTANTIATE_TEST_SUITE_P(
    IfdOps, UnofferedTest,
    ::testing::Values(UnofferedCase{"GetFwVersion", IFDGetFwVersion, kStatusSuccess},
                      UnofferedCase{"PerformPCCardErase",
                                    [](DEVICE_EXTENSION& d) {
                                      // Wrapped to fit the table's signature. The status returned
                                      // is a constant, so this case rests on the checks of
                                      // traffic, code and card power.
                                      IFDPerformPCCardErase(d);
                                      return kStatusSuccess;
                                    },
                                    kStatusSuccess}),
    [](const ::testing::TestParamInfo<UnofferedCase>& info) { return info.param.name; });

// The reply fix-up: readers with information bytes 1, 0x29 send error byte 1
// on good data blocks; tltusbv2 repairs it, tltusbv3 does not.
struct FixupCase {
  const char* name;
  const DriverBuild* build;
  bool delivered;
};
void PrintTo(const FixupCase& c, std::ostream* os) { *os << c.name; }

// Not based on IfdOpsTest, whose rig uses one build by default; each case here opens a rig for its
// own build.
class ReplyFixupTest : public ::testing::TestWithParam<FixupCase> {};

TEST_P(ReplyFixupTest, RepairedOnlyByTheV2Build) {
  ReaderRig rig(*GetParam().build);
  ASSERT_TRUE(rig.Open());
  rig.reader.SetReaderInfo({0x01, 0x29});
  uint8_t info[kReaderInfoSize] = {};
  ReplyOut io{info, sizeof info};
  ASSERT_EQ(IFDReaderGetInfo(rig.device, &io), kStatusSuccess);
  // The information has to be in the reader extension before the transfer, since the fix-up looks
  // there. The copy holds 02 00 01 29, so the two bytes it tests for sit at index 2 and 3.
  std::copy(info, info + io.length, rig.device.smartcard->ReaderExtension->reader_info);

  rig.reader.Insert(std::make_shared<FixedCard>(Answer(2)));
  PowerRecord power;
  power.function = 3;
  ASSERT_EQ(IFDPowerControl(rig.device, power), kStatusSuccess);
  rig.reader.AddFault(CcidFault::ErrorByte(0x6F, 1));
  uint8_t buf[16];
  ReplyOut out{buf, sizeof buf};
  EXPECT_EQ(IFDTransmitRaw(rig.device, kGetDataCplc, &out), kStatusSuccess);
  // 4 is two data bytes and 90 00. Without the repair the error byte stays 1, and the transfer
  // succeeds but delivers nothing.
  EXPECT_EQ(out.length, GetParam().delivered ? 4u : 0u);
}

INSTANTIATE_TEST_SUITE_P(IfdOps, ReplyFixupTest,
                         ::testing::Values(FixupCase{"V2", &kBuildV2, true},
                                           FixupCase{"V3", &kBuildV3, false}),
                         [](const ::testing::TestParamInfo<FixupCase>& info) { return info.param.name; });

// Takes the conditions one at a time. The sequence in the header matches expected_code throughout;
// first the information bytes are wrong, then the status is a time extension, and only the third
// call meets both and clears byte 8. That call must be last, since it changes the header the
// others rely on.
TEST(ReplyFixup, NeedsTheReaderInformationBytes) {
  DEVICE_EXTENSION device;
  device.smartcard = std::make_unique<SMARTCARD_EXTENSION>();
  device.smartcard->ReaderExtension = std::make_unique<READER_EXTENSION>();
  device.expected_code = 0x6F;
  uint8_t header[10] = {0x80, 0, 0, 0, 0, 0, 0x6F, 0x00, 0x01, 0};
  ApplyReplyFixup(device, header, sizeof header);
  EXPECT_EQ(header[8], 1);  // reader information not 1, 0x29
  device.smartcard->ReaderExtension->reader_info[2] = 0x01;
  device.smartcard->ReaderExtension->reader_info[3] = 0x29;
  header[7] = 0x80;  // a time extension keeps its multiplier
  ApplyReplyFixup(device, header, sizeof header);
  EXPECT_EQ(header[8], 1);
  header[7] = 0x00;
  ApplyReplyFixup(device, header, sizeof header);
  EXPECT_EQ(header[8], 0);
}

struct StatusCase {
  uint8_t status;
  uint8_t error;
  DriverStatus expected;
};

// The two upper status bits decide. 00 and 0x80 succeed whatever the error byte says, so 0x01 with
// 0xFE is a success. 0x40 is a failure looked up by its error byte, with kStatusUnsuccessful for
// one such as 0x05, and 0xC0 is always a failure. The low bits tell the card's state and do not
// alter the result, as 0x40, 0x41 and 0x42 show.
TEST(IFDProcessStatus, MapsStatusAndErrorBytes) {
  const StatusCase cases[] = {
      {0x00, 0x00, kStatusSuccess},        {0x01, 0xFE, kStatusSuccess},
      {0x80, 0x05, kStatusSuccess},        {0x40, 0xA2, kStatusNoAnswer},
      {0x41, 0xBE, kStatusProtocolFailed}, {0x40, 0xBF, kStatusReaderBusy},
      {0x42, 0xFC, kStatusTransferError},  {0x40, 0xFE, kStatusTransferError},
      {0x40, 0x05, kStatusUnsuccessful},   {0xC0, 0x00, kStatusUnsuccessful},
  };
  for (const auto& c : cases) {
    // Converted to int because a stream would print a uint8_t as a character.
    EXPECT_EQ(IFDProcessStatus(c.status, c.error), c.expected)
        << std::hex << int{c.status} << " " << int{c.error};
  }
}

TEST(IFDProcessErrorStatus, MapsDriverStatusToIfdCodes) {
  // Several driver statuses share one IFD code: 14 and 132 both give 613, and 3, 103 and 131 all
  // give 612. The driver status therefore cannot be recovered from the code, and anything that
  // needs the finer cause must look before the mapping.
  const std::pair<DriverStatus, int32_t> cases[] = {
      {0, 0}, {1, 600}, {14, 613}, {132, 613}, {130, 616}, {137, 605}, {139, 608},
      {103, 612}, {3, 612}, {131, 612},
  };
  for (const auto& [status, ifd] : cases) {
    EXPECT_EQ(IFDProcessErrorStatus(status), ifd) << DriverStatusName(status);
  }
}

}  // namespace
}  // namespace tl::usbreader
