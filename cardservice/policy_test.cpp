/*
 * Checks the PIN policy functions against a fake card module whose credentials, attributes, flags
 * and answers each test sets. Open connects once and scripts one PIN credential with length 6 to 8
 * and the weak test on; a test then changes single points and calls the checks again on the same
 * connection. The weak-sequence rule needs no card and runs as a table of PINs. Settings come from
 * registry text given to Open, so they must be chosen before the connect.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "layer_fixture.h"

namespace tl::drxh {
namespace {

using testing::kReader;

// The checks on a connection to the fake module, whose PIN credential and
// its attributes the test scripts.
class PinPolicy : public testing::LayerTest {
 protected:
  // The module is reset first, so nothing scripted by an earlier test reaches this connect. The
  // tests count on pinPolicy still being -1 afterwards; otherwise the attributes set below would
  // not decide.
  void Open(const std::string& settings = "") {
    module_ = &Module();
    module_->Reset();
    Start({FakeLibrary()}, settings);
    InsertSilentCard();
    ASSERT_EQ(DRXHConnectEx(&handle_, kReader, static_cast<uint32_t>(std::strlen(kReader)), 0, 1), 0);
    cnx_ = static_cast<int32_t>(handle_);
    ASSERT_EQ(GetDRXCARDContext(cnx_, &context_), 0);
    // Exactly one credential, since FindPolicy reads the attributes only in that case.
    module_->SetCredentials(3, 24, 1);
    module_->SetAttribute(214, 6);
    module_->SetAttribute(213, 8);
    module_->SetAttribute(212, 1);
  }
  // The length comes from strlen, so the closing NUL is not part of the PIN.
  int32_t LenAndWeak(const char* pin, int weak = 1) {
    return CheckPinLenAndWeak(cnx_, &context_, reinterpret_cast<const uint8_t*>(pin),
                              static_cast<uint32_t>(std::strlen(pin)), weak);
  }
  int32_t Alpha(const char* pin) {
    return CheckAlphaPin(cnx_, &context_, reinterpret_cast<const uint8_t*>(pin),
                         static_cast<uint32_t>(std::strlen(pin)));
  }
  fakemodule::Script* module_ = nullptr;
  // The layer's connection index and its handle are the same number here, so cnx_ is just the
  // handle as a signed value.
  DRXHCnxHandle handle_ = DRXH_NO_CONNECTION;
  int32_t cnx_ = -1;
  DRXCARDContext context_{};
};

struct WeakCase {
  const char* pin;
  bool weak;
};

// Kept apart from PinPolicy because IsWeakPin is a pure function and needs neither a layer nor a
// connection.
class WeakRule : public ::testing::TestWithParam<WeakCase> {};

TEST_P(WeakRule, IsWeakPin_ConstantStepOrTwoBytesAtMost) {
  const std::string pin = GetParam().pin;
  EXPECT_EQ(IsWeakPin(reinterpret_cast<const uint8_t*>(pin.data()), static_cast<uint32_t>(pin.size())),
            GetParam().weak);
}

// "2469" fails only at its last step, +3 after +2 and +2, so the whole PIN must be looked at.
// "8901" has the steps +1, -9, +1: going from 9 to 0 does not count as +1.
INSTANTIATE_TEST_SUITE_P(Pins, WeakRule,
                         ::testing::Values(WeakCase{"", true}, WeakCase{"12", true}, WeakCase{"1111", true},
                                           WeakCase{"1234", true}, WeakCase{"8642", true},
                                           WeakCase{"2468", true}, WeakCase{"2469", false},
                                           WeakCase{"8901", false}, WeakCase{"135792", false},
                                           WeakCase{"271828", false}),
                         [](const auto& info) {
                           // The PIN becomes part of the test name, as in Pin2469, so each PIN may
                           // appear only once in the table and must hold characters that a test
                           // name allows.
                           return std::string("Pin") + (*info.param.pin ? info.param.pin : "Empty");
                         });

TEST_F(PinPolicy, CheckPinLenAndWeak_BoundsThenWeakTest) {
  Open();
  // Five and nine digits lie just outside the bounds of 6 and 8. "12345" is also a weak sequence,
  // but the length is judged first.
  EXPECT_EQ(LenAndWeak("12345"), DRXH_PIN_INVALID_LENGTH);
  EXPECT_EQ(LenAndWeak("123456789"), DRXH_PIN_INVALID_LENGTH);
  EXPECT_EQ(LenAndWeak("135792"), 0);  // steps +2 +2 +2 +2 -7: not weak
  // The steps are +2, +2, +2, -8, +2, so the drop from 8 to 0 breaks the sequence.
  EXPECT_EQ(LenAndWeak("246802"), 0);
  EXPECT_EQ(LenAndWeak("111111"), DRXH_PIN_WEAK);
  EXPECT_EQ(LenAndWeak("111111", 0), 0);                             // no weak test asked
  EXPECT_EQ(CheckPinLenAndWeak(cnx_, &context_, nullptr, 7, 1), 0);  // bounds only
  module_->SetAttribute(212, 0);
  EXPECT_EQ(LenAndWeak("111111"), 0);  // weak check off on the card
}

TEST_F(PinPolicy, CheckPinLenAndWeak_RememberedValuesWinAndNoSinglePinCredentialNeedsAContainer) {
  Open();
  // Remembered minimum 4, maximum 5 and weak test off, all different from the card's 6, 8 and 1.
  // "1111" would fail on the card's values and passes on these.
  L().cnx[static_cast<size_t>(cnx_)].pinPolicy[0] = 4;
  L().cnx[static_cast<size_t>(cnx_)].pinPolicy[1] = 5;
  L().cnx[static_cast<size_t>(cnx_)].pinPolicy[2] = 0;
  EXPECT_EQ(LenAndWeak("1111"), 0);
  EXPECT_EQ(LenAndWeak("123456"), DRXH_PIN_INVALID_LENGTH);
  // Back to unknown, so the next calls have to ask the module again.
  for (int32_t& v : L().cnx[static_cast<size_t>(cnx_)].pinPolicy) v = -1;
  module_->SetCredentials(3, 24, 2);
  // Two PIN credentials and no selected container leave no source for the policy.
  EXPECT_EQ(LenAndWeak("271828"), DRXH_INVALID_ID);
  // With a container selected, the module's PIN container properties decide
  // (not offered by the modules of this system).
  context_.currentContainerLength = 7;
  module_->Answer("DRXCARDGetPinContainerProperties", {DRXCARD_NOTSUPPORTED});
  // The module's own failure comes back translated by DRXCodeRet, not as DRXH_INVALID_ID.
  EXPECT_EQ(LenAndWeak("271828"), DRXH_NOT_IMPLEMENTED);
}

TEST_F(PinPolicy, CheckAlphaPin_DigitsOnlyWhereTheCardOrSettingAsks) {
  Open();
  EXPECT_EQ(Alpha("12ab56"), 0);  // alpha allowed by default
  // The setting still allows letters; the PIV flag alone makes the check ask for digits.
  module_->SetFlag("piv", 1);
  EXPECT_EQ(Alpha("12ab56"), DRXH_PIN_ALPHA);
  EXPECT_EQ(Alpha("123456"), 0);
  // A card with single-sign-on user names passes at once.
  module_->SetCredentials(2, 53, 1);
  EXPECT_EQ(Alpha("12ab56"), 0);
  module_->SetCredentials(2, 53, 0);
  module_->Answer("DRXCARDEnumCredentials", {DRXCARD_COMMUNICATIONERROR});
  // The count of user names fails before the PIN is looked at, so even a PIN of digits gets the
  // error.
  EXPECT_EQ(Alpha("123456"), DRXH_COMMUNICATION_ERROR);
}

TEST_F(PinPolicy, CheckSamePinAndForceChange_FollowTheirSettings) {
  Open(
      "\"EnableSamePINPrevention\"=dword:00000001\n\"AlphaPINAllowed\"=dword:00000000\n"
      "\"DisableCancelChangePINatFirstUse\"=dword:00000001\n");
  const uint8_t a[] = "271828", b[] = "2718281";
  EXPECT_EQ(CheckSamePin(cnx_, &context_, a, 6, a, 6), DRXH_PIN_INVALID_LENGTH);
  // The first six digits agree, but the differing length is enough to pass.
  EXPECT_EQ(CheckSamePin(cnx_, &context_, a, 6, b, 7), 0);
  EXPECT_EQ(Alpha("12ab56"), DRXH_PIN_ALPHA);
  // Starts at 9 so that both the 1 and the later 0 must have been written by the call.
  uint32_t flag = 9;
  module_->SetAttribute(217, 1);
  ASSERT_EQ(GetForceChangePINatFirstUse(cnx_, &context_, &flag), 0);
  EXPECT_EQ(flag, 1u);
  module_->SetCredentials(3, 24, 0);
  EXPECT_EQ(GetForceChangePINatFirstUse(cnx_, &context_, &flag), DRXH_UNKNOWN_ID);
  // The flag was 1 from the call before; it is cleared before the credential count fails.
  EXPECT_EQ(flag, 0u);
  int32_t minLength = 0, maxLength = 0, weak = 0;
  uint32_t numeric = 0, same = 0;
  module_->SetCredentials(3, 24, 1);
  ASSERT_EQ(GetPinLenAndWeak(cnx_, &context_, &minLength, &maxLength, &weak, &numeric, &same), 0);
  EXPECT_EQ(minLength, 6);
  EXPECT_EQ(maxLength, 8);
  EXPECT_EQ(weak, 1);
  // No CAC or PIV flag is set here, so the 1 comes from AlphaPINAllowed being 0.
  EXPECT_EQ(numeric, 1u);
  EXPECT_EQ(same, 1u);
}

TEST_F(PinPolicy, GetForceChangePINatFirstUse_WithoutTheSettingTheCardIsNotAsked) {
  Open();
  module_->SetAttribute(217, 1);
  // Drops the calls made by the connect, so any call left in the list would come from the function
  // under test.
  module_->ClearCalls();
  uint32_t flag = 9;
  ASSERT_EQ(GetForceChangePINatFirstUse(cnx_, &context_, &flag), 0);
  EXPECT_EQ(flag, 0u);
  EXPECT_TRUE(module_->Calls().empty());
}

TEST_F(PinPolicy, DeleteDiscoveredPINPoliciesValues_OnlyThisCardsValues) {
  Open();
  // The second identifier stands for another card, whose stored values must survive the deletion.
  const std::string mine = CardHex(L().cnx[static_cast<size_t>(cnx_)].cuid, 10), other = "0102030405";
  for (const std::string& card : {mine, other})
    for (uint32_t id : {kIdWeakPin, kIdMinPinLength, kIdMaxPinLength})
      ASSERT_EQ(WriteDiscoveredDWordValue(card.c_str(), id, 4), 0);
  EXPECT_EQ(DeleteDiscoveredPINPoliciesValues(cnx_), 0);
  uint32_t value = 0;
  // A read that fails shows the value is gone; the same read for the other card still succeeds.
  EXPECT_EQ(ReadDiscoveredDWordValue(mine.c_str(), kIdWeakPin, &value), DRXH_ERROR);
  EXPECT_EQ(ReadDiscoveredDWordValue(other.c_str(), kIdWeakPin, &value), 0);
  EXPECT_EQ(DeleteDiscoveredPINPoliciesValues(cnx_), 0);  // nothing left: still 0
}

}  // namespace
}  // namespace tl::drxh
