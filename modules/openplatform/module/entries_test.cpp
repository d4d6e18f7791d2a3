// The Open Platform module's entry points called as the card-service layer
// calls them, on fake ports (in-memory cache daemon, the simulated card
// answering transmits): binding, card identifier and production data, card
// properties and key sizes, key-generation mode, containers, the card
// manager's state, the profile's data model and cardholder containers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "op_data.h"
#include "op_rig.h"
#include "tl/sim/card_manager.h"

namespace tl::op {
namespace {

using sim::Bytes;
using sim::SwitchKind;
using testing::OpRig;

// Cache item that the module under test must leave alone;
// ForgetSelectedAppletClearsThisModulesItem fills it and checks that it survives.
constexpr uint32_t kSelectedAppletGsc = 0x10100;

uint32_t Len(const Bytes& b) { return static_cast<uint32_t>(b.size()); }

// Copies the simulated card's raw production data, so that tests can compare what the module
// returns with the bytes at fixed offsets.
Bytes Cplc(const OpRig& rig) {
  const auto& cplc = rig.card.sim->Manager().GetCplc().bytes;
  return Bytes(cplc.begin(), cplc.end());
}

// A context as the layer hands it to a new connection: no card identifier,
// no cache handle.
DRXCARDContext FreshContext() {
  DRXCARDContext ctx{};
  ctx.dataCacheHandle = DRXCARD_NO_CACHE_HANDLE;
  ctx.loginCacheHandle = DRXCARD_NO_CACHE_HANDLE;
  return ctx;
}

// The layer's binding order on a fresh card: connect, the identifier read on
// the fresh record, card removal, initialize.
int32_t Bind(DRXCARDContext* ctx) {
  // Each step returns its own error at once, so a failed binding leaves the context partly filled.
  // Unlike the layer itself, this calls the module with no transaction around it, since the ports
  // are fake.
  if (int32_t rc = DRXCARDConnect(ctx); rc != 0) return rc;
  uint8_t cuid[DRXCARD_ID_FIELD_SIZE];
  uint32_t length = sizeof cuid;
  if (int32_t rc = DRXCARDGetCardProperties(ctx, cuid, &length, nullptr, nullptr, nullptr, nullptr); rc != 0)
    return rc;
  std::memcpy(ctx->cuid, cuid, length);
  // Set before the card-removal and initialize calls, which therefore run on a context that
  // already identifies its card.
  ctx->cuidLength = length;
  if (int32_t rc = DRXCARDCardRemoval(ctx); rc != 0) return rc;
  return DRXCARDInitialize(ctx, 0, 0, "Tolvane", 7, "Sim OP", 6, 0);
}

// A rig whose context went through the binding.
struct BoundRig : OpRig {
  // The base class first sets up the ports and a context of its own; that context is then replaced
  // by a fresh one and taken through Bind. A constructor cannot return the result, so it is kept
  // in bound for tests to assert. It starts at -1, which does not read as success.
  explicit BoundRig(std::string profiles = sim::OpProfileRegistry("SimOP", sim::OpProfileContainers()))
      : OpRig(std::move(profiles)) {
    ctx = FreshContext();
    bound = Bind(&ctx);
  }
  int32_t bound = -1;
};

// Makes aid the container that later calls act on. The AID has to fit in currentContainer, because
// its size is not checked here.
void SetCurrent(DRXCARDContext* ctx, const Bytes& aid) {
  std::memcpy(ctx->currentContainer, aid.data(), aid.size());
  ctx->currentContainerLength = Len(aid);
}

// ---- binding and identity ----------------------------------------------------

TEST(JavascEntries, BindingInTheLayersOrderFindsTheCardAndItsProfile) {
  BoundRig rig;
  ASSERT_EQ(rig.bound, 0);
  EXPECT_EQ(Bytes(rig.ctx.cuid, rig.ctx.cuid + rig.ctx.cuidLength), testing::kCuid);
  // FreshContext started with no handle, so a different value means the binding looked one up.
  EXPECT_NE(rig.ctx.dataCacheHandle, DRXCARD_NO_CACHE_HANDLE);
  EXPECT_EQ(AppletCount(&rig.ctx), 6u);  // the mandatory applets, probed
  std::string name;
  ASSERT_EQ(ReadProfileNameInRegistry(&rig.ctx, &name), 0);
  EXPECT_EQ(name, "SimOP");
  // The applet list reached the cache daemon for the card's other processes.
  EXPECT_TRUE(rig.fake.Has(rig.ctx.dataCacheHandle, CACHE_ID_V1_APPLET_LIST));
}

TEST(JavascEntries, IdentifierOfAFreshContextComesFromTheCplcDataAndBecomesTheContexts) {
  // The rig supplies the card and the seeded cache, but the call is made on a separate fresh
  // context. Whatever ends up in ctx therefore came from the call and not from the rig's own
  // context.
  OpRig card;
  DRXCARDContext ctx = FreshContext();
  uint8_t cuid[16];
  uint32_t length = sizeof cuid;
  ASSERT_EQ(DRXCARDGetCardProperties(&ctx, cuid, &length, nullptr, nullptr, nullptr, nullptr), 0);
  // The length shrinks from the 16 bytes offered to the 10 the identifier has.
  EXPECT_EQ(length, 10u);
  EXPECT_EQ(Bytes(cuid, cuid + length), testing::kCuid);
  EXPECT_EQ(Bytes(ctx.cuid, ctx.cuid + ctx.cuidLength), testing::kCuid);
  // The card-data handle is looked up for it; the cached applet list (the
  // seeded one) replaces what the walk probed.
  EXPECT_EQ(ctx.dataCacheHandle, card.ctx.dataCacheHandle);
  EXPECT_EQ(AppletCount(&ctx), 2u);
}

TEST(JavascEntries, IdentifierWithoutACachedListStoresTheProbedOne) {
  // With nothing seeded there is no cached list to replace the probed one, so the single applet
  // found stays in the context and goes to the cache.
  OpRig rig(sim::OpProfileRegistry("SimOP", sim::OpProfileContainers()), /*seed=*/false);
  DRXCARDContext ctx = FreshContext();
  uint8_t cuid[10];
  uint32_t length = sizeof cuid;
  ASSERT_EQ(DRXCARDGetCardProperties(&ctx, cuid, &length, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(AppletCount(&ctx), 1u);  // the card manager, found by the walk
  const Bytes stored = rig.fake.Item(ctx.dataCacheHandle, CACHE_ID_V1_APPLET_LIST);
  ASSERT_FALSE(stored.empty());
  // The stored item's first byte agrees with the one applet counted above.
  EXPECT_EQ(stored[0], 1);
}

// One combination of caller's buffer and room: room is the length passed in, expected the return
// code, and length the value the call must leave in its place.
struct CuidCase {
  const char* name;
  bool buffer;
  uint32_t room;
  int32_t expected;
  uint32_t length;
};

class JavascCuidRoom : public ::testing::TestWithParam<CuidCase> {};

// With a context identifier of 12 bytes there are two limits to meet. Room for 9 fails against the
// fixed 10 and reports 10; room for 10 passes that but fails against the 12 and reports 12; room
// for 16 succeeds with 12. Without a buffer the call succeeds and reports 10.
TEST_P(JavascCuidRoom, TheCallersRoomIsCheckedBeforeAnythingIsCopied) {
  OpRig rig;
  // A context identifier longer than the card identifier must not overrun a
  // 10-byte buffer.
  rig.ctx.cuidLength = 12;
  uint8_t cuid[16];
  // A fill pattern: after a refused call the first byte must still be 0xEE, which shows that
  // nothing was copied.
  std::memset(cuid, 0xEE, sizeof cuid);
  uint32_t length = GetParam().room;
  EXPECT_EQ(DRXCARDGetCardProperties(&rig.ctx, GetParam().buffer ? cuid : nullptr, &length, nullptr, nullptr, nullptr,
                                     nullptr),
            GetParam().expected);
  EXPECT_EQ(length, GetParam().length);
  if (GetParam().expected != 0) {
    EXPECT_EQ(cuid[0], 0xEE);
  }
}

INSTANTIATE_TEST_SUITE_P(, JavascCuidRoom,
                         ::testing::Values(CuidCase{"NineBytesAnswersTen", true, 9, DRXCARD_BUFFERTOOSMALL, 10},
                                           CuidCase{"NoBufferOnlySetsTen", false, 0, 0, 10},
                                           CuidCase{"TenBytesForTwelveAnswersTwelve", true, 10,
                                                    DRXCARD_BUFFERTOOSMALL, 12},
                                           CuidCase{"SixteenBytesTakeTwelve", true, 16, 0, 12}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(JavascEntries, CardUidDataSplitsTheCplcFieldsAlsoOnALockedCardManager) {
  BoundRig rig;
  ASSERT_EQ(rig.bound, 0);
  // With the remembered selection gone, the module has to select the card manager again and so
  // meets the locked answer. Left in place, the item could hide the case this test is about.
  rig.fake.items[rig.ctx.dataCacheHandle].erase(CACHE_ID_V1_SELECTED_APPLET);
  rig.card.sim->AddSwitch(sim::Switch::Of(SwitchKind::kCmLocked));
  uint8_t serial[4] = {};
  uint8_t fabricator[2] = {};
  // Each field has a pointer and a length. The fabricator and serial entries point at buffers,
  // with 0 as their length going in; entries with a null pointer receive a length but no bytes, as
  // first[4] shows with 2.
  DRXCARD_BUFFER first[5] = {{fabricator, 0}, {}, {}, {}, {}};
  DRXCARD_BUFFER second[3] = {{}, {serial, 0}, {}};
  ASSERT_EQ(DRXCARDGetCardUIDData(&rig.ctx, first, second, nullptr, nullptr, nullptr), 0);
  const Bytes cplc = Cplc(rig);
  // The expected bytes are cut straight from the raw data: offsets 0 and 1 for the fabricator, 12
  // to 15 for the serial number.
  EXPECT_EQ(Bytes(fabricator, fabricator + 2), Bytes(cplc.begin(), cplc.begin() + 2));
  EXPECT_EQ(Bytes(serial, serial + 4), Bytes(cplc.begin() + 12, cplc.begin() + 16));
  EXPECT_EQ(second[1].length, 4u);
  EXPECT_EQ(first[4].length, 2u);
}

TEST(JavascEntries, CardUidDataRefusesCplcDataShorterThanItsFields) {
  BoundRig rig;
  // Makes the simulated card answer instruction 0xCA too briefly for the fields to be split. The
  // call must then fail as having no serial number rather than return part of the data.
  rig.card.sim->AddSwitch(sim::Switch::Of(SwitchKind::kShort).OnIns(0xCA).WithN(3));
  DRXCARD_BUFFER first[5] = {};
  EXPECT_EQ(DRXCARDGetCardUIDData(&rig.ctx, first, nullptr, nullptr, nullptr, nullptr), DRXCARD_NOSN);
}

// ---- card properties ---------------------------------------------------------------

TEST(JavascEntries, CardPropertiesDescribeTheFixtureCard) {
  BoundRig rig;
  ASSERT_EQ(rig.bound, 0);
  DRXCARD_PIN_INFO pins[3] = {};
  DRXCARD_PKI_KEY_INFO pki[2] = {};
  DRXCARD_SKI_KEY_INFO ski[2] = {};
  DRXCARD_DATA_CONTAINER_INFO data[4] = {};
  DRXCARD_CARD_PROPERTIES p{};
  // The counts are capacities on the way in and actual numbers on the way out: room for 3 PINs, 2
  // PKI, 2 SKI and 4 data entries comes back as 2, 1, 1 and 3.
  p.pinCount = 3, p.pins = pins, p.pkiCount = 2, p.pki = pki, p.skiCount = 2, p.ski = ski, p.dataCount = 4,
  p.data = data;
  char manufacturer[32] = {}, model[32] = {}, product[32] = {};
  DRXCARD_CARD_STRINGS s{};
  // The string lengths work the same way: 32 going in, the text's length without a NUL coming out.
  // That is why the checks below build each string from pointer and length.
  s.manufacturer = {reinterpret_cast<uint8_t*>(manufacturer), sizeof manufacturer};
  s.model = {reinterpret_cast<uint8_t*>(model), sizeof model};
  s.product = {reinterpret_cast<uint8_t*>(product), sizeof product};
  uint32_t minBits = 0, maxBits = 0;
  ASSERT_EQ(DRXCARDGetCardProperties(&rig.ctx, nullptr, nullptr, &s, &p, &minBits, &maxBits), 0);

  EXPECT_EQ(std::string(manufacturer, s.manufacturer.length), "Tolvane");
  EXPECT_EQ(std::string(model, s.model.length), "Sim OP");
  EXPECT_EQ(std::string(product, s.product.length), "Marrowby Tolvane");
  EXPECT_EQ(s.publicDataSize, 0x1000);  // CERT1, the first public static applet
  EXPECT_EQ(s.publicFreeSpace, 0x1000);
  EXPECT_EQ(s.privateDataSize, 0x400);  // SSO1, read and written after the PIN
  EXPECT_EQ(s.privateFreeSpace, -1);
  EXPECT_EQ(s.word14, 1u);

  EXPECT_EQ(p.standalone, 0u);
  EXPECT_EQ(p.pinManaged, 1u);
  EXPECT_EQ(p.keyGeneration, 1u);  // the PKI applet generates after the PIN
  // Two entries although the card has one PIN applet: the second is appended by the module and
  // differs from the first, for example with a maximum length of 25 instead of 8.
  ASSERT_EQ(p.pinCount, 2u);
  EXPECT_EQ(pins[0].minLength, 4u);
  EXPECT_EQ(pins[0].maxLength, 8u);
  EXPECT_EQ(pins[0].unlockMethod, 2u);  // challenge answered, unlock challenge allowed
  EXPECT_EQ(pins[0].weakPinPolicy, 1u);
  EXPECT_EQ(pins[1].one, 2u);
  EXPECT_EQ(pins[1].maxLength, 25u);
  ASSERT_EQ(p.pkiCount, 1u);
  EXPECT_EQ(pki[0].sizeCode, 4u);
  EXPECT_EQ(pki[0].importable, 1u);
  EXPECT_EQ(pki[0].generateRight, 1u);
  ASSERT_EQ(p.skiCount, 1u);
  EXPECT_EQ(ski[0].kind, 2u);
  EXPECT_EQ(ski[0].keyType, 2u);
  ASSERT_EQ(p.dataCount, 3u);
  EXPECT_EQ(data[0].valueBufferSize, 0x1000u);
  EXPECT_EQ(data[0].valueReadRight, 200u);
  EXPECT_EQ(data[0].valueUpdateRight, 206u);
  // Minimum and maximum agree because the profile's one PKI applet holds 1024-bit keys.
  EXPECT_EQ(minBits, 1024u);
  EXPECT_EQ(maxBits, 1024u);
}

TEST(JavascEntries, CardPropertiesCountTheAppendedPinEntry) {
  BoundRig rig;
  DRXCARD_PIN_INFO pins[1] = {};
  DRXCARD_CARD_PROPERTIES p{};
  p.pinCount = 1;
  p.pins = pins;
  // Room for 1 against a need of 2: the needed number is reported and the entry is left untouched,
  // so the caller can retry with a larger array.
  EXPECT_EQ(DRXCARDGetCardProperties(&rig.ctx, nullptr, nullptr, nullptr, &p, nullptr, nullptr),
            DRXCARD_BUFFERTOOSMALL);
  EXPECT_EQ(p.pinCount, 2u);
  EXPECT_EQ(pins[0].one, 0u);  // nothing written
}

TEST(JavascEntries, PinEntryUnlockModeFollowsTheChallenge) {
  BoundRig rig;
  // Every GET CHALLENGE (instruction 0x84) now fails with 0x6A80. Compare
  // CardPropertiesDescribeTheFixtureCard, where the challenge is answered and the unlock method is
  // 2.
  rig.card.sim->AddSwitch(sim::Switch::Of(SwitchKind::kSw).OnIns(0x84).WithSw(0x6A80).Persistent());
  DRXCARD_PIN_INFO pins[2] = {};
  DRXCARD_CARD_PROPERTIES p{};
  p.pinCount = 2;
  p.pins = pins;
  ASSERT_EQ(DRXCARDGetCardProperties(&rig.ctx, nullptr, nullptr, nullptr, &p, nullptr, nullptr), 0);
  EXPECT_EQ(pins[0].unlockMethod, 0u);  // a card that gives no challenge cannot be unlocked
}

TEST(JavascEntries, ACardWithoutPkiAppletsReportsTheDefaultKeySizes) {
  auto containers = sim::OpProfileContainers();
  // Removal is by position, so this depends on PKI1 staying the third entry of the fixture
  // profile.
  containers.erase(containers.begin() + 2);  // PKI1
  BoundRig rig(sim::OpProfileRegistry("SimOP", containers));
  ASSERT_EQ(rig.bound, 0);
  uint32_t minBits = 0, maxBits = 0;
  ASSERT_EQ(DRXCARDGetCardProperties(&rig.ctx, nullptr, nullptr, nullptr, nullptr, &minBits, &maxBits), 0);
  // With no PKI applet to take sizes from, the call still succeeds and gives the range 512 to
  // 2048.
  EXPECT_EQ(minBits, 512u);
  EXPECT_EQ(maxBits, 2048u);
}

// ---- key-generation mode -------------------------------------------------------------

TEST(JavascEntries, KeyGenerationModeIsTheStoredByteElseComputedAndStored) {
  BoundRig rig;
  // 9 is a value the call is not expected to return, so a mode of 1 afterwards must have been
  // written by it.
  uint32_t mode = 9;
  // Computed from the PKI applet's generation rule; not stored without the PIN.
  ASSERT_EQ(DRXCARDGetKeyGenerationMode(&rig.ctx, &mode), 0);
  EXPECT_EQ(mode, 1u);
  EXPECT_TRUE(rig.card.cert->Buffers().tags.empty());

  // Sets the verified state directly on the simulated card instead of logging in. The mode can now
  // be stored, and the stored 0 wins over the 1 that was computed above.
  rig.card.security->pinVerified = true;
  ASSERT_EQ(DRXCARDSetKeyGenerationMode(&rig.ctx, 0), 0);
  ASSERT_EQ(DRXCARDGetKeyGenerationMode(&rig.ctx, &mode), 0);
  EXPECT_EQ(mode, 0u);
  EXPECT_EQ(DRXCARDGetKeyGenerationMode(&rig.ctx, nullptr), DRXCARD_BADPARAM);
}

TEST(JavascEntries, KeyGenerationModeWithoutPublicStaticAppletIsOneAndStoresNothing) {
  BoundRig rig;
  // No static applet whose values everyone may read.
  for (auto* applet : {rig.card.cert.get(), rig.card.data.get()}) applet->Properties()[6] = 0x60;
  // The first binding cached the old properties. They have to be dropped and the card bound again
  // through a fresh context, or the changed bytes would not be noticed.
  rig.DropCardData();
  rig.ctx = FreshContext();
  ASSERT_EQ(Bind(&rig.ctx), 0);
  // The PIN counts as verified here, so the missing write below cannot be put down to a missing
  // login.
  rig.card.security->pinVerified = true;
  rig.ClearLog();
  uint32_t mode = 0;
  ASSERT_EQ(DRXCARDGetKeyGenerationMode(&rig.ctx, &mode), 0);
  EXPECT_EQ(mode, 1u);
  EXPECT_EQ(rig.CountSent("8058"), 0u);
  // Setting the mode also reports success although no 8058 command goes out, so a caller cannot
  // tell from the result that nothing was kept.
  EXPECT_EQ(DRXCARDSetKeyGenerationMode(&rig.ctx, 0), 0);
  EXPECT_EQ(rig.CountSent("8058"), 0u);
}

// ---- containers -----------------------------------------------------------------------

TEST(JavascEntries, ContainerListProbesOnDemandContainersAndTakesACapacity) {
  auto containers = sim::OpProfileContainers();
  containers.back().presence = 2;  // SSO1 only when every applet is asked for
  BoundRig rig(sim::OpProfileRegistry("SimOP", containers));
  ASSERT_EQ(rig.bound, 0);
  // Binding left the on-demand applet out. The container list query below probes it, and from then
  // on it is found in the context's list as well.
  EXPECT_EQ(FindAppletInList(&rig.ctx, sim::kOpSsoAid.data(), Len(sim::kOpSsoAid)), -1);

  uint32_t count = 0;
  ASSERT_EQ(DRXCARDGetContainerList(&rig.ctx, nullptr, &count), 0);
  EXPECT_EQ(count, 7u);
  EXPECT_GE(FindAppletInList(&rig.ctx, sim::kOpSsoAid.data(), Len(sim::kOpSsoAid)), 0);

  std::vector<DRXCARD_CONTAINER_ENTRY> entries(7);
  // Room for 3 of 7 gives an error along with the full number; with 7 the same array is filled,
  // from the card manager first to SSO1 last.
  count = 3;
  EXPECT_EQ(DRXCARDGetContainerList(&rig.ctx, entries.data(), &count), DRXCARD_BUFFERTOOSMALL);
  EXPECT_EQ(count, 7u);
  count = 7;
  ASSERT_EQ(DRXCARDGetContainerList(&rig.ctx, entries.data(), &count), 0);
  EXPECT_EQ(Bytes(entries[0].id, entries[0].id + entries[0].length), sim::kCardManagerAid);
  EXPECT_EQ(Bytes(entries[6].id, entries[6].id + entries[6].length), sim::kOpSsoAid);
}

TEST(JavascEntries, SelectContainerWithoutCurrentContainerSelectsTheCardManager) {
  BoundRig rig;
  // Without a remembered selection the module must really send the select, and so runs into the
  // locked card manager.
  rig.fake.items[rig.ctx.dataCacheHandle].erase(CACHE_ID_V1_SELECTED_APPLET);
  rig.card.sim->AddSwitch(sim::Switch::Of(SwitchKind::kCmLocked));
  EXPECT_EQ(DRXCARDSelectContainer(&rig.ctx), DRXCARD_CM_LOCKED);
  // The locked answer is passed on as an error, yet the card manager is still recorded as the
  // selected applet.
  EXPECT_EQ(rig.fake.Item(rig.ctx.dataCacheHandle, CACHE_ID_V1_SELECTED_APPLET), sim::kCardManagerAid);

  SetCurrent(&rig.ctx, sim::kOpDataAid);
  rig.ClearLog();
  EXPECT_EQ(DRXCARDSelectContainer(&rig.ctx), 0);
  // Comparing the whole list proves that one SELECT was sent and nothing else.
  EXPECT_EQ(rig.Sent(), std::vector<std::string>{testing::SelectHex(sim::kOpDataAid)});
  // An AID the card's profile does not know is another card edge's.
  SetCurrent(&rig.ctx, Bytes{0xA0, 0x00, 0x00, 0x09, 0x99});
  EXPECT_EQ(DRXCARDSelectContainer(&rig.ctx), DRXCARD_WRONGCARDEDGE);
}

TEST(JavascEntries, ContainerPropertiesOfTheCardManagerNeedNoSelect) {
  BoundRig rig;
  SetCurrent(&rig.ctx, sim::kCardManagerAid);
  DRXCARD_CONTAINER_PROPERTIES r;
  // Filling the structure with 0xFF makes untouched fields visible: versionLength still reads
  // 0xFFFFFFFF below because the card manager's answer does not set it.
  std::memset(&r, 0xFF, sizeof r);
  rig.ClearLog();
  ASSERT_EQ(DRXCARDGetContainerPropertiesEx(&rig.ctx, &r), 0);
  EXPECT_EQ(r.family, 6u);
  EXPECT_EQ(r.versionLength, 0xFFFFFFFFu);
  EXPECT_TRUE(rig.Sent().empty());
}

TEST(JavascEntries, ContainerPropertiesOfAPkiApplet) {
  BoundRig rig;
  SetCurrent(&rig.ctx, sim::kOpPkiAid);
  DRXCARD_CONTAINER_PROPERTIES r;
  std::memset(&r, 0xFF, sizeof r);
  // The version takes 4 bytes. Room for 3 is refused and the need reported, while room for 10
  // succeeds and comes back as 4.
  r.versionLength = 3;
  EXPECT_EQ(DRXCARDGetContainerPropertiesEx(&rig.ctx, &r), DRXCARD_BUFFERTOOSMALL);
  EXPECT_EQ(r.versionLength, 4u);
  r.versionLength = 10;
  ASSERT_EQ(DRXCARDGetContainerPropertiesEx(&rig.ctx, &r), 0);
  EXPECT_EQ(r.family, 1u);
  EXPECT_EQ(Bytes(r.version, r.version + 4), sim::kOpVersionCurrent);
  EXPECT_EQ(r.versionLength, 4u);
  EXPECT_EQ(r.accessGenerateKey, 6u);
  EXPECT_EQ(r.accessSign, 6u);
  EXPECT_EQ(r.accessKeyLoad, 6u);
  // Given in bytes: 128 × 8 = 1024 bits.
  EXPECT_EQ(r.keySize, 128u);
  // The container identifier reported for the PKI applet is the AID of the certificate applet, not
  // its own.
  EXPECT_EQ(Bytes(r.containerId, r.containerId + r.containerIdLength), sim::kOpCertAid);
  EXPECT_EQ(r.keyPresent, 0u);
  EXPECT_EQ(r.usageCounter, 0xFFFFFFFFu);
  EXPECT_EQ(r.credentialType, 0xFFFFFFFFu);  // not this module's
}

TEST(JavascEntries, ContainerPropertiesOfAnSkiAppletReadItsCounterFromTheCard) {
  BoundRig rig;
  // These are the first and last bytes of a four-byte counter at offsets 31 to 34, highest byte
  // first: 01 00 00 05 reads as 0x01000005. They change after the binding, so a copy cached then
  // would give the wrong count.
  rig.card.ski->Properties()[31] = 0x01;
  rig.card.ski->Properties()[34] = 0x05;
  SetCurrent(&rig.ctx, sim::kOpSkiAid);
  DRXCARD_CONTAINER_PROPERTIES r;
  std::memset(&r, 0xFF, sizeof r);
  r.versionLength = 4;
  ASSERT_EQ(DRXCARDGetContainerPropertiesEx(&rig.ctx, &r), 0);
  EXPECT_EQ(r.family, 0u);
  EXPECT_EQ(r.usageCounter, 0x01000005u);
  EXPECT_EQ(r.reserved2, 8u);  // response length
  EXPECT_EQ(r.flags, 1u);
  EXPECT_EQ(r.keySize, 16u);

  uint32_t type = 0, counter = 0;
  uint32_t rules[9] = {};
  // The older call must report the same counter. Its outputs are optional: null is passed for each
  // one not wanted here.
  ASSERT_EQ(DRXCARDGetContainerProperties(&rig.ctx, nullptr, &type, rules, nullptr, nullptr, nullptr, nullptr,
                                          &counter, nullptr),
            0);
  EXPECT_EQ(type, 23u);
  EXPECT_EQ(counter, 0x01000005u);
  EXPECT_EQ(rules[6], 6u);
}

TEST(JavascEntries, OlderContainerPropertiesOfAStaticApplet) {
  BoundRig rig;
  SetCurrent(&rig.ctx, sim::kOpSsoAid);
  uint32_t family = 9, sizes[2] = {}, kind = 9, rules[9] = {};
  uint8_t version[4];
  uint32_t versionLength = 3;
  // Too little room for the version fails the call but corrects versionLength to 4, so the
  // identical second call succeeds.
  EXPECT_EQ(DRXCARDGetContainerProperties(&rig.ctx, &family, nullptr, rules, sizes, version, &versionLength, nullptr,
                                          nullptr, &kind),
            DRXCARD_BUFFERTOOSMALL);
  EXPECT_EQ(versionLength, 4u);
  ASSERT_EQ(DRXCARDGetContainerProperties(&rig.ctx, &family, nullptr, rules, sizes, version, &versionLength, nullptr,
                                          nullptr, &kind),
            0);
  EXPECT_EQ(family, 2u);
  // The first size follows from a buffer of 0x200 bytes: (512 - 2) / 2 = 255. The second is the
  // value buffer's full 0x400 bytes.
  EXPECT_EQ(sizes[0], (0x200u - 2) / 2);
  EXPECT_EQ(sizes[1], 0x400u);
  EXPECT_EQ(kind, 0u);
  const uint32_t expected[9] = {6, 6, 6, 6, 6, 0, 1, 1, 1};
  EXPECT_EQ(std::memcmp(rules, expected, sizeof rules), 0);
  // A version buffer without a length pointer is a bad parameter, since its room would be unknown.
  EXPECT_EQ(DRXCARDGetContainerProperties(&rig.ctx, nullptr, nullptr, nullptr, nullptr, version, nullptr, nullptr,
                                          nullptr, nullptr),
            DRXCARD_BADPARAM);
  rig.ctx.currentContainerLength = 0;
  EXPECT_EQ(DRXCARDGetContainerProperties(&rig.ctx, &family, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                          nullptr, nullptr),
            DRXCARD_BADAID);
}

// ---- card manager, selected applet -------------------------------------------------------

TEST(JavascEntries, CardManagerStateFromTheCacheElseFromItsSelect) {
  BoundRig rig;
  // Binding may have left a state in the cache. Removing it forces the first query to select the
  // card manager and learn the lock from the answer.
  rig.fake.items[rig.ctx.dataCacheHandle].erase(CACHE_ID_CM_STATE);
  rig.card.sim->AddSwitch(sim::Switch::Of(SwitchKind::kCmLocked).Persistent());
  uint32_t state = 0;
  ASSERT_EQ(DRXCARDGetCardManagerState(&rig.ctx, &state), 0);
  EXPECT_EQ(state, DRXCARD_CM_STATE_LOCKED);
  EXPECT_EQ(rig.fake.Item(rig.ctx.dataCacheHandle, CACHE_ID_V1_SELECTED_APPLET), sim::kCardManagerAid);
  rig.ClearLog();
  // Reset so that the second answer must be written anew. It comes from the cache, as no command
  // is sent this time.
  state = 0;
  ASSERT_EQ(DRXCARDGetCardManagerState(&rig.ctx, &state), 0);
  EXPECT_EQ(state, DRXCARD_CM_STATE_LOCKED);
  EXPECT_TRUE(rig.Sent().empty());
  EXPECT_EQ(DRXCARDGetCardManagerState(&rig.ctx, nullptr), DRXCARD_BADPARAM);
}

TEST(JavascEntries, ForgetSelectedAppletClearsThisModulesItem) {
  BoundRig rig;
  auto& items = rig.fake.items[rig.ctx.dataCacheHandle];
  items[CACHE_ID_V1_SELECTED_APPLET] = sim::kOpPinAid;
  items[kSelectedAppletGsc] = sim::kOpPinAid;
  ASSERT_EQ(DRXCARDForgetSelectedApplet(&rig.ctx), 0);
  EXPECT_TRUE(rig.fake.Item(rig.ctx.dataCacheHandle, CACHE_ID_V1_SELECTED_APPLET).empty());
  EXPECT_EQ(rig.fake.Item(rig.ctx.dataCacheHandle, kSelectedAppletGsc), sim::kOpPinAid);
  EXPECT_EQ(DRXCARDForgetSelectedApplet(nullptr), DRXCARD_BADPARAM);
}

// ---- profile questions -------------------------------------------------------------------

TEST(JavascEntries, DataModelIsTheProfileNameWithItsNul) {
  BoundRig rig;
  uint32_t length = 0;
  ASSERT_EQ(DRXCARDGetDataModel(&rig.ctx, nullptr, &length), 0);
  EXPECT_EQ(length, 6u);
  char text[8];
  // One byte short: "SimOP" needs 5 characters and a NUL, 6 in all. The call reports 6 and fails
  // instead of cutting the name.
  length = 5;
  EXPECT_EQ(DRXCARDGetDataModel(&rig.ctx, text, &length), DRXCARD_BUFFERTOOSMALL);
  EXPECT_EQ(length, 6u);
  length = sizeof text;
  ASSERT_EQ(DRXCARDGetDataModel(&rig.ctx, text, &length), 0);
  EXPECT_STREQ(text, "SimOP");

  DRXCARDContext other = gsc::testing::MakeContext(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  ASSERT_EQ(DRXCARDGetDataModel(&other, nullptr, &length), 0);
  EXPECT_EQ(length, 1u);  // no profile name: the empty text
  // A context with no card identifier is an error, whereas the one above has an identifier without
  // a profile and gets an empty name.
  DRXCARDContext fresh = FreshContext();
  EXPECT_EQ(DRXCARDGetDataModel(&fresh, nullptr, &length), DRXCARD_UNKNOWN_ERROR);
  EXPECT_EQ(DRXCARDGetDataModel(&rig.ctx, nullptr, nullptr), DRXCARD_BADPARAM);
}

TEST(JavascEntries, ProfileUidOfThePinApplet) {
  BoundRig rig;
  uint8_t uid[16];
  uint32_t length = 11;
  EXPECT_EQ(DRXCARDGetCardProfileUID(&rig.ctx, uid, &length), DRXCARD_BUFFERTOOSMALL);
  EXPECT_EQ(length, 12u);
  length = sizeof uid;
  ASSERT_EQ(DRXCARDGetCardProfileUID(&rig.ctx, uid, &length), 0);
  ASSERT_EQ(length, 12u);
  const Bytes& answer = rig.card.pin->Properties();
  // The expected identifier is bytes 20 to 31 of the PIN applet's properties, 12 in all, which is
  // why room for 11 is refused above.
  EXPECT_EQ(Bytes(uid, uid + 12), Bytes(answer.begin() + 20, answer.begin() + 32));
}

TEST(JavascEntries, CacAndPivQuestions) {
  BoundRig rig;
  uint32_t flag = 9;
  ASSERT_EQ(DRXCARDIsCACCard(&rig.ctx, &flag), 0);
  EXPECT_EQ(flag, 0u);
  // Marks the card in the context's own profile area, at the index the module gives for this
  // field, so the second answer follows the profile with no change to the card.
  rig.ctx.profile[GetIndexOfDrxcardContext(&rig.ctx, kFieldCac)] = 1;
  ASSERT_EQ(DRXCARDIsCACCard(&rig.ctx, &flag), 0);
  EXPECT_EQ(flag, 1u);
  flag = 9;
  ASSERT_EQ(DRXCARDIsPIVCard(&rig.ctx, &flag), 0);
  EXPECT_EQ(flag, 0u);
  EXPECT_EQ(DRXCARDIsCACCard(&rig.ctx, nullptr), DRXCARD_BADPARAM);
  EXPECT_EQ(DRXCARDIsPIVCard(nullptr, &flag), DRXCARD_BADPARAM);
}

TEST(JavascEntries, DemographicAppletsOfTheProfileThatAnswerTheirSelect) {
  auto containers = sim::OpProfileContainers();
  // A and c reuse AIDs that the simulated card answers, while B's belongs to no applet on it. B
  // thus tests the select, and c tests that the name's prefix is matched by case.
  containers.push_back({"DEMOGRAPHIC-A", sim::kOpDataAid, 2, 0, 1});
  containers.push_back({"DEMOGRAPHIC-B", Bytes{0xA0, 0x00, 0x00, 0x01, 0x67, 0x30, 0x09}, 2, 0, 1});
  containers.push_back({"demographic-c", sim::kOpSsoAid, 2, 0, 1});
  // The friendly name of the first.
  std::string registry = sim::OpProfileRegistry("SimOP", containers);
  const std::string key = "\\DEMOGRAPHIC-A]\n";
  // Inserted directly after A's section header, so the value belongs to that container. The search
  // text must match the generated header exactly, line end included.
  registry.insert(registry.find(key) + key.size(), "\"ContainerFriendlyName\"=\"Cardholder\"\n");
  BoundRig rig(registry);
  ASSERT_EQ(rig.bound, 0);
  uint32_t count = 0;
  ASSERT_EQ(DRXCARDGetDemographicAppletList(&rig.ctx, nullptr, &count), 0);
  EXPECT_EQ(count, 1u);  // the absent B and the lower-case c left out
  std::vector<DRXCARD_DEMOGRAPHIC_APPLET> list(2);
  // An array with a capacity of 0 is refused, unlike the null array above, which is a plain
  // question for the count.
  count = 0;
  EXPECT_EQ(DRXCARDGetDemographicAppletList(&rig.ctx, list.data(), &count), DRXCARD_BUFFERTOOSMALL);
  EXPECT_EQ(count, 1u);
  count = 2;
  ASSERT_EQ(DRXCARDGetDemographicAppletList(&rig.ctx, list.data(), &count), 0);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(Bytes(list[0].aid, list[0].aid + list[0].aidLength), sim::kOpDataAid);
  EXPECT_STREQ(list[0].label, "Cardholder");
  EXPECT_EQ(DRXCARDGetDemographicAppletList(&rig.ctx, nullptr, nullptr), DRXCARD_BADPARAM);
}

// ---- words the module ignores --------------------------------------------------------------

TEST(JavascEntries, InitPinDropsTheWordsTheModuleIgnores) {
  BoundRig rig;
  // Puts the simulated PIN applet in the state where a first PIN can be set. The standalone byte
  // is changed on the card too, so the cached and registry copies of its properties are replaced
  // before a fresh context is bound.
  rig.card.pin->initialPin = true;
  rig.card.pin->Properties()[44] = 1;  // standalone
  rig.DropCardData();
  ASSERT_EQ(tl::op::WritePinPropertiesInRegistry(&rig.ctx, nullptr, 0), 0);
  rig.ctx = FreshContext();
  ASSERT_EQ(Bind(&rig.ctx), 0);
  const Bytes pin = {'1', '6', '1', '8', '0', '3'};
  uint32_t out = 0xABCD;
  // Tries left 91 and 92, most unlock tries 93 and the out word are not used.
  ASSERT_EQ(DRXCARDInitPin(&rig.ctx, 1, pin.data(), Len(pin), 5, 9, 91, 92, 1, 1, sim::kOpUnlockKey.data(),
                           Len(sim::kOpUnlockKey), 93, 7, &out),
            0);
  const Bytes& p = rig.card.pin->Properties();
  EXPECT_EQ(p[5], 5);
  EXPECT_EQ(p[6], 9);
  EXPECT_EQ(p[7], 1);
  EXPECT_EQ(p[18], 1);
  EXPECT_EQ(p[46], 7);
  EXPECT_EQ(rig.card.pin->unlockKey, sim::kOpUnlockKey);
  EXPECT_EQ(out, 0xABCDu);
}

TEST(JavascEntries, ExternalAuthenticationTakesTheMethodAfterTheIgnoredWord) {
  BoundRig rig;
  rig.card.ski->key = sim::kOpSkiKey;
  SetCurrent(&rig.ctx, sim::kOpSkiAid);
  rig.ClearLog();
  // 0xDEADBEEF stands where the ignored word goes. The method 0x03 turns up as the third byte of
  // the command 80 42 03 00 08, whose last byte announces 8 bytes of data.
  ASSERT_EQ(DRXCARDExternalAuth(&rig.ctx, 0xDEADBEEF, 0x03, sim::kOpSkiKey.data(), Len(sim::kOpSkiKey)), 0);
  EXPECT_EQ(rig.CountSent("8042030008"), 1u);
  uint8_t challenge[8];
  uint32_t length = sizeof challenge;
  EXPECT_EQ(DRXCARDGetChallenge(&rig.ctx, 0xDEADBEEF, challenge, &length), 0);
  EXPECT_EQ(length, 8u);
}

}  // namespace
}  // namespace tl::op
