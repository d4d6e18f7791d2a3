// The members of the card-operation family on the fake module: which frame,
// action, credential, default right and usage each runs with, their checks,
// optional entry points, conversions and own steps.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "frame_fixture.h"
#include "tlcache.h"

namespace tl::drxh {
namespace {

using testing::AuthCall;
using testing::kReader;
using testing::FrameTest;
using testing::LogoutCall;
using Calls = std::vector<std::string>;
using Run = std::function<int32_t(DRXHCnxHandle)>;

// The credential passed by the rows that name one. The access-right question must carry it
// unchanged.
constexpr uint32_t kId = 0x02200001;
// Expected in the access-right question of members that take no credential, such as ClearCard.
// Passed to DRXHDeleteCredential as a credential it is refused, see the DeleteCredentialAll row.
constexpr uint32_t kAny = kCurrentContainer;
// Shared output space of the rows. Their lambdas capture nothing, so buffers and lengths have to
// live at namespace scope.
uint8_t gBuffer[64];
// Goes in as capacity and can come back as the length written, so a test that depends on the
// capacity has to reset it first, as Family::SetUp does.
uint32_t gLength = sizeof gBuffer;
uint32_t gWord = 0;
const uint8_t kData[3] = {1, 2, 3};

// ---- the family on its frame ----------------------------------------------

struct Member {
  // One row per API member: how to call it and what the fake module and the recorded
  // authentications must show afterwards. Adding a row with an action other than 0 enters the
  // member in both the Family and the AuthorisingFamily suite.
  const char* name;
  Run run;
  // The module entry point expected as the last call. The same name is used to queue answers, so a
  // misspelt one breaks the denial test as well.
  const char* entry;
  uint32_t action;  // 0: a plain-frame member (no access-right question)
  // The second half of the access-right question; checked together with the action as one pair.
  uint32_t credential;
  // The right assumed when the module has no DRXCARDGetActionAccessRight. In this table 206 leads
  // to an authentication and 200 to none.
  int32_t defaultRight;
  // Passed on to the authentication and to the logout, so both are checked against this one value.
  // Signing rows have 0, the decrypting row 1 and the other authorising rows 4.
  int32_t usage;
};

void PrintTo(const Member& m, std::ostream* os) { *os << m.name; }

// Built by a function because the full list feeds one suite and a filtered copy the other. For the
// two PIV key members the expected credential is put together from their arguments: 0x07 in the
// high byte and 0x9A in the low byte give 0x079A, and 0x07 with 0x9C gives 0x079C.
std::vector<Member> Members() {
  return {
      {"DeleteCredential", [](auto h) { return DRXHDeleteCredential(h, kId); }, "DRXCARDCredentialDelete", 3, kId,
       200, 4},
      {"DeleteCredentialList", [](auto h) { return DRXHDeleteCredentialList(h, 1, &kId, 1); },
       "DRXCARDDeleteCredentialList", 3, kAny, 200, 4},
      {"ClearCard", [](auto h) { return DRXHClearCard(h); }, "DRXCARDClearCard", 2, kAny, 206, 4},
      {"CredentialAttrRead", [](auto h) { return DRXHCredentialAttrRead(h, kId, 200, gBuffer, &gLength); },
       "DRXCARDDataTypeRead", 9, kId, 200, 4},
      {"HalvernUsernameRead", [](auto h) { return DRXHHalvernUsernameRead(h, kId, 200, gBuffer, &gLength); },
       "DRXCARDHalvernUsernameRead", 9, kId, 200, 4},
      {"CredentialAttrUpdate", [](auto h) { return DRXHCredentialAttrUpdate(h, kId, 200, -1, kData, 3); },
       "DRXCARDDataTypeUpdate", 10, kId, 200, 4},
      {"DataCreate", [](auto h) { return DRXHDataCreate(h, 0x10, kData, 3); }, "DRXCARDDataCreate", 1, kAny, 200,
       4},
      {"DataDelete", [](auto h) { return DRXHDataDelete(h, 0x10); }, "DRXCARDDataDelete", 3, kAny, 200, 4},
      {"ReadTagList", [](auto h) { return DRXHReadTagList(h, gBuffer, &gLength); }, "DRXCARDReadTagList", 4, kAny,
       200, 4},
      {"ReadValue", [](auto h) { return DRXHReadValue(h, 0x10, gBuffer, &gLength); }, "DRXCARDReadValue", 9, kAny,
       200, 4},
      {"UpdateValue", [](auto h) { return DRXHUpdateValue(h, 0x10, kData, 3); }, "DRXCARDUpdateValue", 10, kAny,
       200, 4},
      {"GetStaticBuffer", [](auto h) { return DRXHGetStaticBuffer(h, gBuffer, &gLength, gBuffer, &gLength); },
       "DRXCARDGetStaticBuffer", 9, kAny, 200, 4},
      {"SetStaticBuffer", [](auto h) { return DRXHSetStaticBuffer(h, kData, 3, kData, 3); },
       "DRXCARDSetStaticBuffer", 10, kAny, 200, 4},
      {"CheckDataPresence", [](auto h) { return DRXHCheckDataPresence(h, 0x10, &gWord, &gWord); },
       "DRXCARDCheckDataPresence", 9, kAny, 200, 4},
      {"RSAPrivateSign", [](auto h) { return DRXHRSAPrivateSign(h, kId, kData, 3, gBuffer, &gLength); },
       "DRXCARDRSAPrivateSign", 8, kId, 206, 0},
      {"RSAPrivateDecrypt", [](auto h) { return DRXHRSAPrivateDecrypt(h, kId, kData, 3, gBuffer, &gLength); },
       "DRXCARDRSAPrivateDecrypt", 8, kId, 206, 1},
      {"RSARawPrivateSign", [](auto h) { return DRXHRSARawPrivateSign(h, kId, kData, 3, gBuffer, &gLength); },
       "DRXCARDRSARawPrivateSign", 8, kId, 206, 0},
      {"PivGetData", [](auto h) { return DRXHPivGetData(h, kData, 3, gBuffer, &gLength); }, "DRXCARDPIVGetData", 9,
       kAny, 200, 4},
      {"PivPutData", [](auto h) { return DRXHPivPutData(h, kData, 3, kData, 3); }, "DRXCARDPIVPutData", 10, kAny,
       200, 4},
      {"GeneralAuthenticate",
       [](auto h) { return DRXHGeneralAuthenticate(h, 0x07, 0x9A, kData, 3, gBuffer, &gLength); },
       "DRXCARDGeneralAuthenticate", 11, 0x079A, 200, 4},
      {"PIVGenerateKey", [](auto h) { return DRXHPIVGenerateKey(h, 0x07, 0x9C, kData, 3, gBuffer, &gLength); },
       "DRXCARDPIVGenerateKey", 6, 0x079C, 200, 4},
      // Plain frame.
      {"ListCredentials", [](auto h) { return DRXHListCredentials(h, -1, -1, nullptr, nullptr, nullptr, &gLength); },
       "DRXCARDEnumCredentials", 0, 0, 0, 0},
      {"ListHalvernUsernames", [](auto h) { return DRXHListHalvernUsernames(h, nullptr, &gLength); },
       "DRXCARDEnumHalvernUsernames", 0, 0, 0, 0},
      {"GetCredentialProperties",
       [](auto h) { return DRXHGetCredentialProperties(h, kId, nullptr, nullptr, nullptr, nullptr, nullptr); },
       "DRXCARDGetCredentialProperties", 0, 0, 0, 0},
      {"GetCardManagerState", [](auto h) { return DRXHGetCardManagerState(h, &gWord); },
       "DRXCARDGetCardManagerState", 0, 0, 0, 0},
      {"GetContainerCertificate", [](auto h) { return DRXHGetContainerCertificate(h, gBuffer, &gLength); },
       "DRXCARDGetContainerCertificate", 0, 0, 0, 0},
      {"GetChallenge", [](auto h) { return DRXHGetChallenge(h, 0, gBuffer, &gLength); }, "DRXCARDGetChallenge", 0,
       0, 0, 0},
      {"ExternalAuth", [](auto h) { return DRXHExternalAuth(h, 0, 1, kData, 3); }, "DRXCARDExternalAuth", 0, 0, 0,
       0},
      {"SelectCardApplication", [](auto h) { return DRXHSelectCardApplication(h, kData, 3, nullptr, nullptr); },
       "DRXCARDSelectCardApplication", 0, 0, 0, 0},
      {"CheckCardVersion",
       [](auto h) {
         // Only an output of the call; its contents are checked in the DRXHCheckCardVersion test
         // further down.
         uint32_t required[2];
         return DRXHCheckCardVersion(h, &gWord, required);
       },
       "DRXCARDGetCardVersion", 0, 0, 0, 0},
  };
}

class Family : public FrameTest, public ::testing::WithParamInterface<Member> {
 protected:
  // The base class has to run first, because module_ is used right after it. Attribute 200 is the
  // one the attribute rows name, so it is given a value here, and gLength is put back to 64 since
  // an earlier row may have changed it.
  void SetUp() override {
    FrameTest::SetUp();
    module_->SetAttribute(200, 0x41);
    gLength = sizeof gBuffer;
  }
};

// With the right set to 206, each authorising member has to ask exactly one question, authenticate
// once and then call its entry point. A plain member goes straight to its entry point.
TEST_P(Family, DRXH_AsksTheRightOfItsActionAndAuthenticatesWithItsUsage) {
  const Member& m = GetParam();
  Connect();
  module_->SetRight(206);
  EXPECT_EQ(m.run(handle_), DRXH_OK);
  // Plain members return early, because the expectations below would demand a question, an
  // authentication and a logout they must not cause.
  if (m.action == 0) {
    EXPECT_EQ(module_->Calls(), (Calls{m.entry}));
    EXPECT_TRUE(Auth().auths.empty());
    EXPECT_TRUE(Auth().logouts.empty());
    return;
  }
  // The order matters here: the right is asked before the entry point runs, and nothing else is
  // called on the module.
  EXPECT_EQ(module_->Calls(), (Calls{"DRXCARDGetActionAccessRight", m.entry}));
  EXPECT_EQ(module_->Questions(), (std::vector<std::pair<uint32_t, uint32_t>>{{m.action, m.credential}}));
  EXPECT_EQ(Auth().auths, (std::vector<AuthCall>{{0, m.usage, 1, false, 0, 1, 0, 0, 0}}));
  // Exactly one logout is recorded, with the same usage as the authentication. It is what ends the
  // login made for this one operation.
  EXPECT_EQ(Auth().logouts, (std::vector<LogoutCall>{{0, 1, m.usage, 1}}));
}

// A suite of its own, because a plain member asks for no right and so has no default to test.
// Deriving from Family brings in its SetUp only; the tests registered for Family are not run again
// here.
class AuthorisingFamily : public Family {};

TEST_P(AuthorisingFamily, DRXH_WithoutAccessRightTheDefaultRightDecides) {
  const Member& m = GetParam();
  Connect();
  // A null entry stands for a module that lacks this function, so the member has to decide without
  // asking.
  Entries().DRXCARDGetActionAccessRight = nullptr;
  EXPECT_EQ(m.run(handle_), DRXH_OK);
  // ClearCard, with default 206, must authenticate once; DeleteCredential, with default 200, must
  // not authenticate at all.
  EXPECT_EQ(Auth().auths.size(), m.defaultRight == 206 ? 1u : 0u);
  EXPECT_EQ(module_->Calls(), (Calls{m.entry}));
}

// A denied authorising member may authenticate and repeat its call, but only once. A plain member
// answers the first denial directly.
TEST_P(Family, DRXH_DenialAuthenticatesOnceUnlessPlain) {
  const Member& m = GetParam();
  Connect();
  // Two denials are queued so that the repeated call fails as well. With one, the repeat would be
  // free to succeed and the limit of a single authentication would not be seen.
  module_->Answer(m.entry, {DRXCARD_ACCESSDENIED, DRXCARD_ACCESSDENIED});
  EXPECT_EQ(m.run(handle_), DRXH_NOT_AUTHENTICATED);
  EXPECT_EQ(Auth().auths.size(), m.action == 0 ? 0u : 1u);
}

// Picks the rows with an action, so the second suite follows the table without a list of its own
// to maintain.
std::vector<Member> AuthorisingMembers() {
  std::vector<Member> all = Members(), authorising;
  for (const Member& m : all)
    if (m.action != 0) authorising.push_back(m);
  return authorising;
}

// The row names become part of the test names, so they must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Members, Family, ::testing::ValuesIn(Members()),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Members, AuthorisingFamily, ::testing::ValuesIn(AuthorisingMembers()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- argument checks, entry points checked first, optional entry points ---

struct Refusal {
  // Names the reason for the refusal rather than the member, since one member can have several
  // rows.
  const char* name;
  Run run;
  int32_t result;
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class Refused : public FrameTest, public ::testing::WithParamInterface<Refusal> {};

// Bad arguments, an unknown handle and missing entry points share one test, because all must end
// before the module is reached. The entries are removed for every row; the rows on arguments
// expect DRXH_BAD_PARAM and use members whose entries are left in place.
TEST_P(Refused, DRXH_RefusesBeforeAnyModuleCall) {
  Connect();
  Entries().DRXCARDGetStaticBuffer = nullptr;
  Entries().DRXCARDSetStaticBuffer = nullptr;
  Entries().DRXCARDPIVGetData = nullptr;
  Entries().DRXCARDPIVPutData = nullptr;
  Entries().DRXCARDGeneralAuthenticate = nullptr;
  Entries().DRXCARDPIVGenerateKey = nullptr;
  Entries().DRXCARDGetTagFromAID = nullptr;
  Entries().DRXCARDSelectCardApplication = nullptr;
  Entries().DRXCARDGetPinContainerProperties = nullptr;
  Entries().DRXCARDSelectContainerByService = nullptr;
  EXPECT_EQ(GetParam().run(handle_), GetParam().result);
  // This is what separates a refusal by the layer from an error that the module answered.
  EXPECT_TRUE(module_->Calls().empty());
}

// The rows on missing entries pass valid arguments, so their result can only come from the missing
// entry. The code is not the same for all: most answer DRXH_NOT_IMPLEMENTED, the PIN container
// query DRXH_UNKNOWN_CARD and the selection by service DRXH_INVALID_ID.
INSTANTIATE_TEST_SUITE_P(
    Checks, Refused,
    ::testing::Values(
        Refusal{"DeleteCredentialAll", [](auto h) { return DRXHDeleteCredential(h, kAny); }, DRXH_BAD_PARAM},
        Refusal{"DeleteCredentialListEmpty", [](auto h) { return DRXHDeleteCredentialList(h, 1, &kId, 0); },
                DRXH_BAD_PARAM},
        Refusal{"AttrReadNoLength", [](auto h) { return DRXHCredentialAttrRead(h, kId, 200, gBuffer, nullptr); },
                DRXH_BAD_PARAM},
        Refusal{"UpdateValueNoData", [](auto h) { return DRXHUpdateValue(h, 1, nullptr, 3); }, DRXH_BAD_PARAM},
        Refusal{"SignNoData", [](auto h) { return DRXHRSARawPrivateSign(h, kId, nullptr, 3, gBuffer, &gLength); },
                DRXH_BAD_PARAM},
        Refusal{"SignEmptyData", [](auto h) { return DRXHRSARawPrivateSign(h, kId, kData, 0, gBuffer, &gLength); },
                DRXH_BAD_PARAM},
        Refusal{"SignNoLength", [](auto h) { return DRXHRSAPrivateSign(h, kId, kData, 3, gBuffer, nullptr); },
                DRXH_BAD_PARAM},
        Refusal{"ListNoCount",
                [](auto h) { return DRXHListCredentials(h, -1, -1, nullptr, nullptr, nullptr, nullptr); },
                DRXH_BAD_PARAM},
        Refusal{"PairsNoCount",
                [](auto h) {
                  // Left unset, since the call is refused before anything is written. An array of
                  // pairs needs a count for its capacity; with both null the call is allowed, as
                  // the GetCredentialProperties row of Members shows.
                  DRXH_SERVICE_RIGHT pairs[2];
                  return DRXHGetCredentialProperties(h, kId, nullptr, nullptr, pairs, nullptr, nullptr);
                },
                DRXH_BAD_PARAM},
        Refusal{"PassThruEmpty", [](auto h) { return DRXHPassThru(h, kData, 0, gBuffer, &gLength); },
                DRXH_BAD_PARAM},
        Refusal{"ExternalAuthNoKey", [](auto h) { return DRXHExternalAuth(h, 0, 1, nullptr, 3); }, DRXH_BAD_PARAM},
        Refusal{"UnknownHandle", [](auto h) { return DRXHReadValue(h + 3, 1, gBuffer, &gLength); },
                DRXH_INVALID_HANDLE},
        Refusal{"NoStaticBuffer", [](auto h) { return DRXHGetStaticBuffer(h, gBuffer, &gLength, gBuffer, &gLength); },
                DRXH_NOT_IMPLEMENTED},
        Refusal{"NoStaticBufferWrite", [](auto h) { return DRXHSetStaticBuffer(h, kData, 3, kData, 3); },
                DRXH_NOT_IMPLEMENTED},
        Refusal{"NoPivGetData", [](auto h) { return DRXHPivGetData(h, kData, 3, gBuffer, &gLength); },
                DRXH_NOT_IMPLEMENTED},
        Refusal{"NoPivPutData", [](auto h) { return DRXHPivPutData(h, kData, 3, kData, 3); }, DRXH_NOT_IMPLEMENTED},
        Refusal{"NoGeneralAuthenticate",
                [](auto h) { return DRXHGeneralAuthenticate(h, 7, 0x9A, kData, 3, gBuffer, &gLength); },
                DRXH_NOT_IMPLEMENTED},
        Refusal{"NoPivGenerateKey",
                [](auto h) { return DRXHPIVGenerateKey(h, 7, 0x9A, kData, 3, gBuffer, &gLength); },
                DRXH_NOT_IMPLEMENTED},
        Refusal{"NoTagFromAid", [](auto h) { return DRXHGetTagFromAID(h, kData, 3, 1, gBuffer, &gLength); },
                DRXH_NOT_IMPLEMENTED},
        Refusal{"NoCardApplication", [](auto h) { return DRXHSelectCardApplication(h, kData, 3, nullptr, nullptr); },
                DRXH_NOT_IMPLEMENTED},
        Refusal{"NoPinContainer", [](auto h) { return DRXHGetPinContainerProperties(h, 0, 0, &gWord); },
                DRXH_UNKNOWN_CARD},
        Refusal{"NoSelectionByService", [](auto h) { return DRXHSelectContainerByService(h, 3); },
                DRXH_INVALID_ID}),
    [](const auto& info) { return std::string(info.param.name); });

// An entry point whose absence is not an error: the member succeeds and reports nothing found.
struct Optional {
  const char* name;
  // A plain function pointer is enough, because the lambdas that clear the entry capture nothing.
  void (*remove)(ModuleEntries&);
  std::function<int32_t(DRXHCnxHandle, uint32_t*)> run;  // the output that must read 0
};

void PrintTo(const Optional& o, std::ostream* os) { *os << o.name; }

class OptionalEntry : public FrameTest, public ::testing::WithParamInterface<Optional> {};

// The right is set to 206, so a member that looked at rights before noticing the missing entry
// would show up through a module call or an authentication.
TEST_P(OptionalEntry, DRXH_ModuleWithoutItAnswersAnEmptySuccess) {
  Connect();
  module_->SetRight(206);
  GetParam().remove(Entries());
  // Starts at a value other than 0, so the check below proves that the member wrote its output and
  // did not merely leave it alone.
  uint32_t out = 55;
  EXPECT_EQ(GetParam().run(handle_, &out), DRXH_OK);
  EXPECT_EQ(out, 0u);
  EXPECT_TRUE(module_->Calls().empty());
  EXPECT_TRUE(Auth().auths.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Optionals, OptionalEntry,
    ::testing::Values(
        Optional{"ListHalvernUsernames", [](ModuleEntries& e) { e.DRXCARDEnumHalvernUsernames = nullptr; },
                 [](auto h, uint32_t* count) { return DRXHListHalvernUsernames(h, nullptr, count); }},
        Optional{"DemographicAppletList", [](ModuleEntries& e) { e.DRXCARDGetDemographicAppletList = nullptr; },
                 [](auto h, uint32_t* count) { return DRXHGetDemographicAppletList(h, nullptr, count); }},
        Optional{"HalvernUsernameRead", [](ModuleEntries& e) { e.DRXCARDHalvernUsernameRead = nullptr; },
                 [](auto h, uint32_t* length) { return DRXHHalvernUsernameRead(h, kId, 200, gBuffer, length); }},
        Optional{"CheckDataPresence", [](ModuleEntries& e) { e.DRXCARDCheckDataPresence = nullptr; },
                 [](auto h, uint32_t* present) {
                   // The second output is needed for the call only; the row checks the presence
                   // answer.
                   uint32_t cached = 0;
                   return DRXHCheckDataPresence(h, 0x10, present, &cached);
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- conversions back to the API's numbering -------------------------------

TEST_F(FrameTest, DRXHListCredentials_ConvertsEachArrayGiven) {
  Connect();
  module_->SetCredentials(2, 30, 2);  // module family 2 is the API's static family 1
  uint32_t ids[4] = {};
  int32_t families[4] = {}, types[4] = {};
  // Room for four entries while the fake holds two, so the entries past the count can be checked
  // too.
  uint32_t count = 4;
  ASSERT_EQ(DRXHListCredentials(handle_, 1, 30, ids, families, nullptr, &count), DRXH_OK);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(families[0], 1);
  EXPECT_EQ(families[1], 1);
  // Conversion stops at the returned count; the entry behind it keeps its initial 0.
  EXPECT_EQ(families[2], 0);
  // The first call replaced the capacity with the number found, so it is set again before the
  // array is reused.
  count = 4;
  ASSERT_EQ(DRXHListCredentials(handle_, 1, 30, ids, nullptr, types, &count), DRXH_OK);
  EXPECT_EQ(types[0], 30);
  // Identifiers are not converted. The module's family 2, type 30 (0x1E) and number 1 are all
  // still visible in 0x021E0001, although the family array says 1.
  EXPECT_EQ(ids[1], 0x021E0001u);
}

TEST_F(FrameTest, DRXHGetCredentialProperties_ConvertsFamilyStateAndPairs) {
  Connect();
  int32_t family = 0, type = 0, state = 0;
  DRXH_SERVICE_RIGHT pairs[1] = {};
  // Room for one pair while the credential has two, to see that the count reports the full number
  // without writing past the array.
  uint32_t count = 1;
  ASSERT_EQ(DRXHGetCredentialProperties(handle_, kId, &family, &type, pairs, &count, &state), DRXH_OK);
  EXPECT_EQ(family, 1);  // module static family
  EXPECT_EQ(type, 30);
  EXPECT_EQ(state, 1);
  EXPECT_EQ(count, 2u);  // reported; only the one with room written
  EXPECT_EQ(pairs[0].service, 304);
  EXPECT_EQ(pairs[0].accessRight, 203);
}

TEST_F(FrameTest, DRXHGetContainerPropertiesEx_PresetReturnedAlsoForAnUnknownHandle) {
  Connect();
  DRXCARD_CONTAINER_PROPERTIES p;
  // A filler that differs from every preset, so each check below shows that the field was written.
  std::memset(&p, 0x33, sizeof p);
  // The call fails on the handle, yet the presets must already be in place, so a caller never
  // reads its own old bytes.
  EXPECT_EQ(DRXHGetContainerPropertiesEx(handle_ + 9, &p), DRXH_INVALID_HANDLE);
  EXPECT_EQ(p.family, 0xFFFFFFFFu);
  EXPECT_EQ(p.usageCounter, 0xFFFFFFFFu);
  // The last byte of the 10-byte field is checked, and likewise index 31 of the 32-byte identifier
  // below, so clearing only the beginning would be noticed.
  EXPECT_EQ(p.version[9], 0);
  EXPECT_EQ(p.containerId[31], 0);
  // The lengths are preset to the capacities of their fields, not to 0.
  EXPECT_EQ(p.versionLength, 10u);
  EXPECT_EQ(p.ruleHolderIdLength, 32u);
  EXPECT_EQ(p.containerIdLength, 32u);
}

TEST_F(FrameTest, DRXHCheckCardVersion_FillsTheRequiredVersionEvenWithoutACard) {
  Connect();
  uint32_t card = 9, required[2] = {};
  // The required version does not depend on the card, so it has to be filled in before the handle
  // can fail the call.
  EXPECT_EQ(DRXHCheckCardVersion(handle_ + 9, &card, required), DRXH_INVALID_HANDLE);
  EXPECT_EQ(required[0], 1u);
  EXPECT_EQ(required[1], 2u);
}

// ---- own steps ------------------------------------------------------------

TEST_F(FrameTest, DRXHClearCard_FlushesPinsMarksModifiedAndForgetsThePinRules) {
  Connect();
  // The remembered PIN rules are filed under the card's identifier in hex, so the test builds the
  // same key to plant and read them.
  const std::string hex = CardHex(L().cnx[handle_].cuid, static_cast<uint32_t>(L().cnx[handle_].cuidLength));
  // The rules are planted first; without them the failed reads at the end would prove nothing.
  ASSERT_EQ(WriteDiscoveredDWordValue(hex.c_str(), kIdMinPinLength, 4), 0);
  ASSERT_EQ(WriteDiscoveredDWordValue(hex.c_str(), kIdWeakPin, 1), 0);
  // Taken before the call, because the check is for exactly one step and not for a fixed value.
  const uint32_t counter = L().cnx[handle_].changeCounter;
  ASSERT_EQ(DRXHClearCard(handle_), DRXH_OK);
  EXPECT_EQ(Auth().flushes, (std::vector<std::pair<int32_t, int32_t>>{{0, 0}}));
  EXPECT_EQ(L().cnx[handle_].changeCounter, counter + 1);
  uint32_t value = 0;
  // A result other than 0 means that the value is gone. Both rules must be forgotten, as they
  // described the card before it was cleared.
  EXPECT_NE(ReadDiscoveredDWordValue(hex.c_str(), kIdMinPinLength, &value), 0);
  EXPECT_NE(ReadDiscoveredDWordValue(hex.c_str(), kIdWeakPin, &value), 0);
}

TEST_F(FrameTest, DRXHCredentialAttrUpdate_PinPolicyAttributesForgetTheRememberedRules) {
  Connect();
  const std::string hex = CardHex(L().cnx[handle_].cuid, static_cast<uint32_t>(L().cnx[handle_].cuidLength));
  uint32_t value = 0;
  // These attributes leave the remembered rules alone. 211 and 215 lie directly beside the range
  // 212 to 214 and so fix both of its ends.
  for (int32_t attribute : {200, 211, 215}) {
    ASSERT_EQ(WriteDiscoveredDWordValue(hex.c_str(), kIdMaxPinLength, 8), 0);
    ASSERT_EQ(DRXHCredentialAttrUpdate(handle_, kId, attribute, -1, kData, 3), DRXH_OK);
    EXPECT_EQ(ReadDiscoveredDWordValue(hex.c_str(), kIdMaxPinLength, &value), 0) << attribute;
  }
  // An update of any of these three makes the remembered value stale. It is planted again in each
  // pass because the pass before has removed it.
  for (int32_t attribute : {212, 213, 214}) {
    ASSERT_EQ(WriteDiscoveredDWordValue(hex.c_str(), kIdMaxPinLength, 8), 0);
    ASSERT_EQ(DRXHCredentialAttrUpdate(handle_, kId, attribute, -1, kData, 3), DRXH_OK);
    EXPECT_NE(ReadDiscoveredDWordValue(hex.c_str(), kIdMaxPinLength, &value), 0) << attribute;
  }
}

TEST_F(FrameTest, DRXHPassThru_SingleZeroByteOnlyDropsTheCardData) {
  Connect();
  // The counter shows that the connection's card data was marked as changed, even though no
  // command reaches the card.
  const uint32_t counter = L().cnx[handle_].changeCounter;
  const uint8_t zero = 0x00;
  ASSERT_EQ(DRXHPassThru(handle_, &zero, 1, gBuffer, &gLength), DRXH_OK);
  EXPECT_EQ(module_->Calls(), (Calls{"DRXCARDCardRemoval"}));
  EXPECT_EQ(L().cnx[handle_].changeCounter, counter + 1);
  module_->ClearCalls();
  // Begins with the same zero byte but is two bytes long, so it must be sent as a command. The
  // special case depends on the length as well as on the value.
  const uint8_t command[2] = {0x00, 0xCA};
  ASSERT_EQ(DRXHPassThru(handle_, command, 2, gBuffer, &gLength), DRXH_OK);
  EXPECT_EQ(module_->Calls(), (Calls{"DRXCARDCardRemoval", "DRXCARDPassThru"}));
  module_->ClearCalls();
  // If dropping the card data fails, that failure is answered and the command is not sent.
  module_->Answer("DRXCARDCardRemoval", {DRXCARD_REMOVEDCARD});
  EXPECT_EQ(DRXHPassThru(handle_, command, 2, gBuffer, &gLength), DRXH_REMOVED_CARD);
  EXPECT_EQ(module_->Calls(), (Calls{"DRXCARDCardRemoval"}));
}

// A reader name is used when no handle is given. An unknown name ends as an invalid handle, and
// giving neither is a bad parameter.
TEST_F(FrameTest, DRXHClearCache_ByReaderNameOrHandle) {
  Connect();
  EXPECT_EQ(DRXHClearCache(DRXH_NO_CONNECTION, kReader, static_cast<uint32_t>(std::strlen(kReader))), DRXH_OK);
  EXPECT_EQ(module_->Calls(), (Calls{"DRXCARDCardRemoval"}));
  EXPECT_EQ(DRXHClearCache(DRXH_NO_CONNECTION, "Other Reader", 12), DRXH_INVALID_HANDLE);
  EXPECT_EQ(DRXHClearCache(DRXH_NO_CONNECTION, nullptr, 0), DRXH_BAD_PARAM);
  EXPECT_EQ(DRXHClearCache(handle_, nullptr, 0), DRXH_OK);
  // The two successful calls account for both entries; the two refused ones in between added none.
  EXPECT_EQ(module_->Calls().size(), 2u);
}

TEST_F(FrameTest, DRXHUpdateCardNeeded_TwoCallsEachWithItsRecovery) {
  Connect();
  uint8_t needed = 7;
  // Only the first update query gets this answer. The module is then initialized and that query
  // repeated, while the version query before it is not run again.
  module_->Answer("DRXCARDUpdateCardNeeded", {DRXCARD_WRONGCARDEDGE});
  EXPECT_EQ(DRXHUpdateCardNeeded(handle_, 3, &needed), DRXH_OK);
  EXPECT_EQ(module_->Calls(), (Calls{"DRXCARDGetCardVersion", "DRXCARDUpdateCardNeeded", "DRXCARDInitialize",
                                     "DRXCARDUpdateCardNeeded"}));
  module_->ClearCalls();
  // When the version cannot be read, its error is returned and the update query is never made.
  module_->Answer("DRXCARDGetCardVersion", {DRXCARD_READFAILURE});
  EXPECT_EQ(DRXHUpdateCardNeeded(handle_, 3, &needed), DRXH_READ_FAILURE);
  EXPECT_EQ(module_->Calls(), (Calls{"DRXCARDGetCardVersion"}));
  EXPECT_EQ(DRXHUpdateCardNeeded(handle_, 3, nullptr), DRXH_BAD_PARAM);
}

// ---- container selection --------------------------------------------------

std::string Selected(DRXHCnxHandle h) {
  const DRXCnx& c = L().cnx[h];
  // Built from pointer and length, because an identifier may contain zero bytes that would end a C
  // string early.
  return std::string(reinterpret_cast<const char*>(c.container), c.containerLength);
}

TEST_F(FrameTest, DRXHSelectContainerEx_StoresSelectsAndForgetsOnRefusal) {
  Connect();
  // The length is given explicitly, since the literal has a zero as its second byte and would
  // otherwise shrink to one byte.
  const std::string aid("\xA0\x00\x00\x00\x79\x01\x00", 7);
  const auto* id = reinterpret_cast<const uint8_t*>(aid.data());
  ASSERT_EQ(DRXHSelectContainer(handle_, id, 7), DRXH_OK);
  EXPECT_EQ(Selected(handle_), aid);
  EXPECT_EQ(module_->Calls(), (Calls{"DRXCARDSelectContainer"}));

  // The module refuses the second selection. The connection must then hold no container at all,
  // rather than the one selected before.
  module_->Answer("DRXCARDSelectContainer", {DRXCARD_BADAID});
  EXPECT_NE(DRXHSelectContainer(handle_, id, 7), DRXH_OK);
  EXPECT_EQ(Selected(handle_), "");
}

TEST_F(FrameTest, DRXHSelectContainerEx_IdentifierOverFortyBytesRefusedBeforeTheFieldChanges) {
  Connect();
  // Larger than the limit, so that the 41-byte call still describes real memory. The remaining
  // bytes are zero.
  const uint8_t id[64] = {0xA0, 0x01};
  ASSERT_EQ(DRXHSelectContainer(handle_, id, 40), DRXH_OK);
  ASSERT_EQ(Selected(handle_).size(), 40u);
  module_->ClearCalls();
  // 40 is the longest identifier accepted. 41 tests the edge and 0xFFFFFFFF a length that could
  // wrap if anything were added to it; both must leave the stored selection as it was.
  EXPECT_EQ(DRXHSelectContainerEx(handle_, id, 41, 0), DRXH_BAD_PARAM);
  EXPECT_EQ(DRXHSelectContainerEx(handle_, id, 0xFFFFFFFF, 0), DRXH_BAD_PARAM);
  EXPECT_EQ(L().cnx[handle_].containerLength, 40u);
  EXPECT_TRUE(module_->Calls().empty());
}

TEST_F(FrameTest, DRXHSelectContainerEx_NoIdentifierSendsNothingAndLogsOutOnRequest) {
  Connect();
  const uint8_t id[3] = {1, 2, 3};
  ASSERT_EQ(DRXHSelectContainer(handle_, id, 3), DRXH_OK);
  module_->ClearCalls();
  // Length 0 means no identifier, whether the pointer is null, as here, or not, as in the call
  // after it. Either way nothing is sent to the module.
  EXPECT_EQ(DRXHSelectContainerEx(handle_, nullptr, 0, 0), DRXH_OK);
  EXPECT_TRUE(Auth().logouts.empty());
  // The last argument asks for the logout; with 0 in the call before, none was recorded.
  EXPECT_EQ(DRXHSelectContainerEx(handle_, id, 0, 1), DRXH_OK);
  EXPECT_EQ(Auth().logouts, (std::vector<LogoutCall>{{0, 1, 4, 1}}));
  EXPECT_TRUE(module_->Calls().empty());
  EXPECT_EQ(L().cnx[handle_].containerLength, 0u);
}

TEST_F(FrameTest, DRXHSelectContainerByService_FailureForgetsSelectionMissingEntryKeepsIt) {
  Connect();
  const uint8_t id[3] = {1, 2, 3};
  ASSERT_EQ(DRXHSelectContainer(handle_, id, 3), DRXH_OK);
  // A refusal by the module forgets the earlier selection, just as with DRXHSelectContainer.
  module_->Answer("DRXCARDSelectContainerByService", {DRXCARD_UNKNOWNCREDID});
  EXPECT_NE(DRXHSelectContainerByService(handle_, 3), DRXH_OK);
  EXPECT_EQ(Selected(handle_), "");
  ASSERT_EQ(DRXHSelectContainer(handle_, id, 3), DRXH_OK);
  // Without the entry point nothing was attempted on the card, so the earlier selection still
  // holds and must be kept.
  Entries().DRXCARDSelectContainerByService = nullptr;
  EXPECT_EQ(DRXHSelectContainerByService(handle_, 3), DRXH_INVALID_ID);
  EXPECT_EQ(Selected(handle_), "\x01\x02\x03");
}

// ---- device type by card type -----------------------------------------------

struct DeviceCase {
  // The card type the fake library reports, paired with the device type the API must derive from
  // it.
  int cardType;
  int32_t device;
};

class DeviceType : public FrameTest, public ::testing::WithParamInterface<DeviceCase> {};

TEST_P(DeviceType, DRXHGetCardInfo_DeviceTypeOfTheCardLibrary) {
  // The library is started here with the type of the row, so this test makes its own connection
  // instead of calling Connect().
  Start({FakeLibrary(GetParam().cardType)});
  InsertSilentCard();
  ASSERT_EQ(DRXHConnectEx(&handle_, kReader, static_cast<uint32_t>(std::strlen(kReader)), 0, 1),
            0);
  // A start value that no row expects, so an output left unwritten would fail the check.
  int32_t device = 5;
  EXPECT_EQ(DRXHGetCardInfo(handle_, &device), DRXH_OK);
  EXPECT_EQ(device, GetParam().device);
  // The output is optional: a null pointer still succeeds.
  EXPECT_EQ(DRXHGetCardInfo(handle_, nullptr), DRXH_OK);
  EXPECT_EQ(DRXHGetCardInfo(handle_ + 4, &device), DRXH_INVALID_HANDLE);
  // For an unknown handle the output is reset to -1, so the type read before does not remain.
  EXPECT_EQ(device, -1);
}

// Types 0 and 16 have no device type and give -1, but the call itself still succeeds.
INSTANTIATE_TEST_SUITE_P(CardTypes, DeviceType,
                         ::testing::Values(DeviceCase{7, 160}, DeviceCase{1, 161}, DeviceCase{4, 201},
                                           DeviceCase{0, -1}, DeviceCase{16, -1}),
                         [](const auto& info) { return "Type" + std::to_string(info.param.cardType); });

}  // namespace
}  // namespace tl::drxh
