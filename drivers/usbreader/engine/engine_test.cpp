// The protocol engine on scripted bytes: the ATR parser, the waiting times,
// and T=1 through a one-block interface that answers each block sent from
// a script.
#include "engine/engine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include "tl/sim/apdu.h"
#include "tl/sim/t1_card.h"

namespace tl::usbreader {
namespace {

using sim::Bytes;
using sim::FromHex;

Bytes B(uint8_t pcb, const Bytes& inf = {}) { return sim::T1CardSide::Block(pcb, inf); }

// Answers each block the engine sends with the next scripted reply.
class Script {
 public:
  explicit Script(SLOT_INFO& slot) {
    slot.CallBack = [this](SLOT_INFO& s, std::span<const uint8_t> block) -> uint8_t {
      sent.emplace_back(block.begin(), block.end());
      std::fill(s.byRecFrame.begin(), s.byRecFrame.end(), 0);
      s.wRecFramePos = 0;
      s.wRecFrameLength = 0;
      if (replies.empty()) return kEngineExchangeFailed;
      const Bytes r = replies.front();
      replies.pop_front();
      std::memcpy(s.byRecFrame.data(), r.data(), r.size());
      s.wRecFrameLength = static_cast<uint32_t>(r.size());
      return kEngineOk;
    };
  }
  std::deque<Bytes> replies;
  std::vector<Bytes> sent;
};

struct Slot {
  explicit Slot(const Bytes& atr) {
    slot.Allocate();
    SetAtrForParse(slot, atr);
    parse = SCISOATR_PerformATROperation(slot);
  }
  // One APDU; the response in `answer`.
  uint8_t Transmit(const Bytes& command) {
    cmd = command;
    answer.assign(0x20000, 0);
    auto& x = slot.commandInfo.xmitInfo;
    x.bySendBuf = cmd.data();
    x.wSendLen = static_cast<uint16_t>(cmd.size());
    x.byRecBuf = answer.data();
    x.byRecBufSize = answer.size();
    x.wRecLen = 2500;
    const uint8_t rc = Scard_Transmit(slot);
    answer.resize(x.wRecLen);
    return rc;
  }
  SLOT_INFO slot;
  uint8_t parse;
  Bytes cmd;
  Bytes answer;
};

// --- ATR ---

struct AtrCase {
  const char* name;
  const char* atr;
  uint8_t status;
  std::function<void(const SLOT_INFO&)> check;
};
void PrintTo(const AtrCase& c, std::ostream* os) { *os << c.name; }

class AtrTest : public ::testing::TestWithParam<AtrCase> {};

TEST_P(AtrTest, ParsesIntoTheSlot) {
  Slot s(FromHex(GetParam().atr));
  EXPECT_EQ(s.parse, GetParam().status);
  if (GetParam().check) GetParam().check(s.slot);
}

// T=1 ATRs below carry a correct TCK unless the case says otherwise.
INSTANTIATE_TEST_SUITE_P(
    Engine, AtrTest,
    ::testing::Values(
        AtrCase{"TwoBytesT0", "3B00", kEngineOk,
                [](const SLOT_INFO& s) {
                  EXPECT_EQ(s.byFirstProtocol, kProtocolT0);
                  EXPECT_TRUE(s.byOtherInfo & kCardReady);
                }},
        AtrCase{"T1WrongTck", "3B800100", kEngineWrongCheckByte, nullptr},
        AtrCase{"T1RightTck", "3B800181", kEngineOk,
                [](const SLOT_INFO& s) { EXPECT_EQ(s.byCurrentProtocol, kProtocolT1); }},
        AtrCase{"InvalidTs", "3A00", kEngineInvalidTs, nullptr},
        AtrCase{"Ta1", "3B1096", kEngineOk,
                [](const SLOT_INFO& s) {
                  EXPECT_EQ(s.byFa, 9);
                  EXPECT_EQ(s.byDa, 6);
                }},
        // TD1 = 0x81 (TD2 follows, T=1), TD2 = 0x71 (TA3 TB3 TC3, T=1).
        AtrCase{"T1InterfaceBytes", "3B808171FE4501CA", kEngineOk,
                [](const SLOT_INFO& s) {
                  EXPECT_EQ(s.byIFSC, 0xFE);
                  EXPECT_EQ(s.byBWI, 4);
                  EXPECT_EQ(s.byCWI, 5);
                  EXPECT_TRUE(s.byOtherInfo & kT1UsesCrc);
                }},
        AtrCase{"Ifsc0KeepsDefault", "3B8081110010", kEngineOk,
                [](const SLOT_INFO& s) { EXPECT_EQ(s.byIFSC, 32); }},
        AtrCase{"Tb2InRange", "3B8020" "40", kEngineOk,
                [](const SLOT_INFO& s) { EXPECT_EQ(s.byPI2, 64); }},
        AtrCase{"Tb2OutOfRange", "3B8020" "20", kEngineOk,
                [](const SLOT_INFO& s) { EXPECT_EQ(s.byPI2, 50); }},
        AtrCase{"Tc1", "3B40FF", kEngineOk, [](const SLOT_INFO& s) { EXPECT_EQ(s.byEGT, 255); }},
        AtrCase{"SpecificMode", "3B801011", kEngineOk,
                [](const SLOT_INFO& s) {
                  EXPECT_TRUE(s.byOtherInfo & kSpecificMode);
                  EXPECT_EQ(s.bySpecificModeProtocol, kProtocolT1);
                  EXPECT_TRUE(s.byOtherInfo & kModeMayChange);
                }},
        AtrCase{"SiemensCardGetsBgt64", "3BEF000081312049005C5043541027F8D27600003833004D", kEngineOk,
                [](const SLOT_INFO& s) { EXPECT_EQ(s.byBGT, 64); }},
        AtrCase{"OtherCardBgt22", "3B00", kEngineOk, [](const SLOT_INFO& s) { EXPECT_EQ(s.byBGT, 22); }},
        AtrCase{"CutShort", "3B0A0102", kEngineProtocolError, nullptr},
        AtrCase{"LongerThan33Bytes", "3B0F" "0102030405060708090A0B0C0D0E0F", kEngineOk, nullptr}),
    [](const ::testing::TestParamInfo<AtrCase>& info) { return info.param.name; });

struct EmvAtrCase {
  const char* name;
  const char* atr;
  uint8_t status;
};
void PrintTo(const EmvAtrCase& c, std::ostream* os) { *os << c.name; }

class EmvAtrTest : public ::testing::TestWithParam<EmvAtrCase> {};

TEST_P(EmvAtrTest, RulesOfTheEmvProfile) {
  SLOT_INFO s;
  s.Allocate();
  s.bySlotMode = kSlotModeEmv;
  SetAtrForParse(s, FromHex(GetParam().atr));
  EXPECT_EQ(SCEMVATR_PerformATROperation(s), GetParam().status);
  if (GetParam().status == kEngineOk) {
    EXPECT_EQ(s.wCGT, 12);
    EXPECT_EQ(s.byIFSD, 254);
  }
}

// TCKs computed for each T=1 ATR.
INSTANTIATE_TEST_SUITE_P(
    Engine, EmvAtrTest,
    ::testing::Values(EmvAtrCase{"T0WithTb1Zero", "3B2000", kEngineOk},
                      EmvAtrCase{"Tb1Missing", "3B00", kEngineProtocolError},
                      EmvAtrCase{"Tb1NotZero", "3B2025", kEngineProtocolError},
                      EmvAtrCase{"Tb2Present", "3BA0002032", kEngineProtocolError},
                      EmvAtrCase{"Tc2OutOfRange", "3BA000400B", kEngineProtocolError},
                      // T=1: TB1 00, TD1 81, TD2 31 (TA3 TB3), TA3, TB3, TCK.
                      EmvAtrCase{"T1Good", "3BA0008131FE45AB", kEngineOk},
                      EmvAtrCase{"T1Ta3TooSmall", "3BA00081310F455A", kEngineProtocolError},
                      EmvAtrCase{"T1Bwi5", "3BA0008131FE55BB", kEngineProtocolError}),
    [](const ::testing::TestParamInfo<EmvAtrCase>& info) { return info.param.name; });

TEST(Engine, AtrOfMoreThan33BytesIsRefused) {
  // TD chain that never ends within 33 bytes.
  Bytes atr = {0x3B, 0x80};
  for (int i = 0; i < 40; ++i) atr.push_back(0x80);
  Slot s(atr);
  EXPECT_EQ(s.parse, kEngineProtocolError);
}

// --- waiting times ---

TEST(Engine, WaitingTimes) {
  SLOT_INFO s;
  s.Allocate();
  SCISOATR_InitSmartCardParameters(s);
  s.byCurrentProtocol = kProtocolT1;
  s.byEGT = 255;
  Scard_UpdateParam(s, 0);
  EXPECT_EQ(s.wCGT, 11);
  s.byBWI = 4;
  s.byFi = 1;
  s.byDi = 1;
  s.byCurrentWTX = 1;
  Scard_UpdateParam(s, 3);
  EXPECT_EQ(s.dwBWT, 16331u);
  // An RFU Fi (F 0 in the table) counts as F 372 instead of dividing by 0.
  for (uint8_t fi : {7, 8, 14, 15}) {
    s.byFi = fi;
    Scard_UpdateParam(s, 3);
    EXPECT_EQ(s.dwBWT, 16331u) << int{fi};
  }
  s.byCurrentProtocol = kProtocolT0;
  s.byWI = 10;
  Scard_UpdateParam(s, 2);
  EXPECT_EQ(s.dwCWT, 10100u);
  EXPECT_EQ(s.dwBWT, 10100u);
  s.byEGT = 3;
  Scard_UpdateParam(s, 0);
  EXPECT_EQ(s.wCGT, 17);
}

// --- resets before an ATR read ---

struct ResetCase {
  const char* name;
  void (*issue)(SLOT_INFO&);
  bool cold;
  uint16_t divider;
  uint32_t cwt, bwt;
  uint16_t clocks;    // delay (cold) or pulse width (warm)
  uint16_t time_out;  // EMV reset time-out; 0: left alone
};

class ResetTest : public ::testing::TestWithParam<ResetCase> {};

TEST_P(ResetTest, PreparesTheResetInTheSlot) {
  const ResetCase& c = GetParam();
  SLOT_INFO s;
  s.byCurrentClass = 2;
  s.protocolInfo.atrInfo.wClkDiv = c.divider;
  c.issue(s);
  EXPECT_EQ(s.dwCWT, c.cwt);
  EXPECT_EQ(s.dwBWT, c.bwt);
  const auto& power = s.calInfo.calPowerInfo;
  if (c.cold) {
    EXPECT_EQ(power.coldResetInfo.byClass, 2);
    EXPECT_EQ(power.coldResetInfo.byRstDelayTime, c.clocks);
    EXPECT_EQ(power.warmResetInfo.byResetPulseWidth, 0);
  } else {
    EXPECT_EQ(power.warmResetInfo.byResetPulseWidth, c.clocks);
    EXPECT_EQ(power.coldResetInfo.byRstDelayTime, 0);
    EXPECT_EQ(power.coldResetInfo.byClass, 0);
  }
  EXPECT_EQ(s.protocolInfo.atrInfo.wTimeOutVal, c.time_out);
}

INSTANTIATE_TEST_SUITE_P(
    Engine, ResetTest,
    ::testing::Values(ResetCase{"IsoCold", SCISOATR_IssueColdReset, true, 4, 9600, 9600, 10000, 0},
                      ResetCase{"IsoWarm", SCISOATR_IssueWarmReset, false, 4, 9600, 9600, 10000, 0},
                      // 40000 clocks undivided do not fit a byte: kept whole.
                      ResetCase{"IsoColdDividerOne", SCISOATR_IssueColdReset, true, 1, 9600, 9600, 40000, 0},
                      // A divider of 0 counts as 1 rather than dividing by zero.
                      ResetCase{"IsoWarmDividerZero", SCISOATR_IssueWarmReset, false, 0, 9600, 9600, 40000, 0},
                      ResetCase{"EmvCold", SCEMVATR_IssueColdReset, true, 4, 10090, 10080, 10000, 10505},
                      ResetCase{"EmvWarm", SCEMVATR_IssueWarmReset, false, 372, 10090, 10080, 107, 117},
                      ResetCase{"EmvColdDividerZero", SCEMVATR_IssueColdReset, true, 0, 10090, 10080, 40000, 42005}),
    [](const ::testing::TestParamInfo<ResetCase>& info) { return info.param.name; });

TEST(Engine, TransmitBeforeAnAtrIsRefused) {
  SLOT_INFO s;
  s.Allocate();
  Bytes cmd = {0, 0xA4, 4, 0};
  Bytes rec(10);
  auto& x = s.commandInfo.xmitInfo;
  x.bySendBuf = cmd.data();
  x.wSendLen = 4;
  x.byRecBuf = rec.data();
  x.byRecBufSize = rec.size();
  x.wRecLen = 10;
  EXPECT_EQ(Scard_Transmit(s), kEngineCardNotReady);
}

TEST(Engine, T0CommandGoesOutWhole) {
  Slot s(FromHex("3B00"));
  Script script(s.slot);
  script.replies = {FromHex("0102039000")};
  ASSERT_EQ(s.Transmit(FromHex("80CA9F7F03")), kEngineOk);
  EXPECT_EQ(script.sent, std::vector<Bytes>{FromHex("80CA9F7F03")});
  EXPECT_EQ(s.answer, FromHex("0102039000"));
}

// --- host-side T=0 (raw transmit) ---

struct T0Case {
  const char* name;
  const char* command;
  std::vector<const char*> replies;  // the card's bytes after each write
  std::vector<const char*> sent;     // what the engine wrote
  uint8_t status;
  const char* answer;
};
void PrintTo(const T0Case& c, std::ostream* os) { *os << c.name; }

class T0Test : public ::testing::TestWithParam<T0Case> {};

TEST_P(T0Test, ProcedureBytesAndFollowUps) {
  const T0Case& c = GetParam();
  Slot s(FromHex("3B00"));
  Script script(s.slot);
  for (const char* r : c.replies) script.replies.push_back(FromHex(r));
  s.cmd = FromHex(c.command);
  s.answer.assign(600, 0);
  auto& x = s.slot.commandInfo.xmitInfo;
  x.bySendBuf = s.cmd.data();
  x.wSendLen = static_cast<uint16_t>(s.cmd.size());
  x.byRecBuf = s.answer.data();
  x.byRecBufSize = s.answer.size();
  x.wRecLen = 2500;
  EXPECT_EQ(Scard_TransmitRaw(s.slot), c.status);
  std::vector<Bytes> sent;
  for (const char* h : c.sent) sent.push_back(FromHex(h));
  EXPECT_EQ(script.sent, sent);
  if (c.status == kEngineOk) {
    EXPECT_EQ(Bytes(s.answer.begin(), s.answer.begin() + x.wRecLen), FromHex(c.answer));
  }
}

const std::string k256Answer = std::string(512, '7') + "9000";
const std::string k256 = "B0" + k256Answer;

INSTANTIATE_TEST_SUITE_P(
    Engine, T0Test,
    ::testing::Values(
        T0Case{"ThreeBytesAreNoCommand", "007000", {}, {}, kEngineBadArgument, ""},
        T0Case{"Case1", "00700000", {"9000"}, {"0070000000"}, kEngineOk, "9000"},
        T0Case{"Case2P3ZeroExpects256", "00B0000000", {k256.c_str()}, {"00B0000000"}, kEngineOk,
               k256Answer.c_str()},
        T0Case{"Case3OneByteAtATime", "00DA000002AABB", {"25", "25", "9000"},
               {"00DA000002", "AA", "BB"}, kEngineOk, "9000"},
        T0Case{"Case4GetResponseAfter61", "00A40400023F0008", {"A4", "6110", "C001020304050607089000"},
               {"00A4040002", "3F00", "00C0040008"}, kEngineOk, "01020304050607089000"},
        T0Case{"WrongLengthResent", "00CA9F7F00", {"6C08", "CA11223344556677889000"},
               {"00CA9F7F00", "00CA9F7F08"}, kEngineOk, "11223344556677889000"},
        T0Case{"After61A6CIsFinal", "00A40400023F0008", {"A4", "6110", "6C05"},
               {"00A4040002", "3F00", "00C0040008"}, kEngineOk, "6C05"},
        T0Case{"NullThenAck", "00CA9F7F02", {"6060CA11229000"}, {"00CA9F7F02"}, kEngineOk, "11229000"},
        T0Case{"UnknownProcedureByte", "00CA9F7F02", {"33"}, {"00CA9F7F02"}, kEngineProtocolError, ""},
        T0Case{"LengthOfNoCase", "00CA9F7F0211", {}, {}, kEngineBadArgument, ""}),
    [](const ::testing::TestParamInfo<T0Case>& info) { return info.param.name; });

// --- T=1 ---

// A T=1 ATR: TD1 81, TD2 71 (TA3 = IFSC, TB3 = 45, TC3 = CRC or LRC), TCK.
Bytes T1Atr(uint8_t ifsc, bool crc) {
  Bytes atr = {0x3B, 0x80, 0x81, 0x71, ifsc, 0x45, static_cast<uint8_t>(crc ? 1 : 0)};
  uint8_t tck = 0;
  for (size_t i = 1; i < atr.size(); ++i) tck ^= atr[i];
  atr.push_back(tck);
  return atr;
}

Bytes Range(size_t n, uint8_t start = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i);
  return b;
}

Bytes Corrupt(Bytes b) {
  b.back() ^= 0xFF;
  return b;
}

struct T1Case {
  const char* name;
  Bytes command;
  std::vector<Bytes> replies;   // after the IFS exchange
  std::vector<Bytes> expected;  // blocks sent after the IFS request
  uint8_t status;
  Bytes answer;
};
void PrintTo(const T1Case& c, std::ostream* os) { *os << c.name; }

const Bytes kCmd = FromHex("80CA9F7F00");
const Bytes kOk = FromHex("9000");

class T1Test : public ::testing::TestWithParam<T1Case> {};

TEST_P(T1Test, BlocksAsTheProtocolWants) {
  const T1Case& c = GetParam();
  Slot s(T1Atr(0xFE, false));
  ASSERT_EQ(s.parse, kEngineOk);
  Script script(s.slot);
  script.replies = {B(0xE1, {0xFC})};
  for (const Bytes& r : c.replies) script.replies.push_back(r);
  EXPECT_EQ(s.Transmit(c.command), c.status);
  ASSERT_FALSE(script.sent.empty());
  EXPECT_EQ(script.sent[0], B(0xC1, {0xFC}));  // IFSD 252 first
  const std::vector<Bytes> after(script.sent.begin() + 1, script.sent.end());
  EXPECT_EQ(after, c.expected);
  if (c.status == kEngineOk) {
    EXPECT_EQ(s.answer, c.answer);
  }
}

const Bytes kLong = Range(300);
const Bytes kChunk = Range(254, 7);

INSTANTIATE_TEST_SUITE_P(
    Engine, T1Test,
    ::testing::Values(
        T1Case{"Plain", kCmd, {B(0x00, kOk)}, {B(0x00, kCmd)}, kEngineOk, kOk},
        T1Case{"CommandChainedAtIfsc",
               kLong,
               {B(0x90), B(0x00, kOk)},
               {B(0x20, Bytes(kLong.begin(), kLong.begin() + 254)), B(0x40, Bytes(kLong.begin() + 254, kLong.end()))},
               kEngineOk,
               kOk},
        T1Case{"ResponseChained",
               kCmd,
               {B(0x20, {1, 2}), B(0x60, {3, 4}), B(0x00, kOk)},
               {B(0x00, kCmd), B(0x90), B(0x80)},
               kEngineOk,
               FromHex("010203049000")},
        T1Case{"WtxRequest", kCmd, {B(0xC3, {3}), B(0x00, kOk)}, {B(0x00, kCmd), B(0xE3, {3})}, kEngineOk, kOk},
        T1Case{"IfsRequestFromCard", kCmd, {B(0xC1, {0xFE}), B(0x00, kOk)},
               {B(0x00, kCmd), B(0xE1, {0xFE})}, kEngineOk, kOk},
        T1Case{"BadLrcThenGood", kCmd, {Corrupt(B(0x00, kOk)), B(0x00, kOk)},
               {B(0x00, kCmd), B(0x81)}, kEngineOk, kOk},
        T1Case{"SecondBadLrcResendsTheSameRBlock", kCmd,
               {Corrupt(B(0x00, kOk)), Corrupt(B(0x00, kOk)), B(0x00, kOk)},
               {B(0x00, kCmd), B(0x81), B(0x81)}, kEngineOk, kOk},
        T1Case{"ThirdErrorBringsResynch", kCmd,
               {Corrupt(B(0x00, kOk)), Corrupt(B(0x00, kOk)), Corrupt(B(0x00, kOk)), B(0xE0)},
               {B(0x00, kCmd), B(0x81), B(0x81), B(0xC0)}, kEngineProtocolError, {}},
        T1Case{"GiveUpAfterThreeResynchs", kCmd,
               std::vector<Bytes>(6, Corrupt(B(0x00, kOk))),
               {B(0x00, kCmd), B(0x81), B(0x81), B(0xC0), B(0xC0), B(0xC0)}, kEngineProtocolError, {}},
        T1Case{"CardAsksForTheBlockAgain", kCmd, {B(0x80), B(0x00, kOk)},
               {B(0x00, kCmd), B(0x00, kCmd)}, kEngineOk, kOk},
        T1Case{"AbortPastTheReceiveLimit", kCmd,
               {B(0x20, kChunk), B(0x60, kChunk), B(0x20, kChunk), B(0x60, kChunk), B(0x20, kChunk),
                B(0x60, kChunk), B(0x20, kChunk), B(0x60, kChunk), B(0x20, kChunk), B(0x60, kChunk),
                B(0xE2)},
               {B(0x00, kCmd), B(0x90), B(0x80), B(0x90), B(0x80), B(0x90), B(0x80), B(0x90), B(0x80),
                B(0x90), B(0xC2)},
               kEngineProtocolError, {}}),
    [](const ::testing::TestParamInfo<T1Case>& info) { return info.param.name; });

TEST(Engine, T1GiveUpMakesTheCardNotReady) {
  Slot s(T1Atr(0xFE, false));
  Script script(s.slot);
  script.replies = {B(0xE1, {0xFC})};
  for (int i = 0; i < 6; ++i) script.replies.push_back(Corrupt(B(0x00, kOk)));
  EXPECT_EQ(s.Transmit(kCmd), kEngineProtocolError);
  EXPECT_EQ(s.Transmit(kCmd), kEngineCardNotReady);
}

TEST(Engine, T1WithCrc) {
  Slot s(T1Atr(0xFE, true));
  ASSERT_EQ(s.parse, kEngineOk);
  Script script(s.slot);
  auto crc_block = [](uint8_t pcb, const Bytes& inf) {
    Bytes b(5 + inf.size());
    b[1] = pcb;
    b[2] = static_cast<uint8_t>(inf.size());
    std::copy(inf.begin(), inf.end(), b.begin() + 3);
    const uint16_t c = T1_CalcCRC({b.data(), b.size() - 2});
    b[b.size() - 2] = static_cast<uint8_t>(c >> 8);
    b[b.size() - 1] = static_cast<uint8_t>(c);
    return b;
  };
  script.replies = {crc_block(0xE1, {0xFC}), crc_block(0x00, kOk)};
  ASSERT_EQ(s.Transmit(kCmd), kEngineOk);
  EXPECT_EQ(s.answer, kOk);
  EXPECT_EQ(script.sent[1], crc_block(0x00, kCmd));
}

TEST(Engine, CrcKnownAnswer) {
  // CRC-16/IBM-3740 (x^16 + x^12 + x^5 + 1, preset FFFF) of "123456789" is 29B1.
  const Bytes text = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(T1_CalcCRC(text), 0x29B1);
}

TEST(Engine, ConnectRunsPpsWhenTheCardOffersOtherParameters) {
  Slot s(FromHex("3B1096"));  // TA1 96, T=0
  Script script(s.slot);
  script.replies = {FromHex("FF109679")};
  s.slot.commandInfo.connectInfo = {kProtocolT0, 254, 0};
  EXPECT_EQ(Scard_Connect(s.slot), kEngineOk);
  EXPECT_EQ(script.sent[0], FromHex("FF109679"));
  EXPECT_EQ(s.slot.byFi, 9);
  EXPECT_EQ(s.slot.byDi, 6);
  script.replies = {FromHex("FF109578")};  // the card answers other parameters
  s.slot.byFi = s.slot.byDi = 1;
  EXPECT_EQ(Scard_Connect(s.slot), kEnginePpsMismatch);
}

}  // namespace
}  // namespace tl::usbreader
