// Card-property, card-clearing and attribute entry points of the built module
// on the realistic simulated card, behind the fake PC/SC library, with a real
// cache daemon.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cached_harness.h"
#include "drxcard.h"
#include "drxcom.h"
#include "pcsc_module_fixture.h"
#include "registry_fixture.h"
#include "tl/fakepcsc.h"
#include "tl/sim/card_manager.h"
#include "tl/sim/gscv2_pin.h"
#include "tl/sim/gscv2_realistic.h"
#include "tl/test_support.h"

namespace {

using tl::sim::Bytes;

// Each test gets a new simulated card and its own rig, so a cleared card or a verified PIN does
// not carry over to the next test.
class EntryPropsTest : public tl::gsc::testing::PcscModuleFixture {
 protected:
  void SetUp() override {
    tl::gsc::testing::RegistryFixture registry;
    registry.models = {{"GSC", 0x01, tl::sim::RealisticGscServices(), true}};
    // A failed ASSERT inside StartRig only leaves StartRig; the wrapper makes SetUp stop as well
    // instead of connecting to a half-built rig.
    ASSERT_NO_FATAL_FAILURE(StartRig(registry));
#ifdef TL_CSP_LIBRARY_PATH
    // The certificate shim, opened by name from <install root>/lib.
    (void)::mkdir(root_.Path("lib").c_str(), 0755);
    (void)::symlink(tl::testing::BuiltFile(TL_CSP_LIBRARY_PATH), root_.Path("lib/libtlcsp.so").c_str());
#endif
    ConnectModule(real_.card.sim, true);
  }
  // Returns a reference into the live card, so a later command shows through it. A test that needs
  // the earlier state has to copy the pair.
  tl::sim::BufferPair& Pair(size_t container) {
    return *real_.card.containers[container]->Object(tl::sim::kRealOids[container]);
  }

  tl::sim::RealisticGscCard real_ = tl::sim::MakeRealisticGscCard();
};

using PropertiesFn = int32_t (*)(PDRXCARDContext, uint8_t*, uint32_t*, void*, void*, void*, void*);

// Asks for the outputs in two calls, first the identifier alone and then everything but the
// identifier, which also shows that either group may be null.
TEST_F(EntryPropsTest, DRXCARDGetCardProperties_IdentifierTextsAndKeys) {
  auto properties = Fn<PropertiesFn>("DRXCARDGetCardProperties");
  uint8_t cuid[16];
  // In and out: the buffer's capacity on entry, the identifier's length on return.
  uint32_t n = sizeof cuid;
  ASSERT_EQ(properties(&ctx_, cuid, &n, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(Bytes(cuid, cuid + n), real_.card.sim->Manager().GetCplc().Cuid());

  uint8_t maker[16], model[16];
  DRXCARD_CARD_STRINGS strings{};
  // Each text field carries its buffer and capacity in, and its length comes back in the same
  // record. The product field is left without a buffer, yet its length is still reported below.
  strings.manufacturer = {maker, sizeof maker};
  strings.model = {model, sizeof model};
  DRXCARD_PKI_KEY_INFO pki[4] = {};
  DRXCARD_PIN_INFO pin{};
  DRXCARD_CARD_PROPERTIES record{};
  record.pki = pki;
  // The capacity of the array, four entries; the call replaces it with the two keys the card
  // really has.
  record.pkiCount = 4;
  record.pins = &pin;
  record.pinCount = 1;
  uint32_t minBits = 0, maxBits = 0;
  ASSERT_EQ(properties(&ctx_, nullptr, nullptr, &strings, &record, &minBits, &maxBits), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(maker), strings.manufacturer.length), "Tolvane");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(model), strings.model.length), "Sim GSC");
  EXPECT_EQ(strings.product.length, 16u);
  EXPECT_EQ(minBits, 1024u);
  EXPECT_EQ(maxBits, 2048u);
  ASSERT_EQ(record.pkiCount, 2u);
  // The first container holds the larger key: codes 8 and 4 stand in the same ratio as the 2048
  // and 1024 bits above.
  EXPECT_EQ(pki[0].sizeCode, 8u);
  EXPECT_EQ(pki[1].sizeCode, 4u);
  EXPECT_EQ(record.pinCount, 1u);
  EXPECT_EQ(pin.one, 1u);
}

