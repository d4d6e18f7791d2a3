// Remembered card values and the PIN members on the fake module.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "card_op.h"
#include "layer_fixture.h"
#include "pincache.h"
#include "tl/test_support.h"

namespace tl::drxh {
namespace {

using testing::kReader;
using Calls = std::vector<std::string>;

// Fixture for the card tests on the fake module. Open is an ordinary method and not SetUp, so a
// test can pick its settings and module build first. Script the module after Open, because Open
// resets it, and use handle_ and hex_ only once Open has run.
class CardOps : public testing::LayerTest {
 protected:
  // The order matters: the module is reset before the layer starts, the card is inserted before
  // the connect, and the call log is cleared last so that tests count only their own calls. A
  // failed ASSERT in here leaves Open alone; the test body still goes on.
  void Open(const std::string& settings = "",
            const char* modulePath = tl::testing::BuiltFile(TL_FAKE_MODULE_PATH),
            const std::string& extra = "") {
    module_ = &Module(modulePath);
    module_->Reset();
    testing::LibraryDef library = FakeLibrary();
    library.modules = {{0, testing::WithoutSuffix(modulePath)}};
    Start({library}, settings, extra);
    InsertSilentCard();
    ASSERT_EQ(DRXHConnectEx(&handle_, kReader, static_cast<uint32_t>(std::strlen(kReader)), 0, 1), 0);
    hex_ = CardKeyHex(static_cast<int32_t>(handle_));
    // With an empty key the layer would neither read nor write remembered values, and the tests
    // about remembering would check the wrong path.
    ASSERT_FALSE(hex_.empty());
    module_->SetCredentials(3, 24, 1);
    // These three attributes come back from DRXHGetPINPolicies as smallest length 6, largest
    // length 8 and weak 1, where 1 means that weak PINs are refused. The PIN change and unlock
    // cases rely on them.
    module_->SetAttribute(214, 6);
    module_->SetAttribute(213, 8);
    module_->SetAttribute(212, 1);
    module_->ClearCalls();
  }
  long CallCount(const std::string& entry) {
    const Calls calls = module_->Calls();
    return std::count(calls.begin(), calls.end(), entry);
  }
  // Counts the transactions begun at the fake PC/SC level since its log began, so a test takes the
  // count before a call and compares it afterwards.
  size_t Transactions() const { return tl::fakepcsc::Calls(tl::fakepcsc::Fn::BeginTransaction).size(); }
  // Reads the registry directly, past the exported members, so a test can tell a remembered value
  // from one the card has just given. *value means something only when the result is true.
  bool Stored(uint32_t id, uint32_t* value) { return ReadDiscoveredDWordValue(hex_.c_str(), id, value) == DRXH_OK; }
  void Store(uint32_t id, uint32_t value) { ASSERT_EQ(WriteDiscoveredDWordValue(hex_.c_str(), id, value), DRXH_OK); }
  // Only the new PIN varies between callers; whether the card accepts the response is scripted in
  // the module. The length comes from strlen, so the terminator is not sent as part of the PIN.
  int32_t Unlock(const char* pin) {
    const uint8_t response[8] = {};
    return DRXHPinUnlock(handle_, 1, response, sizeof response, reinterpret_cast<const uint8_t*>(pin),
                         static_cast<uint32_t>(std::strlen(pin)));
  }

