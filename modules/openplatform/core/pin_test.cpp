/*
 * Exercises login, logout, PIN change, unlock and the ready-made command headers against the
 * simulated card, and PinVerify and ResetPin directly. Results are judged by the return code, by
 * the card's own state and by the hex log of sent commands. A marker item in the login cache shows
 * whether a call dropped the login data. Tests that call PinVerify or ResetPin themselves select
 * the PIN applet first, while the DRXCARD functions are called without that step.
 */
#include <gtest/gtest.h>

#include "gscv2pin.h"
#include "op_rig.h"
#include "tl/sim/gscv2_pin.h"

namespace tl::op {
namespace {

using sim::Bytes;
using sim::FromHex;
using sim::SwitchKind;
using testing::OpRig;

const Bytes kPin = {'0', '0', '0', '0', '0', '0', '0', '0'};
const Bytes kNewPin = {'4', '7', '1', '1'};
// Header of a VERIFY with an 8-byte block. The state query carries no data and ends in 00, so
// counting by this prefix leaves it out.
constexpr const char* kVerifyPrefix = "8020000008";
// An arbitrary item number; tests only look at whether the item is still there.
constexpr uint32_t kLoginItem = 0x123456;

int32_t SelectPin(OpRig& rig) {
  return SelectApplet(&rig.ctx, sim::kOpPinAid.data(), static_cast<uint32_t>(sim::kOpPinAid.size()), false, false);
}

// Replaces the whole property array, so single bytes have to be changed after this call.
void SetPinVersion(OpRig& rig, const Bytes& version) { rig.card.pin->Properties() = sim::OpPinProperties(version); }

int32_t Login(OpRig& rig, const Bytes& pin, int32_t reference = 1) {
  return op::DRXCARDLogin(&rig.ctx, reference, pin.data(), static_cast<uint32_t>(pin.size()));
}

void PutLoginItem(OpRig& rig) { rig.fake.items[rig.ctx.loginCacheHandle][kLoginItem] = {1, 2, 3}; }
bool LoginItemKept(const OpRig& rig) { return rig.fake.Has(rig.ctx.loginCacheHandle, kLoginItem); }

struct VerifyCase {
  const char* name;
  uint16_t sw;
  int32_t expected;
};

class PinVerifyAnswer : public ::testing::TestWithParam<VerifyCase> {};

// The switch makes the card answer a VERIFY with the status word of the case. 6300 and 63C2 must
// differ: the first is a blocked PIN, the second a wrong one.
TEST_P(PinVerifyAnswer, StatusWordsMapAsTheAppletMeansThem) {
  OpRig rig;
  ASSERT_EQ(SelectPin(rig), 0);
  rig.card.sim->AddSwitch(sim::Switch::Of(SwitchKind::kSw).OnPrefix(FromHex(kVerifyPrefix)).WithSw(GetParam().sw));
  rig.ClearLog();
  // The digits 1234 padded with FF to the 8-byte field, built by hand because PinVerify takes a
  // finished block.
  uint8_t block[8] = {'1', '2', '3', '4', 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(PinVerify(&rig.ctx, block, sizeof block), GetParam().expected);
  EXPECT_EQ(rig.Sent().size(), 1u);  // no filler after a refusal
}

INSTANTIATE_TEST_SUITE_P(, PinVerifyAnswer,
                         ::testing::Values(VerifyCase{"Sw6300IsBlocked", 0x6300, DRXCARD_CARDLOCKED},
                                           VerifyCase{"Sw63C2IsWrongPin", 0x63C2, DRXCARD_BADAUTHENTICATION},
                                           VerifyCase{"Sw6982IsAnotherCardEdge", 0x6982, DRXCARD_WRONGCARDEDGE},
                                           VerifyCase{"Sw6983IsBlocked", 0x6983, DRXCARD_CARDLOCKED},
                                           VerifyCase{"Sw6A80IsCommunication", 0x6A80, DRXCARD_COMMUNICATIONERROR}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PinVerify, SuccessIsFollowedByAFillerBlockOfTheSameLength) {
  OpRig rig;
  ASSERT_EQ(SelectPin(rig), 0);
  rig.ClearLog();
  uint8_t block[8];
  ASSERT_EQ(gsc::DRXHashPIN(kPin.data(), 8, block, 8), 0);
  ASSERT_EQ(PinVerify(&rig.ctx, block, 8), 0);
  const auto sent = rig.Sent();
  ASSERT_EQ(sent.size(), 2u);
  // 26 hex digits are 13 bytes, the 5-byte header and 8-byte block of the VERIFY before it.
  EXPECT_EQ(sent[1], std::string(26, 'F'));
}

TEST(PinVerify, NoFillerWhenObfuscationIsDisabled) {
  // With this rig the same successful VERIFY is the one command sent, where the default rig adds a
  // filler.
  OpRig rig(sim::OpProfileRegistry("SimOP", sim::OpProfileContainers()), true, true);
  ASSERT_EQ(SelectPin(rig), 0);
  rig.ClearLog();
  uint8_t block[8];
  ASSERT_EQ(gsc::DRXHashPIN(kPin.data(), 8, block, 8), 0);
  ASSERT_EQ(PinVerify(&rig.ctx, block, 8), 0);
  EXPECT_EQ(rig.Sent().size(), 1u);
  EXPECT_TRUE(rig.card.security->pinVerified);
}

// Follows the try counter down: the first wrong PIN leaves 2 tries, the second leaves 1 and the
// third blocks the card.
TEST(DRXCARDLogin, RightPinVerifiesWrongPinCountsBlockedPinDropsTheLoginData) {
  OpRig rig(sim::OpProfileRegistry("SimOP", sim::OpProfileContainers()), true, true);
  EXPECT_EQ(Login(rig, kPin), 0);
  EXPECT_TRUE(rig.card.security->pinVerified);
  int32_t tries = 0;
  EXPECT_EQ(op::DRXCARDPinVerifiedCheck(&rig.ctx, 1, &tries), 0);

  rig.card.pin->Reset();
  const Bytes wrong = {'9', '9'};
  EXPECT_EQ(Login(rig, wrong), DRXCARD_BADAUTHENTICATION);
  EXPECT_EQ(op::DRXCARDPinVerifiedCheck(&rig.ctx, 1, &tries), DRXCARD_ACCESSDENIED);
  EXPECT_EQ(tries, 2);
  EXPECT_EQ(Login(rig, wrong), DRXCARD_BADAUTHENTICATION);
  // Placed just before the third wrong PIN, so its loss is due to the blocking and not to an
  // earlier failure.
  PutLoginItem(rig);
  EXPECT_EQ(Login(rig, wrong), DRXCARD_CARDLOCKED);
  EXPECT_FALSE(LoginItemKept(rig));
  // Blocked: the state query answers and no VERIFY goes out.
  rig.ClearLog();
  // Even the right PIN is refused now, and without a VERIFY, because the state query already
  // reports the blocked PIN.
  EXPECT_EQ(Login(rig, kPin), DRXCARD_CARDLOCKED);
  EXPECT_EQ(rig.CountSent(kVerifyPrefix), 0u);
  EXPECT_EQ(op::DRXCARDPinVerifiedCheck(&rig.ctx, 1, &tries), DRXCARD_CARDLOCKED);
  EXPECT_EQ(tries, 0);
}

// The PIN equals the initial one here, yet login stops at the state query; a fresh card has to go
// through DRXCARDInitPin first.
TEST(DRXCARDLogin, InitialPinStillSetSendsNoVerify) {
  OpRig rig;
  rig.card.pin->initialPin = true;
  rig.ClearLog();
  EXPECT_EQ(Login(rig, kPin), DRXCARD_NOTINITIALIZED);
  EXPECT_EQ(rig.CountSent(kVerifyPrefix), 0u);
}

TEST(DRXCARDLogin, SecondReferenceBuildsTheBlockAndSendsNothingToThePinApplet) {
  OpRig rig;
  rig.ClearLog();
  EXPECT_EQ(Login(rig, kPin, 2), 0);
  EXPECT_EQ(rig.CountSent("8020"), 0u);
  EXPECT_EQ(Login(rig, kPin, 3), DRXCARD_BADPARAM);
}

TEST(DRXCARDLogin, BlockLengthFollowsTheEffectiveLengthFromItsVersionOn) {
  struct Case {
    Bytes version;
    uint8_t byte19;
    std::string verifyHeader;
  };
  // Version 0x0D ignores byte 19 and keeps 8-byte blocks. From 0x0E on byte 19 counts, so 12 gives
  // a length byte of 0C, while 0 falls back to 8.
  for (const Case& c : {Case{{1, 0, 0, 0x0D}, 12, "8020000008"}, Case{{1, 0, 0, 0x0E}, 12, "802000000C"},
                        Case{{1, 0, 0, 0x0E}, 0, "8020000008"}}) {
    OpRig rig(sim::OpProfileRegistry("SimOP", sim::OpProfileContainers()), true, true);
    SetPinVersion(rig, c.version);
    rig.card.pin->Properties()[19] = c.byte19;
    // The stored PIN has to be padded again once version and byte 19 have fixed the field length,
    // or the block sent by login would not match it.
    rig.card.pin->Counter().Set(sim::GscPinField(kPin, rig.card.pin->FieldLength()));
    rig.ClearLog();
    EXPECT_EQ(Login(rig, kPin), 0) << sim::Hex(c.version);
    EXPECT_EQ(rig.CountSent(c.verifyHeader), 1u) << sim::Hex(c.version);
  }
}

// The return code is DRXCARD_NOTSUPPORTED whether or not the data is kept; the last argument alone
// decides that, 1 keeping the item and 0 dropping it.
TEST(DRXCARDLogout, FirstReferenceAlwaysAsksForAReconnectAndDropsTheLoginDataUnlessKept) {
  OpRig rig;
  ASSERT_EQ(Login(rig, kPin), 0);
  PutLoginItem(rig);
  EXPECT_EQ(op::DRXCARDLogout(&rig.ctx, 1, 1), DRXCARD_NOTSUPPORTED);
  EXPECT_TRUE(LoginItemKept(rig));
  EXPECT_EQ(op::DRXCARDLogout(&rig.ctx, 1, 0), DRXCARD_NOTSUPPORTED);
  EXPECT_FALSE(LoginItemKept(rig));
  EXPECT_EQ(op::DRXCARDLogout(&rig.ctx, 2, 0), 0);
  EXPECT_EQ(op::DRXCARDLogout(&rig.ctx, 0, 0), DRXCARD_BADPARAM);
}

// A null buffer asks for the length. With room for 4 bytes the call fails but reports the 5 it
// needs.
TEST(DRXCARDGetLoginAPDU, HeadersLengthQueryAndShortRoom) {
  OpRig rig;
  uint32_t length = 0;
  rig.ClearLog();
  ASSERT_EQ(op::DRXCARDGetLoginAPDU(&rig.ctx, 1, nullptr, &length), 0);
  EXPECT_EQ(length, 5u);
  EXPECT_TRUE(rig.Sent().empty());
  uint8_t header[5];
  length = 4;
  EXPECT_EQ(op::DRXCARDGetLoginAPDU(&rig.ctx, 1, header, &length), DRXCARD_BUFFERTOOSMALL);
  EXPECT_EQ(length, 5u);
  length = 5;
  ASSERT_EQ(op::DRXCARDGetLoginAPDU(&rig.ctx, 1, header, &length), 0);
  EXPECT_EQ(Bytes(header, header + 5), FromHex("8020000008"));
  ASSERT_EQ(op::DRXCARDGetChangePinAPDU(&rig.ctx, 1, header, &length), 0);
  // The length byte 10 is 16 in decimal, room for the old and the new 8-byte block.
  EXPECT_EQ(Bytes(header, header + 5), FromHex("8024010010"));
}

TEST(DRXCARDPinSet, ChangesThePinAndLeavesItVerified) {
  OpRig rig;
  ASSERT_EQ(op::DRXCARDPinSet(&rig.ctx, 1, kPin.data(), 8, kNewPin.data(), 4), 0);
  EXPECT_TRUE(rig.card.security->pinVerified);
  rig.card.pin->Reset();
  EXPECT_EQ(Login(rig, kNewPin), 0);
  // The old PIN no longer matches after the change, so the same call now fails.
  EXPECT_EQ(op::DRXCARDPinSet(&rig.ctx, 1, kPin.data(), 8, kNewPin.data(), 4), DRXCARD_BADAUTHENTICATION);
}

// Nine and four digits lie on either side of the range, and the empty log shows that the length is
// checked before the card is asked.
TEST(DRXCARDPinSet, CacCardRefusesANewPinOutsideSixToEightBeforeAnyCommand) {
  OpRig rig;
  rig.ctx.profile[GetIndexOfDrxcardContext(&rig.ctx, kFieldCac)] = 1;
  rig.ClearLog();
  const Bytes nine = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(op::DRXCARDPinSet(&rig.ctx, 1, kPin.data(), 8, nine.data(), 9), DRXCARD_BADPINLENGTH);
  EXPECT_EQ(op::DRXCARDPinSet(&rig.ctx, 1, kPin.data(), 8, kNewPin.data(), 4), DRXCARD_BADPINLENGTH);
  EXPECT_TRUE(rig.Sent().empty());
}

// Byte 40 at 0 is also the state in which DRXCARDInitPin leaves the applet.
TEST(DRXCARDGetUnlockChallenge, RefusedWhenTheAppletHasNoUnlockChallenge) {
  OpRig rig;
  rig.card.pin->Properties()[40] = 0;
  uint8_t challenge[8];
  uint32_t length = sizeof challenge;
  EXPECT_EQ(op::DRXCARDGetUnlockChallenge(&rig.ctx, challenge, &length), DRXCARD_NOTSUPPORTED);
  EXPECT_EQ(op::DRXCARDGetUnlockChallenge(&rig.ctx, challenge, nullptr), DRXCARD_BADPARAM);
}

// Challenge, response from the unlock key, then the unblock.
int32_t Unlock(OpRig& rig, const Bytes& newPin, bool withPin = true) {
  // The test sets the key on the card itself, so that it can compute the response by encrypting
  // the challenge under it.
  rig.card.pin->unlockKey = FromHex("505152535455565758595A5B5C5D5E5F");
  uint8_t challenge[8];
  uint32_t length = sizeof challenge;
  if (int32_t rc = op::DRXCARDGetUnlockChallenge(&rig.ctx, challenge, &length); rc != 0) return rc;
  const Bytes response = sim::GscTdesEcb(rig.card.pin->unlockKey, Bytes(challenge, challenge + length));
  // Cleared after the challenge, so the log starts with what the unblock sends, or stays empty
  // when the call is refused.
  rig.ClearLog();
  return op::DRXCARDUnlockPin(&rig.ctx, response.data(), 8, withPin ? newPin.data() : nullptr,
                              withPin ? static_cast<uint32_t>(newPin.size()) : 0);
}

TEST(DRXCARDUnlockPin, CurrentAppletTakesTheNewPinWithTheResponse) {
  OpRig rig(sim::OpProfileRegistry("SimOP", sim::OpProfileContainers()), true, true);
  rig.card.pin->Counter().Block();
  ASSERT_EQ(Unlock(rig, kNewPin), 0);
  const auto sent = rig.Sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].substr(0, 10), "8042000010");  // response then the 8-byte block
  EXPECT_TRUE(rig.card.security->pinVerified);
  rig.card.pin->Reset();
  EXPECT_EQ(Login(rig, kNewPin), 0);
}

// Selecting another applet after the challenge means that the unblock cannot rely on the current
// selection. The log has to show a SELECT of the PIN applet first and the unblock second.
TEST(DRXCARDUnlockPin, ReachesThePinAppletWhenAnotherWasSelectedSinceTheChallenge) {
  OpRig rig(sim::OpProfileRegistry("SimOP", sim::OpProfileContainers()), true, true);
  rig.card.pin->Counter().Block();
  rig.card.pin->unlockKey = FromHex("505152535455565758595A5B5C5D5E5F");
  uint8_t challenge[8];
  uint32_t length = sizeof challenge;
  ASSERT_EQ(op::DRXCARDGetUnlockChallenge(&rig.ctx, challenge, &length), 0);
  // The caller reads another applet before the unblock.
  ASSERT_EQ(SelectApplet(&rig.ctx, sim::kOpDataAid.data(), 7, false, false), 0);
  const Bytes response = sim::GscTdesEcb(rig.card.pin->unlockKey, Bytes(challenge, challenge + length));
  rig.ClearLog();
  ASSERT_EQ(op::DRXCARDUnlockPin(&rig.ctx, response.data(), 8, kNewPin.data(), static_cast<uint32_t>(kNewPin.size())),
            0);
  const auto sent = rig.Sent();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0], testing::SelectHex(sim::kOpPinAid));
  EXPECT_EQ(sent[1].substr(0, 10), "8042000010");
  EXPECT_FALSE(rig.card.pin->Counter().Blocked());
  rig.card.pin->Reset();
  EXPECT_EQ(Login(rig, kNewPin), 0);
}

