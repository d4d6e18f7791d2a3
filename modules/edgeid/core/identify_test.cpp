// Card-edge identification on the simulated cards: the matrix of card
// profiles, what each leaves in the cache and the registry, and the ways a
// known card is found again.
#include <gtest/gtest.h>

#include <functional>

#include "edge_rig.h"

namespace tl::edge {
namespace {

using namespace tl::edge::testing;
using tl::gsc::CACHE_ID_CARD_EDGE;
using tl::gsc::CACHE_ID_CM_STATE;
using tl::gsc::CACHE_ID_SELECTED_APPLET;
using tl::gsc::CACHE_ID_V1_APPLET_LIST;
using tl::gsc::CACHE_ID_V1_SELECTED_APPLET;

constexpr char kAcaProps25Is0[] = "01050001000000300108310406080100250100";
constexpr char kAcaPropsNo25[] = "01050001000000300108310406080100";

std::shared_ptr<sim::SimCard> GscCard(const char* acaProperties = nullptr) {
  auto card = sim::MakeGscV2Card();
  if (acaProperties != nullptr) card.aca->SetProperties(0x40, sim::FromHex(acaProperties));
  return card.sim;
}

std::shared_ptr<sim::SimCard> PivCard() { return sim::MakePivCard().sim; }

// A CAC card that carries the PIV application too.
std::shared_ptr<sim::SimCard> PivCacCard() {
  auto gsc = sim::MakeGscV2Card();
  gsc.sim->AddApplet(sim::kPivAid, sim::MakePivCard().piv, 5);
  return gsc.sim;
}

std::shared_ptr<sim::SimCard> Absent(std::shared_ptr<sim::SimCard> card, const std::string& aidHex) {
  card->AddSwitch(sim::Switch::Of(sim::SwitchKind::kAbsentAid)
                      .WithAid(sim::FromHex(RegistryFixture::Hex(aidHex)))
                      .Persistent());
  return card;
}

std::shared_ptr<sim::SimCard> LockedCard() {
  auto card = GscCard();
  card->AddSwitch(sim::Switch::Of(sim::SwitchKind::kCmLocked).Persistent());
  return card;
}

struct Profile {
  const char* name;
  std::function<std::shared_ptr<sim::SimCard>()> make;
  uint32_t defaultEdge;  // DefaultCardEdge; 99: none
  uint32_t edge;
  const char* cardEdge;  // CardEdge text
  std::string aca, ccc, piv;
  bool cmLocked;
  const char* v1List;  // hex of the v1 applet list, "" when none
};

void PrintTo(const Profile& p, std::ostream* os) { *os << p.name; }

std::string V1List(bool withAca) {
  std::string list = withAca ? "02" : "01";
  list += "08" + kCmHex + "000601";
  if (withAca) list += "07" + kAcaHex + "000301";
  return list;
}

const Profile kProfiles[] = {
    {"V2", [] { return GscCard(); }, 99, kEdgeV2, "v2", kAcaHex, kCccHex, "", false, ""},
    {"V2WithoutProperty25", [] { return GscCard(kAcaPropsNo25); }, 99, kEdgeV2, "v2", kAcaHex, kCccHex, "", false, ""},
    {"V1Property25Is0", [] { return GscCard(kAcaProps25Is0); }, 99, kEdgeV1, "v1", kAcaHex, kCccHex, "", false, "A"},
    {"V1WithoutCcc", [] { return Absent(GscCard(), kCccHex); }, 99, kEdgeV1, "v1", kAcaHex, "", "", false, "A"},
    {"Piv", [] { return PivCard(); }, 99, kEdgePiv, "piv", "", "", kPivHex, false, ""},
    {"PivPreferred", [] { return PivCard(); }, 1, kEdgePiv, "piv", "", "", kPivHex, false, ""},
    {"PivCacDecidedByAca", [] { return PivCacCard(); }, 0, kEdgeV2, "v2", kAcaHex, kCccHex, "", false, ""},
    {"PivCacPivPreferred", [] { return PivCacCard(); }, 1, kEdgePiv, "piv", "", "", kPivHex, false, ""},
    {"LockedCardManager", [] { return LockedCard(); }, 99, kEdgeV1, "v1", "", "", "", true, "M"},
};

class Matrix : public ::testing::TestWithParam<Profile> {};

TEST_P(Matrix, EdgeRegistryAndCache) {
  const Profile& p = GetParam();
  std::string extra;
  if (p.defaultEdge != 99) {
    char dw[16];
    std::snprintf(dw, sizeof dw, "%08x", p.defaultEdge);
    extra = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Marrowby\\Tolvane\\Card Discovery\\Card Edge]\n\"DefaultCardEdge\"=dword:" +
            std::string(dw) + "\n";
  }
  EdgeRig rig(EdgeRegistry(), extra);
  rig.Use(p.make());
  const sim::Bytes cuid = CuidOf(rig.card());
  DRXCARDContext ctx = NewContext();
  uint32_t edge = 99;
  ASSERT_EQ(CardEdgeIdentifier(&ctx, true, false, &edge), 0);
  EXPECT_EQ(edge, p.edge);

