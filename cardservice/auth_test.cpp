// Authentication with PIN caching off: where the PIN comes from, the policy
// checks before the card sees it, the message and its retry for a prompted
// PIN, the PIN-verified query; the fake module stands for the card.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "auth.h"
#include "auth_fixture.h"
#include "tl/paths.h"
#include "tl/test_support.h"

namespace tl::drxh {
namespace {

using testing::AuthTest;

struct Outcome {
  const char* name;
  std::string settings;       // values under the layer's key
  std::string answers;        // the message stand-in's script
  const char* pin;            // given PIN; null: none
  int32_t keyRef;
  uint32_t pinCredentials;    // PIN credentials on the card
  std::vector<int32_t> login; // the module's answers to DRXCARDLogin
  std::vector<int32_t> state; // its answers to DRXCARDPinVerifiedCheck
  bool silent;
  int32_t promptAllowed;
  const char* prompted;       // what the prompt answers; null: the user cancels
  int32_t expected;
  int logins;                 // PINs that reached the module
  int prompts;
};

const std::string kNoPolicyCheck = "\"DisablePINPolicyVerificationBeforePINCheck\"=dword:00000001\n";
const std::string kDigitsOnly = "\"AlphaPINAllowed\"=dword:00000000\n";

const Outcome kOutcomes[] = {
    // The card's rules refuse the PIN before the card sees it.
    {"ShortPinRefusedByPolicy", "", "", "123", 1, 1, {}, {}, false, 1, "", DRXH_PIN_INVALID_LENGTH, 0, 0},
    {"LettersRefusedByPolicy", kDigitsOnly, "", "12ab56", 1, 1, {}, {}, false, 1, "", DRXH_PIN_ALPHA, 0, 0},
    // With the checks switched off the card decides.
    {"PolicyOffTheCardDecides", kNoPolicyCheck, "", "123", 1, 1, {DRXCARD_BADAUTHENTICATION}, {}, false, 1, "",
     DRXH_BAD_AUTH, 1, 0},
    // A wrong PIN from the caller: no message, no second try.
    {"WrongGivenPin", "", "1,1", "654321", 1, 1, {DRXCARD_BADAUTHENTICATION}, {}, false, 1, "", DRXH_BAD_AUTH, 1, 0},
    {"LockedCard", "", "1", "654321", 1, 1, {DRXCARD_CARDLOCKED}, {}, false, 1, "", DRXH_CARD_LOCKED, 1, 0},
    {"GoodGivenPin", "", "", "271828", 1, 1, {}, {}, false, 1, "", 0, 1, 0},
    // Only key reference 2 passes a card that holds two PINs.
    {"TwoPinCredentials", kNoPolicyCheck, "", "271828", 1, 2, {}, {}, false, 1, "", DRXH_NOT_INITIALIZED, 0, 0},
    {"KeyReferenceTwoSkipsTheChecks", "", "", "1", 2, 2, {}, {}, false, 1, "", 0, 1, 0},
    // 63 bytes is the longest PIN passed on.
    {"PinOf64BytesRefused", kNoPolicyCheck, "", "1234567890123456789012345678901234567890123456789012345678901234", 1,
     1, {}, {}, false, 1, "", DRXH_PIN_INVALID_LENGTH, 0, 0},
    {"PinOf63BytesReachesTheCard", kNoPolicyCheck, "",
     "123456789012345678901234567890123456789012345678901234567890123", 1, 1, {}, {}, false, 1, "", 0, 1, 0},
    // Without a PIN: the card's state first.
    {"VerifiedOnTheCardNeedsNoPin", "", "", nullptr, 1, 1, {}, {0}, false, 1, "271828", 0, 0, 0},
    {"SilentAndUncached", "", "", nullptr, 1, 1, {}, {DRXCARD_ACCESSDENIED}, true, 1, "271828",
     DRXH_NOT_AUTHENTICATED, 0, 0},
    {"PromptNotAllowed", "", "", nullptr, 1, 1, {}, {DRXCARD_ACCESSDENIED}, false, 0, "271828",
     DRXH_NOT_AUTHENTICATED, 0, 0},
    {"CardWithoutPin", "", "", nullptr, 1, 1, {}, {DRXCARD_NOTINITIALIZED}, false, 1, "271828",
     DRXH_NOT_INITIALIZED, 0, 0},
    // Prompted PINs.
    {"PromptedPinAccepted", "", "", nullptr, 1, 1, {}, {DRXCARD_ACCESSDENIED}, false, 1, "271828", 0, 1, 1},
    {"PromptedWrongRetryThenCancel", "", "1,0", nullptr, 1, 1, {DRXCARD_BADAUTHENTICATION, DRXCARD_BADAUTHENTICATION},
     {DRXCARD_ACCESSDENIED, DRXCARD_ACCESSDENIED}, false, 1, "271828", DRXH_CANCELLED, 2, 2},
    {"PromptedWrongRetryThenRight", "", "1", nullptr, 1, 1, {DRXCARD_BADAUTHENTICATION, 0},
     {DRXCARD_ACCESSDENIED, DRXCARD_ACCESSDENIED}, false, 1, "271828", 0, 2, 2},
    {"PromptedShortPinShownAndCancelled", "", "0", nullptr, 1, 1, {}, {DRXCARD_ACCESSDENIED}, false, 1, "12",
     DRXH_CANCELLED, 0, 1},
    {"PromptCancelledByTheUser", "", "1", nullptr, 1, 1, {}, {DRXCARD_ACCESSDENIED}, false, 1, nullptr,
     DRXH_CANCELLED, 0, 1},
};

void PrintTo(const Outcome& c, std::ostream* os) { *os << c.name; }

class Authenticate : public AuthTest, public ::testing::WithParamInterface<Outcome> {};

TEST_P(Authenticate, AuthAuthenticate_Outcome) {
  const Outcome& o = GetParam();
  StartLayer(o.settings, "", o.answers);
  InsertSilentCard();
  InstallPrompt(o.prompted != nullptr ? o.prompted : "", o.prompted == nullptr);
  module_->SetCredentials(3, 24, o.pinCredentials);
  const DRXHCnxHandle handle = Connect();
  module_->Answer("DRXCARDLogin", o.login);
  module_->Answer("DRXCARDPinVerifiedCheck", o.state);
  if (o.silent) {
    ASSERT_EQ(DRXHSetSilentMode(handle, 1), 0);
  }
  const std::string pin = o.pin != nullptr ? o.pin : "";
  const int32_t rc = o.pin != nullptr ? Pin(handle, o.keyRef, pin, 4, o.promptAllowed)
                                      : DRXHAuthenticate(handle, 4, o.keyRef, nullptr, 0, o.promptAllowed);
  EXPECT_EQ(rc, o.expected);
  EXPECT_EQ(CallsOf("DRXCARDLogin"), o.logins);
  EXPECT_EQ(Prompts(), o.prompts);
  // A refused PIN leaves no half state: the module logs it out again.
  const bool refused = o.expected == DRXH_BAD_AUTH || o.expected == DRXH_CARD_LOCKED;
  if (refused) {
    EXPECT_GE(CallsOf("DRXCARDLogout"), 1);
  }
  // Caching is off: nothing is kept, whatever happened.
  EXPECT_EQ(Cached(handle, o.keyRef), 0);
  EXPECT_EQ(DRXHDisconnect(handle), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, Authenticate, ::testing::ValuesIn(kOutcomes),
                         [](const auto& info) { return std::string(info.param.name); });

// The card taken out while the prompt asks: the prompt ends without a PIN
// (as the cache daemon's card watch ends it), and the call answers the
// removed card, not the user's cancel.
TEST_F(AuthTest, DRXHAuthenticate_RemovedDuringPrompt_AnswersRemovedCard) {
  StartLayer();
  InsertSilentCard();
  const std::string asked = tl::paths::InstallPath("asked"), go = tl::paths::InstallPath("go");
  ASSERT_TRUE(cached::testing::InstallPromptScript(": > '" + asked + "'\nwhile [ ! -e '" + go +
                                                       "' ]; do sleep 0.05; done\nexit 1",
                                                   0700));
  const DRXHCnxHandle handle = Connect();
  module_->Answer("DRXCARDPinVerifiedCheck", {DRXCARD_ACCESSDENIED});
  std::thread remover([&] {
    if (!tl::testing::PollUntil([&] { return access(asked.c_str(), F_OK) == 0; })) return;
    tl::fakepcsc::RemoveCard(testing::kReader);
    std::ofstream(go).put('\n');
  });
  EXPECT_EQ(DRXHAuthenticate(handle, 4, 1, nullptr, 0, 1), DRXH_REMOVED_CARD);
  remover.join();
  EXPECT_EQ(CallsOf("DRXCARDLogin"), 0);
}

TEST_F(AuthTest, DRXHAuthenticate_BadHandles) {
  StartLayer();
  EXPECT_EQ(DRXHAuthenticate(DRXH_NO_CONNECTION, 4, 1, nullptr, 0, 0), DRXH_BAD_PARAM);
  EXPECT_EQ(DRXHLogin(3, 1, nullptr, 0), DRXH_INVALID_HANDLE);
  EXPECT_EQ(DRXHLocalAuthenticate(DRXH_NO_CONNECTION, 4, 1, nullptr, 0, 0), DRXH_BAD_PARAM);
  EXPECT_EQ(HalvernLogin(), DRXH_NOT_IMPLEMENTED);
}

// With caching off the login leaves the card logged in: no logout follows.
TEST_F(AuthTest, DRXHLogin_CachingOffLeavesTheCardLoggedIn) {
  StartLayer();
  InsertSilentCard();
  const DRXHCnxHandle handle = Connect();
  const std::string pin = "271828";
  ASSERT_EQ(DRXHLogin(handle, 1, reinterpret_cast<const uint8_t*>(pin.data()), 6), 0);
  EXPECT_EQ(CallsOf("DRXCARDLogin"), 1);
  EXPECT_EQ(CallsOf("DRXCARDLogout"), 0);
}

TEST_F(AuthTest, DRXHPinVerifiedCheck_TheCardsStateAndTries) {
  StartLayer();
  InsertSilentCard();
  const DRXHCnxHandle handle = Connect();
  struct Case {
    int32_t module;
    int32_t expected;
  };
  for (const Case& c : {Case{0, 0}, Case{DRXCARD_ACCESSDENIED, DRXH_NOT_AUTHENTICATED},
                        Case{DRXCARD_CARDLOCKED, DRXH_CARD_LOCKED}, Case{DRXCARD_NOTINITIALIZED, DRXH_NOT_INITIALIZED}}) {
    module_->Answer("DRXCARDPinVerifiedCheck", {c.module});
    int32_t tries = 77;
    EXPECT_EQ(DRXHPinVerifiedCheck(handle, 1, &tries), c.expected) << c.module;
    if (c.expected == DRXH_CARD_LOCKED) {
      EXPECT_EQ(tries, 0);
    }
  }
  EXPECT_EQ(CallsOf("DRXCARDPinVerifiedCheck"), 4);
  EXPECT_EQ(DRXHPinVerifiedCheckByContext(handle, 1, nullptr, 0), 0);
  EXPECT_EQ(DRXHPinVerifiedCheck(9, 1, nullptr), DRXH_INVALID_HANDLE);
}

// A module bound anew after a wrong card edge is initialised before the
// PIN is verified.
TEST_F(AuthTest, AuthCallBackVerifyPin_WrongCardEdgeRefreshesOnce) {
  StartLayer();
  InsertSilentCard();
  const DRXHCnxHandle handle = Connect();
  module_->Answer("DRXCARDLogin", {DRXCARD_WRONGCARDEDGE, 0});
  EXPECT_EQ(Pin(handle, 1, "271828"), 0);
  EXPECT_EQ(CallsOf("DRXCARDLogin"), 2);
  EXPECT_EQ(CallsOf("DRXCARDInitialize"), 1);
  module_->Answer("DRXCARDLogin", {DRXCARD_WRONGCARDEDGE, DRXCARD_WRONGCARDEDGE});
  EXPECT_EQ(Pin(handle, 1, "271828"), DRXH_ERROR);
}

TEST_F(AuthTest, AuthCardRemovalNotify_ValidatesItsConnectionIndex) {
  StartLayer();
  InsertSilentCard();
  const DRXHCnxHandle handle = Connect();
  EXPECT_EQ(AuthCardRemovalNotify(-1), DRXH_BAD_PARAM);
  EXPECT_EQ(AuthCardRemovalNotify(static_cast<int32_t>(L().cnx.size())), DRXH_INVALID_HANDLE);
  EXPECT_EQ(AuthCardRemovalNotify(static_cast<int32_t>(handle) + 1), DRXH_INVALID_HANDLE);
  EXPECT_EQ(AuthCardRemovalNotify(static_cast<int32_t>(handle)), 0);
}

}  // namespace
}  // namespace tl::drxh
