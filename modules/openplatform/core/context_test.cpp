/*
 * Runs the context code against a simulated card, cache and profile registry, all held by an
 * OpRig. A typical test builds a rig, initializes the context through Init and then checks profile
 * bytes, the applet list or the commands the card received. Several tests call the code twice on
 * one rig, because what the first call leaves in the registry and cache decides what the second
 * may skip. ClearLog between the two calls makes the counted commands belong to the second one
 * alone.
 */
#include <gtest/gtest.h>

#include "op_rig.h"

namespace tl::op {
namespace {

using sim::Bytes;
using sim::FromHex;
using testing::OpRig;
using testing::SelectHex;

// A null text goes in with length 0, which is how a test asks for the "Not Reported" default.
int32_t Init(OpRig& rig, const char* manufacturer = "Maker", const char* model = "Model") {
  return InitializeDRXCardContext(&rig.ctx, 0, 0, manufacturer, manufacturer ? static_cast<uint32_t>(strlen(manufacturer)) : 0,
                                  model, model ? static_cast<uint32_t>(strlen(model)) : 0);
}

// Goes through GetIndexOfDrxcardContext, so it reads the right byte only after Init has set the
// two text lengths.
uint8_t Field(const OpRig& rig, OpProfileField f) { return rig.ctx.profile[GetIndexOfDrxcardContext(&rig.ctx, f)]; }

TEST(GetIndexOfDrxcardContext, NotReportedTextsPlaceTheFields) {
  OpRig rig;
  ASSERT_EQ(Init(rig, nullptr, nullptr), 0);
  EXPECT_EQ(rig.ctx.profile[2], 12);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(rig.ctx.profile + 3), 12), "Not Reported");
  EXPECT_EQ(GetIndexOfDrxcardContext(&rig.ctx, kFieldModelLength), 15u);
  EXPECT_EQ(GetIndexOfDrxcardContext(&rig.ctx, kFieldModel), 16u);
  // The offset is m + n + 12 with both texts 12 bytes long, which makes 36.
  EXPECT_EQ(GetIndexOfDrxcardContext(&rig.ctx, kFieldAppletCount), 12u + 12u + 12u);
  // 13 lies beyond the last field, so the answer is 0.
  EXPECT_EQ(GetIndexOfDrxcardContext(&rig.ctx, 13), 0u);
  EXPECT_EQ(rig.ctx.profile[kFieldReadBlock], 100);
  EXPECT_EQ(rig.ctx.profile[kFieldUpdateBlock], 150);
}

TEST(InitializeDRXCardContext, TextsOverOneByteOfLengthAreCutAndTheListStillFits) {
  OpRig rig;
  // 300 does not fit the one-byte length field, so 255 bytes are kept. With both texts at that
  // limit the applet count lies at 255 + 255 + 12 = 522, the furthest it can move, and the list
  // behind it must still end inside the profile area.
  const std::string longText(300, 'M');
  ASSERT_EQ(Init(rig, longText.c_str(), longText.c_str()), 0);
  EXPECT_EQ(rig.ctx.profile[2], 255);
  EXPECT_EQ(Field(rig, kFieldModelLength), 255);
  EXPECT_EQ(AppletCount(&rig.ctx), 6u);
  EXPECT_LE(GetIndexOfDrxcardContext(&rig.ctx, kFieldAppletCount) + GetAppletListLen(&rig.ctx),
            uint32_t{DRXCARD_PROFILE_SIZE});
}