TEST_F(EntryPropsTest, DRXCARDGetDemographicAppletList_CardholderContainers) {
  using ListFn = int32_t (*)(PDRXCARDContext, void*, uint32_t*);
  auto list = Fn<ListFn>("DRXCARDGetDemographicAppletList");
  uint32_t count = 0;
  // With no list the call still succeeds and reports only how many entries there are, which sizes
  // the vector for the second call.
  ASSERT_EQ(list(&ctx_, nullptr, &count), 0);
  ASSERT_EQ(count, 2u);
  std::vector<DRXCARD_DEMOGRAPHIC_APPLET> entries(count);
  ASSERT_EQ(list(&ctx_, entries.data(), &count), 0);
  EXPECT_STREQ(entries[0].label, "Cardholder information");
  EXPECT_STREQ(entries[1].label, "Benefits");
  EXPECT_EQ(entries[0].aidLength, 7u);
}

TEST_F(EntryPropsTest, DRXCARDClearCard_NeedsThePinThenKeepsCardholderData) {
  auto clear = Fn<int32_t (*)(PDRXCARDContext)>("DRXCARDClearCard");
  // Copies, not references, since the comparison after the clear needs the contents as they were.
  std::vector<tl::sim::BufferPair> before;
  for (size_t i = 0; i < 8; ++i) before.push_back(Pair(i));
  // Key import needs the PIN, which is not verified.
  EXPECT_EQ(clear(&ctx_), DRXCARD_ACCESSDENIED);
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(Pair(i).tags, before[i].tags) << i;
    EXPECT_EQ(Pair(i).values, before[i].values) << i;
  }

  using LoginFn = int32_t (*)(PDRXCARDContext, int32_t, const uint8_t*, uint32_t);
  ASSERT_EQ(Fn<LoginFn>("DRXCARDLogin")(&ctx_, 1, tl::sim::kGscTestPin.data(),
                                         static_cast<uint32_t>(tl::sim::kGscTestPin.size())),
            0);
  // The same call as before, now with the PIN verified on the card, so the login is the only thing
  // that changed between refusal and success.
  ASSERT_EQ(clear(&ctx_), 0);
  // Key containers, GC-User and the open GC-Object container are empty.
  for (size_t i : {0u, 1u, 2u, 3u, 4u}) {
    EXPECT_TRUE(Pair(i).tags.empty()) << i;
    EXPECT_TRUE(Pair(i).values.empty()) << i;
  }
  // Cardholder data stays.
  for (size_t i : {6u, 7u}) {
    // Containers 6 and 7 are the two that the demographic list reports. Container 5 is in neither
    // loop, so this test says nothing about it.
    EXPECT_EQ(Pair(i).tags, before[i].tags) << i;
    EXPECT_EQ(Pair(i).values, before[i].values) << i;
  }
}

TEST_F(EntryPropsTest, DRXCARDDataTypeRead_ContainerNameOfAPkiCredential) {
  using ReadFn = int32_t (*)(PDRXCARDContext, uint32_t, int32_t, uint8_t*, uint32_t*);
  uint8_t name[64];
  uint32_t n = sizeof name;
  // The identifier reads as family 0x01, type 0x14 (20) and object id 0x0101, which is the second
  // key container.
  ASSERT_EQ(Fn<ReadFn>("DRXCARDDataTypeRead")(&ctx_, 0x01140101u, 114, name, &n), 0);
  ASSERT_EQ(n, 42u);
  EXPECT_EQ(name[0], 0x01);
  EXPECT_EQ(name[1], 0x01);
}

}  // namespace
