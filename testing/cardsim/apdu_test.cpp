/*
 * Tests the card simulator's building blocks one by one: command parsing, hex conversion,
 * answer-to-reset bytes, log redaction and the PIN try counter. Most tests run a table of hex
 * strings and compare the results as hex again, so FromHex and Hex take part in nearly all of
 * them.
 */
#include "tl/sim/apdu.h"

#include <gtest/gtest.h>

#include "tl/pin_in_logs.h"
#include "tl/sim/atr.h"
#include "tl/sim/log.h"
#include "tl/sim/pin.h"

namespace tl::sim {
namespace {

TEST(ApduParse, Forms) {
  struct Case {
    const char* hex;
    bool ok;
    size_t data;
    std::optional<size_t> le;
  } cases[] = {
      {"00A40400", true, 0, std::nullopt},                       // case 1
      {"80CA9F7F2D", true, 0, 0x2D},                             // case 2
      {"80CA9F7F00", true, 0, 256},                              // case 2, Le 256
      {"00A4040008A000000151000000", true, 8, std::nullopt},     // case 3
      {"00A4040008A00000015100000000", true, 8, 256},            // case 3 + T=1 Le 00
      {"00870700030102037F", true, 3, 0x7F},                     // case 4
      {"00A40400", true, 0, std::nullopt},
      {"00A404", false, 0, std::nullopt},                        // short header
      {"00A4040008A0000001", false, 0, std::nullopt},            // Lc beyond data
      {"00A4040002A0000001", false, 0, std::nullopt},            // data beyond Le
      {"00A4040000AA", false, 0, std::nullopt},                  // Lc 0 with data
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    auto a = Apdu::Parse(FromHex(c.hex));
    ASSERT_EQ(a.has_value(), c.ok);
    // A refused command has no value to look at, so the checks below would dereference an empty
    // optional.
    if (!c.ok) continue;
    EXPECT_EQ(a->data.size(), c.data);
    EXPECT_EQ(a->le, c.le);
    EXPECT_EQ(Hex(a->raw), c.hex);
  }
}

TEST(FromHex, RejectsBadInput) {
  EXPECT_EQ(FromHex("00 a4 04"), (Bytes{0x00, 0xA4, 0x04}));
  EXPECT_THROW(FromHex("0"), std::invalid_argument);
  EXPECT_THROW(FromHex("0G"), std::invalid_argument);
}

// The t1 form carries 01 after 8A to announce T=1 and ends in a check byte, the XOR of everything
// after 3B. The t0 form announces no protocol and has no check byte.
TEST(DefaultAtr, MatchesTable) {
  struct Case {
    Model model;
    const char* t1;
    const char* t0;
  } cases[] = {
      {Model::kGsc, "3B8A01544C53494D2D475343328C", "3B0A544C53494D2D47534332"},
      {Model::kPiv, "3B8A01544C53494D2D5049563197", "3B0A544C53494D2D50495631"},
      {Model::kOp, "3B8A01544C53494D2D4F50563191", "3B0A544C53494D2D4F505631"},
      {Model::kAuto, "3B8A01544C53494D2D4155544FE6", "3B0A544C53494D2D4155544F"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(DefaultAtr(c.model)), c.t1);
    EXPECT_EQ(Hex(T0Atr(c.model)), c.t0);
    EXPECT_EQ(ProtocolOfAtr(DefaultAtr(c.model)), 1);
    EXPECT_EQ(ProtocolOfAtr(T0Atr(c.model)), 0);
  }
  EXPECT_EQ(ProtocolOfAtr(kAtrMaskMatch), 0);
  // T0 is 92, whose high digit 9 announces TA and TD. TA is 13 and TD is 81, and the low digit of
  // 81 is 1, hence T=1.
  EXPECT_EQ(ProtocolOfAtr(FromHex("3B9213813100FE4580000A")), 1);
  EXPECT_EQ(ProtocolOfAtr(FromHex("3B80")), 0);  // TD announced but missing
}

TEST(FormatEntry, RedactsSecretData) {
  const Bytes pin = FromHex("323731383238FFFF");  // "271828" padded
  // The same PIN bytes follow every header, so only the header decides. The last one, 80520000,
  // must leave them readable, which also proves that the search can find the PIN.
  struct Case {
    const char* header;
    bool redacted;
  } cases[] = {
      {"80200000", true},  {"00200080", true}, {"80240100", true}, {"002C0080", true},
      {"80D80000", true},  {"80820000", true}, {"00860000", true}, {"80520000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    LogEntry e;
    e.time = std::chrono::system_clock::now();
    e.command = FromHex(c.header);
    // The length byte, 8 here, makes the command well formed.
    e.command.push_back(static_cast<uint8_t>(pin.size()));
    e.command.insert(e.command.end(), pin.begin(), pin.end());
    e.answer = FromHex("9000");
    e.applet = "aca";
    const std::string line = FormatEntry(e);
    EXPECT_EQ(tl::testing::FindPinInLog(line, tl::testing::LogForm::kApduLog, {"271828", pin}, "line") == "",
              c.redacted)
        << line;
    // A redacted entry still tells how many bytes were hidden.
    EXPECT_EQ(line.find("<8 bytes>") != std::string::npos, c.redacted) << line;
    EXPECT_NE(line.find(" aca > "), std::string::npos);
  }
}

TEST(PinCounter, TriesAndBlocking) {
  // The steps share one counter, so their order matters. It starts at 3: a wrong PIN leaves 2, the
  // right one restores 3, and three more wrong ones use them up.
  PinCounter pin(FromHex("323731383238FFFF"), 3);
  const Bytes wrong = FromHex("313131313131FFFF");
  EXPECT_EQ(pin.Sw(pin.Verify(wrong)), 0x63C2);
  EXPECT_EQ(pin.Sw(pin.Verify(FromHex("323731383238FFFF"))), 0x9000);
  EXPECT_EQ(pin.Tries(), 3);
  // With the second argument true, the 2 remaining tries are reported as 6302 rather than 63C2.
  EXPECT_EQ(pin.Sw(pin.Verify(wrong), true), 0x6302);
  EXPECT_EQ(pin.Sw(pin.Verify(wrong)), 0x63C1);
  EXPECT_EQ(pin.Verify(wrong), PinCounter::Result::kNowBlocked);  // emptying try: 69 83
  EXPECT_EQ(pin.Sw(PinCounter::Result::kNowBlocked), 0x6983);
  // Once blocked, even the right PIN is refused, until Unblock.
  EXPECT_EQ(pin.Verify(FromHex("323731383238FFFF")), PinCounter::Result::kBlocked);
  EXPECT_EQ(pin.Verify(FromHex("3237")), PinCounter::Result::kBlocked);
  pin.Unblock();
  EXPECT_EQ(pin.Verify(FromHex("3237")), PinCounter::Result::kWrong);  // length differs
}

}  // namespace
}  // namespace tl::sim