  // Points at the module's script, which the fixture does not own; null until Open.
  fakemodule::Script* module_ = nullptr;
  // Also serves as the index into L().cnx, which some tests change or read directly.
  DRXHCnxHandle handle_ = DRXH_NO_CONNECTION;
  std::string hex_;
};

// ---- remembered yes/no answers ------------------------------------------

struct FlagCase {
  const char* name;
  // The five yes/no members share this signature, which lets one test body cover them all.
  int32_t (*member)(DRXHCnxHandle, uint32_t*);
  uint32_t id;                       // value name in the string table
  std::function<void(fakemodule::Script&)> script;  // the card says yes
};

// The ids repeat the constants in card_flags.cpp and must change with them. Standalone and
// ClearAllowed script the same flag because both ask for the same word of the properties record,
// yet they remember it separately, under 89 and 90.
const FlagCase kFlags[] = {
    {"CAC", DRXHIsCACCard, 85, [](fakemodule::Script& m) { m.SetFlag("cac", 1); }},
    {"PIV", DRXHIsPIVCard, 84, [](fakemodule::Script& m) { m.SetFlag("piv", 1); }},
    {"Standalone", DRXHIsStandaloneCard, 89, [](fakemodule::Script& m) { m.SetFlag("standalone", 1); }},
    {"ClearAllowed", DRXHIsClearCardAllowed, 90, [](fakemodule::Script& m) { m.SetFlag("standalone", 1); }},
    {"UnlockAllowed", DRXHIsUnlockCardAllowed, 91,
     [](fakemodule::Script& m) {
       // All three values are needed for a yes: a count of 0 ends the question early, an entry is
       // used only if its first word is 1, and an unlock method of 2 is nonzero and so becomes 1.
       m.SetFlag("pin.count", 1);
       m.SetFlag("pin.first", 1);
       m.SetFlag("pin.unlock", 2);
     }},
};

class RememberedFlag : public CardOps, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(RememberedFlag, CardAnswersOnceThenTheRegistryAnswersWithoutATransaction) {
  Open();
  const FlagCase& c = GetParam();
  c.script(*module_);
  // 7 is neither possible answer, so a call that left the output alone would show.
  uint32_t flag = 7;
  ASSERT_EQ(c.member(handle_, &flag), 0);
  EXPECT_EQ(flag, 1u);
  uint32_t stored = 0;
  ASSERT_TRUE(Stored(c.id, &stored));
  EXPECT_EQ(stored, 1u);
  const size_t before = Transactions();
  // Resetting also empties the call log. The second yes can then come only from the registry, and
  // an entry in the log would mean that the module had been asked again.
  module_->Reset();  // the card would now say no
  flag = 7;
  ASSERT_EQ(c.member(handle_, &flag), 0);
  EXPECT_EQ(flag, 1u);
  EXPECT_EQ(Transactions(), before);
  EXPECT_TRUE(module_->Calls().empty());
  EXPECT_EQ(c.member(handle_, nullptr), DRXH_BAD_PARAM);
  // 4000 is not an open connection, so the lookup fails before the registry or the card is
  // reached.
  EXPECT_EQ(c.member(4000, &flag), DRXH_INVALID_HANDLE);
}

// The module would say yes and the registry holds 2. The result 0 with no module call shows that a
// stored value other than 1 counts as an answer and not as a missing value.
TEST_P(RememberedFlag, AStoredValueOtherThanOneIsNo) {
  Open();
  GetParam().script(*module_);
  Store(GetParam().id, 2);
  uint32_t flag = 7;
  ASSERT_EQ(GetParam().member(handle_, &flag), 0);
  EXPECT_EQ(flag, 0u);
  EXPECT_TRUE(module_->Calls().empty());
}

INSTANTIATE_TEST_SUITE_P(Members, RememberedFlag, ::testing::ValuesIn(kFlags),
                         [](const auto& info) { return std::string(info.param.name); });

// A no is an answer too: it is stored as 0, so the next call need not ask the card. The start
// value 9 shows that the 0 was really read.
TEST_F(CardOps, DRXHIsCACCard_ACardThatSaysNoIsRememberedAsZero) {
  Open();
  uint32_t flag = 7;
  ASSERT_EQ(DRXHIsCACCard(handle_, &flag), 0);
  EXPECT_EQ(flag, 0u);
  uint32_t stored = 9;
  ASSERT_TRUE(Stored(85, &stored));
  EXPECT_EQ(stored, 0u);
}

struct UnlockCase {
  const char* name;
  // The first three values script the module; the last two fields are the expected output and
  // whether id 91 is stored afterwards.
  uint32_t count, first, unlock;
  uint32_t flag;
  bool remembered;
};

class UnlockAllowed : public CardOps, public ::testing::WithParamInterface<UnlockCase> {};

// Separates a no from no answer. Both give flag 0, but only a no is remembered; a card without a
// matching PIN entry is asked again next time.
TEST_P(UnlockAllowed, ThePinEntryOfFirstWordOneDecides) {
  Open();
  const UnlockCase& c = GetParam();
  module_->SetFlag("pin.count", c.count);
  module_->SetFlag("pin.first", c.first);
  module_->SetFlag("pin.unlock", c.unlock);
  uint32_t flag = 7;
  ASSERT_EQ(DRXHIsUnlockCardAllowed(handle_, &flag), 0);
  EXPECT_EQ(flag, c.flag);
  uint32_t stored = 0;
  EXPECT_EQ(Stored(91, &stored), c.remembered);
}

// With unlock method 0 the matching entry answers no and 0 is stored. With two entries whose first
// word is 0 the search ends without an answer. With count 0 the entries are not even fetched,
// whatever the other two values say.
INSTANTIATE_TEST_SUITE_P(Entries, UnlockAllowed,
                         ::testing::Values(UnlockCase{"ChallengeResponse", 1, 1, 2, 1, true},
                                           UnlockCase{"NoUnlockMethod", 1, 1, 0, 0, true},
                                           UnlockCase{"NoEntryOfFirstWordOne", 2, 0, 2, 0, false},
                                           UnlockCase{"NoEntry", 0, 1, 2, 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CardOps, FlagsOfACardWithoutRegistryKeyAskTheCardAndStoreNothing) {
  Open();
  module_->SetCuid({});
  module_->SetFlag("cac", 1);
  L().cnx[handle_].cuidLength = 0;  // the identifier as connect would have read it
  uint32_t flag = 0;
  ASSERT_EQ(DRXHIsCACCard(handle_, &flag), 0);
  EXPECT_EQ(flag, 1u);
  ASSERT_EQ(DRXHIsCACCard(handle_, &flag), 0);
  // Two calls reach the module because the first answer had no key to be stored under.
  EXPECT_EQ(CallCount("DRXCARDIsCACCard"), 2);
  // Without a key DRXHGetPINPolicies succeeds before it touches its outputs, so a caller must not
  // take DRXH_OK as proof that they were filled; 77 survives.
  uint32_t minLength = 77;
  EXPECT_EQ(DRXHGetPINPolicies(handle_, &minLength, nullptr, nullptr), 0);
  EXPECT_EQ(minLength, 77u) << "no output without a registry key";
}

// ---- PIN policies -----------------------------------------------------------

TEST_F(CardOps, DRXHGetPINPolicies_RememberedValuesCostNoTransaction) {
  Open();
  uint32_t minLength = 0, maxLength = 0, weak = 0;
  ASSERT_EQ(DRXHGetPINPolicies(handle_, &minLength, &maxLength, &weak), 0);
  EXPECT_EQ(minLength, 6u);
  EXPECT_EQ(maxLength, 8u);
  EXPECT_EQ(weak, 1u);
  const size_t before = Transactions();
  // Cleared so that the 1 below must come from the second call and not be left over from the
  // first.
  weak = 0;
  ASSERT_EQ(DRXHGetPINPolicies(handle_, nullptr, nullptr, &weak), 0);
  EXPECT_EQ(weak, 1u);
  EXPECT_EQ(Transactions(), before);
  EXPECT_EQ(DRXHGetPINPolicies(handle_, nullptr, nullptr, nullptr), DRXH_BAD_PARAM);
  // Dropped (as clearing the card drops them): the card is asked again.
  (void)DeleteDiscoveredPINPoliciesValues(static_cast<int32_t>(handle_));
  module_->SetAttribute(214, 4);
  ASSERT_EQ(DRXHGetPINPolicies(handle_, &minLength, nullptr, nullptr), 0);
  EXPECT_EQ(minLength, 4u);
  // Just one more transaction: only the smallest length was requested, and it was missing.
  EXPECT_EQ(Transactions(), before + 1);
}

TEST_F(CardOps, DRXHGetPINPolicies_StoredWeakTwoReadsAsZero) {
  Open();
  // The card itself would answer 1, so the 0 below can come only from the stored 2.
  Store(86, 2);
  uint32_t weak = 7;
  ASSERT_EQ(DRXHGetPINPolicies(handle_, nullptr, nullptr, &weak), 0);
  EXPECT_EQ(weak, 0u);
}

// A stored length above 255 counts as missing. Here 100000 is asked from the card again while the
// stored 8 is used as it is, and both lengths are then written back.
TEST_F(CardOps, DRXHGetPINPolicies_AnOutOfRangeStoredLengthIsAskedFromTheCardAgain) {
  Open();
  Store(87, 100000);  // the registry file is writable by every user
  Store(88, 8);
  uint32_t minLength = 0, maxLength = 0;
  ASSERT_EQ(DRXHGetPINPolicies(handle_, &minLength, &maxLength, nullptr), 0);
  EXPECT_EQ(minLength, 6u);
  EXPECT_EQ(maxLength, 8u);
  uint32_t stored = 0;
  ASSERT_TRUE(Stored(87, &stored));
  EXPECT_EQ(stored, 6u) << "the card's value replaces the forged one";
}

// ---- PIN initialisation ---------------------------------------------------

struct InitCase {
  const char* name;
  std::string settings;  // values under the DRXH key
  uint32_t min, max, tries, unlockTries, weak, change;
};

class PinInitDefaults : public CardOps, public ::testing::WithParamInterface<InitCase> {};

// UINT32_MAX is the -1 of the API. With the used counts left at -1 too, the tries left equal the
// largest number of tries, which is why one expected value serves both checks.
TEST_P(PinInitDefaults, ValuesGivenAsMinusOneTakeTheSettingElseTheDefault) {
  Open(GetParam().settings);
  const uint8_t unlockKey[24] = {};
  ASSERT_EQ(DRXHPinInit(handle_, 1, nullptr, 0, UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT32_MAX,
                        UINT32_MAX, unlockKey, sizeof unlockKey, UINT32_MAX, UINT32_MAX),
            0);
  const InitCase& c = GetParam();
  EXPECT_EQ(module_->Flag("initpin.min"), c.min);
  EXPECT_EQ(module_->Flag("initpin.max"), c.max);
  EXPECT_EQ(module_->Flag("initpin.maxTries"), c.tries);
  EXPECT_EQ(module_->Flag("initpin.triesLeft"), c.tries);
  EXPECT_EQ(module_->Flag("initpin.maxUnlock"), c.unlockTries);
  EXPECT_EQ(module_->Flag("initpin.unlockLeft"), c.unlockTries);
  EXPECT_EQ(module_->Flag("initpin.weak"), c.weak);
  EXPECT_EQ(module_->Flag("initpin.change"), c.change);
  EXPECT_EQ(module_->Flag("initpin.unlockKeyLength"), 24u);
}

// The registry text is hexadecimal: 0000000c is the 12 and 0000000a the 10 of the expected values.
// The second case moves every value off its default, so a setting that was ignored would show.
INSTANTIATE_TEST_SUITE_P(
    Settings, PinInitDefaults,
    ::testing::Values(InitCase{"Defaults", "", 4, 25, 6, 6, 0, 0},
                      InitCase{"FromRegistry",
                               "\"MinimumPINLength\"=dword:00000005\n\"MaximumPINLength\"=dword:0000000c\n"
                               "\"MaxPINTries\"=dword:00000003\n\"MaxPINUnlock\"=dword:0000000a\n"
                               "\"WeakPINAllowed\"=dword:00000001\n\"ForceChangePIN\"=dword:00000001\n",
                               5, 12, 3, 10, 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CardOps, DRXHPinInit_TriesAndLengthsAreCheckedBeforeTheCard) {
  Open();
  const uint8_t pin[3] = {'1', '2', '3'};
  // Smallest length -1: 4 by default, so three digits are too short.
  EXPECT_EQ(DRXHPinInit(handle_, 1, pin, 3, UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT32_MAX,
                        nullptr, 0, UINT32_MAX, UINT32_MAX),
            DRXH_PIN_INVALID_LENGTH);
  // More tries used than allowed would pass a huge number of tries left.
  EXPECT_EQ(DRXHPinInit(handle_, 1, nullptr, 0, 4, 8, 3, 4, 0, 0, nullptr, 0, 3, 0), DRXH_BAD_PARAM);
  // Here the unlock tries are at fault: 5 used of 3.
  EXPECT_EQ(DRXHPinInit(handle_, 1, nullptr, 0, 4, 8, 3, 0, 0, 0, nullptr, 0, 3, 5), DRXH_BAD_PARAM);
  EXPECT_EQ(CallCount("DRXCARDInitPin"), 0);
  // The module receives what is left and not what was used: 5 tries with 2 used give 3, and 3
  // unlock tries with 1 used give 2.
  ASSERT_EQ(DRXHPinInit(handle_, 1, nullptr, 0, 4, 8, 5, 2, 0, 0, nullptr, 0, 3, 1), 0);
  EXPECT_EQ(module_->Flag("initpin.triesLeft"), 3u);
  EXPECT_EQ(module_->Flag("initpin.unlockLeft"), 2u);
}

TEST_F(CardOps, DRXHPinInit_DropsTheRememberedPinPolicyAndMarksTheContentModified) {
  Open();
  uint32_t minLength = 0;
  ASSERT_EQ(DRXHGetPINPolicies(handle_, &minLength, nullptr, nullptr), 0);
  // Makes sure that there is a remembered value to drop; otherwise the check after DRXHPinInit
  // would pass without proving anything.
  ASSERT_TRUE(Stored(87, &minLength));
  const uint32_t counter = L().cnx[handle_].changeCounter;
  ASSERT_EQ(DRXHPinInit(handle_, 1, nullptr, 0, 4, 8, 5, 0, 0, 0, nullptr, 0, 3, 0), 0);
  EXPECT_FALSE(Stored(87, &minLength));
  // Exactly one step, although a new PIN and a new policy are set in the same call.
  EXPECT_EQ(L().cnx[handle_].changeCounter, counter + 1);
}

TEST_F(CardOps, DRXHPinInit_AGivenPinIsCachedNoPinLeavesTheCacheAlone) {
  Open("", tl::testing::BuiltFile(TL_FAKE_MODULE_PATH),
       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\GSC\\Policies\\PIN\\Authentication]\n"
       "\"Allow\"=dword:00000001\n\"Sign\"=dword:00000001\n\"Decrypt\"=dword:00000001\n"
       "\"Other\"=dword:00000001\n\"Minutes\"=dword:00000005\n");
  const int32_t h = static_cast<int32_t>(handle_);
  int32_t cached = 7;
  // No PIN is given here, so nothing may enter the cache although the policy above would let a PIN
  // be kept.
  ASSERT_EQ(DRXHPinInit(handle_, 1, nullptr, 0, 4, 8, 5, 0, 0, 0, nullptr, 0, 3, 0), 0);
  ASSERT_EQ(AuthIsCached(h, 4, 1, &cached), 0);
  EXPECT_EQ(cached, 0);
  const uint8_t pin[] = "192837";
  ASSERT_EQ(DRXHPinInit(handle_, 1, pin, 6, 4, 8, 5, 0, 0, 0, nullptr, 0, 3, 0), 0);
  EXPECT_EQ(module_->Flag("initpin.pinLength"), 6u);
  ASSERT_EQ(AuthIsCached(h, 4, 1, &cached), 0);
  EXPECT_EQ(cached, 1);
  ResetPinCacheState();  // the policy read is kept per process
}

// ---- credential creation --------------------------------------------------

TEST_F(CardOps, DRXHInitCredential_WritesBackNoMorePairsThanTheCallerGave) {
  Open();
  module_->SetFlag("initcred.count", 5);  // the module claims five pairs
  // Room for three pairs, of which the caller offers two. The -77 pair is a guard: copying back
  // the five pairs the module claims would overwrite it.
  int32_t pairs[6] = {201, 208, 202, 208, -77, -77};
  uint32_t credential = 0;
  ASSERT_EQ(DRXHInitCredential(handle_, 1, 20, &credential, pairs, 2), 0);
  EXPECT_EQ(credential, 0x00160001u);
  EXPECT_EQ(module_->Flag("initcred.family"), 2u) << "API family 1 is module family 2";
  EXPECT_EQ(module_->Flag("initcred.type"), 20u);
  EXPECT_EQ(pairs[0], 201);
  EXPECT_EQ(pairs[1], 203) << "module right 207 is the API's 203";
  EXPECT_EQ(pairs[3], 203);
  EXPECT_EQ(pairs[4], -77);
  EXPECT_EQ(pairs[5], -77);
  // A count of zero, a null credential and a null pair array are refused one by one, with the
  // other arguments valid.
  EXPECT_EQ(DRXHInitCredential(handle_, 1, 20, &credential, pairs, 0), DRXH_BAD_PARAM);
  EXPECT_EQ(DRXHInitCredential(handle_, 1, 20, nullptr, pairs, 2), DRXH_BAD_PARAM);
  EXPECT_EQ(DRXHInitCredential(handle_, 1, 20, &credential, nullptr, 2), DRXH_BAD_PARAM);
}

// ---- PIN change -------------------------------------------------------------

struct ChangeCase {
  const char* name;
  std::string settings;
  const char* oldPin;
  const char* newPin;
  int32_t result;
};

class PinChange : public CardOps, public ::testing::WithParamInterface<ChangeCase> {};

// 234567 rises by one throughout and is weak, while 234568 breaks the run at its last digit and
// passes. 19283 has five digits, below the smallest length 6, and 192837465 has nine, above the
// largest length 8. A refused PIN must not reach DRXCARDPinSet, where a wrong one could cost a
// try.
TEST_P(PinChange, PoliciesAreCheckedBeforeTheCardSeesThePin) {
  Open(GetParam().settings);
  // Starts the flag at 1, so that clearing it to 0 can be told from leaving it alone.
  module_->SetBytes("update217", {0x01});
  const ChangeCase& c = GetParam();
  const int32_t rc = DRXHPinSet(handle_, 1, reinterpret_cast<const uint8_t*>(c.oldPin),
                                static_cast<uint32_t>(std::strlen(c.oldPin)), reinterpret_cast<const uint8_t*>(c.newPin),
                                static_cast<uint32_t>(std::strlen(c.newPin)), 0);
  EXPECT_EQ(rc, c.result);
  EXPECT_EQ(CallCount("DRXCARDPinSet"), c.result == DRXH_OK ? 1 : 0);
  std::vector<uint8_t> flag;
  ASSERT_TRUE(module_->Bytes("update217", &flag));
  EXPECT_EQ(flag, std::vector<uint8_t>{static_cast<uint8_t>(c.result == DRXH_OK ? 0 : 1)})
      << "the PIN-must-change flag is cleared after a change only";
}

// The card: lengths 6 to 8, weak PINs refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, PinChange,
    ::testing::Values(
        ChangeCase{"Changed", "", "192837", "283746", DRXH_OK},
        ChangeCase{"SamePinAllowedByDefault", "", "192837", "192837", DRXH_OK},
        ChangeCase{"SamePinPrevented", "\"EnableSamePINPrevention\"=dword:00000001\n", "192837", "192837",
                   DRXH_PIN_INVALID_LENGTH},
        ChangeCase{"NewPinRisingByOne", "", "192837", "234567", DRXH_PIN_WEAK},
        ChangeCase{"LastDigitOneMore", "", "192837", "234568", DRXH_OK},
        ChangeCase{"NewPinTooShort", "", "192837", "19283", DRXH_PIN_INVALID_LENGTH},
        ChangeCase{"CurrentPinTooLong", "", "192837465", "283746", DRXH_PIN_INVALID_LENGTH},
        ChangeCase{"CurrentPinNotCheckedWhenDisabled",
                   "\"DisablePINPolicyVerificationBeforePINCheck\"=dword:00000001\n", "192837465", "283746",
                   DRXH_OK},
        ChangeCase{"AlphaRefusedWhenDigitsOnly", "\"AlphaPINAllowed\"=dword:00000000\n", "192837", "28374a",
                   DRXH_PIN_ALPHA}),
    [](const auto& info) { return std::string(info.param.name); });

// With both PINs missing, the result depends on silent mode: cancelled without it, not
// authenticated with it. Without a connection the call is refused as a bad parameter.
TEST_F(CardOps, DRXHPinSet_WithoutPinsThereIsNoPromptToChangeIt) {
  Open();
  EXPECT_EQ(DRXHPinSet(handle_, 1, nullptr, 0, nullptr, 0, 0), DRXH_CANCELLED);
  ASSERT_EQ(DRXHSetSilentMode(handle_, 1), 0);
  EXPECT_EQ(DRXHPinSet(handle_, 1, nullptr, 0, nullptr, 0, 0), DRXH_NOT_AUTHENTICATED);
  EXPECT_EQ(CallCount("DRXCARDPinSet"), 0);
  EXPECT_EQ(DRXHPinSet(DRXH_NO_CONNECTION, 1, nullptr, 0, nullptr, 0, 0), DRXH_BAD_PARAM);
}

TEST_F(CardOps, DRXHPinSet_AWrongCurrentPinIsTheCardsAnswer) {
  Open();
  // Both PINs below pass the length and weak checks, so the call gets as far as the module and its
  // code is mapped to the layer's.
  module_->Answer("DRXCARDPinSet", {DRXCARD_BADAUTHENTICATION});
  const uint8_t oldPin[] = "192837", newPin[] = "283746";
  EXPECT_EQ(DRXHPinSet(handle_, 1, oldPin, 6, newPin, 6, 0), DRXH_BAD_AUTH);
}

// ---- unblocking -------------------------------------------------------------

TEST_F(CardOps, DRXHPinUnlock_ChecksAgainstThePolicyOfTheChallengeThenForgetsIt) {
  Open();
  uint8_t challenge[8];
  uint32_t length = sizeof challenge;
  ASSERT_EQ(DRXHUnlockGetChallenge(handle_, 1, challenge, &length), 0);
  module_->SetAttribute(214, 4);  // the card's rule changes after the challenge
  // Five digits would satisfy the card's new smallest length 4, but the challenge kept the earlier
  // 6.
  EXPECT_EQ(Unlock("19283"), DRXH_PIN_INVALID_LENGTH) << "checked against the lengths of the challenge";
  // The kept policy is dropped even though the unlock failed, so it serves one attempt only.
  EXPECT_EQ(L().cnx[handle_].pinPolicy[0], -1);
  EXPECT_EQ(CallCount("DRXCARDUnlockPin"), 0);
  // Without a new challenge the card's rules are read again.
  module_->SetBytes("update217", {0x55});
  // Only the length rule is at issue here; the call count below shows that the PIN went through to
  // the module.
  EXPECT_NE(Unlock("19283"), DRXH_PIN_INVALID_LENGTH);
  EXPECT_EQ(CallCount("DRXCARDUnlockPin"), 1);
  std::vector<uint8_t> flag;
  ASSERT_TRUE(module_->Bytes("update217", &flag));
  EXPECT_EQ(flag, std::vector<uint8_t>{0}) << "the PIN-must-change flag is cleared";
  // Four digits now meet the smallest length, so the refusal comes from the weak check: the digits
  // rise by two throughout.
  EXPECT_EQ(Unlock("2468"), DRXH_PIN_WEAK);
}

TEST_F(CardOps, DRXHPinUnlock_ARefusedResponseLeavesTheFlag) {
  Open();
  module_->Answer("DRXCARDUnlockPin", {DRXCARD_BADAUTHENTICATION});
  EXPECT_EQ(Unlock("192837"), DRXH_BAD_AUTH);
  std::vector<uint8_t> flag;
  // Nothing set these bytes after the reset in Open, so their absence shows that the refused
  // unlock did not write the flag.
  EXPECT_FALSE(module_->Bytes("update217", &flag));
}

TEST_F(CardOps, DRXHStaticUnlock_AModuleWithoutTheOperationIsAnUnknownCard) {
  // This build of the fake module lacks the unlock operation, and that must be reported as an
  // unknown card and not as a general error.
  Open("", tl::testing::BuiltFile(TL_FAKE_MODULE_NO48_PATH));
  const uint8_t code[8] = {};
  EXPECT_EQ(DRXHStaticUnlock(handle_, code, sizeof code, nullptr, 0), DRXH_UNKNOWN_CARD);
}

// ---- another local user ------------------------------------------------------

// A second user writes per-card values for the victim's card wherever it
// can: through the layer into its own card file, by hand into the shared
// run/ where the card file used to be, and through the layer into the
// victim's folder. The victim's policy, unlock rule and key sizes stay the
// card's.
TEST_F(CardOps, AnotherUsersCardValues_LeaveTheVictimsSettingsAlone) {
  if (!::tl::testing::CanSwitchUser()) GTEST_SKIP() << "needs root";
  Open();
  module_->SetFlag("keysizes", 1);
  module_->SetFlag("keymin", 1024);
  module_->SetFlag("keymax", 2048);
  // id, planted value: clear and unlock allowed, PIN lengths 1 to 200 with
  // weak PINs allowed, 512-bit keys.
  const std::pair<uint32_t, uint32_t> planted[] = {{90, 1}, {91, 1}, {87, 1}, {88, 200}, {86, 0}, {92, 512}, {93, 512}};
  // A folder owned by the second user with mode 0700, so that the layer running as that user can
  // accept it as its own card folder.
  const std::string own = root_.Path("other");
  ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
  ASSERT_EQ(chown(own.c_str(), ::tl::testing::kOtherUid, ::tl::testing::kOtherUid), 0);
  const std::string oldPlace = root_.Path("run/tlregcard.reg");
  std::string text = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE]\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Marrowby\\Tolvane\\Cards\\" + hex_ + "]\n";
  for (const auto& [id, value] : planted) {
    char line[64];
    // Uses the layer's string table for the value names, so the planted lines carry the names the
    // layer would look up.
    std::snprintf(line, sizeof line, "\"%s\"=dword:%08x\n", String(id).c_str(), value);
    text += line;
  }
  // The return codes 1 to 4 tell which step of the planting failed.
  const int attack = ::tl::testing::RunAsUser(::tl::testing::kOtherUid, [&] {
    // The victim's folder, as the victim's environment names it: refused,
    // so the value stays in this process.
    if (WriteDiscoveredDWordValue(hex_.c_str(), 90, 1) != DRXH_OK) return 1;
    setenv("TOLVANE_USER_DIR", own.c_str(), 1);
    for (const auto& [id, value] : planted)
      if (WriteDiscoveredDWordValue(hex_.c_str(), id, value) != DRXH_OK) return 2;
    // O_EXCL makes the open fail if the file already exists, so the text is sure to land in a file
    // this user created.
    int fd = open(oldPlace.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 3;
    // The umask may have removed bits from the mode given to open; setting it again leaves the
    // file readable for the victim, so permissions are not the reason it is ignored.
    return fchmod(fd, 0666) == 0 && close(fd) == 0 ? 0 : 4;
  });
  // All the planting must have worked, or the checks below would pass with nothing there to
  // ignore.
  ASSERT_EQ(attack, 0);

  uint32_t flag = 7;
  // The planted values differ from the card's answers throughout, for example 1 against 0 here and
  // 512 against 1024 for the key size, so one that leaked through would fail its check.
  ASSERT_EQ(DRXHIsClearCardAllowed(handle_, &flag), 0);
  EXPECT_EQ(flag, 0u);
  ASSERT_EQ(DRXHIsUnlockCardAllowed(handle_, &flag), 0);
  EXPECT_EQ(flag, 0u);
  uint32_t minLength = 0, maxLength = 0, weak = 7;
  ASSERT_EQ(DRXHGetPINPolicies(handle_, &minLength, &maxLength, &weak), 0);
  EXPECT_EQ(minLength, 6u);
  EXPECT_EQ(maxLength, 8u);
  EXPECT_EQ(weak, 1u);
  int32_t minSize = 0, maxSize = 0;
  ASSERT_EQ(DRXHGetKeyConfiguration(handle_, &minSize, &maxSize), 0);
  EXPECT_EQ(minSize, 1024);
  EXPECT_EQ(maxSize, 2048);
}

}  // namespace
}  // namespace tl::drxh
