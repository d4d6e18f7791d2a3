// Applet probing: the configured list walk, the access-control applet's
// properties and the capability container read.
#include <gtest/gtest.h>

#include "edge_rig.h"

namespace tl::edge {
namespace {

using namespace tl::edge::testing;

// Fixture for a simulated card with a context bound to it. Tests call Start themselves, because
// some change the registry fixture or replace the card first.
class Probing : public ::testing::Test {
 protected:
  void Start(const RegistryFixture& reg = EdgeRegistry(), const std::string& extra = "") {
    rig = std::make_unique<EdgeRig>(reg, extra);
    rig->Use(card.sim);
    // The context must carry the simulated card's own CUID before the handle is renewed at the end
    // of Start.
    cuid = CuidOf(*card.sim);
    ctx = NewContext();
    std::memcpy(ctx.cuid, cuid.data(), cuid.size());
    ctx.cuidLength = static_cast<uint32_t>(cuid.size());
    ctx.profile[0] = 100;
    tl::gsc::RenewHandle(&ctx, tl::gsc::kCardData);
  }
  std::vector<uint8_t> Aid(const std::string& hex) { return sim::FromHex(RegistryFixture::Hex(hex)); }
  // Asks for output 16 only, the slot DetectV1orV2CardEdge reads; the other pointers stay null. An
  // optional buffer is passed straight through.
  int32_t Properties(int* edge, uint8_t* buffer = nullptr, uint32_t* bufferLength = nullptr) {
    int* outputs[kAcaOutputs] = {};
    outputs[15] = edge;
    const auto aid = Aid(kAcaHex);
    return GetACAProperties(&ctx, aid.data(), 7, outputs, buffer, bufferLength, false);
  }