  // The cache item for every process.
  EXPECT_EQ(rig.Item(cuid, CACHE_ID_CARD_EDGE), EdgeRig::Dword(p.edge));
  const std::string v1 = p.v1List[0] == 'A' ? V1List(true) : p.v1List[0] == 'M' ? V1List(false) : "";
  EXPECT_EQ(HexOf(rig.Item(cuid, CACHE_ID_V1_APPLET_LIST)), v1);

  // The per-card record.
  EXPECT_EQ(EdgeRig::ReadText(cuid, "CardEdge"), std::string(p.cardEdge));
  EXPECT_EQ(HexOf(EdgeRig::Read(cuid, "CM").bytes), kCmHex);
  EXPECT_EQ(HexOf(EdgeRig::Read(cuid, "ACA").bytes), RegistryFixture::Hex(p.aca));
  EXPECT_EQ(HexOf(EdgeRig::Read(cuid, "CCC").bytes), RegistryFixture::Hex(p.ccc));
  EXPECT_EQ(EdgeRig::Read(cuid, "CMLocked").bytes, EdgeRig::Dword(p.cmLocked ? 1 : 0));
  EXPECT_EQ(HexOf(EdgeRig::Read(cuid, "AIDPIV").bytes), RegistryFixture::Hex(p.piv));
  EXPECT_EQ(EdgeRig::Read(cuid, "AIDPIV").found, p.edge == kEdgePiv);
  EXPECT_EQ(EdgeRig::Read(cuid, "CCCBufferTag").found, p.edge == kEdgeV2);
  if (p.edge == kEdgeV2) {
    const auto ccc = sim::StandardCcc({});
    EXPECT_EQ(EdgeRig::Read(cuid, "CCCBufferTag").bytes, ccc.tags);
    EXPECT_EQ(EdgeRig::Read(cuid, "CCCBufferValue").bytes, ccc.values);
  }

