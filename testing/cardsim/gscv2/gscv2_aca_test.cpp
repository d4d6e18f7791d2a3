/*
 * Sends GET ACR commands to a simulated card and compares the raw answers, status word included.
 * Each test builds its own card and selects the access-control applet by its AID first, because
 * later commands go to the selected applet. The cases cover the minimal tables, P1 values without
 * a table, a table too long for one answer, and the tables after the secure-messaging variant is
 * applied.
 */
#include "tl/sim/gscv2_aca.h"

#include <gtest/gtest.h>

namespace tl::sim {
namespace {

Bytes Send(GscV2Card& card, const std::string& hex) { return card.sim->Transmit(FromHex(hex)); }

Bytes WithSw(Bytes data, uint8_t sw1, uint8_t sw2) {
  data.push_back(sw1);
  data.push_back(sw2);
  return data;
}

TEST(AcaApplet_GetAcr, AnswersEachMinimalTableWithItsP1) {
  GscV2Card card = MakeGscV2Card();
  ASSERT_EQ(Send(card, "00A4040007A0000000791000"), FromHex("9000"));
  const struct {
    const char* command;
    const char* table;
  } cases[] = {
      {"804C210000", "930A019207A0000000790100"},
      {"804C000000", "A003000000A003010100A00502000 11E00A00503000 11D00"},
      {"804C400000", "050000000000050100010100050200 1E1E00050300 1D1D00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Send(card, c.command), WithSw(FromHex(c.table), 0x90, 0x00)) << c.command;
  }
  EXPECT_EQ(Send(card, "804C100000"), WithSw(MinimalAcrTable(kAcrStandardObjects), 0x90, 0x00));
  // No plug-in table on the minimal card; a table P1 that does not exist.
  EXPECT_EQ(Send(card, "804C600000"), FromHex("6A86"));
  EXPECT_EQ(Send(card, "804C770000"), FromHex("6A86"));
  // GET PROPERTIES still answers.
  EXPECT_EQ(Send(card, "8056400000").back(), 0x00);
}

TEST(AcaApplet_GetAcr, LongTableComesAsDataThen61AndGetResponse) {
  GscV2Card card = MakeGscV2Card();
  // 100 rules of 5 bytes make 500 bytes, more than the 256 that one answer carries here.
  Bytes rules;
  for (int id = 0; id < 100; ++id) {
    const Bytes rule = {0xA0, 0x03, static_cast<uint8_t>(id), 0x00, 0x00};
    rules.insert(rules.end(), rule.begin(), rule.end());
  }
  AcaOf(card).SetTable(kAcrStandardRules, rules);
  ASSERT_EQ(Send(card, "00A4040007A0000000791000"), FromHex("9000"));
  const Bytes first = Send(card, "804C000000");
  ASSERT_EQ(first.size(), 258u);
  EXPECT_EQ(Bytes(first.begin(), first.end() - 2), Bytes(rules.begin(), rules.begin() + 256));
  EXPECT_EQ(first[256], 0x61);
  // 500 - 256 = 244 = F4 bytes are left, which is also the Le of the GET RESPONSE below.
  EXPECT_EQ(first[257], 500 - 256);
  EXPECT_EQ(Send(card, "00C00000F4"), WithSw(Bytes(rules.begin() + 256, rules.end()), 0x90, 0x00));
}

TEST(AcaApplet_SmVariant, PinCommandsUnderRule04WithPlugin05) {
  GscV2Card card = MakeGscV2Card();
  UseSmVariant(AcaOf(card));
  ASSERT_EQ(Send(card, "00A4040007A0000000791000"), FromHex("9000"));
  EXPECT_EQ(Send(card, "804C600000"), FromHex("05 00 07 A0 00 00 00 79 03 00 80 00 00 00 9000"));
  const Bytes rules = Send(card, "804C400000");
  // The appended rule is 10 bytes and the status word 2, so the last 12 bytes show it at the
  // table's end.
  EXPECT_EQ(Bytes(rules.end() - 12, rules.end()), FromHex("09 04 00 9E 25 03 9E 00 05 00 9000"));
}

}  // namespace
}  // namespace tl::sim
