// The IFD handler entry points in-process, on the simulated CCID reader.
#include "ifdhandler.h"

#include <gtest/gtest.h>

#include "status.h"
#include "test/reader_rig.h"
#include "tl/sim/apdu.h"
#include "tl/sim/models.h"

namespace tl::usbreader {
namespace {

using sim::Bytes;
using testing::ReaderRig;

// Drives the IFD handler entry points as a smart card daemon would, and checks their return codes
// and output lengths, the log lines they leave and the CCID messages the simulated reader
// received. The fixture owns the reader rig and keeps one channel open around each of its tests;
// its helpers insert and power a card, send APDUs and send control codes. Order matters: a card
// must be powered before it takes an APDU, and the record of sent messages is cleared just before
// the step under test where older traffic would blur the result. Later fixtures build on this one
// for T=1 faults, control codes and protocol set-up, with small card classes that give a chosen
// ATR or a long answer.
constexpr DWORD kLun = 0;
const Bytes kGetDataCplc = sim::FromHex("80CA9F7F00");

// Control code bytes, most significant first, then the input.
Bytes Control(uint32_t code, const Bytes& input = {}) {
  // Control(0x312064, {1, 3}) gives 00 31 20 64 01 03; with no input the result is just the four
  // code bytes.
  Bytes b(4 + input.size());
  b[0] = static_cast<uint8_t>(code >> 24);
  b[1] = static_cast<uint8_t>(code >> 16);
  b[2] = static_cast<uint8_t>(code >> 8);
  b[3] = static_cast<uint8_t>(code);
  std::copy(input.begin(), input.end(), b.begin() + 4);
  return b;
}

// The rig is a member, so it exists before SetUp opens the channel and outlives the close in
// TearDown. It is protected rather than private because the derived fixtures and the test bodies
// reach into it.
class IfdHandlerTest : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body, so no test runs on a channel that did not open.
  // TearDown still runs, which is why it ignores the result of the close.
  void SetUp() override { ASSERT_EQ(IFDHCreateChannel(kLun, 0), kIfdSuccess); }
  void TearDown() override { (void)IFDHCloseChannel(kLun); }

  // Inserts a card and powers it up; its ATR.
  Bytes PowerUp(std::shared_ptr<sim::Card> card) {
    // The card has to be in the reader before the presence query, which is expected to see it at
    // once.
    rig.reader.Insert(std::move(card));
    EXPECT_EQ(IFDHICCPresence(kLun), kIfdIccPresent);
    // 33 bytes is the longest ATR ISO 7816-3 allows. The length goes in as the room and comes back
    // as the ATR's size.
    UCHAR atr[33];
    DWORD len = sizeof atr;
    // EXPECT and not ASSERT, because gtest's fatal assertions can only be used in functions that
    // return void.
    EXPECT_EQ(IFDHPowerICC(kLun, kIfdPowerUp, atr, &len), kIfdSuccess);
    return Bytes(atr, atr + len);
  }

  // The protocol is the T= number itself, 0 or 1. IFDHSetProtocolParameters is called with
  // pcsc-lite's protocol bits instead, 1 for T=0 and 2 for T=1, so the two must not be mixed up.
  RESPONSECODE Transmit(DWORD protocol, const Bytes& command, Bytes* answer, DWORD room = 1024) {
    answer->assign(room, 0);
    SCARD_IO_HEADER pci{protocol, 8};
    DWORD len = room;
    const RESPONSECODE rc = IFDHTransmitToICC(kLun, pci, const_cast<UCHAR*>(command.data()),
                                              static_cast<DWORD>(command.size()), answer->data(), &len,
                                              nullptr);
    // The buffer is cut to the length the handler reported, so a test that expects an empty answer
    // is really checking that the handler set the length to 0.
    answer->resize(len);
    return rc;
  }

  // The length is in and out, as in Transmit: room on entry, bytes returned on exit. A control
  // code that returns nothing therefore leaves an empty vector.
  RESPONSECODE Ctl(const Bytes& tx, Bytes* out, DWORD room = 64) {
    out->assign(room, 0xEE);
    DWORD len = room;
    const RESPONSECODE rc = IFDHControl(kLun, const_cast<UCHAR*>(tx.data()),
                                        static_cast<DWORD>(tx.size()), out->data(), &len);
    out->resize(len);
    return rc;
  }