// At version 0x0A a new PIN is refused before a command goes out and the card stays blocked.
// Without one, the 8-byte response is sent alone, hence the length byte 08 where the current
// applet takes 10.
TEST(DRXCARDUnlockPin, OldAppletsUnblockWithTheResponseOnlyAndRefuseANewPin) {
  OpRig rig(sim::OpProfileRegistry("SimOP", sim::OpProfileContainers()), true, true);
  SetPinVersion(rig, {1, 0, 0, 0x0A});
  rig.card.pin->Counter().Block();
  EXPECT_EQ(Unlock(rig, kNewPin), DRXCARD_NOTSUPPORTED);
  EXPECT_TRUE(rig.Sent().empty());
  EXPECT_TRUE(rig.card.pin->Counter().Blocked());
  ASSERT_EQ(Unlock(rig, kNewPin, false), 0);
  const auto sent = rig.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].substr(0, 10), "8042000008");
  EXPECT_FALSE(rig.card.pin->Counter().Blocked());
  rig.card.pin->Reset();
  EXPECT_EQ(Login(rig, kPin), 0);  // the old PIN stays
}

// The limit lies between 0x15 and 0x16 in the last version byte. ResetPin returns 0 in the skipped
// cases too, so the log is what tells them apart.
TEST(ResetPin, SentFromTheStandaloneVersionOnButNotForTheCustomOnes) {
  struct Case {
    Bytes version;
    bool sent;
  };
  for (const Case& c : {Case{{1, 0, 0, 0x15}, false}, Case{{1, 0x0D, 0, 0x13}, false},
                        Case{{1, 0x0E, 0, 0x13}, false}, Case{{1, 0, 0, 0x16}, true}}) {
    OpRig rig;
    ASSERT_EQ(SelectPin(rig), 0);
    rig.ClearLog();
    EXPECT_EQ(ResetPin(&rig.ctx, c.version.data()), 0);
    EXPECT_EQ(rig.CountSent("8038"), c.sent ? 1u : 0u) << sim::Hex(c.version);
  }
}

// The caller passes in a status word obtained elsewhere, so the function maps it and sends
// nothing. The login data goes with the codes that mean a blocked PIN: 6300 drops it, while 63C0
// counts as a wrong PIN and keeps it.
TEST(DRXCARDGetLoginResponse, StatusWordsOfAPinPadVerify) {
  struct Case {
    uint16_t sw;
    int32_t expected;
    bool drops;
  };
  for (const Case& c : {Case{0x9000, 0, false}, Case{0x6985, DRXCARD_CARDLOCKED, true},
                        Case{0x6300, DRXCARD_CARDLOCKED, true}, Case{0x63C0, DRXCARD_BADAUTHENTICATION, false},
                        Case{0x6A80, DRXCARD_COMMUNICATIONERROR, false}}) {
    OpRig rig;
    PutLoginItem(rig);
    rig.ClearLog();
    EXPECT_EQ(op::DRXCARDGetLoginResponse(&rig.ctx, c.sw), c.expected) << std::hex << c.sw;
    EXPECT_EQ(LoginItemKept(rig), !c.drops) << std::hex << c.sw;
    EXPECT_TRUE(rig.Sent().empty());
  }
}

}  // namespace
}  // namespace tl::op
