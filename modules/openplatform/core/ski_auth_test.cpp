/*
 * Runs the external authentication entry points against a simulated card and checks the return
 * code and, where the card is asked, its externalAuth flag. SkiRig loads a key into the card and
 * makes the SKI applet the current container, without which the entry points refuse with
 * DRXCARD_BADAID. The parameterised cases pair the card's key with the caller's, and the remaining
 * tests cover refusals before any command and a cryptogram computed by the caller.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "op_rig.h"
#include "tl/sim/gscv2_pin.h"

namespace tl::op {
namespace {

using sim::Bytes;
using sim::FromHex;
using testing::OpRig;

struct SkiRig : OpRig {
  explicit SkiRig(const Bytes& cardKey) {
    card.ski->key = cardKey;
    std::memcpy(ctx.currentContainer, sim::kOpSkiAid.data(), sim::kOpSkiAid.size());
    ctx.currentContainerLength = static_cast<uint32_t>(sim::kOpSkiAid.size());
  }
};

struct AuthCase {
  const char* name;
  Bytes cardKey;
  Bytes givenKey;
  int32_t expected;
};

class ExternalAuth : public ::testing::TestWithParam<AuthCase> {};

TEST_P(ExternalAuth, CryptogramOfTheCardsChallenge) {
  const AuthCase& c = GetParam();
  SkiRig rig(c.cardKey);
  EXPECT_EQ(op::DRXCARDExternalAuth(&rig.ctx, 0, c.givenKey.data(), static_cast<uint32_t>(c.givenKey.size())),
            c.expected);
  // The card must agree with the return code: the flag is set only where 0 is expected.
  EXPECT_EQ(rig.card.security->externalAuth, c.expected == 0);
}

// The two halves differ, so two-key triple DES does not reduce to single DES and the first eight
// bytes alone give another cryptogram.
const Bytes kKey16 = FromHex("0123456789ABCDEFFEDCBA9876543210");
const Bytes kKey8 = FromHex("0123456789ABCDEF");

INSTANTIATE_TEST_SUITE_P(, ExternalAuth,
                         ::testing::Values(AuthCase{"SixteenByteKeyTripleDes", kKey16, kKey16, 0},
                                           AuthCase{"EightByteKeySingleDes", kKey8, kKey8, 0},
                                           AuthCase{"SingleDesDoesNotMatchTheTwoKeyCardKey", kKey16,
                                                    Bytes(kKey16.begin(), kKey16.begin() + 8),
                                                    DRXCARD_BADAUTHENTICATION}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DRXCARDExternalAuth, NoCurrentContainerOrShortKeySendsNothing) {
  OpRig rig;
  rig.ClearLog();
  EXPECT_EQ(op::DRXCARDExternalAuth(&rig.ctx, 0, kKey16.data(), 16), DRXCARD_BADAID);
  // The missing container is tested before the null length, hence DRXCARD_BADAID.
  EXPECT_EQ(op::DRXCARDGetChallenge(&rig.ctx, nullptr, nullptr), DRXCARD_BADAID);
  SkiRig ski(kKey16);
  ski.ClearLog();
  EXPECT_EQ(op::DRXCARDExternalAuth(&ski.ctx, 0, kKey16.data(), 5), DRXCARD_BADPARAM);
  EXPECT_TRUE(rig.Sent().empty());
  EXPECT_TRUE(ski.Sent().empty());
}

TEST(DRXCARDAuthCheckCode, CallersCryptogramOverTheChallengeItWasGiven) {
  SkiRig rig(kKey16);
  uint8_t challenge[8];
  uint32_t length = sizeof challenge;
  ASSERT_EQ(op::DRXCARDGetChallenge(&rig.ctx, challenge, &length), 0);
  ASSERT_EQ(length, 8u);
  // DRXCARDAuthCheckCode fetches no challenge itself, so the cryptogram has to answer the one
  // obtained just above.
  const Bytes cryptogram = sim::GscTdesEcb(kKey16, Bytes(challenge, challenge + 8));
  EXPECT_EQ(op::DRXCARDAuthCheckCode(&rig.ctx, 0, cryptogram.data(), 8), 0);
  EXPECT_TRUE(rig.card.security->externalAuth);
  EXPECT_EQ(op::DRXCARDAuthCheckCode(&rig.ctx, 0, nullptr, 8), DRXCARD_BADPARAM);
}

}  // namespace
}  // namespace tl::op