  // Known now: a new context costs the card manager's SELECT and the GET
  // DATA of the identifier, nothing more; the same context nothing at all.
  rig.card().ClearLog();
  DRXCARDContext again = NewContext();
  edge = 99;
  ASSERT_EQ(CardEdgeIdentifier(&again, false, false, &edge), 0);
  EXPECT_EQ(edge, p.edge);
  EXPECT_EQ(Sent(rig.card()), (std::vector<std::string>{SelectOf(kCmHex), "80CA9F7F2D"}));
  rig.card().ClearLog();
  ASSERT_EQ(CardEdgeIdentifier(&again, false, false, &edge), 0);
  EXPECT_EQ(edge, p.edge);
  EXPECT_TRUE(rig.card().Log().empty());
}

INSTANTIATE_TEST_SUITE_P(Profiles, Matrix, ::testing::ValuesIn(kProfiles),
                         [](const ::testing::TestParamInfo<Profile>& info) { return std::string(info.param.name); });

class Identify : public ::testing::Test {
 protected:
  void Use(std::shared_ptr<sim::SimCard> card) {
    rig.Use(card);
    cuid = CuidOf(rig.card());
  }
  int32_t Run(DRXCARDContext* ctx, bool drop, bool force, uint32_t* edge) {
    return CardEdgeIdentifier(ctx, drop, force, edge);
  }
  // Identifies with a new context; the edge.
  uint32_t First() {
    DRXCARDContext ctx = NewContext();
    uint32_t edge = 99;
    EXPECT_EQ(Run(&ctx, true, false, &edge), 0);
    return edge;
  }
  EdgeRig rig;
  sim::Bytes cuid;
};

TEST_F(Identify, NullEdgePointerSendsNothingButBuildsTheList) {
  Use(GscCard());
  DRXCARDContext ctx = NewContext();
  EXPECT_EQ(Run(&ctx, false, false, nullptr), DRXCARD_BADPARAM);
  EXPECT_TRUE(rig.card().Log().empty());
  EXPECT_EQ(CardManagerList().GetSize(), 2);
}

TEST_F(Identify, NoCardManagerAnswers) {
  Use(Absent(Absent(GscCard(), kCmHex), kCmAltHex));
  DRXCARDContext ctx = NewContext();
  uint32_t edge = 99;
  EXPECT_EQ(Run(&ctx, false, false, &edge), DRXCARD_NOSN);
  // A context that already holds the identifier: unknown card, no key left.
  std::memcpy(ctx.cuid, cuid.data(), cuid.size());
  ctx.cuidLength = static_cast<uint32_t>(cuid.size());
  EXPECT_EQ(Run(&ctx, false, false, &edge), DRXCARD_UNKNOWN_ERROR);
  EXPECT_FALSE(EdgeRig::KeyExists(cuid));
  EXPECT_FALSE(rig.Has(cuid, CACHE_ID_CARD_EDGE));
}

TEST_F(Identify, CachedEdgeIsReturnedUnchanged) {
  Use(GscCard());
  ASSERT_EQ(First(), kEdgeV2);
  // Another process's record says otherwise; the cache wins while it holds
  // the edge, also with forceProbe, and nothing is deleted.
  EdgeRig::WriteValue(cuid, "CardEdge", REG_SZ, EdgeRig::Text("piv"));
  rig.card().ClearLog();
  DRXCARDContext ctx = NewContext();
  uint32_t edge = 99;
  ASSERT_EQ(Run(&ctx, false, true, &edge), 0);
  EXPECT_EQ(edge, kEdgeV2);
  EXPECT_TRUE(EdgeRig::KeyExists(cuid));
  EXPECT_EQ(rig.Item(cuid, CACHE_ID_CARD_EDGE), EdgeRig::Dword(kEdgeV2));
  // The remembered card manager is recorded as selected for both families.
  EXPECT_EQ(HexOf(rig.Item(cuid, CACHE_ID_SELECTED_APPLET)), kCmHex);
  EXPECT_EQ(HexOf(rig.Item(cuid, CACHE_ID_V1_SELECTED_APPLET)), kCmHex);
}

TEST_F(Identify, CachedEdgeWithoutRecordIsProbed) {
  Use(GscCard());
  ASSERT_EQ(First(), kEdgeV2);
  ASSERT_EQ(DeleteCardKey(cuid.data(), static_cast<uint32_t>(cuid.size())), 0);
  DRXCARDContext ctx = NewContext();
  uint32_t edge = 99;
  ASSERT_EQ(Run(&ctx, false, false, &edge), 0);
  EXPECT_EQ(edge, kEdgeV2);
  EXPECT_EQ(EdgeRig::ReadText(cuid, "CardEdge"), "v2");
}

TEST_F(Identify, CachedEdgeOutsideTheThreeIsNotTrusted) {
  Use(GscCard());
  ASSERT_EQ(First(), kEdgeV2);
  const uint32_t bogus = 7;
  rig.ports.items[rig.DataHandle(cuid)][CACHE_ID_CARD_EDGE] = EdgeRig::Dword(bogus);
  DRXCARDContext ctx = NewContext();
  uint32_t edge = 99;
  ASSERT_EQ(Run(&ctx, false, false, &edge), 0);
  EXPECT_EQ(edge, kEdgeV2);  // from the registry record
  EXPECT_EQ(rig.Item(cuid, CACHE_ID_CARD_EDGE), EdgeRig::Dword(kEdgeV2));
}

TEST_F(Identify, DropCacheFindsTheRecordWithoutProbing) {
  Use(GscCard());
  ASSERT_EQ(First(), kEdgeV2);
  DRXCARDContext ctx = NewContext();
  uint32_t edge = 99;
  ASSERT_EQ(Run(&ctx, false, false, &edge), 0);  // the context now holds the identifier
  rig.card().ClearLog();
  ASSERT_EQ(Run(&ctx, true, false, &edge), 0);
  EXPECT_EQ(edge, kEdgeV2);
  EXPECT_TRUE(rig.card().Log().empty());
  EXPECT_EQ(rig.Item(cuid, CACHE_ID_CARD_EDGE), EdgeRig::Dword(kEdgeV2));
}

TEST_F(Identify, ForceProbeDeletesTheKeyAndProbes) {
  Use(GscCard());
  ASSERT_EQ(First(), kEdgeV2);
  EdgeRig::WriteValue(cuid, "ModuleOwn", REG_DWORD, EdgeRig::Dword(5));
  DRXCARDContext ctx = NewContext();
  uint32_t edge = 99;
  ASSERT_EQ(Run(&ctx, true, true, &edge), 0);
  EXPECT_EQ(edge, kEdgeV2);
  EXPECT_FALSE(EdgeRig::Read(cuid, "ModuleOwn").found);  // the key went, with the modules' values
  EXPECT_EQ(EdgeRig::ReadText(cuid, "CardEdge"), "v2");
  bool probed = false;
  for (const auto& c : Sent(rig.card())) probed |= c == SelectOf(kCccHex);
  EXPECT_TRUE(probed);
}

TEST_F(Identify, V1RecordNeedsAProfileName) {
  Use(GscCard(kAcaProps25Is0));
  ASSERT_EQ(First(), kEdgeV1);
  DRXCARDContext ctx = NewContext();
  uint32_t edge = 99;
  ASSERT_EQ(Run(&ctx, false, false, &edge), 0);  // cache
  // Without the cache: the v1 record without ProfileName is probed again.
  rig.card().ClearLog();
  ASSERT_EQ(Run(&ctx, true, false, &edge), 0);
  EXPECT_EQ(edge, kEdgeV1);
  EXPECT_FALSE(rig.card().Log().empty());
  // With a profile chosen by the v1 module it is kept, with no APDU, and the
  // v1 applet list names the card manager only.
  EdgeRig::WriteValue(cuid, "ProfileName", REG_SZ, EdgeRig::Text("SimOP"));
  rig.card().ClearLog();
  ASSERT_EQ(Run(&ctx, true, false, &edge), 0);
  EXPECT_EQ(edge, kEdgeV1);
  EXPECT_TRUE(rig.card().Log().empty());
  EXPECT_EQ(HexOf(rig.Item(cuid, CACHE_ID_V1_APPLET_LIST)), V1List(false));
  // A ProfileName of size 0 counts as absent.
  EdgeRig::WriteValue(cuid, "ProfileName", REG_BINARY, {});
  rig.card().ClearLog();
  ASSERT_EQ(Run(&ctx, true, false, &edge), 0);
  EXPECT_FALSE(rig.card().Log().empty());
}

TEST_F(Identify, LockedRecordLastsWhileTheCacheSaysLocked) {
  Use(LockedCard());
  ASSERT_EQ(First(), kEdgeV1);
  DRXCARDContext ctx = NewContext();
  uint32_t edge = 99;
  ASSERT_EQ(Run(&ctx, false, false, &edge), 0);
  // The cached edge gone but the state still 2: the record is kept.
  rig.ports.items[rig.DataHandle(cuid)].erase(CACHE_ID_CARD_EDGE);
  rig.card().ClearLog();
  ASSERT_EQ(Run(&ctx, false, false, &edge), 0);
  EXPECT_EQ(edge, kEdgeV1);
  EXPECT_TRUE(rig.card().Log().empty());
  EXPECT_EQ(rig.Item(cuid, CACHE_ID_CARD_EDGE), EdgeRig::Dword(kEdgeV1));
  // State 1 in the cache (the card manager has answered open since): the
  // key is deleted and the card probed.
  rig.card().ClearSwitches();
  rig.ports.items[rig.DataHandle(cuid)].erase(CACHE_ID_CARD_EDGE);
  rig.ports.items[rig.DataHandle(cuid)][CACHE_ID_CM_STATE] = EdgeRig::Dword(1);
  rig.card().ClearLog();
  ASSERT_EQ(Run(&ctx, false, false, &edge), 0);
  EXPECT_EQ(edge, kEdgeV2);
  EXPECT_FALSE(rig.card().Log().empty());
  EXPECT_EQ(EdgeRig::Read(cuid, "CMLocked").bytes, EdgeRig::Dword(0));
  // No state at all (after dropCache) and a locked record: probed too.
  rig.card().AddSwitch(sim::Switch::Of(sim::SwitchKind::kCmLocked).Persistent());
  ASSERT_EQ(Run(&ctx, true, true, &edge), 0);
  ASSERT_EQ(EdgeRig::Read(cuid, "CMLocked").bytes, EdgeRig::Dword(1));
  rig.card().ClearLog();
  ASSERT_EQ(Run(&ctx, true, false, &edge), 0);
  EXPECT_FALSE(rig.card().Log().empty());
}

TEST_F(Identify, CccOnlyCardNeedsAParsedContainer) {
  RegistryFixture reg = EdgeRegistry();
  reg.acaAids.clear();
  EdgeRig local(reg);
  local.Use(GscCard());
  const sim::Bytes id = CuidOf(local.card());
  DRXCARDContext ctx = NewContext();
  uint32_t edge = 99;
  EXPECT_EQ(CardEdgeIdentifier(&ctx, true, false, &edge), DRXCARD_UNKNOWN_ERROR);
  EXPECT_FALSE(EdgeRig::KeyExists(id));
  // With the container parsed in the context, its F6 names the ACA.
  const auto ccc = sim::StandardCcc({});
  uint32_t room = tl::gsc::CccRoom(&ctx);
  ASSERT_EQ(tl::gsc::LoadCCCFromGSC_ISBuffer(ccc.tags.data(), static_cast<uint32_t>(ccc.tags.size()),
                                             ccc.values.data(), static_cast<uint32_t>(ccc.values.size()),
                                             tl::gsc::CccArea(&ctx), &room),
            0);
  ASSERT_EQ(CardEdgeIdentifier(&ctx, true, false, &edge), 0);
  EXPECT_EQ(edge, kEdgeV2);
  EXPECT_EQ(HexOf(EdgeRig::Read(id, "ACA").bytes), kAcaHex);
}

TEST_F(Identify, CapabilityContainerTooLargeForTheRegistry) {
  sim::GscV2Options options;
  options.extraCcc = {{0xE0, sim::Bytes(700, 0x5A)}};
  auto card = sim::MakeGscV2Card(options);
  Use(card.sim);
  ASSERT_EQ(First(), kEdgeV2);
  EXPECT_EQ(EdgeRig::ReadText(cuid, "CardEdge"), "v2");
  EXPECT_EQ(HexOf(EdgeRig::Read(cuid, "CM").bytes), kCmHex);
  EXPECT_FALSE(EdgeRig::Read(cuid, "CCCBufferValue").found);
  EXPECT_EQ(rig.Item(cuid, CACHE_ID_CARD_EDGE), EdgeRig::Dword(kEdgeV2));
}

TEST_F(Identify, UnreadableCapabilityContainer) {
  // An unmapped status word while reading the container: unknown card.
  auto card = GscCard();
  card->AddSwitch(sim::Switch::Of(sim::SwitchKind::kSw).OnIns(0x52).WithSw(0x6F00).Persistent());
  Use(card);
  DRXCARDContext ctx = NewContext();
  uint32_t edge = 99;
  EXPECT_EQ(Run(&ctx, true, false, &edge), DRXCARD_NOTSUPPORTED);
  EXPECT_FALSE(EdgeRig::KeyExists(cuid));
  // A mapped one (access denied): the card is v1.
  card->ClearSwitches();
  card->AddSwitch(sim::Switch::Of(sim::SwitchKind::kSw).OnIns(0x52).WithSw(0x6982).Persistent());
  EXPECT_EQ(Run(&ctx, true, false, &edge), 0);
  EXPECT_EQ(edge, kEdgeV1);
}

TEST_F(Identify, RegistryCardManagerOfImplausibleLengthIsIgnored) {
  Use(GscCard());
  ASSERT_EQ(First(), kEdgeV2);
  EdgeRig::WriteValue(cuid, "CM", REG_BINARY, std::vector<uint8_t>(17, 0xA0));
  DRXCARDContext ctx = NewContext();
  uint32_t edge = 99;
  ASSERT_EQ(Run(&ctx, false, false, &edge), 0);
  EXPECT_EQ(edge, kEdgeV2);
  EXPECT_FALSE(rig.Has(cuid, CACHE_ID_SELECTED_APPLET));  // cleared, not the 17 bytes
}

}  // namespace
}  // namespace tl::edge