TEST(InitializeDRXCardContext, ProbesTheMandatoryAppletsAndKeepsTheProfile) {
  OpRig rig;
  // Byte 19 of the simulated PIN properties is expected to come back as the PIN length field.
  rig.card.pin->Properties()[19] = 12;
  ASSERT_EQ(Init(rig), 0);
  std::string name;
  ASSERT_EQ(ReadProfileNameInRegistry(&rig.ctx, &name), 0);
  EXPECT_EQ(name, "SimOP");
  EXPECT_EQ(Field(rig, kFieldPinLength), 12);
  EXPECT_EQ(Field(rig, kFieldUnlockChallenge), 1);
  EXPECT_EQ(Bytes(rig.ctx.profile + GetIndexOfDrxcardContext(&rig.ctx, kFieldPinVersion),
                  rig.ctx.profile + GetIndexOfDrxcardContext(&rig.ctx, kFieldPinVersion) + 4),
            sim::kOpVersionCurrent);
  EXPECT_EQ(Field(rig, kFieldCac), 0);
  EXPECT_EQ(AppletCount(&rig.ctx), 6u);  // CM, PIN and the four other mandatory applets; SSO is optional
  EXPECT_EQ(rig.CountSent(SelectHex(sim::kOpSsoAid)), 0u);
  // The list went to the cache for the other processes.
  EXPECT_EQ(rig.fake.Item(rig.ctx.dataCacheHandle, CACHE_ID_V1_APPLET_LIST).size(), GetAppletListLen(&rig.ctx));
}

TEST(InitializeDRXCardContext, KnownProfileSelectsNoMandatoryApplet) {
  OpRig rig;
  ASSERT_EQ(Init(rig), 0);
  // Dropping the cached data removes the full list of the first run, while the profile name stays
  // in the registry. The seeded list holds just the card manager and the PIN applet, so the count
  // of six below shows that the other four came from the profile.
  rig.fake.items.erase(rig.ctx.dataCacheHandle);
  rig.SeedAppletList(sim::OpSeedAppletList(sim::kCardManagerAid, sim::kOpPinAid));
  rig.ClearLog();
  ASSERT_EQ(Init(rig), 0);
  EXPECT_EQ(rig.CountSent("00A404"), 0u);  // the PIN properties are in the registry too
  EXPECT_EQ(AppletCount(&rig.ctx), 6u);
}

// The registered profile requires an applet the card does not have, so no name can be chosen and
// Init still returns 0.
TEST(InitializeDRXCardContext, NoMatchingProfileLeavesTheFieldsEmpty) {
  OpRig rig(sim::OpProfileRegistry("Other", {{"CM", sim::kCardManagerAid, 6, 0, 0},
                                             {"X", FromHex("A0000009990001"), 2, 0, 0}}));
  ASSERT_EQ(Init(rig), 0);
  EXPECT_EQ(Field(rig, kFieldPinLength), 0);
  std::string name = "unchanged";
  ASSERT_EQ(ReadProfileNameInRegistry(&rig.ctx, &name), 0);
  // No name was ever stored, so the read succeeds and leaves the string alone. After a failed
  // refresh, by contrast, an empty name is stored and the string comes back empty.
  EXPECT_EQ(name, "unchanged");
}

TEST(RefreshCardModel, NoProfileMatchingAnyMoreIsTheWrongCardEdge) {
  OpRig rig;
  ASSERT_EQ(Init(rig), 0);
  // The card loses a mandatory applet: SELECT answers 6A 82.
  rig.card.sim->AddSwitch(sim::Switch::Of(sim::SwitchKind::kAbsentAid).WithAid(sim::kOpCertAid).Persistent());
  ForgetSelectedApplet(&rig.ctx);
  EXPECT_EQ(RefreshCardModel(&rig.ctx), DRXCARD_WRONGCARDEDGE);
  std::string name = "unchanged";
  ASSERT_EQ(ReadProfileNameInRegistry(&rig.ctx, &name), 0);
  EXPECT_EQ(name, "");
}

TEST(RefreshCardModel, RebuildsTheListAndKeepsTheCacFlag) {
  OpRig rig;
  ASSERT_EQ(Init(rig), 0);
  // The simulated card is not a CAC card, so a 1 that survives the refresh proves that the field
  // was not computed again.
  rig.ctx.profile[GetIndexOfDrxcardContext(&rig.ctx, kFieldCac)] = 1;
  rig.fake.items[rig.ctx.dataCacheHandle][0x123] = {1};
  ASSERT_EQ(RefreshCardModel(&rig.ctx), 0);
  EXPECT_FALSE(rig.fake.Has(rig.ctx.dataCacheHandle, 0x123));  // card data dropped
  EXPECT_EQ(AppletCount(&rig.ctx), 6u);
  EXPECT_EQ(Field(rig, kFieldCac), 1);
}

