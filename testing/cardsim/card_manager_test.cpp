/*
 * Runs command and answer scripts against a simulated card to check its card manager. Each table
 * case builds a new card, sets a mode and plays its steps in order through RunSteps, which expands
 * the short names in the expected answers from the card's own data. The order of steps counts,
 * because a 61xx answer leaves data waiting for the next command.
 */
#include "tl/sim/card_manager.h"

#include <gtest/gtest.h>

#include "tl/sim/models.h"

namespace tl::sim {
namespace {

struct Step {
  const char* command;
  const char* answer;  // hex, "CPLC" stands for 9F7F2A || CPLC, "FCI" for the FCI
};

std::string Expand(const std::string& s, SimCard& card) {
  std::string out = s;
  const std::string cplc = "9F7F2A" + Hex(Bytes(card.Manager().GetCplc().bytes.begin(),
                                                card.Manager().GetCplc().bytes.end()));
  for (auto [key, value] : {std::pair<std::string, std::string>{"CPLC", cplc},
                            {"FCI", Hex(CardManager::kFci)}}) {
    // Replaces until the key is gone. This ends because the inserted text is hex and can contain
    // neither key.
    for (size_t at; (at = out.find(key)) != std::string::npos;) out.replace(at, key.size(), value);
  }
  return out;
}

void RunSteps(SimCard& card, const std::vector<Step>& steps) {
  for (const auto& s : steps) {
    // Names the command in a failure message, since several steps share the comparison below.
    SCOPED_TRACE(s.command);
    EXPECT_EQ(Hex(card.Transmit(FromHex(s.command))), Expand(s.answer, card));
  }
}

// In the split read, 3 of the 45 bytes are fetched, so 42 remain and the card says 612A. The last
// case shows three refusals: another tag, another instruction, and a command that carries a data
// byte.
TEST(CardManager_Cplc, Exchanges) {
  struct Case {
    const char* name;
    int protocol;
    CardManager::CplcMode mode;
    std::vector<Step> steps;
  } cases[] = {
      {"t1 direct", 1, CardManager::CplcMode::kDirect,
       {{"80CA9F7F2D", "CPLC9000"}, {"80CA9F7F00", "CPLC9000"}}},
      {"t0 direct", 0, CardManager::CplcMode::kDirect, {{"80CA9F7F2D", "CPLC9000"}}},
      {"via 61", 0, CardManager::CplcMode::kVia61,
       {{"80CA9F7F2D", "6700"}, {"80CA9F7F00", "612D"}, {"00C000002D", "CPLC9000"}}},
      {"via 61 in two reads", 1, CardManager::CplcMode::kVia61,
       {{"80CA9F7F00", "612D"}, {"00C0000003", "9F7F2A612A"}}},
      {"via 6C", 0, CardManager::CplcMode::kVia6C,
       {{"80CA9F7F00", "6C2D"}, {"80CA9F7F2D", "CPLC9000"}}},
      {"other tag / ins / data", 1, CardManager::CplcMode::kDirect,
       {{"80CA9F7E2D", "6A88"}, {"80CB9F7F2D", "6D00"}, {"80CA9F7F0101", "6700"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto card = MakeCardManagerCard();
    // The protocol is set apart from the mode, so direct delivery is tried under both T=1 and T=0.
    card->SetProtocol(c.protocol);
    card->Manager().SetCplcMode(c.mode);
    RunSteps(*card, c.steps);
  }
}

// The FCI is 14 bytes long, hence 610E and a read with 0E. In the locked variant the 6283 arrives
// only with that read. That case also selects by the alternative AID.
TEST(CardManager_Select, Modes) {
  struct Case {
    CardManager::SelectMode mode;
    std::vector<Step> steps;
  } cases[] = {
      {CardManager::SelectMode::kOpen, {{"00A4040008A00000015100000000", "9000"}}},
      {CardManager::SelectMode::kLocked, {{"00A4040008A000000151000000", "6283"},
                                          {"80CA9F7F2D", "CPLC9000"},  // GET DATA when locked
                                          {"80500000", "6D00"}}},
      {CardManager::SelectMode::kOpenFci,
       {{"00A4040008A000000151000000", "610E"}, {"00C000000E", "FCI9000"}}},
      {CardManager::SelectMode::kLockedVia61,
       {{"00A4040008A000000003000000", "610E"}, {"00C000000E", "FCI6283"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    auto card = MakeCardManagerCard();
    card->Manager().SetSelectMode(c.mode);
    RunSteps(*card, c.steps);
    // The card manager counts as selected in all four modes, even when it reports itself locked.
    EXPECT_EQ(card->Selected(), "cm");
  }
}

TEST(CardManager_Cplc, MalformedOverride) {
  auto card = MakeCardManagerCard();
  // An empty override is still an override: the answer is the bare status word, not the normal
  // record.
  card->Manager().SetCplcOverride(Bytes{});
  EXPECT_EQ(Hex(card->Transmit(FromHex("80CA9F7F2D"))), "9000");
  card->Manager().SetCplcOverride(FromHex("9F7E0100"));
  EXPECT_EQ(Hex(card->Transmit(FromHex("80CA9F7F2D"))), "9F7E01009000");
  card->Manager().SetCplcOverride(std::nullopt);
  // Clearing the override brings the record back: 3 header bytes, 42 of CPLC and 2 of status make
  // 47.
  EXPECT_EQ(card->Transmit(FromHex("80CA9F7F2D")).size(), 47u);
}

TEST(Cplc, CuidAndSerial) {
  const Cplc c = Cplc::WithSerial(0x11223344);
  // Reads as 4090 and 7861, then batch 0123, then the serial.
  EXPECT_EQ(Hex(c.Cuid()), "40907861012311223344");
  EXPECT_EQ(c.Serial(), 0x11223344u);
  auto card = MakeCardManagerCard({.model = Model::kPiv, .t0_only = false, .serial = 0x55667788});
  EXPECT_EQ(Hex(card->Manager().GetCplc().Cuid()), "40907861012355667788");
}

}  // namespace
}  // namespace tl::sim
