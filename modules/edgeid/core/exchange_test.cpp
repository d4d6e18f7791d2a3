// This module's APDU exchange, selection with the cache shortcuts, card
// manager and card identifier.
#include <gtest/gtest.h>

#include "edge_rig.h"

namespace tl::edge {
namespace {

using namespace tl::edge::testing;
using tl::gsc::CACHE_ID_CARD_MANAGER_AID;
using tl::gsc::CACHE_ID_CM_STATE;
using tl::gsc::CACHE_ID_SELECTED_APPLET;
using tl::gsc::CACHE_ID_V1_SELECTED_APPLET;

// GoogleTest builds a new fixture for each test, so a count of sent APDUs starts from this SetUp.
// The tests check both sides of an exchange: what reached the simulated card, through Sent, and
// what was left in the cache, through rig.Item and rig.ports.items.
class Exchange : public ::testing::Test {
 protected:
  void SetUp() override {
    card = sim::MakeGscV2Card();
    rig.Use(card.sim);
    cuid = CuidOf(*card.sim);
    ctx = NewContext();
    // The context of a known card: identifier and cache handle.
    std::memcpy(ctx.cuid, cuid.data(), cuid.size());
    ctx.cuidLength = static_cast<uint32_t>(cuid.size());
    // SelectApplet uses its cache shortcuts, and SendApdu its re-selection after 6D 00, only when
    // the context has a data cache handle. Without one here, each repeated SELECT would go to the
    // card.
    tl::gsc::RenewHandle(&ctx, tl::gsc::kCardData);
    (void)InitializeCardManagerList();
  }
  std::vector<uint8_t> Aid(const std::string& hex) { return sim::FromHex(RegistryFixture::Hex(hex)); }
  // Goes through SelectApplet and so through the cache shortcuts; tests that need the SELECT sent
  // regardless call SelectAppletWithoutCache.
  int32_t Select(const std::string& hex, bool check) {
    const auto aid = Aid(hex);
    return SelectApplet(&ctx, aid.data(), static_cast<uint32_t>(aid.size()), check);
  }

