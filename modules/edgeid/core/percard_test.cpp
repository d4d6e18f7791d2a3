// Per-card registry values, the card manager list and the cache items this
// module leaves for the card modules.
#include <gtest/gtest.h>

#include "edge_rig.h"

namespace tl::edge {
namespace {

using namespace tl::edge::testing;
using tl::gsc::CACHE_ID_SELECTED_APPLET;
using tl::gsc::CACHE_ID_V1_SELECTED_APPLET;

// 0A shows that a leading zero digit is kept, and FF that the letters come out in upper case.
const uint8_t kCuid[] = {0x0A, 0xFF, 0x01};

TEST(GetCardRegistryPath, UpperCaseHexInCardOrder) {
  CString path;
  ASSERT_TRUE(GetCardRegistryPath(kCuid, sizeof kCuid, &path));
  EXPECT_STREQ(path.Text(), "Software\\Marrowby\\Tolvane\\Cards\\0AFF01");
  // A zero length is refused before any conversion, although path still holds the earlier result.
  EXPECT_FALSE(GetCardRegistryPath(kCuid, 0, &path));
  // A path that would not fit 260 characters is refused, never cut.
  const std::vector<uint8_t> longId(120, 0x11);
  // 120 bytes make 240 digits; with the 32 characters in front of them the path would be 272 long.
  EXPECT_FALSE(GetCardRegistryPath(longId.data(), static_cast<uint32_t>(longId.size()), &path));
}

TEST(GetAppletVersionFromString, ThreeTextsInAnyCase) {
  struct Row {
    const char* text;
    int32_t rc;
    uint32_t edge;
  };
  for (const Row& r : {Row{"v1", 0, 0}, Row{"V2", 0, 1}, Row{"PIV", 0, 2}, Row{"piv", 0, 2},
                       Row{"v3", DRXCARD_UNKNOWN_ERROR, 99}, Row{"", DRXCARD_UNKNOWN_ERROR, 99}}) {
    // 99 is no edge number, so the failing rows prove that the output is not written on an error.
    uint32_t edge = 99;
    EXPECT_EQ(GetAppletVersionFromString(r.text, &edge), r.rc) << r.text;
    EXPECT_EQ(edge, r.edge) << r.text;
  }
}

class PerCard : public ::testing::Test {
 protected:
  sim::Bytes id{kCuid, kCuid + sizeof kCuid};
  // gtest builds a new fixture object for each test, so every PerCard test gets a rig of its own.
  EdgeRig rig;
};

TEST_F(PerCard, RecordReading) {
  uint32_t edge = 99, locked = 99, profile = 99;
  // No record has been written for this card yet, so its key cannot be opened.
  EXPECT_FALSE(FindVersionInRegistry(kCuid, 3, &edge, &locked, &profile));
  // CardEdge alone makes a valid record; the upper-case text also takes the case-blind comparison
  // through the registry path.
  EdgeRig::WriteValue(id, "CardEdge", REG_SZ, EdgeRig::Text("PIV"));
  ASSERT_TRUE(FindVersionInRegistry(kCuid, 3, &edge, &locked, &profile));
  EXPECT_EQ(edge, 2u);
  EXPECT_EQ(locked, 0u);   // missing CMLocked
  EXPECT_EQ(profile, 0u);  // missing ProfileName
  EdgeRig::WriteValue(id, "CMLocked", REG_DWORD, EdgeRig::Dword(1));
  EdgeRig::WriteValue(id, "ProfileName", REG_SZ, EdgeRig::Text("SimOP"));
  ASSERT_TRUE(FindVersionInRegistry(kCuid, 3, &edge, &locked, &profile));
  EXPECT_EQ(locked, 1u);
  EXPECT_EQ(profile, 1u);
  // An unknown edge text fails the whole lookup, even though CMLocked and ProfileName are still
  // there.
  EdgeRig::WriteValue(id, "CardEdge", REG_SZ, EdgeRig::Text("v9"));
  EXPECT_FALSE(FindVersionInRegistry(kCuid, 3, &edge, &locked, &profile));
}

TEST_F(PerCard, AidValuesByKind) {
  CAid aid;
  // The error comes from the missing card key, not from a missing value.
  EXPECT_EQ(GetCardAidFromRegistry(kCuid, 3, &aid, kCardManager), DRXCARD_UNKNOWN_ERROR);
  CString path;
  ASSERT_TRUE(GetCardRegistryPath(kCuid, 3, &path));
  // This creates the card's key. SetCardAidFromRegistry only opens it, so the loop below would
  // fail without this step.
  ASSERT_EQ(SetCardEdgeValueInReg(path, 1), 0);
  EXPECT_EQ(EdgeRig::ReadText(id, "CardEdge"), "v2");
  // The names are spelled out here instead of taken from the string table, so a changed value name
  // shows up as a failure.
  const struct {
    AppletType kind;
    const char* name;
  } kinds[] = {{kAca, "ACA"}, {kCcc, "CCC"}, {kCardManager, "CM"}, {kPiv, "AIDPIV"},
               {kCccTagBuffer, "CCCBufferTag"}, {kCccValueBuffer, "CCCBufferValue"}};
  const uint8_t bytes[] = {0xA0, 0x00, 0x00, 0x00, 0x79, 0x10, 0x00};
  for (const auto& k : kinds) {
    CAid in;
    in.Copy(bytes, sizeof bytes);
    ASSERT_EQ(SetCardAidFromRegistry(kCuid, 3, in, k.kind), 0) << k.name;
    // Reads the raw value by its literal name. The round trip below would still pass if writer and
    // reader shared a wrong name.
    EXPECT_EQ(HexOf(EdgeRig::Read(id, k.name).bytes), "A0000000791000") << k.name;
    CAid out;
    ASSERT_EQ(GetCardAidFromRegistry(kCuid, 3, &out, k.kind), 0);
    EXPECT_EQ(HexOf(out), "A0000000791000") << k.name;
  }
  // An empty buffer writes an empty value; an AID value of 17 bytes is not
  // taken.
  ASSERT_EQ(SetCardAidFromRegistry(kCuid, 3, CAid(), kAca), 0);
  // Presence and content are checked apart: an empty value must exist, which differs from a value
  // that was never written.
  EXPECT_TRUE(EdgeRig::Read(id, "ACA").found);
  EXPECT_TRUE(EdgeRig::Read(id, "ACA").bytes.empty());
  EdgeRig::WriteValue(id, "CM", REG_BINARY, std::vector<uint8_t>(17, 1));
  CAid out;
  // The rejected value is not an error: the call returns 0 and only the empty result shows that
  // nothing was taken.
  ASSERT_EQ(GetCardAidFromRegistry(kCuid, 3, &out, kCardManager), 0);
  EXPECT_TRUE(out.Empty());
}

TEST_F(PerCard, UnknownCardKeepsAKeyWithSubkeysDeleteRemovesIt) {
  EdgeRig::WriteValue(id, "CardEdge", REG_SZ, EdgeRig::Text("v2"));
  // The subkey is what separates the two ways of deleting: it stops SetUnknownCard but not
  // DeleteCardKey.
  HKEY sub = nullptr;
  uint32_t disposition = 0;
  ASSERT_EQ(tlRegCreateKeyEx(HKEY_LOCAL_MACHINE, (EdgeRig::CardKey(id) + "\\Sub").c_str(), 0, nullptr, 0,
                             KEY_ALL_ACCESS, nullptr, &sub, &disposition),
            0);
  ASSERT_EQ(tlRegCloseKey(sub), 0);
  // This error is the function's fixed answer and says nothing about whether the key was removed.
  EXPECT_EQ(SetUnknownCard(kCuid, 3), DRXCARD_UNKNOWN_ERROR);
  EXPECT_TRUE(EdgeRig::KeyExists(id));
  (void)DeleteCardKey(kCuid, 3);
  EXPECT_FALSE(EdgeRig::KeyExists(id));
  // Without subkeys the unknown card's key goes.
  EXPECT_EQ(UpdateBooleanValueInRegistry(kCuid, 3, "CMLocked", 1), 0);
  // The key had just been deleted, so the write above also shows that UpdateBooleanValueInRegistry
  // creates it again.
  EXPECT_EQ(EdgeRig::Read(id, "CMLocked").bytes, EdgeRig::Dword(1));
  (void)SetUnknownCard(kCuid, 3);
  EXPECT_FALSE(EdgeRig::KeyExists(id));
}

TEST(DefaultCardEdge, MissingIsZero) {
  {
    // The inner block ends this rig before the next one is built, so the two never exist at once.
    EdgeRig rig;
    EXPECT_EQ(GetDefaultCardEdgeFromRegistry(), 0u);
  }
  // The same default registry with one added key, so the change from 0 to 1 can only come from
  // this value.
  EdgeRig rig(EdgeRegistry(), "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Marrowby\\Tolvane\\Card Discovery\\Card Edge]\n"
                              "\"DefaultCardEdge\"=dword:00000001\n");
  EXPECT_EQ(GetDefaultCardEdgeFromRegistry(), 1u);
}

TEST(CardManagerList, NumbersFromOneUntilTheFirstMissing) {
  RegistryFixture reg = EdgeRegistry();
  // Numbers 0 and 4 must both stay out: the walk starts at 1, takes 1 and 2, and ends at the
  // missing 3.
  reg.cardManagers = {{0, "A0000000000000"}, {1, kCmHex}, {2, kCmAltHex}, {4, "A0000000040000"}};
  EdgeRig rig(reg);
  ASSERT_EQ(InitializeCardManagerList(), 0);
  const CPtrArray& list = CardManagerList();
  ASSERT_EQ(list.GetSize(), 2);
  EXPECT_EQ(HexOf(*static_cast<const CAid*>(list.GetAt(0))), kCmHex);
  EXPECT_EQ(HexOf(*static_cast<const CAid*>(list.GetAt(1))), kCmAltHex);
  // Built once: a changed list takes effect in the next process.
  reg.cardManagers = {{1, "A0000000040000"}};
  reg.Write(rig.root);
  // The second call reports success without reading the rewritten file; the size would be 1 if it
  // had.
  ASSERT_EQ(InitializeCardManagerList(), 0);
  EXPECT_EQ(CardManagerList().GetSize(), 2);
}

TEST(CardManagerList, MissingKeyLeavesItEmpty) {
  RegistryFixture reg = EdgeRegistry();
  EdgeRig rig(reg);
  // Replaces the registry file with a bare header, so the list's key itself is missing, not just
  // its values.
  rig.root.WriteFile("reg/tlregdef.reg", "REGEDIT4\n\n");
  EXPECT_EQ(InitializeCardManagerList(), DRXCARD_UNKNOWN_ERROR);
  EXPECT_EQ(CardManagerList().GetSize(), 0);
}

TEST_F(PerCard, SelectedAppletForBothFamilies) {
  DRXCARDContext ctx = NewContext();
  V2StoreSelectedApplet(&ctx, kCuid, 3);  // no handle: nothing
  EXPECT_TRUE(rig.ports.items.empty());
  // With the CUID in the context and a handle renewed, the call that stored nothing above now has
  // an effect.
  std::memcpy(ctx.cuid, kCuid, 3);
  ctx.cuidLength = 3;
  tl::gsc::RenewHandle(&ctx, tl::gsc::kCardData);
  V2StoreSelectedApplet(&ctx, kCuid, 3);
  V1StoreSelectedApplet(&ctx, kCuid, 3);
  // Each family has a cache item of its own, so both stores are checked separately.
  EXPECT_EQ(HexOf(rig.Item(id, CACHE_ID_SELECTED_APPLET)), "0AFF01");
  EXPECT_EQ(HexOf(rig.Item(id, CACHE_ID_V1_SELECTED_APPLET)), "0AFF01");
  // An empty AID removes the stored item. A null pointer with length 0 and a valid pointer with
  // length 0 are both tried.
  V2StoreSelectedApplet(&ctx, nullptr, 0);
  V1StoreSelectedApplet(&ctx, kCuid, 0);
  EXPECT_FALSE(rig.Has(id, CACHE_ID_SELECTED_APPLET));
  EXPECT_FALSE(rig.Has(id, CACHE_ID_V1_SELECTED_APPLET));
}

TEST_F(PerCard, AppletIndexTakesTheLowestFreeNumber) {
  DRXCARDContext ctx = NewContext();
  std::memcpy(ctx.cuid, kCuid, 3);
  ctx.cuidLength = 3;
  tl::gsc::RenewHandle(&ctx, tl::gsc::kCardData);
  // AIDs of one byte are enough here, since the test is only about which index each one receives.
  const uint8_t a[] = {1}, b[] = {2}, c[] = {3}, d[] = {4};
  const uint8_t mark = '1';
  // Stores one marker byte for the given AID; an AID not yet in the directory is given an index on
  // the way.
  auto set = [&](const uint8_t* aid) {
    return tl::gsc::SetCacheAppletData(&ctx, aid, 1, tl::gsc::CACHE_ID_APPLET_DATA, tl::gsc::kSubAppletNotFound,
                                       tl::gsc::kCardData, &mark, 1);
  };
  ASSERT_EQ(set(a), 0);
  ASSERT_EQ(set(b), 0);
  ASSERT_EQ(set(c), 0);
  EXPECT_TRUE(rig.Has(id, 0x20A00));
  // Drop index 1 from the directory: the next AID gets it.
  auto& values = rig.ports.items[ctx.dataCacheHandle][tl::gsc::CACHE_ID_APPLET_INDEX_VALUES];
  // Tags and values describe the same entries, so both must lose the same one or the directory
  // would contradict itself.
  auto& tags = rig.ports.items[ctx.dataCacheHandle][tl::gsc::CACHE_ID_APPLET_INDEX_TAGS];
  // The first two bytes give the length, 2, and the indexes 0 and 2 follow, which leaves 1 free.
  values = {2, 0, 0, 2};
  // Behind the two-byte length each entry takes 17 bytes, so the second one spans offsets 19 to
  // 35. Two entries remain, and 2 x 17 gives the 34 set below.
  tags.erase(tags.begin() + 2 + 17, tags.begin() + 2 + 34);
  tags[0] = 34;
  ASSERT_EQ(set(d), 0);
  // The new entry goes to the end of the list but carries the freed number 1, not the next unused
  // number 3.
  EXPECT_EQ(values.back(), 1);
}

}  // namespace
}  // namespace tl::edge