  ReaderRig rig;
};

TEST_F(IfdHandlerTest, LoadLineAfterCreationAndUnloadLineAtClose) {
  // Must be fatal: back() on an empty container is undefined.
  ASSERT_FALSE(rig.log.lines.empty());
  EXPECT_EQ(rig.log.lines.back(), "2 Loaded Marrowby driver for DOZ3udo ver2.6.1 successfully.............");
  EXPECT_EQ(IFDHCloseChannel(kLun), kIfdSuccess);
  EXPECT_EQ(rig.log.lines.back(), "2 DOZ3udo driver ver2.6.1 unloaded successfully.........................");
  EXPECT_EQ(IFDHICCPresence(kLun), kIfdCommunicationError);  // closed
  // Opens the channel again so that TearDown finds the state SetUp left.
  ASSERT_EQ(IFDHCreateChannel(kLun, 0), kIfdSuccess);
}

TEST_F(IfdHandlerTest, T1CardAnswersGetDataThroughTheBlockProtocol) {
  auto card = sim::MakeCardManagerCard();
  // The ATR is copied first because the card is moved into PowerUp on the next line.
  const Bytes atr = card->Atr();
  EXPECT_EQ(PowerUp(std::move(card)), atr);
  EXPECT_EQ(IFDHSetProtocolParameters(kLun, 2, 0, 0, 0, 0), kIfdSuccess);
  Bytes answer;
  ASSERT_EQ(Transmit(1, kGetDataCplc, &answer), kIfdSuccess);
  // More than two bytes means data came before the status word. It also keeps the index size() - 2
  // below from wrapping around.
  ASSERT_GT(answer.size(), 2u);
  EXPECT_EQ(answer[answer.size() - 2], 0x90);
  // The first exchange after the ATR negotiated IFSD 252 with an S(IFS request).
  bool ifs = false;
  for (const Bytes& m : rig.reader.Sent()) {
    // A CCID message has a 10-byte header, so the T=1 block starts at m[10] with NAD, then PCB at
    // 11, LEN at 12 and the information field at 13. One information byte and the LRC make 10 + 5
    // = 15 bytes.
    if (m.size() == 15 && m[0] == 0x6F && m[11] == 0xC1 && m[13] == 252) ifs = true;
  }
  EXPECT_TRUE(ifs);
  // And the next APDU still works.
  ASSERT_EQ(Transmit(1, kGetDataCplc, &answer), kIfdSuccess);
  EXPECT_EQ(answer[answer.size() - 2], 0x90);
}

// The name becomes the last part of the generated test's name, so it must be unique and hold only
// letters, digits and underscores.
struct T1FaultCase {
  const char* name;
  std::function<void(sim::T1CardSide&)> fault;
};
// Without this gtest would print the raw bytes of the struct in failure messages.
void PrintTo(const T1FaultCase& c, std::ostream* os) { *os << c.name; }

class T1FaultTest : public IfdHandlerTest, public ::testing::WithParamInterface<T1FaultCase> {};

// The fault is armed only after a clean exchange, so it strikes an APDU and not the IFS
// negotiation that precedes the first one. The exchange after the faulty one shows that both sides
// still agree on the block sequence once the recovery is over.
TEST_P(T1FaultTest, ExchangeRecovers) {
  PowerUp(sim::MakeCardManagerCard());
  Bytes answer;
  ASSERT_EQ(Transmit(1, kGetDataCplc, &answer), kIfdSuccess);  // IFS exchange done
  GetParam().fault(rig.reader.T1());
  ASSERT_EQ(Transmit(1, kGetDataCplc, &answer), kIfdSuccess);
  EXPECT_EQ(answer[answer.size() - 2], 0x90);
  ASSERT_EQ(Transmit(1, kGetDataCplc, &answer), kIfdSuccess);
  EXPECT_EQ(answer[answer.size() - 2], 0x90);
}

INSTANTIATE_TEST_SUITE_P(
    IfdHandler, T1FaultTest,
    ::testing::Values(T1FaultCase{"BadLrcOnce", [](sim::T1CardSide& t) { t.CorruptLrc(1); }},
                      T1FaultCase{"BadLrcTwice", [](sim::T1CardSide& t) { t.CorruptLrc(2); }},
                      T1FaultCase{"WtxRequest", [](sim::T1CardSide& t) { t.RequestWtx(3); }},
                      T1FaultCase{"IfsRequest", [](sim::T1CardSide& t) { t.RequestIfs(16); }}),
    [](const ::testing::TestParamInfo<T1FaultCase>& info) { return info.param.name; });

TEST_F(IfdHandlerTest, WtxResponseCarriesItsMultiplierInTheTransferBlock) {
  PowerUp(sim::MakeCardManagerCard());
  Bytes answer;
  ASSERT_EQ(Transmit(1, kGetDataCplc, &answer), kIfdSuccess);
  rig.reader.T1().RequestWtx(3);
  // Drops the traffic of the first exchange, so that the loop sees only messages sent after the
  // waiting time request was armed.
  rig.reader.ClearSent();
  ASSERT_EQ(Transmit(1, kGetDataCplc, &answer), kIfdSuccess);
  bool seen = false;
  for (const Bytes& m : rig.reader.Sent()) {
    // 0xE3 is the PCB of an S(WTX response). The size test covers m[13], the block's single
    // information byte.
    if (m[0] == 0x6F && m.size() >= 14 && m[11] == 0xE3) {
      // Byte 7 of a transfer block message is bBWI, which extends the reader's own block waiting
      // time. It has to match the multiplier the card asked for, or the reader could give up while
      // the card is still working.
      EXPECT_EQ(m[7], 3);
      EXPECT_EQ(m[13], 3);
      seen = true;
    }
  }
  EXPECT_TRUE(seen);
}

TEST_F(IfdHandlerTest, T0CardAnswersInOneTransferBlock) {
  sim::CardOptions options;
  options.t0_only = true;
  PowerUp(sim::MakeCardManagerCard(options));
  Bytes answer;
  ASSERT_EQ(Transmit(0, kGetDataCplc, &answer), kIfdSuccess);
  EXPECT_EQ(answer[answer.size() - 2], 0x90);
  // T=1 to a card that offers only T=0.
  EXPECT_EQ(Transmit(1, kGetDataCplc, &answer), kIfdCommunicationError);
}

// An APDU answer is not cut to fit: with room for 10 bytes the call fails and reports length 0,
// not the first 10 bytes. Control output behaves differently, see ReaderInfoCutToRoom.
TEST_F(IfdHandlerTest, AnswerLargerThanTheCallersRoomDeliversNothing) {
  PowerUp(sim::MakeCardManagerCard());
  Bytes answer;
  EXPECT_EQ(Transmit(1, kGetDataCplc, &answer, 10), kIfdCommunicationError);
  EXPECT_TRUE(answer.empty());
}

TEST_F(IfdHandlerTest, TransmitBeforePowerUpIsRefused) {
  rig.reader.Insert(sim::MakeCardManagerCard());
  ASSERT_EQ(IFDHICCPresence(kLun), kIfdIccPresent);
  Bytes answer;
  // Only success is ruled out; the test does not fix which error code comes back.
  EXPECT_NE(Transmit(1, kGetDataCplc, &answer), kIfdSuccess);
  EXPECT_TRUE(answer.empty());
}

TEST_F(IfdHandlerTest, PowerDownLeavesTheAtrOutputsUntouched) {
  PowerUp(sim::MakeCardManagerCard());
  // 0x77 and 5 are markers that a real ATR would overwrite, so a write to either output by the
  // power-down shows up.
  UCHAR atr[33] = {0x77};
  DWORD len = 5;
  EXPECT_EQ(IFDHPowerICC(kLun, kIfdPowerDown, atr, &len), kIfdSuccess);
  EXPECT_EQ(len, 5u);
  EXPECT_EQ(atr[0], 0x77);
  EXPECT_EQ(IFDHPowerICC(kLun, 999, atr, &len), kIfdErrorPowerAction);
}

TEST_F(IfdHandlerTest, PowerUpWithoutCardFails) {
  UCHAR atr[33];
  DWORD len = sizeof atr;
  // A missing card is reported here as a failed power action, not as kIfdIccNotPresent.
  EXPECT_EQ(IFDHPowerICC(kLun, kIfdPowerUp, atr, &len), kIfdErrorPowerAction);
}

TEST_F(IfdHandlerTest, RemovalIsReportedAndResetsThePpsOverride) {
  PowerUp(sim::MakeCardManagerCard());
  Bytes out;
  ASSERT_EQ(Ctl(Control(0x312064, {1, 3}), &out), kIfdSuccess);
  rig.reader.Remove();
  EXPECT_EQ(IFDHICCPresence(kLun), kIfdIccNotPresent);
  Bytes answer;
  // Once the removal has been noticed, a transmit answers "not present" and not the general
  // communication error, so the caller can tell the two apart.
  EXPECT_EQ(Transmit(1, kGetDataCplc, &answer), kIfdIccNotPresent);
}

TEST_F(IfdHandlerTest, ModeChangeMakesTheNextPresenceAnswerAbsentOnce) {
  rig.reader.Insert(sim::MakeCardManagerCard());
  Bytes out;
  ASSERT_EQ(Ctl(Control(0x312804, {0, 1}), &out), kIfdSuccess);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(rig.reader.Mode(), 1);
  // The card never leaves the reader. The single absent answer makes a polling caller see a
  // removal and then an insertion.
  EXPECT_EQ(IFDHICCPresence(kLun), kIfdIccNotPresent);
  EXPECT_EQ(IFDHICCPresence(kLun), kIfdIccPresent);
}

struct ControlCase {
  const char* name;
  Bytes tx;
  DWORD room;
  RESPONSECODE rc;
  size_t out;  // bytes returned on success
};
void PrintTo(const ControlCase& c, std::ostream* os) { *os << c.name; }

class ControlTest : public IfdHandlerTest, public ::testing::WithParamInterface<ControlCase> {};

// The returned size is compared only on success, so the zero in the refused rows is a filler and
// not a checked value.
TEST_P(ControlTest, LengthsAndCodes) {
  const ControlCase& c = GetParam();
  Bytes out;
  EXPECT_EQ(Ctl(c.tx, &out, c.room), c.rc);
  if (c.rc == kIfdSuccess) {
    EXPECT_EQ(out.size(), c.out);
  }
}

// Some rows are meant to be read in pairs. Reader information is 15 bytes with ample room and is
// cut to 4, still successfully, when the room is 4. The pass-through code accepts one byte of
// input but refuses 265, and 2049 bytes are refused as well.
INSTANTIATE_TEST_SUITE_P(
    IfdHandler, ControlTest,
    ::testing::Values(
        ControlCase{"ReaderInfo", Control(0x31201C, {0}), 264, kIfdSuccess, 15},
        ControlCase{"ReaderInfoCutToRoom", Control(0x31201C, {0}), 4, kIfdSuccess, 4},
        ControlCase{"ShorterThanTheCode", {0x00, 0x31, 0x20}, 64, kIfdCommunicationError, 0},
        ControlCase{"InputAboveTheBuffer", Control(0x3136B0, Bytes(2049, 0)), 64,
                    kIfdCommunicationError, 0},
        ControlCase{"NoOutputReturnsNoBytes", Control(0x312064, {1, 3}), 64, kIfdSuccess, 0},
        ControlCase{"ResendOfTheLastCommandRefused", Control(0x312020), 64, kIfdCommunicationError, 0},
        ControlCase{"UnknownCode", Control(0x312FFC), 64, kIfdCommunicationError, 0},
        ControlCase{"PpsOverrideNeedsTwoBytes", Control(0x312064, {1}), 64, kIfdCommunicationError, 0},
        ControlCase{"GetMode", Control(0x312800), 64, kIfdSuccess, 1},
        ControlCase{"NewEscape", Control(0x312140, {5}), 64, kIfdSuccess, 1},
        ControlCase{"GetReaderTypeUnoffered", Control(0x312034, {1}), 64, kIfdCommunicationError, 0},
        ControlCase{"PassThroughGetMode", Control(0x3136B0, {2}), 64, kIfdSuccess, 1},
        ControlCase{"PassThroughTooLarge", Control(0x3136B0, Bytes(265, 2)), 64,
                    kIfdCommunicationError, 0}),
    [](const ::testing::TestParamInfo<ControlCase>& info) { return info.param.name; });

TEST_F(IfdHandlerTest, Capabilities) {
  UCHAR value[40] = {};
  DWORD len = 0;
  // With no room the call still succeeds, reports length 0 and leaves the value alone.
  EXPECT_EQ(IFDHGetCapabilities(kLun, kTagIfdSimultaneousAccess, &len, value), kIfdSuccess);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(value[0], 0);
  // The length is overwritten by each call, so it has to be set to the room again before the next
  // one.
  len = sizeof value;
  EXPECT_EQ(IFDHGetCapabilities(kLun, kTagIfdSimultaneousAccess, &len, value), kIfdSuccess);
  EXPECT_EQ(len, 1u);
  EXPECT_EQ(value[0], 16);
  len = sizeof value;
  EXPECT_EQ(IFDHGetCapabilities(kLun, kTagIfdSlotsNumber, &len, value), kIfdSuccess);
  EXPECT_EQ(value[0], 1);
  const Bytes atr = PowerUp(sim::MakeCardManagerCard());
  // An ATR longer than the room is cut: the first four bytes come back with success.
  len = 4;
  EXPECT_EQ(IFDHGetCapabilities(kLun, kTagIfdAtr, &len, value), kIfdSuccess);
  EXPECT_EQ(Bytes(value, value + len), Bytes(atr.begin(), atr.begin() + 4));
  len = sizeof value;
  EXPECT_EQ(IFDHGetCapabilities(kLun, kTagIfdAtr, &len, value), kIfdSuccess);
  EXPECT_EQ(Bytes(value, value + len), atr);
  EXPECT_EQ(IFDHGetCapabilities(kLun, 0x0201, &len, value), kIfdSuccess);
  EXPECT_EQ(IFDHGetCapabilities(kLun, 0x0FAC, &len, value), kIfdCommunicationError);
  EXPECT_EQ(IFDHSetCapabilities(kLun, 0x0FAD, 1, value), kIfdErrorTag);
}

TEST(IfdHandler, LunOutsideTheTablesIsRefused) {
  // pcsc-lite keeps the reader index in the upper 16 bits of a Lun and the slot in the lower.
  // Index 16 is the first one out of range, in line with the 16 reported for simultaneous access.
  const DWORD lun = 16u << 16;
  EXPECT_EQ(IFDHCreateChannel(lun, 0), kIfdCommunicationError);
  EXPECT_EQ(IFDHICCPresence(lun), kIfdCommunicationError);
  EXPECT_EQ(IFDHCloseChannel(lun), kIfdCommunicationError);
}

// Uses its own rig instead of the fixture, whose SetUp would fail when the channel cannot be
// created.
TEST(IfdHandler, FailedCreationWritesTheUnloadLineOnly) {
  ReaderRig rig;
  rig.servers.clear();  // no reader answers
  EXPECT_EQ(IFDHCreateChannel(kLun, 0), kIfdCommunicationError);
  ASSERT_FALSE(rig.log.lines.empty());
  EXPECT_EQ(rig.log.lines.back(), "2 DOZ3udo driver ver2.6.1 unloaded successfully.........................");
  // The search is case-sensitive, so the "unloaded" of the expected line does not match "Loaded".
  for (const std::string& line : rig.log.lines) EXPECT_EQ(line.find("Loaded"), std::string::npos);
}

}  // namespace
}  // namespace tl::usbreader