  EdgeRig rig;
  sim::GscV2Card card;
  sim::Bytes cuid;
  DRXCARDContext ctx{};
};

// 6D 00 and 6A 82 give the same code by different ways: the first by this module's own branch, the
// second by the shared table.
TEST(STATUSGetReturnCode, NoInstructionIsACommunicationError) {
  struct Row {
    uint16_t sw;
    int32_t code;
  };
  const Row rows[] = {{0x9000, 0},
                      {0x6300, DRXCARD_BADAUTHENTICATION},
                      {0x6700, DRXCARD_BADPARAM},
                      {0x6A86, DRXCARD_BADPARAM},
                      {0x6E00, DRXCARD_BADPARAM},
                      {0x6981, DRXCARD_NOTINITIALIZED},
                      {0x6A88, DRXCARD_NOTINITIALIZED},
                      {0x6982, DRXCARD_ACCESSDENIED},
                      {0x6985, DRXCARD_ACCESSDENIED},
                      {0x6983, DRXCARD_CARDLOCKED},
                      {0x6D00, DRXCARD_COMMUNICATIONERROR},
                      {0x6A82, DRXCARD_COMMUNICATIONERROR}};
  for (const auto& r : rows) EXPECT_EQ(STATUSGetReturnCode(r.sw), r.code) << std::hex << r.sw;
}

// The first call stores the AID as selected for both card module families. The second finds a
// record of equal length and bytes and returns 0 before anything is sent.
TEST_F(Exchange, SameAidTwiceSendsOneSelect) {
  ASSERT_EQ(Select(kAcaHex, false), 0);
  ASSERT_EQ(Select(kAcaHex, false), 0);
  EXPECT_EQ(Sent(*card.sim), (std::vector<std::string>{SelectOf(kAcaHex)}));
  EXPECT_EQ(HexOf(rig.Item(cuid, CACHE_ID_SELECTED_APPLET)), kAcaHex);
  EXPECT_EQ(HexOf(rig.Item(cuid, CACHE_ID_V1_SELECTED_APPLET)), kAcaHex);
}

// The refused SELECT leaves a not-found mark under this AID, and the second call returns
// DRXCARD_BADAID from that mark alone.
TEST_F(Exchange, AbsentAidIsRememberedUntilTheItemsGo) {
  const std::string missing = "A0000000790200";
  EXPECT_EQ(Select(missing, false), DRXCARD_BADAID);
  EXPECT_EQ(Select(missing, false), DRXCARD_BADAID);
  EXPECT_EQ(Sent(*card.sim).size(), 1u);
  // The mark goes but the context keeps its handle, so the third call still looks in the cache,
  // misses and sends the second SELECT.
  rig.ports.items.clear();
  EXPECT_EQ(Select(missing, false), DRXCARD_BADAID);
  EXPECT_EQ(Sent(*card.sim).size(), 2u);
}

TEST_F(Exchange, SelectAnswers) {
  // 61 xx without the check: selected, no GET RESPONSE.
  card.ccc->SetSelect61(true);
  // The vector from Aid is a temporary that lives until the end of the full expression, long
  // enough for the call. The literal length has to match the AID's byte count.
  ASSERT_EQ(SelectAppletWithoutCache(&ctx, Aid(kCccHex).data(), 7, false), 0);
  EXPECT_EQ(Sent(*card.sim).size(), 1u);
  // A locked card manager: -20041 without the check; with it 0 and state 2.
  card.sim->Manager().SetSelectMode(sim::CardManager::SelectMode::kLocked);
  EXPECT_EQ(SelectAppletWithoutCache(&ctx, Aid(kCmHex).data(), 8, false), DRXCARD_CM_LOCKED);
  EXPECT_FALSE(rig.Has(cuid, CACHE_ID_CM_STATE));
  EXPECT_EQ(SelectAppletWithoutCache(&ctx, Aid(kCmHex).data(), 8, true), 0);
  EXPECT_EQ(rig.Item(cuid, CACHE_ID_CM_STATE), EdgeRig::Dword(2));
  // Locked behind 61 xx: GET RESPONSE then 62 83.
  card.sim->Manager().SetSelectMode(sim::CardManager::SelectMode::kOpenFci);
  EXPECT_EQ(SelectAppletWithoutCache(&ctx, Aid(kCmHex).data(), 8, true), 0);
  // The item held 2 from the checked SELECT before, so 1 shows that this one rewrote it.
  EXPECT_EQ(rig.Item(cuid, CACHE_ID_CM_STATE), EdgeRig::Dword(1));
  EXPECT_EQ(Sent(*card.sim).back().substr(0, 8), "00C00000");
}

// The remembered ACA is 7 bytes long, not the 9 of a card URL key, so Reselect takes it as an AID
// and selects it directly.
TEST_F(Exchange, NoInstructionReselectsOnce) {
  ASSERT_EQ(Select(kAcaHex, false), 0);
  // The card manager gets selected behind the module's back: the GET
  // PROPERTIES draws 6D 00, the ACA is selected again and the command resent.
  card.sim->AddSwitch(sim::Switch::Of(sim::SwitchKind::kDeselect).OnIns(0x56));
  tl::gsc::ApduBuffers b;
  (void)b.Build(tl::gsc::kGetProperties, 0, nullptr, 0);
  b.cmd[2] = 0x40;
  // The length is the buffer's room on entry and the answer's size on return, so it must be set
  // again before each send.
  b.ansLength = tl::gsc::kApduBufferSize;
  ASSERT_EQ(SendApdu(&ctx, b.cmd, b.cmdLength, b.ans, &b.ansLength), 0);
  EXPECT_EQ(b.Sw(), 0x9000);
  EXPECT_EQ(Sent(*card.sim), (std::vector<std::string>{SelectOf(kAcaHex), "8056400000", SelectOf(kAcaHex),
                                                        "8056400000"}));
  // A second 6D 00 is the caller's.
  card.sim->AddSwitch(sim::Switch::Of(sim::SwitchKind::kSw).OnIns(0x56).WithSw(0x6D00).Persistent());
  b.ansLength = tl::gsc::kApduBufferSize;
  // A result of 0 means only that the exchange took place; the caller still has to read the status
  // word.
  ASSERT_EQ(SendApdu(&ctx, b.cmd, b.cmdLength, b.ans, &b.ansLength), 0);
  EXPECT_EQ(b.Sw(), 0x6D00);
  // A remembered selection of an implausible length is not sent.
  rig.ports.items[rig.DataHandle(cuid)][CACHE_ID_SELECTED_APPLET] = std::vector<uint8_t>(17, 0xA0);
  card.sim->ClearLog();
  b.ansLength = tl::gsc::kApduBufferSize;
  ASSERT_EQ(SendApdu(&ctx, b.cmd, b.cmdLength, b.ans, &b.ansLength), 0);
  EXPECT_EQ(Sent(*card.sim).size(), 1u);
}

TEST_F(Exchange, CardIdentifierReadWays) {
  struct Case {
    const char* name;
    sim::CardManager::CplcMode mode;
    std::vector<std::string> sent;
  };
  // The 2D asked for is 45 bytes: two of tag, one of length and the 42 of CPLC data.
  const Case cases[] = {
      {"Direct", sim::CardManager::CplcMode::kDirect, {SelectOf(kCmHex), "80CA9F7F2D"}},
      {"WrongLength", sim::CardManager::CplcMode::kVia61,
       {SelectOf(kCmHex), "80CA9F7F2D", "80CA9F7F00", "00C000002D"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    card.sim->Manager().SetCplcMode(c.mode);
    card.sim->ClearLog();
    // A new context for each case, since GetCUID answers from a context that already holds the
    // identifier and the second way would never be tried.
    DRXCARDContext fresh = NewContext();
    uint8_t out[16];
    uint32_t length = sizeof out;
    ASSERT_EQ(GetCUID(&fresh, out, &length), 0);
    EXPECT_EQ(HexOf(out, length), HexOf(cuid));
    EXPECT_EQ(fresh.cuidLength, 10u);
    EXPECT_EQ(Sent(*card.sim), c.sent);
    // The context holds it now: no APDU.
    card.sim->ClearLog();
    ASSERT_EQ(GetCUID(&fresh, out, &length), 0);
    EXPECT_TRUE(card.sim->Log().empty());
  }
}

TEST_F(Exchange, CardIdentifierSizesAndShortData) {
  DRXCARDContext fresh = NewContext();
  // One byte less than the 10 of the identifier: the call fails but reports the size needed. A
  // null buffer is a plain size query and returns 0.
  uint32_t length = 9;
  uint8_t out[16];
  EXPECT_EQ(GetCUID(&fresh, out, &length), DRXCARD_BUFFERTOOSMALL);
  EXPECT_EQ(length, 10u);
  length = 0;
  EXPECT_EQ(GetCUID(&fresh, nullptr, &length), 0);
  EXPECT_EQ(length, 10u);
  EXPECT_EQ(GetCUID(&fresh, out, nullptr), DRXCARD_BADPARAM);
  // Fewer than the 42 CPLC bytes, or another tag: no identifier.
  for (const char* data : {"9F7F0A01020304050607080910", "9F7E2A" "000000000000000000000000000000000000000000"
                                                          "000000000000000000000000000000000000000000"}) {
    card.sim->Manager().SetCplcOverride(sim::FromHex(data));
    DRXCARDContext c = NewContext();
    length = sizeof out;
    EXPECT_EQ(GetCUID(&c, out, &length), DRXCARD_NOSN) << data;
    // A refused answer must leave the length at 0, or a later call could take the context as
    // already identified.
    EXPECT_EQ(c.cuidLength, 0u);
  }
}

TEST_F(Exchange, CardManagerFromProfileCacheOrList) {
  DRXCARDContext fresh = NewContext();
  fresh.dataCacheHandle = ctx.dataCacheHandle;
  // The cache names the card manager: no SELECT.
  rig.ports.items[ctx.dataCacheHandle][CACHE_ID_CARD_MANAGER_AID] = Aid(kCmAltHex);
  uint8_t aid[16];
  uint32_t length = sizeof aid;
  ASSERT_EQ(GetCardManagerAid(&fresh, aid, &length), 0);
  EXPECT_EQ(HexOf(aid, length), kCmAltHex);
  EXPECT_TRUE(card.sim->Log().empty());
  // Now in the profile fields; a short buffer gets the length.
  length = 4;
  EXPECT_EQ(GetCardManagerAid(&fresh, aid, &length), DRXCARD_BUFFERTOOSMALL);
  EXPECT_EQ(length, 8u);
  // An implausible cache item is passed over: the list is walked.
  DRXCARDContext other = NewContext();
  // A second context is needed because the first now has the AID in its profile fields and would
  // not reach the bad cache item.
  other.dataCacheHandle = ctx.dataCacheHandle;
  rig.ports.items[ctx.dataCacheHandle][CACHE_ID_CARD_MANAGER_AID] = std::vector<uint8_t>(20, 0xA0);
  length = sizeof aid;
  ASSERT_EQ(GetCardManagerAid(&other, aid, &length), 0);
  EXPECT_EQ(HexOf(aid, length), kCmHex);
  // The walk also replaces the 20-byte item with the AID that answered.
  EXPECT_EQ(HexOf(rig.Item(cuid, CACHE_ID_CARD_MANAGER_AID)), kCmHex);
  EXPECT_EQ(tl::gsc::GetIndexOfDrxcardContext(&other, 11), 0u);
}

}  // namespace
}  // namespace tl::edge