TEST(GetNextAppletAid, ListedAppletsFirstAndAnAbsentAppletIsNeverProbedAgain) {
  std::vector<sim::OpProfileContainer> containers = sim::OpProfileContainers();
  // This applet is optional, so its absence does not stop the profile from matching, and Init does
  // not probe it.
  containers.push_back({"PKI2", FromHex("A0000001672002"), 1, 1, 1});  // not on the card
  OpRig rig(sim::OpProfileRegistry("SimOP", containers));
  ASSERT_EQ(Init(rig), 0);
  rig.ClearLog();
  uint32_t listCursor = 0, profileCursor = 0;
  AppletListEntry e{};
  ASSERT_EQ(GetNextAppletAid(&rig.ctx, &listCursor, &profileCursor, kTypePki, &e, false), 0);
  EXPECT_EQ(Bytes(e.aid, e.aid + e.aidLength), sim::kOpPkiAid);
  EXPECT_TRUE(rig.Sent().empty());
  // The listed applet was used up by the first call, so this one turns to the profile, sends one
  // SELECT for the second applet, finds it absent and ends the walk.
  EXPECT_EQ(GetNextAppletAid(&rig.ctx, &listCursor, &profileCursor, kTypePki, &e, false), DRXCARD_BADAID);
  EXPECT_EQ(rig.CountSent(SelectHex(FromHex("A0000001672002"))), 1u);
  AppletListEntry last{};
  ASSERT_TRUE(GetContainerInfo(&rig.ctx, AppletCount(&rig.ctx) - 1, &last));
  // The miss is kept as a list entry with present set to 0. That entry is what lets the second
  // walk below end without sending anything.
  EXPECT_EQ(last.present, 0);
  rig.ClearLog();
  listCursor = profileCursor = 0;
  ASSERT_EQ(GetNextAppletAid(&rig.ctx, &listCursor, &profileCursor, kTypePki, &e, false), 0);
  EXPECT_EQ(GetNextAppletAid(&rig.ctx, &listCursor, &profileCursor, kTypePki, &e, false), DRXCARD_BADAID);
  EXPECT_TRUE(rig.Sent().empty());
}

TEST(IsCACProfile, TwoRequiredFamilyFiveAppletsWithTheCacRules) {
  std::vector<sim::OpProfileContainer> containers = sim::OpProfileContainers();
  containers.push_back({"CAC1", sim::kOpDataAid, 5, 0, 0});
  containers.push_back({"CAC2", sim::kOpSsoAid, 5, 0, 0});
  // Both profiles list the same containers and differ only in the CAC mark, so the 0 for "NotCac"
  // comes from the mark alone.
  OpRig rig(sim::OpProfileRegistry("Cac", containers, 1u) + sim::OpProfileRegistry("NotCac", containers));
  rig.card.data->Properties()[5] = 0x20;
  rig.card.data->Properties()[6] = 0x30;
  rig.card.sso->Properties()[5] = 0x20;
  rig.card.sso->Properties()[6] = 0x3F;
  EXPECT_EQ(IsCACProfile(&rig.ctx, "Cac"), 1);
  EXPECT_EQ(IsCACProfile(&rig.ctx, "NotCac"), 0);
  EXPECT_EQ(IsCACProfile(&rig.ctx, "Missing"), 0);
  EXPECT_EQ(IsCACProfile(&rig.ctx, nullptr), 0);
  // The property answers are cached, so without this the changed byte below would not be seen.
  rig.fake.items.clear();
  // 0x21 has a non-zero low half, which leaves one qualifying applet where two are needed.
  rig.card.sso->Properties()[5] = 0x21;
  EXPECT_EQ(IsCACProfile(&rig.ctx, "Cac"), 0);
}

}  // namespace
}  // namespace tl::op