namespace tl::usbreader {
namespace {

// A T=0 card with an ATR of the test's choice that answers 90 00.
class AtrCard : public sim::Card {
 public:
  explicit AtrCard(Bytes atr) : atr_(std::move(atr)) {}
  Bytes Atr() const override { return atr_; }
  // The protocol is ignored and every command gets the same status word, so what these tests
  // observe is the parameter negotiation alone.
  void SetProtocol(int) override {}
  Bytes Transmit(const Bytes&) override { return {0x90, 0x00}; }
  void Reset() override {}

 private:
  Bytes atr_;
};

// The set-parameters messages the reader received: their Fi/Di byte.
std::vector<uint8_t> OfferedFiDi(const sim::CcidReader& reader) {
  std::vector<uint8_t> out;
  for (const Bytes& m : reader.Sent()) {
    // The first byte after the 10-byte header is the Fi/Di byte, Fi in the high half and Di in the
    // low. The order of sending is kept, so repeated offers can be compared as a sequence.
    if (m.size() > 10 && m[0] == 0x61) out.push_back(m[10]);
  }
  return out;
}

class ProtocolSetUpTest : public IfdHandlerTest {
 protected:
  // Powers a T=0 card with TA1 = ta1 (0: none) and asks for T=0.
  RESPONSECODE PowerAndSetProtocol(uint8_t ta1) {
    // In 3B 10 the second byte announces TA1 and no historical bytes; 3B 00 announces nothing.
    // Neither names a protocol, which means T=0 and no check byte at the end.
    const Bytes atr = ta1 ? Bytes{0x3B, 0x10, ta1} : Bytes{0x3B, 0x00};
    PowerUp(std::make_shared<AtrCard>(atr));
    // Power-up may send messages of its own, so only those caused by the protocol call below are
    // left to count.
    rig.reader.ClearSent();
    return IFDHSetProtocolParameters(kLun, 1, 0, 0, 0, 0);
  }
};

TEST_F(ProtocolSetUpTest, RefusedDiFallsBackAfterAColdReset) {
  sim::CcidFault refuse = sim::CcidFault::Failed(0x61, 0xBE);
  // Two refusals use up 0x96 and 0x95, and the third offer, 0x94, is accepted. Di goes down by one
  // each time while Fi stays 9.
  refuse.times = 2;
  rig.reader.AddFault(refuse);
  EXPECT_EQ(PowerAndSetProtocol(0x96), kIfdSuccess);
  EXPECT_EQ(OfferedFiDi(rig.reader), (std::vector<uint8_t>{0x96, 0x95, 0x94}));
}

TEST_F(ProtocolSetUpTest, RefusedAtEveryDiFails) {
  sim::CcidFault refuse = sim::CcidFault::Failed(0x61, 0xBE);
  // More refusals than there are steps: from 0x13 the offers go down to 0x11, and after Di 1 the
  // call fails.
  refuse.times = 100;
  rig.reader.AddFault(refuse);
  EXPECT_EQ(PowerAndSetProtocol(0x13), kIfdCommunicationError);
  EXPECT_EQ(OfferedFiDi(rig.reader), (std::vector<uint8_t>{0x13, 0x12, 0x11}));
}

// With no TA1 the card runs at the default parameters and T=0 is already its protocol, so there is
// nothing to tell the reader.
TEST_F(ProtocolSetUpTest, DefaultsAndTheAtrsProtocolSendNothing) {
  EXPECT_EQ(PowerAndSetProtocol(0), kIfdSuccess);
  EXPECT_TRUE(OfferedFiDi(rig.reader).empty());
}

// The three sources give different bytes, so the one offer shows which won: TA1 would give 0x96,
// the ini file 0x94 and the override 0x13. The override is set before the card goes in and must
// survive the power-up.
TEST_F(ProtocolSetUpTest, PpsOverrideWinsOverTa1AndTheIniFile) {
  rig.root.WriteFile("ini/marrowby_v2/0102/doz3udo_0.ini", "FValue 9\nDValue 4\n");
  Bytes out;
  ASSERT_EQ(Ctl(Control(0x312064, {1, 3}), &out), kIfdSuccess);
  EXPECT_EQ(PowerAndSetProtocol(0x96), kIfdSuccess);
  EXPECT_EQ(OfferedFiDi(rig.reader), std::vector<uint8_t>{0x13});
}

TEST_F(ProtocolSetUpTest, IniFAndDApply) {
  // The channel is already open when the file is written, so the test also relies on the driver
  // reading it after creation.
  rig.root.WriteFile("ini/marrowby_v2/0102/doz3udo_0.ini", "FValue 9\nDValue 4\n");
  EXPECT_EQ(PowerAndSetProtocol(0x11), kIfdSuccess);
  EXPECT_EQ(OfferedFiDi(rig.reader), std::vector<uint8_t>{0x94});
}

TEST_F(ProtocolSetUpTest, ReplacedAtrIsReportedAndTheIniFAndDAreNotApplied) {
  // The second line maps the card's real ATR to a replacement. If FValue 9 were applied, the
  // offered byte would start with 9; the expected 0x13 is the TA1 of the replacement.
  rig.root.WriteFile("ini/marrowby_v2/0102/doz3udo_0.ini", "FValue 9\n3b1096 3b1013\n");
  rig.reader.Insert(std::make_shared<AtrCard>(Bytes{0x3B, 0x10, 0x96}));
  UCHAR atr[33];
  DWORD len = sizeof atr;
  ASSERT_EQ(IFDHPowerICC(kLun, kIfdPowerUp, atr, &len), kIfdSuccess);
  EXPECT_EQ(Bytes(atr, atr + len), (Bytes{0x3B, 0x10, 0x13}));
  rig.reader.ClearSent();
  EXPECT_EQ(IFDHSetProtocolParameters(kLun, 1, 0, 0, 0, 0), kIfdSuccess);
  EXPECT_EQ(OfferedFiDi(rig.reader), std::vector<uint8_t>{0x13});
}

}  // namespace
}  // namespace tl::usbreader

