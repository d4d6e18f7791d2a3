/*
 * Tests for the command layer of the Open Platform module: pure functions (status mapping, PIN
 * block) are checked on values alone, the rest by running commands against a simulated card. Tests
 * that need the card build their own OpRig, so cache and card state do not pass between them. The
 * rig logs the sent commands as hex, and the assertions count or compare that log. Calling
 * ClearLog after the set-up limits a check to the commands that follow it.
 */
#include <gtest/gtest.h>

#include "gscv2pin.h"
#include "op_rig.h"
#include "tl/sim/gscv2_pin.h"

namespace tl::op {
namespace {

using sim::FromHex;
using sim::SwitchKind;
using testing::OpRig;
using testing::SelectHex;

struct SwCase {
  uint16_t sw;
  int32_t code;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of SwCase;
// a failing case then shows its status word in hex.
void PrintTo(const SwCase& c, std::ostream* os) { *os << std::hex << c.sw; }
class StatusWords : public ::testing::TestWithParam<SwCase> {};
TEST_P(StatusWords, MapToModuleCodes) { EXPECT_EQ(STATUSGetReturnCode(GetParam().sw), GetParam().code); }
// The last three words have no row in the map and fall through to the communication error. 63 02
// shows that the whole word is matched, since 63 00 has a row of its own. The two bytes of the
// word form the test name, so listing a word twice would give a duplicate name, which GoogleTest
// rejects.
INSTANTIATE_TEST_SUITE_P(
    Map, StatusWords,
    ::testing::Values(SwCase{0x9000, 0}, SwCase{0x6300, DRXCARD_BADAUTHENTICATION},
                      SwCase{0x6985, DRXCARD_BADAUTHENTICATION}, SwCase{0x6700, DRXCARD_BADPARAM},
                      SwCase{0x6A86, DRXCARD_BADPARAM}, SwCase{0x6E00, DRXCARD_BADPARAM},
                      SwCase{0x6981, DRXCARD_NOTINITIALIZED}, SwCase{0x6982, DRXCARD_ACCESSDENIED},
                      SwCase{0x6983, DRXCARD_CARDLOCKED}, SwCase{0x6D00, DRXCARD_WRONGCARDEDGE},
                      SwCase{0x6A88, DRXCARD_COMMUNICATIONERROR}, SwCase{0x6302, DRXCARD_COMMUNICATIONERROR},
                      SwCase{0x6F00, DRXCARD_COMMUNICATIONERROR}),
    [](const auto& info) { return sim::Hex({static_cast<uint8_t>(info.param.sw >> 8), static_cast<uint8_t>(info.param.sw)}); });

struct PinCase {
  const char* name;
  std::string pin;
};
class PinBlock : public ::testing::TestWithParam<PinCase> {};
// Compares two computations of the same field, so it proves agreement with the simulator; literal
// bytes are pinned only by the four-digit test below.
TEST_P(PinBlock, MatchesTheCardsField) {
  const std::string& pin = GetParam().pin;
  uint8_t block[8];
  ASSERT_EQ(gsc::DRXHashPIN(reinterpret_cast<const uint8_t*>(pin.data()), static_cast<uint32_t>(pin.size()), block, 8), 0);
  EXPECT_EQ(sim::Bytes(block, block + 8), sim::GscPinField(sim::Bytes(pin.begin(), pin.end()), 8));
}
// Lengths below, equal to and above the 8-byte block: 4, 8 and 12 digits.
INSTANTIATE_TEST_SUITE_P(Vectors, PinBlock,
                         ::testing::Values(PinCase{"FourDigitsPaddedWithFF", "2718"},
                                           PinCase{"EightDigitsAsGiven", "27182818"},
                                           PinCase{"TwelveDigitsLastCipherBlock", "271828182845"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A plain TEST can share the name PinBlock because the parameterised suite is registered as
// Vectors/PinBlock.
TEST(PinBlock, FourDigitsAreFollowedByFourFF) {
  uint8_t block[8];
  ASSERT_EQ(gsc::DRXHashPIN(reinterpret_cast<const uint8_t*>("2718"), 4, block, 8), 0);
  EXPECT_EQ(sim::Bytes(block, block + 8), FromHex("32373138FFFFFFFF"));
  // A null PIN with a non-zero length is refused.
  EXPECT_EQ(gsc::DRXHashPIN(nullptr, 4, block, 8), DRXCARD_BADPARAM);
}

TEST(SelectApplet, TwoSelectionsSendOneSelectUntilTheItemIsCleared) {
  OpRig rig;
  ASSERT_EQ(SelectApplet(&rig.ctx, sim::kOpDataAid.data(), 7, false, false), 0);
  ASSERT_EQ(SelectApplet(&rig.ctx, sim::kOpDataAid.data(), 7, false, false), 0);
  EXPECT_EQ(rig.CountSent(SelectHex(sim::kOpDataAid)), 1u);
  ForgetSelectedApplet(&rig.ctx);
  ASSERT_EQ(SelectApplet(&rig.ctx, sim::kOpDataAid.data(), 7, false, false), 0);
  // The log was not cleared, so the count is cumulative: one SELECT before the item was forgotten
  // and one after.
  EXPECT_EQ(rig.CountSent(SelectHex(sim::kOpDataAid)), 2u);
}

TEST(SelectApplet, ResetAnswerForgetsTheSelection) {
  OpRig rig;
  ASSERT_EQ(SelectApplet(&rig.ctx, sim::kOpDataAid.data(), 7, false, false), 0);
  rig.fake.failTransmit = 7;  // drxcom: card reset by another client
  gsc::ApduBuffers b;
  ASSERT_TRUE(b.Build(kGetProperties, 0, nullptr, 0));
  // Send sees the reset code and calls ForgetSelectedApplet. Without that, the next SelectApplet
  // would trust the stale item and send nothing.
  EXPECT_EQ(SendWithAnswerRule(&rig.ctx, &b), DRXCARD_RESETCARD);
  rig.fake.failTransmit = 0;
  ASSERT_EQ(SelectApplet(&rig.ctx, sim::kOpDataAid.data(), 7, false, false), 0);
  EXPECT_EQ(rig.CountSent(SelectHex(sim::kOpDataAid)), 2u);
}

TEST(SelectApplet, AbsentAppletIsMarkedAfterTheRefreshAndNeverProbedAgain) {
  OpRig rig;
  const sim::Bytes missing = FromHex("A0000001679999");
  EXPECT_EQ(SelectApplet(&rig.ctx, missing.data(), 7, false, false), DRXCARD_BADAID) << sim::FormatLog(rig.card.sim->Log());
  // The refresh dropped every card-data item; the mark was stored after it.
  uint8_t mark[2];
  uint32_t length = sizeof mark;
  // Only the presence of the mark is checked, not its bytes.
  ASSERT_EQ(GetCacheData(&rig.ctx, missing.data(), 7, kFamilyStatic, kSubAbsentApplet, kCardData, mark, &length), 0);
  rig.ClearLog();
  EXPECT_EQ(SelectApplet(&rig.ctx, missing.data(), 7, false, false), DRXCARD_BADAID);
  EXPECT_TRUE(rig.Sent().empty());
}

TEST(SelectAppletWithoutCache, CardManagerStates) {
  OpRig rig;
  uint32_t state = 0;
  uint32_t length = sizeof state;
  rig.card.sim->Manager().SetSelectMode(sim::CardManager::SelectMode::kLocked);
  EXPECT_EQ(SelectAppletWithoutCache(&rig.ctx, sim::kCardManagerAid.data(), 8, true), DRXCARD_CM_LOCKED);
  // The state is stored even though the select itself returned an error.
  ASSERT_EQ(gsc::CacheReadItem(&rig.ctx, kCardData, CACHE_ID_CM_STATE, reinterpret_cast<uint8_t*>(&state), &length), 0);
  EXPECT_EQ(state, DRXCARD_CM_STATE_LOCKED);

  rig.card.sim->Manager().SetSelectMode(sim::CardManager::SelectMode::kOpenFci);
  EXPECT_EQ(SelectAppletWithoutCache(&rig.ctx, sim::kCardManagerAid.data(), 8, true), 0);
  // The length is both room and result, so it is set again before the item is read a second time.
  length = sizeof state;
  ASSERT_EQ(gsc::CacheReadItem(&rig.ctx, kCardData, CACHE_ID_CM_STATE, reinterpret_cast<uint8_t*>(&state), &length), 0);
  EXPECT_EQ(state, DRXCARD_CM_STATE_OPEN);

  rig.ClearLog();
  EXPECT_EQ(SelectAppletWithoutCache(&rig.ctx, sim::kCardManagerAid.data(), 8, false), 0);
  EXPECT_EQ(rig.CountSent("00C0"), 0u);  // without the flag 61 xx is success as it is
}

TEST(TLExternalAuthenticate, RefusesLongDataAndSendsTheFillerAfterSuccess) {
  OpRig rig;
  rig.card.ski->key = sim::kOpSkiKey;
  const sim::Bytes tooLong(256, 0);
  // 256 is one more than the single length byte can hold; the call returns before anything is
  // sent.
  EXPECT_EQ(TLExternalAuthenticate(&rig.ctx, tooLong.data(), 256, 0), DRXCARD_BADPARAM);
  EXPECT_TRUE(rig.Sent().empty());

  ASSERT_EQ(SelectApplet(&rig.ctx, sim::kOpSkiAid.data(), 7, false, false), 0);
  uint8_t challenge[8];
  uint32_t length = sizeof challenge;
  ASSERT_EQ(GetChallenge(&rig.ctx, challenge, &length), 0);
  // The cryptogram answers the challenge just drawn, so the applet has to be selected and the
  // challenge fetched first.
  const sim::Bytes crypt = sim::GscTdesEcb(sim::kOpSkiKey, sim::Bytes(challenge, challenge + 8));
  rig.ClearLog();
  ASSERT_EQ(TLExternalAuthenticate(&rig.ctx, crypt.data(), 8, 0), 0);
  const auto sent = rig.Sent();
  // The authentication and then the filler, which overwrites the same command buffer and keeps its
  // length: 5 header bytes + 8 data bytes = 13.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], std::string(26, 'F'));  // 13 bytes of FF
}

TEST(TLExternalAuthenticate, NoFillerWhenObfuscationIsDisabledAndNoKeyIsKeyNotInitialised) {
  OpRig rig(sim::OpProfileRegistry("SimOP", sim::OpProfileContainers()), true, true);
  ASSERT_TRUE(PinObfuscationDisabled());
  ASSERT_EQ(SelectApplet(&rig.ctx, sim::kOpSkiAid.data(), 7, false, false), 0);
  uint8_t challenge[8];
  uint32_t length = sizeof challenge;
  ASSERT_EQ(GetChallenge(&rig.ctx, challenge, &length), 0);
  // The applet holds no key yet. The status maps to DRXCARD_CARDLOCKED, which
  // TLExternalAuthenticate turns into the key code.
  EXPECT_EQ(TLExternalAuthenticate(&rig.ctx, challenge, 8, 0), DRXCARD_KEYNOTINITIALIZED);  // 69 83
  rig.card.ski->key = sim::kOpSkiKey;
  // A new challenge is drawn after the failed attempt; length still holds 8, enough room for it.
  ASSERT_EQ(GetChallenge(&rig.ctx, challenge, &length), 0);
  const sim::Bytes crypt = sim::GscTdesEcb(sim::kOpSkiKey, sim::Bytes(challenge, challenge + 8));
  rig.ClearLog();
  ASSERT_EQ(TLExternalAuthenticate(&rig.ctx, crypt.data(), 8, 0), 0);
  EXPECT_EQ(rig.Sent().size(), 1u);
}

TEST(GetChallenge, SmallBufferGivesTheLengthAndReselectsTheCardManager) {
  OpRig rig;
  (void)ReadAppletListInCache(&rig.ctx);
  ASSERT_EQ(SelectApplet(&rig.ctx, sim::kOpPinAid.data(), 7, false, false), 0);
  uint8_t small[4];
  uint32_t length = sizeof small;
  // The card did answer, but 8 bytes do not fit in 4. This local failure also takes the reselect
  // path in GetChallenge.
  EXPECT_EQ(GetChallenge(&rig.ctx, small, &length), DRXCARD_BUFFERTOOSMALL) << sim::FormatLog(rig.card.sim->Log());
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(rig.Sent().back(), SelectHex(sim::kCardManagerAid));
  // The failure moved the selection to the card manager, so the PIN applet must be selected again
  // before the next challenge.
  ASSERT_EQ(SelectApplet(&rig.ctx, sim::kOpPinAid.data(), 7, false, false), 0);
  length = 0;
  // A null buffer with length 0 is a length query; it succeeds.
  EXPECT_EQ(GetChallenge(&rig.ctx, nullptr, &length), 0);
  EXPECT_EQ(length, 8u);
}

TEST(SendWithAnswerRule, WrongLengthResendsTheWholeCommandWithItsLe) {
  OpRig rig;
  ASSERT_EQ(SelectApplet(&rig.ctx, sim::kOpDataAid.data(), 7, false, false), 0);
  rig.card.sim->AddSwitch(sim::Switch::Of(SwitchKind::kSw).OnIns(0x52).WithSw(0x6C02));
  gsc::ApduBuffers b;
  const uint8_t body[2] = {kValueBuffer, 2};
  ASSERT_TRUE(b.Build(kReadBuffer, 2, body, 2));
  rig.ClearLog();
  // The command is 5 + 2 = 7 bytes, which equals 5 + P3, so it carries data but no Le. The 02 from
  // 6C 02 is therefore appended as an eighth byte instead of replacing P3, which would corrupt the
  // data length.
  ASSERT_EQ(SendWithAnswerRule(&rig.ctx, &b), 0);
  EXPECT_EQ(rig.Sent(), (std::vector<std::string>{"80520000020202", "8052000002020202"}));
  EXPECT_EQ(b.ansLength, 4u);  // the two length bytes and 90 00
}

TEST(SendWithAnswerRule, MoreDataIsFetchedOnceAndASecondRefusalIsMapped) {
  OpRig rig;
  ASSERT_EQ(SelectApplet(&rig.ctx, sim::kOpPinAid.data(), 7, false, false), 0);
  rig.card.sim->AddSwitch(sim::Switch::Of(SwitchKind::kForce61).OnIns(0x56));
  gsc::ApduBuffers b;
  ASSERT_TRUE(b.Build(kGetProperties, 0, nullptr, 0));
  ASSERT_EQ(SendWithAnswerRule(&rig.ctx, &b), 0);
  EXPECT_EQ(b.ansLength, 49u + 2);
  rig.card.sim->AddSwitch(sim::Switch::Of(SwitchKind::kSw).OnIns(0x56).WithSw(0x6110));
  rig.card.sim->AddSwitch(sim::Switch::Of(SwitchKind::kSw).OnIns(0xC0).WithSw(0x6982));
  // The buffer has to be built again, because following 61 xx replaced its command with GET
  // RESPONSE.
  ASSERT_TRUE(b.Build(kGetProperties, 0, nullptr, 0));
  // 61 10 leads to one GET RESPONSE for 16 bytes. Its answer, 69 82, is not followed further but
  // goes through the status map.
  EXPECT_EQ(SendWithAnswerRule(&rig.ctx, &b), DRXCARD_ACCESSDENIED);
}

}  // namespace
}  // namespace tl::op