  // A test that wants another card must assign it before Start, which hands card.sim to the rig.
  sim::GscV2Card card = sim::MakeGscV2Card();
  // Declared after card, so it is destroyed before it.
  std::unique_ptr<EdgeRig> rig;
  sim::Bytes cuid;
  DRXCARDContext ctx{};
};

TEST_F(Probing, ListStopsAtTheFirstMissingNumber) {
  RegistryFixture reg = EdgeRegistry();
  // Number 2 is missing, so the good AID under number 3 must never be tried.
  reg.acaAids = {{1, "A0000000790200"}, {3, kAcaHex}};
  Start(reg);
  CAid found;
  EXPECT_EQ(SelectAnyAid(&ctx, kAca, &found), DRXCARD_BADAID);  // the only AID tried failed
  EXPECT_TRUE(found.Empty());
  // Exactly one SELECT went out, which proves that the walk ended at the gap.
  EXPECT_EQ(Sent(*card.sim), (std::vector<std::string>{SelectOf("A0000000790200")}));
}

TEST_F(Probing, ListSkipsValuesOfAnotherType) {
  RegistryFixture reg = EdgeRegistry();
  // Number 1 is left free here and filled below with a value of the wrong type.
  reg.acaAids = {{2, kAcaHex}};
  Start(reg);
  HKEY key = nullptr;
  ASSERT_EQ(tlRegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\Marrowby\\Tolvane\\Card Discovery\\Card Edge\\ACA", 0,
                           KEY_ALL_ACCESS, &key),
            0);
  const uint32_t one = 1;
  // Without any value 1 the walk would end at once. A REG_DWORD there is passed over, and the walk
  // goes on to number 2.
  ASSERT_EQ(tlRegSetValueEx(key, "Value 1", 0, REG_DWORD, &one, sizeof one), 0);
  ASSERT_EQ(tlRegCloseKey(key), 0);
  CAid found;
  EXPECT_EQ(SelectAnyAid(&ctx, kAca, &found), 0);
  EXPECT_EQ(HexOf(found), kAcaHex);
  // The skipped value sent nothing to the card; the one command is the SELECT for number 2.
  EXPECT_EQ(Sent(*card.sim).size(), 1u);
}

TEST_F(Probing, EmptyOrMissingListAndBadKind) {
  RegistryFixture reg = EdgeRegistry();
  reg.pivAids.clear();
  Start(reg);
  CAid found;
  // With no AID to try, SelectAnyAid returns the error its result starts with.
  EXPECT_EQ(SelectAnyAid(&ctx, kPiv, &found), DRXCARD_UNKNOWN_ERROR);
  // A buffer kind has no configured list and is refused before the list table is indexed.
  EXPECT_EQ(SelectAnyAid(&ctx, kCccTagBuffer, &found), DRXCARD_UNKNOWN_ERROR);
  EXPECT_TRUE(card.sim->Log().empty());
}

TEST_F(Probing, LockedCardManagerKeepsItsAid) {
  Start();
  card.sim->Manager().SetSelectMode(sim::CardManager::SelectMode::kLockedVia61);
  CAid found;
  // A locked card manager still counts as found: the walk stops, the AID is kept and the lock is
  // reported as the result.
  EXPECT_EQ(SelectAnyAid(&ctx, kCardManager, &found), DRXCARD_CM_LOCKED);
  EXPECT_EQ(HexOf(found), kCmHex);
}

TEST_F(Probing, PropertiesSecondFormAfterRefusal) {
  Start();
  card.aca->SetProperties(0x40, {});
  card.aca->SetProperties(0x01, sim::FromHex("250100"));
  card.aca->ClearProperties();
  card.aca->SetProperties(0x01, sim::FromHex("250100"));  // P1 40 now answers 6A 86
  // 7 is neither possible edge answer, so the check below proves that the output was written.
  int edge = 7;
  ASSERT_EQ(Properties(&edge), 0);
  // 25 01 00 is tag 25, length 1 and value 0, so the edge output becomes 0.
  EXPECT_EQ(edge, 0);
  // The order matters: SELECT, then the form with P1 40, and the form with P1 01 only after the
  // first was refused.
  EXPECT_EQ(Sent(*card.sim), (std::vector<std::string>{SelectOf(kAcaHex), "8056400000", "8056010000"}));
  // The answer is cached: no SELECT, no GET PROPERTIES.
  card.sim->ClearLog();
  ASSERT_EQ(Properties(&edge), 0);
  EXPECT_TRUE(card.sim->Log().empty());
}

TEST_F(Probing, PropertiesDefaultsAndBuffer) {
  Start();
  // Only tag 23 is present, so the integer outputs can come from nothing but defaults.
  card.aca->SetProperties(0x40, sim::FromHex("2302AABB"));
  int outputs[kAcaOutputs];
  int* pointers[kAcaOutputs];
  for (int i = 0; i < kAcaOutputs; ++i) {
    // 12345 marks outputs that the call leaves alone.
    outputs[i] = 12345;
    pointers[i] = &outputs[i];
  }
  uint8_t buffer[1];
  uint32_t bufferLength = sizeof buffer;
  const auto aid = Aid(kAcaHex);
  // The two bytes of tag 23 do not fit into one; the call fails and bufferLength reports the size
  // needed.
  EXPECT_EQ(GetACAProperties(&ctx, aid.data(), 7, pointers, buffer, &bufferLength, false), DRXCARD_BUFFERTOOSMALL);
  EXPECT_EQ(bufferLength, 2u);
  uint8_t room[4];
  // The failed call overwrote bufferLength, so the room has to be stated again.
  bufferLength = sizeof room;
  ASSERT_EQ(GetACAProperties(&ctx, aid.data(), 7, pointers, room, &bufferLength, false), 0);
  EXPECT_EQ(HexOf(room, bufferLength), "AABB");
  EXPECT_EQ(outputs[0], 12345);  // tag 01 absent: outputs 1 and 2 not set
  // Outputs 1 and 2 keep the marker and the rest hold defaults. The last one, output 16, defaults
  // to 1, which DetectV1orV2CardEdge takes as v2.
  const std::vector<int> expected{12345, 12345, 0, 0, 8, 6, 0, 0, -1, -1, 3, 3, 1, 8, 1, 1};
  EXPECT_EQ(std::vector<int>(outputs, outputs + kAcaOutputs), expected);
}

TEST_F(Probing, CachedPropertiesAreCheckedLikeTheCards) {
  Start();
  int edge = 7;
  // This first call gets 1 from the card and fills the cache entry that is replaced below.
  ASSERT_EQ(Properties(&edge), 0);
  EXPECT_EQ(edge, 1);
  // Planted in the cache: a list running past the status word.
  const auto aid = Aid(kAcaHex);
  // Tag 25 claims nine bytes, but only one stands before the status word 90 00.
  const uint8_t planted[] = {0x25, 0x09, 0x00, 0x90, 0x00};
  ASSERT_EQ(tl::gsc::SetCacheAppletData(&ctx, aid.data(), 7, tl::gsc::CACHE_ID_APPLET_DATA, tl::gsc::kSubProperties,
                                        tl::gsc::kCardData, planted, sizeof planted),
            0);
  card.sim->ClearLog();
  edge = 7;
  ASSERT_EQ(Properties(&edge), 0);
  // The planted value byte was 0, so 1 shows that the cached list was not used.
  EXPECT_EQ(edge, 1);
  EXPECT_FALSE(card.sim->Log().empty());  // asked from the card again
}

TEST_F(Probing, PropertiesFollowUps) {
  Start();
  // Makes the card answer the properties command with 61 xx, so the data must be fetched by a
  // further command.
  card.sim->AddSwitch(sim::Switch::Of(sim::SwitchKind::kForce61).OnIns(0x56));
  int edge = 7;
  ASSERT_EQ(Properties(&edge), 0);
  EXPECT_EQ(edge, 1);
  // 00 C0 00 00 is GET RESPONSE, which collects the data announced by 61 xx.
  EXPECT_EQ(Sent(*card.sim).back().substr(0, 8), "00C00000");
  // A follow-up answered with an error status is mapped.
  rig->ports.items.clear();
  card.sim->ClearLog();
  card.sim->AddSwitch(sim::Switch::Of(sim::SwitchKind::kForce61).OnIns(0x56));
  // This time the follow-up itself fails. Its status 69 82 must decide the result, not the 61 xx
  // before it.
  card.sim->AddSwitch(sim::Switch::Of(sim::SwitchKind::kSw).OnIns(0xC0).WithSw(0x6982));
  EXPECT_EQ(Properties(&edge), DRXCARD_ACCESSDENIED);
}

TEST_F(Probing, ContainerLargerThanTheFirstBuffers) {
  sim::GscV2Options options;
  // An empty entry adds a tag and a length byte, so 17000 of them come to 34000 bytes, beyond the
  // 32768 checked below.
  for (int i = 0; i < 17000; ++i) options.extraCcc.push_back({0xE0, {}});
  card = sim::MakeGscV2Card(options);
  Start();
  CAid ccc, tags, values;
  ccc.Copy(Aid(kCccHex).data(), 7);
  ASSERT_EQ(LoadCCCFromCacheEx(&ctx, ccc, &tags, &values), 0);
  EXPECT_GT(tags.Length(), 32768u);
  EXPECT_EQ(HexOf(tags.Bytes(), tags.Length()), HexOf(card.ccc->Buffers().tags));
  int lengthReads = 0, contentReads = 0;
  for (const auto& c : Sent(*card.sim)) {
    // Counts READ BUFFER commands only. The four digits after 8052 are the offset: 0000 reads a
    // buffer's length, a later offset its content.
    if (c.substr(0, 4) != "8052") continue;
    (c.substr(4, 4) == "0000" ? lengthReads : contentReads)++;
  }
  EXPECT_EQ(lengthReads, 4);
  // One read for each started 100 bytes in each buffer; adding 99 rounds up, so 250 bytes would
  // take (250 + 99) / 100 = 3.
  EXPECT_EQ(contentReads, static_cast<int>((tags.Length() + 99) / 100 + (values.Length() + 99) / 100));
  // Parsed into the profile area by the shared parser.
  EXPECT_TRUE(tl::gsc::ContextCcc(&ctx).Parsed());
}

TEST_F(Probing, WrongLengthRepeatsTheSameReadBuffer) {
  Start();
  // The card answers 6C xx once: the same READ BUFFER (offset, buffer
  // type) is sent again asking for what the card said.
  card.sim->AddSwitch(sim::Switch::Of(sim::SwitchKind::kSw).OnPrefix(sim::FromHex("805200020201")).WithSw(0x6C0E));
  uint8_t tags[256], values[256];
  uint32_t tagLength = sizeof tags, valueLength = sizeof values;
  ASSERT_EQ(ReadCCCOnCard(&ctx, Aid(kCccHex).data(), 7, tags, &tagLength, values, &valueLength), 0)
      << ::testing::PrintToString(Sent(*card.sim));
  const auto sent = Sent(*card.sim);
  // Offset 0002, two data bytes, buffer type 01 and count 0E. The count already equals what the
  // card's 6C 0E asks for, so the repeat is the identical command.
  auto at = std::find(sent.begin(), sent.end(), "8052000202010E");
  ASSERT_NE(at, sent.end());
  ASSERT_NE(at + 1, sent.end());
  EXPECT_EQ(*(at + 1), "8052000202010E");
  // Sent and Log run in step, so the position of the first read also finds its answer.
  EXPECT_EQ(card.sim->Log()[at - sent.begin()].answer, sim::FromHex("6C0E"));
  EXPECT_EQ(HexOf(tags, tagLength), HexOf(card.ccc->Buffers().tags));
}

TEST_F(Probing, CccAcaAidIsCappedAt16) {
  Start();
  CAid aca;
  EXPECT_EQ(GetACAAppletAidFromCCC(&ctx, &aca), DRXCARD_UNKNOWN_ERROR);  // nothing parsed
  sim::BufferPair pair;
  sim::Bytes f6(17, 0x42);
  // The length byte claims 40 bytes, but only 16 follow it.
  f6[0] = 40;
  pair.Add(0xF6, f6);
  // Taken from the context, so the parser knows how much space the profile area has.
  uint32_t room = tl::gsc::CccRoom(&ctx);
  ASSERT_EQ(tl::gsc::LoadCCCFromGSC_ISBuffer(pair.tags.data(), static_cast<uint32_t>(pair.tags.size()),
                                             pair.values.data(), static_cast<uint32_t>(pair.values.size()),
                                             tl::gsc::CccArea(&ctx), &room),
            0);
  ASSERT_EQ(GetACAAppletAidFromCCC(&ctx, &aca), 0);
  // The claimed 40 is cut to 16, the most that aid in GetACAAppletAidFromCCC is filled with.
  EXPECT_EQ(aca.Length(), 16u);
}

}  // namespace
}  // namespace tl::edge
