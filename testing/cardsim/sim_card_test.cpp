/*
 * Tests the simulated card through the bytes it exchanges, with commands and answers written as
 * hex strings. Rig supplies a card manager card with one TestApplet whose counters show which
 * calls reached it. The tests cover how answers are split for each protocol, applet selection and
 * reset, the fault switches, removal and insertion, and the log. Table-driven tests build a new
 * Rig for each row, so no selection, pending data or switch carries over.
 */
#include "tl/sim/sim_card.h"

#include <gtest/gtest.h>

#include "tl/pin_in_logs.h"
#include "tl/sim/card_manager.h"
#include "tl/sim/models.h"

namespace tl::sim {
namespace {

// Answers INS 10 with n bytes 00 01 02 ... (n = P1 * 256 + P2) and SW 90 00,
// INS 11 with its command data; counts what reaches it.
class TestApplet : public Applet {
 public:
  explicit TestApplet(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  Answer Select(const Apdu&, Session&) override {
    // Counted even when select_sw makes the applet refuse.
    ++selects;
    return Answer::Sw(select_sw);
  }
  void Deselect() override { ++deselects; }
  void Reset() override { ++resets; }
  Answer Process(const Apdu& apdu, Session&) override {
    ++commands;
    if (apdu.ins == 0x10) {
      Bytes data(size_t{apdu.p1} * 256 + apdu.p2);
      // The values wrap after FF, in step with Seq, so answers over 256 bytes can be compared
      // directly.
      for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
      return Answer::Ok(std::move(data));
    }
    // Echoes the data, giving tests a command with data whose answer they can predict.
    if (apdu.ins == 0x11) return Answer::Ok(apdu.data);
    return Answer::Sw(kSwInsNotSupported);
  }
  // Set this to an error status to make the applet refuse its selection.
  uint16_t select_sw = kSwOk;
  int selects = 0, deselects = 0, resets = 0, commands = 0;

 private:
  std::string name_;
};

const Bytes kAid = FromHex("A000000999010203");

// The applet is registered but not selected; until SelectApplet runs, the card manager answers.
struct Rig {
  std::unique_ptr<SimCard> card = MakeCardManagerCard();
  std::shared_ptr<TestApplet> applet = std::make_shared<TestApplet>("test");
  Rig() { card->AddApplet(kAid, applet); }
  std::string Send(const std::string& hex) { return Hex(card->Transmit(FromHex(hex))); }
  // A failed ASSERT leaves only this helper, so the calling test still runs on.
  void SelectApplet() { ASSERT_EQ(Send("00A4040008A000000999010203"), "9000"); }
};

// Hex of n counting bytes from the given start, modulo 256: Seq(0, 3) is 000102. It matches the
// applet's answer to INS 10.
std::string Seq(size_t from, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(from + i);
  return Hex(b);
}

// The long T=1 answer shows the arithmetic: P1 P2 = 0258 asks for 600 bytes, sent as 256, 256 and
// 88. The first 61 says 00 because 344 are left, the second 58 for the last 88. Under T=0, five
// bytes with P3 = 02 give two bytes and 6103.
TEST(SimCardTransmit, ExchangeRules) {
  struct Step {
    const char* command;
    std::string answer;
  };
  // The steps of a case run on one card in order, so a later step can depend on data an earlier
  // one left pending.
  struct Case {
    const char* name;
    int protocol;
    std::vector<Step> steps;
  } cases[] = {
      {"t1 case 4 with appended Le", 1, {{"8011000003AABBCC00", "AABBCC9000"}}},
      {"t1 case 3 without Le", 1, {{"8011000003AABBCC", "AABBCC9000"}}},
      {"t0 case 4 -> bare 61", 0,
       {{"8011000003AABBCC", "6103"}, {"00C0000003", "AABBCC9000"}}},
      {"t0 get response in parts", 0,
       {{"8011000003AABBCC", "6103"}, {"00C0000002", "AABB6101"}, {"00C0000001", "CC9000"}}},
      {"get response longer than pending", 0,
       {{"8011000003AABBCC", "6103"}, {"00C0000010", "AABBCC9000"}}},
      {"t0 case 2 covering Le", 0, {{"8010000305", "0001029000"}}},
      {"t0 case 2 short Le", 0, {{"8010000502", "0001" "6103"}, {"00C0000003", "0203049000"}}},
      {"t1 long answer chunks", 1,
       {{"80100258", Seq(0, 256) + "6100"},
        {"00C0000000", Seq(0, 256) + "6158"},
        {"00C0000058", Seq(0, 88) + "9000"}}},
      {"t1 answer of exactly 256", 1, {{"8010010000", Seq(0, 256) + "9000"}}},
      {"nothing pending", 1, {{"00C0000010", "6985"}}},
      {"pending dropped by another command", 0,
       {{"8011000001AA", "6101"}, {"80120000", "6D00"}, {"00C0000001", "6985"}}},
      {"unknown INS", 1, {{"80500000", "6D00"}}},
      {"unknown CLA", 1, {{"A0500000", "6E00"}}},
      {"malformed length", 1, {{"8011000005AABB", "6700"}, {"801100", "6700"}}},
      {"unknown AID keeps selection", 1, {{"00A4040003A00000", "6A82"}, {"8011000001AA", "AA9000"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // Set before selection. The applet's SELECT answer has no data, so it is a plain 9000 under
    // either protocol.
    rig.card->SetProtocol(c.protocol);
    rig.SelectApplet();
    for (const auto& s : c.steps) {
      SCOPED_TRACE(s.command);
      EXPECT_EQ(rig.Send(s.command), s.answer);
    }
  }
}

// A run of FF bytes gets 6E00 without reaching the applet or dropping the waiting answer, though
// other refused commands drop it.
TEST(SimCardTransmit, FillerChangesNothing) {
  Rig rig;
  rig.card->SetProtocol(0);
  rig.SelectApplet();
  ASSERT_EQ(rig.Send("8011000002AABB"), "6102");
  // Compared as a difference, since the command that left two bytes pending has already been
  // counted.
  const int before = rig.applet->commands;
  EXPECT_EQ(rig.Send("FFFFFFFFFFFFFFFFFFFFFFFFFF"), "6E00");  // 13 bytes after an 8-byte VERIFY
  EXPECT_EQ(rig.Send("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"), "6E00");
  EXPECT_EQ(rig.applet->commands, before);
  EXPECT_EQ(rig.card->Selected(), "test");
  EXPECT_EQ(rig.Send("00C0000002"), "AABB9000");  // pending answer survived
}

TEST(SimCardSelect, PrefixDeselectAndReset) {
  Rig rig;
  auto piv = std::make_shared<TestApplet>("piv");
  // The minimum of 5 allows selection by a partial AID: nine bytes work below, four do not, and
  // twelve exceed the eleven registered.
  rig.card->AddApplet(FromHex("A000000308000010000100"), piv, 5);
  rig.card->AddApplet(FromHex("A000000308000010000200"), piv);  // a second AID, one applet
  rig.SelectApplet();
  EXPECT_EQ(rig.Send("00A4040009A0000003080000100000"), "9000");  // 9-byte prefix
  EXPECT_EQ(rig.card->Selected(), "piv");
  // The switch to piv deselects the first applet once; selecting it at the start did not deselect
  // it.
  EXPECT_EQ(rig.applet->deselects, 1);
  EXPECT_EQ(rig.Send("00A4040004A0000003"), "6A82");  // prefix below 5 bytes
  EXPECT_EQ(rig.Send("00A404000CA00000030800001000010000"), "6A82");  // longer than the AID
  EXPECT_EQ(rig.card->Selected(), "piv");

  piv->select_sw = kSwFileNotFound;  // refusing applet is not selected
  // Moves away from piv first, so that a refused SELECT can be told from one that leaves piv
  // selected.
  rig.SelectApplet();
  EXPECT_EQ(rig.Send("00A4040009A0000003080000100000"), "6A82");
  EXPECT_EQ(rig.card->Selected(), "test");

  rig.card->SetProtocol(0);
  // Leaves one byte pending, so the last check can show that Reset discards it.
  ASSERT_EQ(rig.Send("8011000001AA"), "6101");
  rig.card->Reset();
  EXPECT_EQ(rig.card->Selected(), "cm");
  EXPECT_EQ(rig.applet->resets, 1);
  // One reset although piv is registered under two AIDs, because power-up visits each applet
  // object once.
  EXPECT_EQ(piv->resets, 1);
  EXPECT_EQ(rig.Send("00C0000001"), "6985");  // reset drops pending data
}

// In each row one switch meets a command, then the same command is sent again to show the state
// left behind. After reset and deselect the second answer is 6D00, because the card manager is now
// current and does not know INS 10.
TEST(SimCardSwitch, Kinds) {
  struct Case {
    const char* name;
    Switch s;
    int protocol;
    const char* command;
    const char* answer;          // first answer
    Card::Fault fault;
    bool removed;
    const char* selected_after;
    // Empty for the removed card, which gives no answer until it is inserted again.
    const char* next_answer;     // the same command again (one-shot gone)
  } cases[] = {
      {"sw", Switch::Of(SwitchKind::kSw).OnIns(0x11).WithSw(0x6A84), 1, "8011000001AA", "6A84",
       Card::Fault::kNone, false, "test", "AA9000"},
      {"force61 under T=1", Switch::Of(SwitchKind::kForce61).OnIns(0x11), 1, "8011000001AA00", "6101",
       Card::Fault::kNone, false, "test", "AA9000"},
      {"force6C wrong Le", Switch::Of(SwitchKind::kForce6C).OnIns(0x10), 1, "8010000300", "6C03",
       Card::Fault::kNone, false, "test", "0001029000"},
      {"data61", Switch::Of(SwitchKind::kData61).OnIns(0x10).WithN(1), 1, "8010000300", "006102",
       Card::Fault::kNone, false, "test", "0001029000"},
      {"short", Switch::Of(SwitchKind::kShort).OnIns(0x10).WithN(2), 1, "8010000300", "009000",
       Card::Fault::kNone, false, "test", "0001029000"},
      {"long", Switch::Of(SwitchKind::kLong).OnIns(0x10).WithN(2), 1, "8010000300", "00010200009000",
       Card::Fault::kNone, false, "test", "0001029000"},
      {"bare", Switch::Of(SwitchKind::kBare).OnIns(0x10).WithN(1), 1, "8010000300", "90",
       Card::Fault::kNone, false, "test", "0001029000"},
      {"mute", Switch::Of(SwitchKind::kMute).OnPrefix(FromHex("8010")), 1, "8010000300", "",
       Card::Fault::kMute, false, "test", "0001029000"},
      {"reset", Switch::Of(SwitchKind::kReset).OnIns(0x10), 1, "8010000300", "",
       Card::Fault::kReset, false, "cm", "6D00"},
      {"remove", Switch::Of(SwitchKind::kRemove).OnIns(0x10), 1, "8010000300", "",
       Card::Fault::kNone, true, "", ""},
      {"deselect", Switch::Of(SwitchKind::kDeselect).OnIns(0x10), 1, "8010000300", "6D00",
       Card::Fault::kNone, false, "cm", "6D00"},
      {"absent AID", Switch::Of(SwitchKind::kAbsentAid).WithAid(kAid), 1,
       "00A4040008A000000999010203", "6A82", Card::Fault::kNone, false, "test", "9000"},
      {"cmLocked", Switch::Of(SwitchKind::kCmLocked), 1, "00A4040008A000000151000000", "6283",
       Card::Fault::kNone, false, "cm", "9000"},
      {"cmLocked via 61", Switch::Of(SwitchKind::kCmLocked).WithN(1), 1,
       "00A4040008A000000151000000", "610E", Card::Fault::kNone, false, "cm", "9000"},
      {"prefix mismatch does not fire", Switch::Of(SwitchKind::kSw).OnPrefix(FromHex("8012")).WithSw(0x6F00),
       1, "8010000100", "009000", Card::Fault::kNone, false, "test", "009000"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.card->SetProtocol(c.protocol);
    rig.SelectApplet();
    // Added after SelectApplet, or the absent AID switch would fire on that SELECT.
    rig.card->AddSwitch(c.s);
    EXPECT_EQ(rig.Send(c.command), c.answer);
    EXPECT_EQ(rig.card->LastFault(), c.fault);
    EXPECT_EQ(rig.card->Removed(), c.removed);
    EXPECT_EQ(rig.card->Selected(), c.selected_after);
    // A copy taken before the command is repeated, so its last entry belongs to the first send.
    const auto log = rig.card->Log();
    ASSERT_FALSE(log.empty());
    // Finds the one row whose switch must not fire by its name; renaming that row means changing
    // this string too.
    const bool fired = std::string(c.name) != "prefix mismatch does not fire";
    // No row names its switch, so the label falls back to the name of the kind.
    EXPECT_EQ(log.back().fired, fired ? SwitchKindName(c.s.kind) : "");
    EXPECT_EQ(rig.Send(c.command), c.next_answer);
  }
}

TEST(SimCardSwitch, PersistentSkipAndClear) {
  Rig rig;
  rig.SelectApplet();
  // The first match only counts the skip down to zero. Being persistent, the switch then stays in
  // the list and fires on each later match.
  rig.card->AddSwitch(Switch::Of(SwitchKind::kSw).OnIns(0x11).Persistent().After(1).WithSw(0x6581).Named("flaky"));
  EXPECT_EQ(rig.Send("8011000001AA"), "AA9000");  // skipped once
  EXPECT_EQ(rig.Send("8011000001AA"), "6581");
  EXPECT_EQ(rig.Send("8011000001AA"), "6581");   // persistent
  EXPECT_EQ(rig.card->Log().back().fired, "flaky");
  rig.card->ClearSwitches();
  EXPECT_EQ(rig.Send("8011000001AA"), "AA9000");

  // A persistent force6C stops once P3 is right, so the resend succeeds.
  rig.card->AddSwitch(Switch::Of(SwitchKind::kForce6C).OnIns(0x10).Persistent());
  // P3 = 00 does not match the two bytes available, so the card answers 6C02; the resend with 02
  // matches, and the switch stays quiet.
  EXPECT_EQ(rig.Send("8010000200"), "6C02");
  EXPECT_EQ(rig.Send("8010000202"), "00019000");
}

// Removal takes effect after the command has run, and the card stays silent until Insert.
TEST(SimCardRemove, InsertPowersUp) {
  Rig rig;
  rig.SelectApplet();
  rig.card->AddSwitch(Switch::Of(SwitchKind::kRemove).OnIns(0x11));
  EXPECT_EQ(rig.Send("8011000001AA"), "");
  EXPECT_EQ(rig.applet->commands, 1);  // executed before the card left
  // Addressed to a card that is out: it is still logged, under the label removed, which comes from
  // Transmit and not from a switch.
  EXPECT_EQ(rig.Send("80CA9F7F2D"), "");
  EXPECT_EQ(rig.card->Log().back().fired, "removed");
  rig.card->Insert();
  EXPECT_FALSE(rig.card->Removed());
  EXPECT_EQ(rig.card->Selected(), "cm");
  // Le = 2D asks for 45 bytes; with the two status bytes that makes 47. The full answer shows that
  // the card manager works again after insertion.
  EXPECT_EQ(rig.card->Transmit(FromHex("80CA9F7F2D")).size(), 47u);
}

// Checks both the stored entries and their printed form, in which a PIN must not appear.
TEST(SimCardLog, RecordsExchanges) {
  Rig rig;
  rig.card->SetProtocol(0);
  rig.card->Transmit(FromHex("00A4040008A00000099901020300"));
  // The switch answers in place of the applet, so the test needs no applet that knows INS 20.
  rig.card->AddSwitch(Switch::Of(SwitchKind::kSw).OnIns(0x20).WithSw(0x63C2));
  // The eight data bytes are the PIN digits in ASCII, padded with FF.
  rig.card->Transmit(FromHex("8020000008323731383238FFFF"));
  const auto log = rig.card->Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(Hex(log[0].command), "00A4040008A00000099901020300");  // appended Le kept
  EXPECT_EQ(Hex(log[0].answer), "9000");
  EXPECT_EQ(log[0].applet, "test");
  EXPECT_EQ(log[0].protocol, 0);
  EXPECT_EQ(log[0].fired, "");
  EXPECT_EQ(log[1].fired, "sw");
  const std::string printed = FormatLog(log);
  // Both forms are searched for, the plain digits and the padded block as sent. An empty result
  // means neither was found.
  const tl::testing::PinForms pin = {"271828", FromHex("323731383238FFFF")};
  EXPECT_EQ(tl::testing::FindPinInLog(printed, tl::testing::LogForm::kApduLog, pin, "the APDU log"), "");
  // The label follows the status word in brackets, so a forced answer stands out from one the card
  // gave itself.
  EXPECT_NE(printed.find("63C2 [sw]"), std::string::npos) << printed;
  rig.card->ClearLog();
  EXPECT_TRUE(rig.card->Log().empty());
}

}  // namespace
}  // namespace tl::sim