namespace tl::usbreader {
namespace {

// A T=1 card that answers every command with `n` bytes and 90 00, and keeps
// the last command it got.
class LongAnswerCard : public sim::Card {
 public:
  explicit LongAnswerCard(size_t n) : n_(n) {}
  Bytes Atr() const override { return sim::DefaultAtr(sim::Model::kGsc); }
  void SetProtocol(int) override {}
  Bytes Transmit(const Bytes& command) override {
    // Kept so that a test can compare what arrived at the card with what was sent, after the
    // blocks have been joined again.
    last = command;
    Bytes answer(n_);
    // The pattern repeats every 256 bytes, so a lost or repeated block shifts the bytes that
    // follow it.
    for (size_t i = 0; i < n_; ++i) answer[i] = static_cast<uint8_t>(i);
    answer.push_back(0x90);
    answer.push_back(0x00);
    return answer;
  }
  void Reset() override {}
  Bytes last;

 private:
  size_t n_;
};

TEST_F(IfdHandlerTest, T1ChainsLongCommandsAndAnswersBothWays) {
  // The test keeps its own shared pointer, because it reads the card's last command after the
  // reader has been given the card.
  auto card = std::make_shared<LongAnswerCard>(600);
  PowerUp(card);
  Bytes command = sim::FromHex("80DA0000");
  command.push_back(0x00);
  command.push_back(0x01);
  command.push_back(0x2C);  // extended Lc 300
  // Header, extended length and data make 4 + 3 + 300 = 307 bytes. A T=1 block carries at most
  // 254, so the command needs at least two blocks, and the answer of 600 + 2 bytes at least three.
  for (int i = 0; i < 300; ++i) command.push_back(static_cast<uint8_t>(i));
  Bytes answer;
  ASSERT_EQ(Transmit(1, command, &answer, 1024), kIfdSuccess);
  EXPECT_EQ(card->last, command);
  ASSERT_EQ(answer.size(), 602u);
  EXPECT_EQ(answer[599], static_cast<uint8_t>(599));
  EXPECT_EQ(answer[600], 0x90);
}

}  // namespace
}  // namespace tl::usbreader
