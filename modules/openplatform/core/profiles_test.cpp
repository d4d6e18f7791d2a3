/*
 * Checks how card profiles are read from registry text, how the applet list in a card context is
 * compared with them, and how that list is kept within its storage. Tests that need a card context
 * hand the registry text to an OpRig, whose set-up also loads the profiles; the load failures use
 * a bare TempRoot and call LoadProfiles themselves. Profiles are reached through free functions
 * without a handle, so they are state shared by the tests of one process. Matching tests first
 * fill the context's list by hand, because the results depend on list and profiles together.
 */
#include <gtest/gtest.h>

#include "op_rig.h"

namespace tl::op {
namespace {

using sim::Bytes;
using sim::FromHex;
using sim::OpProfileContainer;
using testing::OpRig;

// The closing bracket is left out on purpose: a test appends a profile name, and perhaps a
// container name, and closes the key itself.
const std::string kProfiles = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Marrowby\\Tolvane\\Card Discovery\\Profiles";

// Returns the first profile of that name as a pointer into the loaded list, or nullptr when the
// loader dropped the profile. Do not keep the pointer across a reload.
const CardDiscoveryProfile* Find(const std::string& name) {
  for (const auto& p : Profiles()) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// Separates defects that cost a whole profile from those that cost one container. A CACProfile
// value stored as text drops CacAsText although its CM container is well formed, while a profile
// without containers stays. In Partial, LongAid has a 17-byte AID and FamilyText stores its family
// as text, so both are skipped and Fine alone remains.
TEST(LoadProfiles, RegistrySkipRules) {
  std::string text = sim::OpProfileRegistry("Good", {{"CM", sim::kCardManagerAid, 6, 0, 0}});
  text += kProfiles + "\\Empty]\n\n";
  text += kProfiles + "\\CacAsText]\n\"CACProfile\"=\"1\"\n\n" + kProfiles + "\\CacAsText\\CM]\n" +
          "\"ContainerNameVop\"=hex:A000000151000000\n\"Family\"=dword:00000006\n\"InitCred\"=dword:00000000\n" +
          "\"Presence\"=dword:00000000\n\n";
  text += kProfiles + "\\Partial]\n\n";
  text += kProfiles + "\\Partial\\LongAid]\n\"ContainerNameVop\"=hex:A0000001670000000000000000000000FF\n" +
          "\"Family\"=dword:00000002\n\"InitCred\"=dword:00000000\n\"Presence\"=dword:00000000\n\n";
  text += kProfiles + "\\Partial\\FamilyText]\n\"ContainerNameVop\"=hex:A000000167\n\"Family\"=\"2\"\n" +
          "\"InitCred\"=dword:00000000\n\"Presence\"=dword:00000000\n\n";
  text += kProfiles + "\\Partial\\Fine]\n\"ContainerNameVop\"=hex:A0000001673002\n" +
          "\"ContainerFriendlyName\"=\"Public data\"\n\"Family\"=dword:00000002\n\"InitCred\"=dword:00000001\n" +
          "\"Presence\"=dword:00000001\n\n";
  OpRig rig(text);
  ASSERT_NE(Find("Good"), nullptr);
  ASSERT_NE(Find("Empty"), nullptr);
  EXPECT_TRUE(Find("Empty")->containers.empty());
  EXPECT_EQ(Find("CacAsText"), nullptr);
  const CardDiscoveryProfile* partial = Find("Partial");
  ASSERT_NE(partial, nullptr);
  ASSERT_EQ(partial->containers.size(), 1u);
  EXPECT_EQ(partial->containers[0].name, "Fine");
  EXPECT_EQ(partial->containers[0].friendlyName, "Public data");
  EXPECT_EQ(partial->containers[0].presence, 1u);
}

// The profile is in the registry, yet a missing DRXH key makes the load succeed with nothing
// loaded. Returning 0 therefore does not prove that profiles exist.
TEST(LoadProfiles, WithoutTheDrxhKeyNothingLoads) {
  tl::testing::TempRoot root;
  root.WriteFile("reg/tlregdef.reg", "REGEDIT4\n\n" + sim::OpProfileRegistry("SimOP", sim::OpProfileContainers()));
  EXPECT_EQ(LoadProfiles(), 0);
  EXPECT_TRUE(Profiles().empty());
  EXPECT_FALSE(PinObfuscationDisabled());
}

TEST(LoadProfiles, WithoutTheProfilesKeyItFails) {
  tl::testing::TempRoot root;
  root.WriteFile("reg/tlregdef.reg", std::string("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenhold\\Tolvane\\DRXH]\n") +
                                         "\"DisableSCardPINObfuscation\"=dword:00000001\n\n");
  EXPECT_EQ(LoadProfiles(), DRXCARD_UNKNOWN_ERROR);
  EXPECT_TRUE(Profiles().empty());
  EXPECT_TRUE(PinObfuscationDisabled());
  FreeProfiles();
}

// The result is the number of characters copied, without a terminator: "Not Reported" gives 12.
// Index 17 has an entry and 18 gives 0.
TEST(LoadString, TableAndTruncation) {
  char text[32];
  EXPECT_EQ(LoadString(nullptr, 0, text, sizeof text), 12);
  EXPECT_STREQ(text, "Not Reported");
  EXPECT_EQ(TableString(17), "CACProfile");
  EXPECT_EQ(TableString(11), "ProfileName");
  EXPECT_EQ(LoadString(nullptr, 18, text, sizeof text), 0);
  // Five characters fill the five-byte room, which leaves no place for a terminator; the next
  // check therefore builds its string with an explicit length.
  EXPECT_EQ(LoadString(nullptr, 2, text, 5), 5);
  EXPECT_EQ(std::string(text, 5), "Marro");
  EXPECT_EQ(LoadString(nullptr, 2, nullptr, 5), 0);
}

// A context whose applet list holds the given entries (AID, family, present).
struct ListEntry {
  Bytes aid;
  uint8_t family;
  uint8_t present;
};
// Replaces the whole list. The AID is copied before AppendAppletListEntry checks its length, so
// callers must pass AIDs that fit the entry's array. A failed ASSERT leaves this helper but not
// the calling test.
void SetList(DRXCARDContext* ctx, const std::vector<ListEntry>& entries) {
  ClearAppletList(ctx);
  for (const auto& e : entries) {
    AppletListEntry a{};
    a.aidLength = static_cast<uint8_t>(e.aid.size());
    std::memcpy(a.aid, e.aid.data(), e.aid.size());
    a.family = e.family;
    a.present = e.present;
    ASSERT_TRUE(AppendAppletListEntry(ctx, a));
  }
}

// One profile, one list and the verdict expected when ProfileConsistent compares them.
struct MatchCase {
  const char* name;
  std::vector<OpProfileContainer> profile;
  std::vector<ListEntry> list;
  bool consistent;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name instead of raw
// bytes, so it must stay in the namespace of MatchCase.
void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }
class ProfileMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(ProfileMatch, AgreesWithEveryEntry) {
  const MatchCase& c = GetParam();
  OpRig rig(sim::OpProfileRegistry("P", c.profile));
  SetList(&rig.ctx, c.list);
  ASSERT_EQ(Profiles().size(), 1u);
  EXPECT_EQ(ProfileConsistent(&rig.ctx, Profiles()[0]), c.consistent);
}

// GoogleTest evaluates the parameter list below during its initialisation and not while globals
// are being constructed, so the AID constants are ready by then.
const Bytes& Cm() { return sim::kCardManagerAid; }
const Bytes& Pin() { return sim::kOpPinAid; }
// A container's last number is its presence: 0 is required, 1 and 2 are optional. A present list
// entry must have a container in the profile, so a profile holding PIN alone fails against a
// present CM. An absent entry rules the profile out if its container is required, but not if it is
// optional or unknown. Containers that the list does not mention do not count, which is why an
// empty list fits.
INSTANTIATE_TEST_SUITE_P(
    Rules, ProfileMatch,
    ::testing::Values(
        MatchCase{"BothRequiredAndPresent", {{"CM", Cm(), 6, 0, 0}, {"PIN", Pin(), 3, 0, 0}},
                  {{Cm(), 6, 1}, {Pin(), 3, 1}}, true},
        MatchCase{"OptionalPin", {{"CM", Cm(), 6, 0, 0}, {"PIN", Pin(), 3, 0, 1}}, {{Cm(), 6, 1}, {Pin(), 3, 1}}, true},
        MatchCase{"NoCardManagerContainer", {{"PIN", Pin(), 3, 0, 0}}, {{Cm(), 6, 1}, {Pin(), 3, 1}}, false},
        MatchCase{"RequiredButAbsent", {{"CM", Cm(), 6, 0, 0}, {"PIN", Pin(), 3, 0, 0}}, {{Cm(), 6, 1}, {Pin(), 3, 0}},
                  false},
        MatchCase{"OptionalAndAbsent", {{"CM", Cm(), 6, 0, 0}, {"PIN", Pin(), 3, 0, 2}}, {{Cm(), 6, 1}, {Pin(), 3, 0}},
                  true},
        MatchCase{"UnknownAbsentEntry", {{"CM", Cm(), 6, 0, 0}}, {{Cm(), 6, 1}, {Pin(), 3, 0}}, true},
        MatchCase{"EmptyListFitsAll", {{"CM", Cm(), 6, 0, 0}}, {}, true},
        MatchCase{"NoContainersOnlyWithoutPresentEntries", {}, {{Cm(), 6, 1}}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Walks the containers of a fitting profile that the list does not hold yet. CM is listed, so the
// mandatory search passes over SSO and DATA, whose presence is 1 and 2, and gives PIN.
TEST(GetNextPossibleAppletAid, MandatoryOnlyAndOnDemandContainers) {
  OpRig rig(sim::OpProfileRegistry("P", {{"CM", Cm(), 6, 0, 0}, {"SSO", sim::kOpSsoAid, 2, 0, 1},
                                         {"DATA", sim::kOpDataAid, 2, 0, 2}, {"PIN", Pin(), 3, 0, 0}}));
  SetList(&rig.ctx, {{Cm(), 6, 1}});
  uint32_t cursor = 0;
  AppletListEntry e{};
  ASSERT_EQ(GetNextPossibleAppletAid(&rig.ctx, &cursor, kMandatoryOnly, &e, false), 0);
  EXPECT_EQ(Bytes(e.aid, e.aid + e.aidLength), Pin());
  cursor = 0;
  ASSERT_EQ(GetNextPossibleAppletAid(&rig.ctx, &cursor, 2, &e, false), 0);
  EXPECT_EQ(Bytes(e.aid, e.aid + e.aidLength), sim::kOpSsoAid);
  // With SSO listed too, DATA is the one family 2 container left. Its presence of 2 keeps it back
  // until the last argument is true. PIN is still unlisted here, but its family 3 does not match
  // the search.
  SetList(&rig.ctx, {{Cm(), 6, 1}, {sim::kOpSsoAid, 2, 1}});
  cursor = 0;
  EXPECT_EQ(GetNextPossibleAppletAid(&rig.ctx, &cursor, 2, &e, false), DRXCARD_BADAID);
  EXPECT_EQ(cursor, 1u);  // the profile count
  cursor = 0;
  ASSERT_EQ(GetNextPossibleAppletAid(&rig.ctx, &cursor, 2, &e, true), 0);
  EXPECT_EQ(Bytes(e.aid, e.aid + e.aidLength), sim::kOpDataAid);
  // A cursor beyond the single profile, passed with a null entry, gives an error and is set back
  // to 0, so a caller's next search starts afresh.
  cursor = 5;
  EXPECT_EQ(GetNextPossibleAppletAid(&rig.ctx, &cursor, 2, nullptr, true), DRXCARD_BADPARAM);
  EXPECT_EQ(cursor, 0u);
}

// The list is asked before the profiles: SSO is refused because its entry says absent. An AID
// missing from the list is accepted if a fitting profile names it, as DATA is, and refused
// otherwise.
TEST(CheckAppletCompatibility, AbsentEntryIsAnotherCardEdgeEvenWhenOptional) {
  OpRig rig;
  SetList(&rig.ctx, {{Cm(), 6, 1}, {sim::kOpSsoAid, 2, 0}});
  EXPECT_EQ(CheckAppletCompatibility(&rig.ctx, sim::kOpSsoAid.data(), 7), DRXCARD_WRONGCARDEDGE);
  EXPECT_EQ(CheckAppletCompatibility(&rig.ctx, Cm().data(), 8), 0);
  EXPECT_EQ(CheckAppletCompatibility(&rig.ctx, sim::kOpDataAid.data(), 7), 0);  // in a fitting profile
  const Bytes other = FromHex("A0000009990001");
  EXPECT_EQ(CheckAppletCompatibility(&rig.ctx, other.data(), 7), DRXCARD_WRONGCARDEDGE);
}

TEST(AppletList, BoundedByTheAreaAndByAidLength) {
  OpRig rig;
  ClearAppletList(&rig.ctx);
  AppletListEntry e{};
  e.aidLength = 17;
  EXPECT_FALSE(AppendAppletListEntry(&rig.ctx, e));
  e.aidLength = 16;
  uint32_t appended = 0;
  // The bound of 300 ends the loop even if the append never refuses. The last AID byte changes so
  // that the entries differ.
  for (uint32_t i = 0; i < 300; ++i) {
    e.aid[15] = static_cast<uint8_t>(i);
    if (!AppendAppletListEntry(&rig.ctx, e)) break;
    ++appended;
  }
  // The room is what follows the count byte, hence the minus 1. A full entry takes 20 bytes: one
  // for the AID length, 16 for the AID, and one each for initCred, family and present.
  const uint32_t room = DRXCARD_PROFILE_SIZE - GetIndexOfDrxcardContext(&rig.ctx, kFieldAppletCount) - 1;
  EXPECT_EQ(appended, room / 20);
  EXPECT_EQ(AppletCount(&rig.ctx), appended);
  EXPECT_LE(GetIndexOfDrxcardContext(&rig.ctx, kFieldAppletCount) + GetAppletListLen(&rig.ctx),
            uint32_t{DRXCARD_PROFILE_SIZE});
}

// A damaged cached list is not an error: the read returns 0 and the count drops from the announced
// five to the two whole entries. Indexes start at 0, so 1 is the PIN entry and 2 is refused.
TEST(AppletList, EntryRunningPastTheAreaEndsTheList) {
  OpRig rig;
  Bytes list = sim::OpSeedAppletList(Cm(), Pin());
  list[0] = 5;                                 // five announced, two there
  list.insert(list.end(), {40, 0xA0, 0x00});  // a third naming 40 AID bytes
  rig.SeedAppletList(list);
  ASSERT_EQ(ReadAppletListInCache(&rig.ctx), 0);
  EXPECT_EQ(AppletCount(&rig.ctx), 2u);
  AppletListEntry e{};
  ASSERT_TRUE(GetContainerInfo(&rig.ctx, 1, &e));
  EXPECT_EQ(e.family, 3);
  EXPECT_FALSE(GetContainerInfo(&rig.ctx, 2, &e));
}

}  // namespace
}  // namespace tl::op
