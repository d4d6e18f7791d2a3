// The protocol engine on scripted bytes: the ATR parser, the waiting times,
// and T=1 through a one-block interface that answers each block sent from
// a script.
#include "engine/engine.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <sstream>
#include <string>

#include "tl/sim/apdu.h"
#include "tl/sim/t1_card.h"

namespace tl::usbreader {
namespace {

using sim::Bytes;
using sim::FromHex;

// Blocks made here must match byte for byte what T1_PhysicalExchange sends with an LRC: NAD 0,
// PCB, LEN, INF, LRC. For a CRC card T1WithCrc builds its own.
Bytes B(uint8_t pcb, const Bytes& inf = {}) { return sim::T1CardSide::Block(pcb, inf); }

// Answers each block the engine sends with the next scripted reply.
class Script {
 public:
  // The call-back keeps a pointer to this object, so a Script must stay where it is and live as
  // long as the slot still sends.
  explicit Script(SLOT_INFO& slot) {
    slot.CallBack = [this](SLOT_INFO& s, std::span<const uint8_t> block) -> uint8_t {
      // Logged before the script is consulted, so a block whose transfer fails shows up in sent as
      // well.
      sent.emplace_back(block.begin(), block.end());
      // The old answer is wiped and reading starts again at byte 0, so no byte of an earlier reply
      // can show up behind a shorter one.
      std::fill(s.byRecFrame.begin(), s.byRecFrame.end(), 0);
      s.wRecFramePos = 0;
      s.wRecFrameLength = 0;
      // A script that has run out makes the transfer fail. A test whose engine sends too many
      // blocks thus sees an exchange error, or the extra blocks in sent.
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

// A slot whose ATR comes from the general buffer: no reset hooks are needed. The parse status is
// kept rather than asserted, since some tests want a refused ATR.
struct Slot {
  explicit Slot(const Bytes& atr) {
    slot.Allocate();
    SetAtrForParse(slot, atr);
    parse = SCISOATR_PerformATROperation(slot);
  }
  // One APDU; the response in `answer`.
  uint8_t Transmit(const Bytes& command) {
    // Members, not locals: xmitInfo holds plain pointers into both while the engine works.
    cmd = command;
    // 131072 bytes, more than the 16-bit wRecLen can report, so it is the receive limit below that
    // ends a long chained response.
    answer.assign(0x20000, 0);
    auto& x = slot.commandInfo.xmitInfo;
    x.bySendBuf = cmd.data();
    x.wSendLen = static_cast<uint16_t>(cmd.size());
    x.byRecBuf = answer.data();
    x.byRecBufSize = answer.size();
    // Going in, wRecLen is the limit T1_I_BlockHandler holds a chained response against; coming
    // out, it is the length received.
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
// GoogleTest finds this by argument-dependent lookup and prints the case name in a failure instead
// of the raw bytes of the struct.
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
                  // T0 is 00: no interface bytes, so the protocol falls to T=0 and no TCK is
                  // expected.
                  EXPECT_EQ(s.byFirstProtocol, kProtocolT0);
                  EXPECT_TRUE(s.byOtherInfo & kCardReady);
                }},
        AtrCase{"T1WrongTck", "3B800100", kEngineWrongCheckByte, nullptr},
        AtrCase{"T1RightTck", "3B800181", kEngineOk,
                [](const SLOT_INFO& s) { EXPECT_EQ(s.byCurrentProtocol, kProtocolT1); }},
        AtrCase{"InvalidTs", "3A00", kEngineInvalidTs, nullptr},
        AtrCase{"Ta1", "3B1096", kEngineOk,
                [](const SLOT_INFO& s) {
                  // T0 10 announces TA1 alone; its high nibble is Fi, its low nibble Di.
                  EXPECT_EQ(s.byFa, 9);
                  EXPECT_EQ(s.byDa, 6);
                }},
        // TD1 = 0x81 (TD2 follows, T=1), TD2 = 0x71 (TA3 TB3 TC3, T=1).
        AtrCase{"T1InterfaceBytes", "3B808171FE4501CA", kEngineOk,
                [](const SLOT_INFO& s) {
                  // TA3 FE is the IFSC, TB3 45 splits into BWI 4 and CWI 5, and the lowest bit of
                  // TC3 01 picks the CRC. TCK: 80 ^ 81 ^ 71 ^ FE ^ 45 ^ 01 = CA.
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
                  // T0 80 announces TD1, TD1 10 announces TA2, and TA2 11 names T=1 in its low
                  // nibble. Its top bit is clear, which is why the mode may change.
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

// --- the card access layer's resets, scripted ---

// `hex` with its TCK (the exclusive-or of every byte after TS) appended.
std::string WithTck(const std::string& hex) {
  const Bytes b = FromHex(hex);
  uint8_t tck = 0;
  // Starts at 1 because TS is not covered: 3B80801F01 gives 80 ^ 80 ^ 1F ^ 01 = 1E.
  for (size_t i = 1; i < b.size(); ++i) tck ^= b[i];
  char out[3];
  std::snprintf(out, sizeof out, "%02X", tck);
  return hex + " " + out;
}

// The card side of the resets: each reset takes the next scripted answer,
// whose tokens are hex bytes, "wait" (a read answering 140) or "fail" (132);
// reads past its end answer 136, the time-out having passed. Every reset is
// logged with what the slot held for it, every read with its time-out.
class ResetScript {
 public:
  // What the slot held at the moment of the reset. It has to be copied in the call-back, as a
  // second reset can overwrite the same fields.
  struct Reset {
    uint8_t kind, cls;
    uint16_t delay, pulse;
    uint32_t cwt, bwt;
  };

  // answers holds one string per reset. As with Script, the call-backs point back to this object,
  // so it must outlive the engine's use of the slot.
  ResetScript(SLOT_INFO& slot, std::vector<std::string> answers)
      : answers_(answers.begin(), answers.end()) {
    slot.ResetCallBack = [this](SLOT_INFO& s, uint8_t kind) -> uint8_t {
      const auto& power = s.calInfo.calPowerInfo;
      resets.push_back({kind, power.coldResetInfo.byClass, power.coldResetInfo.byRstDelayTime,
                        power.warmResetInfo.byResetPulseWidth, s.dwCWT, s.dwBWT});
      // Unread bytes of the last answer are lost at a reset, so the next ATR starts at its own TS.
      reads_.clear();
      // A reset beyond the script succeeds but the card stays mute: each read then ends with
      // kEngineNoReply.
      if (answers_.empty()) return kEngineOk;
      std::istringstream tokens(answers_.front());
      answers_.pop_front();
      for (std::string t; tokens >> t;) {
        if (t == "wait") {
          // Statuses go into the queue as negative numbers, bytes as 0 to 255, so that one queue
          // keeps both in order and a byte of 0x8C is not taken for status 140.
          reads_.push_back(-kEngineReadAgain);
        } else if (t == "fail") {
          reads_.push_back(-kEngineExchangeFailed);
        } else {
          for (uint8_t b : FromHex(t)) reads_.push_back(b);
        }
      }
      return kEngineOk;
    };
    slot.ReadCallBack = [this](SLOT_INFO&, uint32_t time_out, uint8_t& byte) -> uint8_t {
      // Logged before the answer is chosen, so reads that fail or answer nothing count in
      // time_outs too.
      time_outs.push_back(time_out);
      if (reads_.empty()) return kEngineNoReply;
      const int next = reads_.front();
      reads_.pop_front();
      if (next < 0) return static_cast<uint8_t>(-next);
      byte = static_cast<uint8_t>(next);
      return kEngineOk;
    };
  }

  std::vector<uint8_t> Kinds() const {
    std::vector<uint8_t> kinds;
    for (const Reset& r : resets) kinds.push_back(r.kind);
    return kinds;
  }

  std::vector<Reset> resets;
  std::vector<uint32_t> time_outs;

 private:
  std::deque<std::string> answers_;
  std::deque<int> reads_;
};

// Uses the reported length, so an ATR broken off halfway gives just the bytes read before the
// break.
Bytes AtrOf(const SLOT_INFO& s) {
  return Bytes(s.pbyATRBuffer.begin(), s.pbyATRBuffer.begin() + s.commandInfo.powerInfo.byATRLength);
}

// Scard_PowerControl: the reset, the answer read through the card access
// layer, and the slot mode's parser.
struct PowerCase {
  const char* name;
  uint8_t mode;
  // 3 is cold and 2 is warm; other values are to be refused without a reset.
  uint8_t function;
  std::vector<std::string> answers;  // one per reset
  uint8_t status;
  std::vector<uint8_t> resets;  // kinds, in order
  const char* atr;              // the ATR last read; nullptr: not checked
  uint8_t rejected;             // byRejectICC afterwards
};
void PrintTo(const PowerCase& c, std::ostream* os) { *os << c.name; }

class PowerControlTest : public ::testing::TestWithParam<PowerCase> {};

TEST_P(PowerControlTest, ResetsReadsAndParses) {
  const PowerCase& c = GetParam();
  SLOT_INFO s;
  s.Allocate();
  s.bySlotMode = c.mode;
  ResetScript script(s, c.answers);
  s.commandInfo.powerInfo.byFunction = c.function;
  EXPECT_EQ(Scard_PowerControl(s), c.status);
  EXPECT_EQ(script.Kinds(), c.resets);
  if (c.atr) {
    EXPECT_EQ(AtrOf(s), FromHex(c.atr));
  }
  EXPECT_EQ(s.protocolInfo.atrInfo.byRejectICC, c.rejected);
  // Slot mode kSlotModeNoProtocol resets without parsing, so it succeeds and still leaves the card
  // not ready.
  const bool parsed = c.status == kEngineOk && c.mode != kSlotModeNoProtocol;
  EXPECT_EQ((s.byOtherInfo & kCardReady) != 0, parsed);
}

constexpr uint8_t kIso = kSlotModeIso;
constexpr uint8_t kEmv = kSlotModeEmv;
constexpr uint8_t kCold = kResetCold;
constexpr uint8_t kWarm = kResetWarm;

// A T=15 ATR offering class A only: TD1 80 (T=0, TD2), TD2 1F (TA3, T=15), TA3 01.
const std::string kClassAOnly = WithTck("3B80801F01");

// In 3BA0002032, T0 A0 announces TB1 and TD1, TB1 is 00, TD1 20 announces TB2, and TB2 32 breaks
// the EMV rules after either reset. In "3B 20" the announced TB1 never comes: the read ends with
// 136 and byRejectICC is 1, while a card mute from the start leaves it 0. A wrong check byte or a
// missing reply ends at once; only a refused ATR (131) brings the warm reset, and only after a
// cold start.
INSTANTIATE_TEST_SUITE_P(
    Engine, PowerControlTest,
    ::testing::Values(
        PowerCase{"EmvColdAtr", kEmv, kCold, {"3B 20 00"}, kEngineOk, {kCold}, "3B2000", 0},
        PowerCase{"EmvReadAgainIsRepeated", kEmv, kCold, {"wait 3B wait wait 20 00"}, kEngineOk, {kCold},
                  "3B2000", 0},
        PowerCase{"EmvNoReplyAfterTsRefuses", kEmv, kCold, {"3B 20"}, kEngineNoReply, {kCold}, "3B20", 1},
        PowerCase{"EmvMuteCard", kEmv, kCold, {""}, kEngineNoReply, {kCold}, "", 0},
        PowerCase{"EmvFailedReadEnds", kEmv, kCold, {"3B fail"}, kEngineExchangeFailed, {kCold}, "3B", 0},
        // TB1 missing refuses the cold ATR only: the warm one is taken.
        PowerCase{"EmvRefusedColdThenWarm", kEmv, kCold, {"3B 00", "3B 00"}, kEngineOk, {kCold, kWarm},
                  "3B00", 0},
        // TB2 refuses both; the warm reset comes once.
        PowerCase{"EmvRefusedWarmEnds", kEmv, kCold, {"3BA0002032", "3BA0002032", "3B2000"},
                  kEngineProtocolError, {kCold, kWarm}, "3BA0002032", 0},
        PowerCase{"EmvNoReplyNoWarmReset", kEmv, kCold, {"3B 20", "3B 20 00"}, kEngineNoReply, {kCold},
                  nullptr, 1},
        PowerCase{"EmvWrongCheckByteNoWarmReset", kEmv, kCold, {"3B800100", "3B8001 81"},
                  kEngineWrongCheckByte, {kCold}, "3B800100", 0},
        PowerCase{"EmvWarmOnly", kEmv, kWarm, {"3B 00"}, kEngineOk, {kWarm}, "3B00", 0},
        PowerCase{"EmvWarmRefusedNoSecondTry", kEmv, kWarm, {"3BA0002032", "3B2000"}, kEngineProtocolError,
                  {kWarm}, nullptr, 0},
        PowerCase{"IsoCold", kIso, kCold, {"3B 00"}, kEngineOk, {kCold}, "3B00", 0},
        PowerCase{"IsoWarm", kIso, kWarm, {"3B 00"}, kEngineOk, {kWarm}, "3B00", 0},
        PowerCase{"NoProtocolResetOnly", kSlotModeNoProtocol, kCold, {"3B 00"}, kEngineOk, {kCold}, "", 0},
        PowerCase{"PowerDownIsNotOffered", kEmv, 0, {"3B 20 00"}, kEngineBadArgument, {}, nullptr, 0},
        PowerCase{"WarmIsTwoColdIsThree", kIso, 1, {"3B 00"}, kEngineBadArgument, {}, nullptr, 0}),
    [](const ::testing::TestParamInfo<PowerCase>& info) { return info.param.name; });

// No ResetScript is made here, so both call-backs are empty; each slot mode has to refuse, the one
// that parses nothing included.
TEST(Scard_PowerControl, WithoutACardAccessLayerIsRefused) {
  for (uint8_t mode : {kSlotModeIso, kSlotModeEmv, kSlotModeNoProtocol}) {
    SLOT_INFO s;
    s.Allocate();
    s.bySlotMode = mode;
    s.commandInfo.powerInfo.byFunction = kResetCold;
    EXPECT_EQ(Scard_PowerControl(s), kEngineBadArgument) << int{mode};
  }
}

// Class B slot, class A card: a second cold reset, in class A.
TEST(Scard_PowerControl, ClassSwitchResetsInClassA) {
  SLOT_INFO s;
  s.Allocate();
  s.byCurrentClass = 2;
  // The same ATR twice, one per reset: the class has to change because of what the first one
  // offered, not because the second differs.
  ResetScript script(s, {kClassAOnly, kClassAOnly});
  s.commandInfo.powerInfo.byFunction = kResetCold;
  ASSERT_EQ(Scard_PowerControl(s), kEngineOk);
  ASSERT_EQ(script.resets.size(), 2u);
  EXPECT_EQ(script.resets[0].cls, 2);
  EXPECT_EQ(script.resets[1].cls, 1);
  // ISO resets: 9600 etu, and each byte read within the character waiting time.
  EXPECT_EQ(script.resets[1].cwt, 9600u);
  EXPECT_EQ(script.resets[1].bwt, 9600u);
  EXPECT_EQ(script.time_outs.back(), 9600u);
}

// The EMV reset: class and delay (cold) or pulse width (warm) of 40000
// clocks / divider, CWT 10090, BWT 10080; TS within 42000 / divider + 5,
// each later byte within (20160 / divider) x 372 + 14.
struct EmvTimingCase {
  const char* name;
  uint16_t divider;
  uint16_t reset_clocks;
  uint32_t ts_time_out, byte_time_out;
};
void PrintTo(const EmvTimingCase& c, std::ostream* os) { *os << c.name; }

class EmvTimingTest : public ::testing::TestWithParam<EmvTimingCase> {};

TEST_P(EmvTimingTest, ResetsAndReadsCarryTheEmvTimes) {
  const EmvTimingCase& c = GetParam();
  SLOT_INFO s;
  s.Allocate();
  s.bySlotMode = kSlotModeEmv;
  s.byCurrentClass = 2;
  // Set before the call: the parser clears atrInfo but keeps this divider.
  s.protocolInfo.atrInfo.wClkDiv = c.divider;
  // The cold ATR lacks TB1: a warm reset follows.
  ResetScript script(s, {"3B 00", "3B 00"});
  s.commandInfo.powerInfo.byFunction = kResetCold;
  ASSERT_EQ(Scard_PowerControl(s), kEngineOk);
  ASSERT_EQ(script.resets.size(), 2u);
  const auto& cold = script.resets[0];
  const auto& warm = script.resets[1];
  EXPECT_EQ(cold.cls, 2);
  EXPECT_EQ(cold.delay, c.reset_clocks);
  EXPECT_EQ(warm.pulse, c.reset_clocks);
  for (const auto& r : script.resets) {
    EXPECT_EQ(r.cwt, 10090u);
    EXPECT_EQ(r.bwt, 10080u);
  }
  // Each "3B 00" takes two reads, TS and T0, hence the pattern twice; the second TS must get the
  // reset time-out again, not the byte time-out.
  EXPECT_EQ(script.time_outs, (std::vector<uint32_t>{c.ts_time_out, c.byte_time_out, c.ts_time_out,
                                                       c.byte_time_out}));
}

// With divider 372 each division rounds down by itself: 40000 / 372 = 107, 42000 / 372 = 112 plus
// 5 is 117, and 20160 / 372 = 54 before it is multiplied by 372 again, giving 20102 with the 14
// added.
INSTANTIATE_TEST_SUITE_P(
    Engine, EmvTimingTest,
    ::testing::Values(EmvTimingCase{"Divider372", 372, 107, 117, 54 * 372 + 14},
                      EmvTimingCase{"Divider4", 4, 10000, 10505, 5040 * 372 + 14},
                      // 20160 x 372 needs more than 16 bits: kept whole.
                      EmvTimingCase{"Divider1", 1, 40000, 42005, 20160u * 372 + 14},
                      EmvTimingCase{"DividerZeroCountsAsOne", 0, 40000, 42005, 20160u * 372 + 14}),
    [](const ::testing::TestParamInfo<EmvTimingCase>& info) { return info.param.name; });

// Each EMV rule, with the same ATR after the cold and the warm reset.
struct EmvAtrCase {
  const char* name;
  std::string atr;
  uint8_t status;
  // 2 when the cold ATR is refused and a warm reset follows, whether or not that one succeeds.
  size_t resets;
};
void PrintTo(const EmvAtrCase& c, std::ostream* os) { *os << c.name; }

class EmvAtrTest : public ::testing::TestWithParam<EmvAtrCase> {};

TEST_P(EmvAtrTest, RulesOfTheEmvProfile) {
  SLOT_INFO s;
  s.Allocate();
  s.bySlotMode = kSlotModeEmv;
  ResetScript script(s, {GetParam().atr, GetParam().atr});
  s.commandInfo.powerInfo.byFunction = kResetCold;
  EXPECT_EQ(Scard_PowerControl(s), GetParam().status);
  EXPECT_EQ(script.resets.size(), GetParam().resets);
  // The flag tells of the last ATR: one taken after the warm reset leaves it 0 although the cold
  // one was refused.
  EXPECT_EQ(s.protocolInfo.atrInfo.byRejectATR, GetParam().status == kEngineProtocolError ? 1 : 0);
  if (GetParam().status == kEngineOk) {
    // Expected for each accepted case, also for those with a TC1 of 4 or 255: the guard time stays
    // at the EMV default.
    EXPECT_EQ(s.wCGT, 12);
    EXPECT_EQ(s.byIFSD, 254);
    EXPECT_EQ(AtrOf(s), FromHex(GetParam().atr));
  }
}

// T=1 ATRs: TB1 00, TD1 81 (TD2, T=1), then TD2 naming TA3 / TB3 / TC3 for T=1.
INSTANTIATE_TEST_SUITE_P(
    Engine, EmvAtrTest,
    ::testing::Values(EmvAtrCase{"T0WithTb1Zero", "3B2000", kEngineOk, 1},
                      // The TB1 rules hold for the cold ATR only.
                      EmvAtrCase{"Tb1MissingTakenWarm", "3B00", kEngineOk, 2},
                      EmvAtrCase{"Tb1NotZeroTakenWarm", "3B2025", kEngineOk, 2},
                      EmvAtrCase{"Tb2Present", "3BA0002032", kEngineProtocolError, 2},
                      EmvAtrCase{"Ta2Bit5", "3BA0001010", kEngineProtocolError, 2},
                      EmvAtrCase{"Ta2WithoutBit5", "3BA0001000", kEngineOk, 1},
                      EmvAtrCase{"Tc2Zero", "3BA0004000", kEngineProtocolError, 2},
                      EmvAtrCase{"Tc2Eleven", "3BA000400B", kEngineProtocolError, 2},
                      EmvAtrCase{"Tc2Ten", "3BA000400A", kEngineOk, 1},
                      EmvAtrCase{"T1Good", WithTck("3BA0008131FE45"), kEngineOk, 1},
                      EmvAtrCase{"T1Ta3TooSmall", WithTck("3BA00081310F45"), kEngineProtocolError, 2},
                      EmvAtrCase{"T1Ta3TooLarge", WithTck("3BA0008131FF45"), kEngineProtocolError, 2},
                      EmvAtrCase{"T1Tc3NotZero", WithTck("3BA000814101"), kEngineProtocolError, 2},
                      EmvAtrCase{"T1Bwi5", WithTck("3BA0008131FE55"), kEngineProtocolError, 2},
                      EmvAtrCase{"T1Cwi6", WithTck("3BA0008131FE46"), kEngineProtocolError, 2},
                      // TC1 4: 2^CWI must be above 5.
                      EmvAtrCase{"T1CwiNotAboveTc1", WithTck("3BE000048121 42"), kEngineProtocolError, 2},
                      EmvAtrCase{"T1CwiAboveTc1", WithTck("3BE000048121 43"), kEngineOk, 1},
                      EmvAtrCase{"T1Tc1Of255", WithTck("3BE000FF8121 40"), kEngineOk, 1},
                      EmvAtrCase{"Td1OtherProtocol", WithTck("3BA00002"), kEngineProtocolError, 2},
                      EmvAtrCase{"Td2OtherProtocol", WithTck("3BA0008102"), kEngineProtocolError, 2}),
    [](const ::testing::TestParamInfo<EmvAtrCase>& info) { return info.param.name; });

TEST(Engine, AtrOfMoreThan33BytesIsRefused) {
  // TD chain that never ends within 33 bytes.
  Bytes atr = {0x3B, 0x80};
  // 42 bytes in all. Each 0x80 announces just one more TD, so the parser finds no end and has to
  // stop at its own limit.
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
  // An extra guard time of 255 stands for the shortest one, 11 for T=1 (12 for T=0), and is not
  // added to 14.
  EXPECT_EQ(s.wCGT, 11);
  s.byBWI = 4;
  s.byFi = 1;
  s.byDi = 1;
  s.byCurrentWTX = 1;
  Scard_UpdateParam(s, 3);
  // 2^4 x 960 x 372 / 372 = 15360, times D 1, plus 11 + 960 gives 16331.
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
  // (960 x 10 + 480) x 1 + 20 = 10100; for T=0 the one work waiting time fills both fields.
  EXPECT_EQ(s.dwCWT, 10100u);
  EXPECT_EQ(s.dwBWT, 10100u);
  s.byEGT = 3;
  Scard_UpdateParam(s, 0);
  // 3 + 14 outside the EMV profile; inside it the sum would be 3 + 12.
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

// Calls the issue function directly, without buffers or hooks: what it prepares in the slot is the
// result, and no reset is run.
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

// The EMV time-outs are 42000 / 4 + 5 = 10505 and, undivided, 42000 + 5 = 42005, which still fits
// the 16-bit field.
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

// Neither an ATR nor a call-back is set: the refusal has to come from the missing card-ready
// state, before anything is sent.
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

// Scard_Transmit hands a T=0 command over in one piece and takes the reply as final. The host-side
// procedure would stop at the first byte, 01, which is no procedure byte for INS CA.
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

// Runs the host-side T=0 procedure through Scard_TransmitRaw. Each write of the engine takes one
// reply, which may hold several procedure bytes, data and the status bytes.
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

// 512 hex digits make 256 data bytes of 0x77, followed by the status.
const std::string k256Answer = std::string(512, '7') + "9000";
// B0 repeats INS, the ACK for all the data. Both strings live at namespace scope because the test
// cases keep their c_str() pointers.
const std::string k256 = "B0" + k256Answer;

// Case 4 in steps: header with P3 02, ACK A4, the two data bytes, then 61 10 offers 16 bytes. Le
// was 8, so GET RESPONSE asks for 8 and its reply starts with the ACK C0. In case 3, DA xor FF =
// 25 lets one byte through each time. 6C 08 makes the engine send the header again with P3 08, yet
// after a GET RESPONSE a 6C is handed back as it is. 00CA9F7F0211 fits no case: P3 says 2 and one
// byte follows.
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
  // The cast wraps at 256: Range(300) ends with 0x00 to 0x2B. Neighbouring bytes differ, so a part
  // sent from a slightly wrong offset shows.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i);
  return b;
}

// Flips the last byte, a part of the EDC, and nothing else: the engine must answer with the
// EDC-error R-block, 0x81 for N(R) 0, not 0x82.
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
  // The first transmit after an ATR starts with the IFS exchange, so its answer has to head the
  // script.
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
// As long as the IFSC allows: ten of them, 2540 bytes, are the first to pass the limit of 2500 set
// in Transmit.
const Bytes kChunk = Range(254, 7);

// The PCBs follow from the sequence bits. Chained card I-blocks alternate between 0x20 and 0x60,
// and the R-blocks 0x90 and 0x80 name the one expected next. CommandChainedAtIfsc sends 254 + 46
// bytes as 0x20 and 0x40 with one 0x90 between. In GiveUpAfterThreeResynchs the first five bad
// answers use up two R-blocks and three S(RESYNCH request), and the sixth ends it.
// ThirdErrorBringsResynch does get its 0xE0, but the command is still reported as failed because
// it is not sent again.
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
  // One bad answer to the command, one to each of the two R-blocks and one to each of the three
  // resynchronisation requests.
  for (int i = 0; i < 6; ++i) script.replies.push_back(Corrupt(B(0x00, kOk)));
  EXPECT_EQ(s.Transmit(kCmd), kEngineProtocolError);
  // The error code alone does not tell a lost card from a failed command; the second call does, as
  // the ready flag is gone.
  EXPECT_EQ(s.Transmit(kCmd), kEngineCardNotReady);
}

TEST(Engine, T1WithCrc) {
  Slot s(T1Atr(0xFE, true));
  ASSERT_EQ(s.parse, kEngineOk);
  Script script(s.slot);
  auto crc_block = [](uint8_t pcb, const Bytes& inf) {
    // 3 bytes before the INF and 2 CRC bytes after it; b[0], the NAD, stays 0.
    Bytes b(5 + inf.size());
    b[1] = pcb;
    b[2] = static_cast<uint8_t>(inf.size());
    std::copy(inf.begin(), inf.end(), b.begin() + 3);
    // Covers all but the last two bytes, which take the result high byte first. Helper and engine
    // share T1_CalcCRC; its values are pinned by CrcKnownAnswer.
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
  // 254 is no Fi index: with it the request carries the card's TA1, 96, although the last value is
  // 0.
  s.slot.commandInfo.connectInfo = {kProtocolT0, 254, 0};
  EXPECT_EQ(Scard_Connect(s.slot), kEngineOk);
  // PPSS FF, PPS0 10 (T=0, PPS1 follows), PPS1 96, and the check byte FF ^ 10 ^ 96 = 79.
  EXPECT_EQ(script.sent[0], FromHex("FF109679"));
  EXPECT_EQ(s.slot.byFi, 9);
  EXPECT_EQ(s.slot.byDi, 6);
  script.replies = {FromHex("FF109578")};  // the card answers other parameters
  // The first PPS moved the slot to 9 and 6; the second call starts again from the defaults.
  s.slot.byFi = s.slot.byDi = 1;
  EXPECT_EQ(Scard_Connect(s.slot), kEnginePpsMismatch);
}

// Scard_Connect on a slot whose ATR was parsed, and the PPS exchange behind
// it; the card's PPS answer is scripted (none: the send fails).
struct ConnectCase {
  const char* name;
  const char* atr;
  uint8_t mode;
  uint8_t protocol;
  uint8_t f_value;
  const char* answer;  // nullptr: the send fails
  uint8_t status;
  bool pps;  // the status comes from the PPS exchange, which is also run alone
};
void PrintTo(const ConnectCase& c, std::ostream* os) { *os << c.name; }

class ConnectTest : public ::testing::TestWithParam<ConnectCase> {};

TEST_P(ConnectTest, StatusesOfConnectAndPps) {
  const ConnectCase& c = GetParam();
  // TA1 96 (T=0): the card offers Fi 9, Di 6, the slot runs at Fi 1, Di 1.
  const Bytes kPpsRequest = FromHex("FF109679");
  // First through Scard_Connect, then the PPS exchange by itself, each time on a fresh slot,
  // because a PPS changes Fi, Di and possibly the ready flag.
  for (bool alone : {false, true}) {
    if (alone && !c.pps) break;
    Slot s(FromHex(c.atr));
    s.slot.bySlotMode = c.mode;
    Script script(s.slot);
    if (c.answer) script.replies = {FromHex(c.answer)};
    s.slot.commandInfo.connectInfo = {c.protocol, c.f_value, 6};
    // PPS_PerformPPSExchange takes indexes, so the real Fi 9 replaces the 254 that Scard_Connect
    // accepts.
    if (alone) s.slot.commandInfo.connectInfo.byFValue = 9;
    const uint8_t rc = alone ? PPS_PerformPPSExchange(s.slot) : Scard_Connect(s.slot);
    EXPECT_EQ(rc, c.status) << (alone ? "PPS alone" : "connect");
    EXPECT_EQ(script.sent.size(), c.pps ? 1u : 0u);
    if (!c.pps) continue;
    EXPECT_EQ(script.sent[0], kPpsRequest);
    // The card stays ready only after a PPS that went through.
    EXPECT_EQ((s.slot.byOtherInfo & kCardReady) != 0, rc == kEngineOk);
    EXPECT_EQ(s.slot.byFi, rc == kEngineOk ? 9 : 1);
    EXPECT_EQ(s.slot.byDi, rc == kEngineOk ? 6 : 1);
  }
}

// PpssNotFF has a matching check byte (FE ^ 10 ^ 96 = 78), and so has AnswerOtherProtocol (FF ^ 11
// ^ 96 = 78), so the difference each is named for decides alone. CardNotReady starts with 3A,
// which is no valid TS; PpsNotNeeded has no TA1 and so offers nothing beyond the defaults. FF1096
// announces PPS1 but ends before the check byte.
INSTANTIATE_TEST_SUITE_P(
    Engine, ConnectTest,
    ::testing::Values(
        ConnectCase{"PpsAccepted", "3B1096", kSlotModeIso, kProtocolT0, 254, "FF109679", kEngineOk, true},
        ConnectCase{"NoProtocolSlot", "3B1096", kSlotModeNoProtocol, kProtocolT0, 254, nullptr, kEngineOk,
                    false},
        ConnectCase{"EmvProfile", "3B1096", kSlotModeEmv, kProtocolT0, 254, "FF109679", kEngineBadArgument,
                    false},
        ConnectCase{"OtherProtocol", "3B1096", kSlotModeIso, 3, 254, "FF109679", kEngineBadArgument, false},
        ConnectCase{"CardNotReady", "3A1096", kSlotModeIso, kProtocolT0, 254, "FF109679", kEngineCardNotReady,
                    false},
        ConnectCase{"PpsNotNeeded", "3B00", kSlotModeIso, kProtocolT0, 254, "FF109679", kEnginePpsNotNeeded,
                    false},
        ConnectCase{"SendFails", "3B1096", kSlotModeIso, kProtocolT0, 254, nullptr, kEngineExchangeFailed,
                    true},
        ConnectCase{"Pps1AnnouncedAnswerShort", "3B1096", kSlotModeIso, kProtocolT0, 254, "FF1096",
                    kEngineExchangeFailed, true},
        ConnectCase{"PpssNotFF", "3B1096", kSlotModeIso, kProtocolT0, 254, "FE109678", kEngineNoReply, true},
        ConnectCase{"BadCheckByte", "3B1096", kSlotModeIso, kProtocolT0, 254, "FF109600", kEngineNoReply,
                    true},
        ConnectCase{"AnswerOtherProtocol", "3B1096", kSlotModeIso, kProtocolT0, 254, "FF119678",
                    kEnginePpsMismatch, true},
        ConnectCase{"AnswerOtherPps1", "3B1096", kSlotModeIso, kProtocolT0, 254, "FF109578",
                    kEnginePpsMismatch, true}),
    [](const ::testing::TestParamInfo<ConnectCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tl::usbreader
