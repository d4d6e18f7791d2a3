// The built chooser opened by path as the card-service layer opens it, on a
// simulated card behind the fake PC/SC library with libdrxcom and a real
// cache daemon: what one process finds, another process reads back from the
// cache and the registry without probing.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "cached_harness.h"
#include "drxcom.h"
#include "registry_fixture.h"
#include "tl/fakepcsc.h"
#include "tl/sim/card_manager.h"
#include "tl/sim/gscv2_card.h"
#include "tl/test_support.h"
#include "tlcache.h"
#include "tljscrfs.h"

namespace {

constexpr char kReader[] = "Sim Reader 0";
constexpr uint32_t kCardEdgeItem = 0x10400;

class ChooserPcsc : public ::testing::Test {
 protected:
  void SetUp() override {
    tl::gsc::testing::RegistryFixture registry;
    registry.cardManagers = {{1, "A000000151000000"}};
    registry.cccAids = {{1, "A000000116DB00"}};
    registry.acaAids = {{1, "A0000000791000"}};
    registry.pivAids = {{1, "A000000308000010000100"}};
    registry.Write(root_);
    daemon_ = std::make_unique<tl::cached::testing::DaemonProcess>();
    ASSERT_TRUE(daemon_->ready());
    tl::fakepcsc::InsertCard(kReader, card_.sim);
    ASSERT_EQ(drxcomEstablishContext(&context_), 0u);
    ASSERT_EQ(drxcomCardConnect(context_, &cardHandle_, DRXCOM_SHARE_SHARED, kReader), 0u);
    module_ = dlopen(tl::testing::BuiltFile(TL_CHOOSER_PATH), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module_, nullptr) << dlerror();
    identify_ = reinterpret_cast<decltype(&DRXCARDCardEdgeIdentifier)>(dlsym(module_, "DRXCARDCardEdgeIdentifier"));
    cacheEnd_ = reinterpret_cast<decltype(&DRXCARDCacheEnd)>(dlsym(module_, "DRXCARDCacheEnd"));
    ASSERT_NE(identify_, nullptr);
    ASSERT_NE(cacheEnd_, nullptr);
  }
  void TearDown() override {
    if (cacheEnd_ != nullptr) (void)cacheEnd_();
    if (module_ != nullptr) dlclose(module_);
    (void)CacheEnd();
    if (cardHandle_ >= 0) (void)drxcomCardDisconnect(context_, cardHandle_);
    if (context_ >= 0) (void)drxcomReleaseContext(context_);
  }
  // A new connection's context, as the layer makes it.
  DRXCARDContext NewContext() const {
    DRXCARDContext ctx{};
    ctx.cardHandle = static_cast<uint32_t>(cardHandle_);
    ctx.contextHandle = static_cast<uint32_t>(context_);
    ctx.dataCacheHandle = DRXCARD_NO_CACHE_HANDLE;
    ctx.loginCacheHandle = DRXCARD_NO_CACHE_HANDLE;
    return ctx;
  }

  tl::testing::TempRoot root_;
  std::unique_ptr<tl::cached::testing::DaemonProcess> daemon_;
  tl::sim::GscV2Card card_ = tl::sim::MakeGscV2Card();
  DRXCOMCONTEXT context_ = -1;
  VirtualCardDataID cardHandle_ = -1;
  void* module_ = nullptr;
  decltype(&DRXCARDCardEdgeIdentifier) identify_ = nullptr;
  decltype(&DRXCARDCacheEnd) cacheEnd_ = nullptr;
};

TEST_F(ChooserPcsc, EdgeFoundOnceServesAnotherProcess) {
  DRXCARDContext ctx = NewContext();
  uint32_t edge = 99;
  ASSERT_EQ(identify_(&ctx, 1, 0, &edge, 0, 0), 0);
  EXPECT_EQ(edge, TLJSCRFS_EDGE_V2);
  // The edge is in the cache daemon for every process.
  const tl::sim::Bytes cuid = card_.sim->Manager().GetCplc().Cuid();
  uint32_t handle = 0;
  ASSERT_EQ(CacheLookupDataID(cuid.data(), static_cast<uint32_t>(cuid.size()), 0, &handle), 0);
  uint32_t cached = 99;
  uint32_t length = sizeof cached;
  ASSERT_EQ(CacheGetData(kCardEdgeItem, 0, &handle, reinterpret_cast<uint8_t*>(&cached), &length), 0);
  EXPECT_EQ(cached, TLJSCRFS_EDGE_V2);
  (void)CacheEnd();
  (void)cacheEnd_();  // the child opens a connection of its own

  // Another process with a new context: the card manager's SELECT and the
  // GET DATA of the identifier, no probe.
  const int status = tl::testing::RunInChild([&] {
    card_.sim->ClearLog();
    DRXCARDContext other = NewContext();
    uint32_t found = 99;
    if (identify_(&other, 0, 0, &found, 0, 0) != 0 || found != TLJSCRFS_EDGE_V2) return 1;
    (void)cacheEnd_();
    const auto log = card_.sim->Log();
    if (log.size() != 2 || log[0].command[1] != 0xA4 || log[1].command[1] != 0xCA) return 2;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(ChooserPcsc, NullEdgeAndLostCardHandle) {
  DRXCARDContext ctx = NewContext();
  EXPECT_EQ(identify_(&ctx, 0, 0, nullptr, 0, 0), DRXCARD_BADPARAM);
  // A card handle the PC/SC layer does not know: no identifier, which the
  // layer takes as a lost handle.
  ctx.cardHandle = 12345;
  uint32_t edge = 99;
  EXPECT_EQ(identify_(&ctx, 0, 0, &edge, 0, 0), DRXCARD_NOSN);
}

}  // namespace
