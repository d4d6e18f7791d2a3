// End to end: the built card-service layer libdrxhat.so binds the built PIV
// module by the simulated PIV card's ATR through real pcscd and vpcd, with a
// real tlcached. Runs under testing/e2e's rig.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "cached_harness.h"
#include "drxhat.h"
#include "piv_card_table.h"
#include "piv_module_certs.h"
#include "piv_module_session.h"
#include "tl/e2e/vpcd_bridge.h"
#include "tl/sim/card_manager.h"
#include "tl/sim/piv_card.h"
#include "tl/test_support.h"
#include "tlcache.h"

namespace {

struct ChangeRecord {
  uint32_t cardType, counter, connection, setupCount, tag;
};

TEST(PivLayerE2e, DRXHConnectEx_BindsThePivModuleByAtrAndReadsTheCardIdentifier) {
  auto address = tl::e2e::RigAddress();
  if (!address) GTEST_SKIP() << "runs under testing/e2e/pcscd-rig.sh";
  tl::testing::TempRoot root;
  std::filesystem::create_directories(root.Path("lib"));
  ASSERT_EQ(::symlink(TL_PIV_MODULE_PATH, root.Path("lib/libtljscpiv.so").c_str()), 0);
  ASSERT_EQ(::symlink(TL_CSP_LIBRARY_PATH, root.Path("lib/libtlcsp.so").c_str()), 0);
  tl::gsc::testing::RegistryFixture registry = tl::piv::testing::PivModuleRegistry();
  registry.extra = tl::drxh::testing::CardTableText({tl::piv::testing::SimPivLibrary()}) +
                   "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenhold\\Tolvane\\DRXH\\DRXReaders]\n"
                   "\"GroupName\"=\"Tolvane Readers\"\n\n";
  registry.Write(root);
  tl::cached::testing::DaemonProcess daemon;
  ASSERT_TRUE(daemon.ready());
  tl::sim::PivCard card = tl::sim::MakePivCard();
  auto key = tl::piv::testing::NewRsaKey(2048);
  card.piv->SetKey(0x9A, key.get());
  card.piv->SetObject(tl::sim::kPivTagPivAuthCert,
                      tl::sim::PivCertificateObject(tl::piv::testing::MakeCertificate(key.get(), {}), 0));
  tl::e2e::VpcdBridge bridge(card.sim, *address);
  ASSERT_TRUE(bridge.Insert());

  // Loaded once the roots are in place, so that its initialiser reads them.
  void* layer = dlopen(TL_DRXHAT_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(layer, nullptr) << dlerror();
  auto connect = reinterpret_cast<decltype(&DRXHConnectEx)>(dlsym(layer, "DRXHConnectEx"));
  auto disconnect = reinterpret_cast<decltype(&DRXHDisconnect)>(dlsym(layer, "DRXHDisconnect"));
  auto cacheEnd = reinterpret_cast<decltype(&DRXHCacheEnd)>(dlsym(layer, "DRXHCacheEnd"));
  ASSERT_NE(connect, nullptr);
  const std::string reader = tl::e2e::RigReaderName() + " 00 00";
  DRXHCnxHandle handle = DRXH_NO_CONNECTION;
  int32_t rc = DRXH_CARD_STATE_EMPTY;
  EXPECT_TRUE(tl::testing::PollUntil([&] {
    rc = connect(&handle, reader.c_str(), static_cast<uint32_t>(reader.size()), 0, 1);
    return rc != DRXH_CARD_STATE_EMPTY && rc != DRXH_CARD_STATE_UNAVAILABLE;
  }));
  ASSERT_EQ(rc, 0);

  // The card's change record, set up under the identifier the module read:
  // the card manager's CPLC identifier, card type 2 of the PIV entry.
  const tl::sim::Bytes cuid = card.sim->Manager().GetCplc().Cuid();
  uint32_t cache = 0;
  ASSERT_EQ(CacheLookupDataID(cuid.data(), static_cast<uint32_t>(cuid.size()), CACHE_KIND_CHANGE, &cache), 0);
  ChangeRecord record{};
  uint32_t length = sizeof record;
  ASSERT_EQ(CacheGetData(1, 0, &cache, reinterpret_cast<uint8_t*>(&record), &length), 0);
  EXPECT_EQ(record.cardType, 2u);
  EXPECT_EQ(disconnect(handle), 0);
  (void)cacheEnd();
  (void)CacheEnd();
  // The layer stays loaded, as in an application: it keeps its state for the
  // life of the process, and an unload would leave that state unreachable.
}

}  // namespace
