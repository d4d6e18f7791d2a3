// End to end: the built libdrxhat.so, loaded after the test's roots are in
// place so that its initialiser reads this registry, connecting through real
// pcscd and vpcd to the realistic simulated GSC-IS v2 card, with the real
// libtljvscv2 bound by ATR and a real tlcached. Runs under testing/e2e's rig.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "cached_harness.h"
#include "card_table_fixture.h"
#include "drxhat.h"
#include "registry_fixture.h"
#include "tl/e2e/vpcd_bridge.h"
#include "tl/sim/card_manager.h"
#include "tl/sim/gscv2_realistic.h"
#include "tl/test_support.h"
#include "tlcache.h"

namespace {

struct ChangeRecord {
  uint32_t cardType, counter, connection, setupCount, tag;
};

class LayerE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    address_ = tl::e2e::RigAddress();
    if (!address_) GTEST_SKIP() << "runs under testing/e2e/pcscd-rig.sh";
    ASSERT_EQ(::symlink(TL_GSCV2_MODULE_PATH, root_.Path("lib/libtljvscv2.so").c_str()), 0);
    ASSERT_EQ(::symlink(TL_CSP_LIBRARY_PATH, root_.Path("lib/libtlcsp.so").c_str()), 0);
    tl::gsc::testing::RegistryFixture registry;
    registry.models = {{"GSC", 0x01, tl::sim::RealisticGscServices(), true}};
    registry.extra = tl::drxh::testing::CardTableText({tl::drxh::testing::SimGsc()}) +
                     "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenhold\\Tolvane\\DRXH\\DRXReaders]\n"
                     "\"GroupName\"=\"Tolvane Readers\"\n\n";
    registry.Write(root_);
    daemon_ = std::make_unique<tl::cached::testing::DaemonProcess>();
    ASSERT_TRUE(daemon_->ready());
    bridge_ = std::make_unique<tl::e2e::VpcdBridge>(real_.card.sim, *address_);
    ASSERT_TRUE(bridge_->Insert());
    layer_ = dlopen(TL_DRXHAT_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(layer_, nullptr) << dlerror();
  }
  void TearDown() override {
    if (layer_ != nullptr) (void)Fn<decltype(&DRXHCacheEnd)>("DRXHCacheEnd")();
    bridge_.reset();
  }

  template <typename F>
  F Fn(const char* name) {
    auto f = reinterpret_cast<F>(dlsym(layer_, name));
    EXPECT_NE(f, nullptr) << name;
    return f;
  }

  // Connects, waiting until the reader reports the card the bridge inserted.
  int32_t Connect(DRXHCnxHandle* handle) {
    const std::string reader = tl::e2e::RigReaderName() + " 00 00";
    auto connect = Fn<decltype(&DRXHConnectEx)>("DRXHConnectEx");
    int32_t rc = DRXH_CARD_STATE_EMPTY;
    EXPECT_TRUE(tl::testing::PollUntil([&] {
      rc = connect(handle, reader.c_str(), static_cast<uint32_t>(reader.size()), 0, 1);
      return rc != DRXH_CARD_STATE_EMPTY && rc != DRXH_CARD_STATE_UNAVAILABLE;
    }));
    return rc;
  }

  tl::testing::TempRoot root_;
  std::optional<tl::e2e::VpcdAddress> address_;
  tl::sim::RealisticGscCard real_ = tl::sim::MakeRealisticGscCard();
  std::unique_ptr<tl::cached::testing::DaemonProcess> daemon_;
  std::unique_ptr<tl::e2e::VpcdBridge> bridge_;
  void* layer_ = nullptr;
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
