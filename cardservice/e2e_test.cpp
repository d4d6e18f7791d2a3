// End to end: connections and readers of the built libdrxhat.so through real
// pcscd and vpcd on the realistic simulated GSC-IS v2 card (the fixture is
// test/layer_e2e_fixture.h). Runs under testing/e2e's rig.
#include <gtest/gtest.h>

#include <string>

#include "layer_e2e_fixture.h"
#include "tl/sim/card_manager.h"
#include "tlcache.h"

namespace {

using tl::drxh::testing::LayerE2e;

struct ChangeRecord {
  uint32_t cardType, counter, connection, setupCount, tag;
};

TEST_F(LayerE2e, DRXHConnectEx_BindsTheRealModuleByAtrAndReadsTheCardIdentifier) {
  DRXHCnxHandle handle = DRXH_NO_CONNECTION;
  ASSERT_EQ(Connect(&handle), 0);
  // The layer set up the card's change record under the identifier it read
  // through the module: the card manager's CPLC identifier.
  const tl::sim::Bytes cuid = real_.card.sim->Manager().GetCplc().Cuid();
  uint32_t cache = 0;
  ASSERT_EQ(CacheLookupDataID(cuid.data(), static_cast<uint32_t>(cuid.size()), CACHE_KIND_CHANGE, &cache), 0);
  ChangeRecord record{};
  uint32_t length = sizeof record;
  ASSERT_EQ(CacheGetData(1, 0, &cache, reinterpret_cast<uint8_t*>(&record), &length), 0);
  EXPECT_EQ(record.cardType, 1u);
  EXPECT_EQ(record.setupCount, 1u);
  EXPECT_EQ(Fn<decltype(&DRXHIsCardContentModified)>("DRXHIsCardContentModified")(handle), 1);
  EXPECT_EQ(Fn<decltype(&DRXHIsCardContentModified)>("DRXHIsCardContentModified")(handle), 0);
  EXPECT_EQ(Fn<decltype(&DRXHDisconnect)>("DRXHDisconnect")(handle), 0);
  (void)CacheEnd();
}

TEST_F(LayerE2e, DRXHGetReadersList_ListsTheRigsReadersWhateverTheGroup) {
  uint32_t length = 0;
  auto list = Fn<decltype(&DRXHGetReadersList)>("DRXHGetReadersList");
  ASSERT_EQ(list(nullptr, &length), 0);
  std::string readers(length, '\0');
  ASSERT_EQ(list(readers.data(), &length), 0);
  EXPECT_NE(readers.find(tl::e2e::RigReaderName() + " 00 00"), std::string::npos);
  uint32_t count = 0;
  ASSERT_EQ(Fn<decltype(&DRXHGetReadersCount)>("DRXHGetReadersCount")(&count), 0);
  EXPECT_GE(count, 1u);
}

}  // namespace
