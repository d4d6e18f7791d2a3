// The built module as the card-service layer drives it: a simulated card
// behind the fake PC/SC library, a real cache daemon, the module opened by
// path (TL_GSCV2_MODULE_PATH) and a connection record like the layer's.
#pragma once

#include <dlfcn.h>

#include <cstring>
#include <memory>
#include <utility>

#include <gtest/gtest.h>

#include "cached_harness.h"
#include "drxcard.h"
#include "drxcom.h"
#include "registry_fixture.h"
#include "tl/fakepcsc.h"
#include "tl/sim/card_manager.h"
#include "tl/sim/sim_card.h"
#include "tl/test_support.h"

namespace tl::gsc::testing {

class PcscModuleFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    if (handle_ != nullptr) {
      Fn<int32_t (*)()>("DRXCARDCacheEnd")();
      dlclose(handle_);
    }
    if (cardHandle_ >= 0) (void)drxcomCardDisconnect(context_, cardHandle_);
    if (context_ >= 0) (void)drxcomReleaseContext(context_);
  }

  // Writes the registry and starts the cache daemon.
  void StartRig(const RegistryFixture& registry = {}) {
    registry.Write(root_);
    daemon_ = std::make_unique<tl::cached::testing::DaemonProcess>();
    ASSERT_TRUE(daemon_->ready());
  }

  // Inserts the card, connects to it, opens the module and runs
  // DRXCARDConnect (and DRXCARDInitialize when asked) on a fresh ctx_.
  void ConnectModule(std::shared_ptr<tl::sim::SimCard> card, bool initialize) {
    sim_ = std::move(card);
    tl::fakepcsc::InsertCard("Sim Reader 0", sim_);
    ASSERT_EQ(drxcomEstablishContext(&context_), 0u);
    ASSERT_EQ(drxcomCardConnect(context_, &cardHandle_, DRXCOM_SHARE_SHARED, "Sim Reader 0"), 0u);
    handle_ = dlopen(tl::testing::BuiltFile(TL_GSCV2_MODULE_PATH), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    ctx_ = NewContext();
    ASSERT_EQ(Fn<int32_t (*)(PDRXCARDContext)>("DRXCARDConnect")(&ctx_), 0);
    if (initialize) {
      ASSERT_EQ(Initialize(&ctx_), 0);
    }
  }

  // The record the layer prepares for a new connection, with the card's
  // identifier.
  DRXCARDContext NewContext() const {
    DRXCARDContext ctx{};
    ctx.cardHandle = static_cast<uint32_t>(cardHandle_);
    ctx.contextHandle = static_cast<uint32_t>(context_);
    ctx.dataCacheHandle = DRXCARD_NO_CACHE_HANDLE;
    ctx.loginCacheHandle = DRXCARD_NO_CACHE_HANDLE;
    ctx.layerFlag = -1;
    const tl::sim::Bytes cuid = sim_->Manager().GetCplc().Cuid();
    std::memcpy(ctx.cuid, cuid.data(), cuid.size());
    ctx.cuidLength = static_cast<uint32_t>(cuid.size());
    return ctx;
  }

  int32_t Initialize(DRXCARDContext* ctx) {
    using Init = int32_t (*)(PDRXCARDContext, uint8_t, uint8_t, const char*, uint32_t, const char*, uint32_t, uint32_t);
    return Fn<Init>("DRXCARDInitialize")(ctx, 0, 0, "Tolvane", 7, "Sim GSC", 7, 0);
  }

  template <typename F>
  F Fn(const char* name) {
    auto f = reinterpret_cast<F>(dlsym(handle_, name));
    EXPECT_NE(f, nullptr) << name;
    return f;
  }

  tl::testing::TempRoot root_;
  tl::fakepcsc::Scope fake_;
  std::unique_ptr<tl::cached::testing::DaemonProcess> daemon_;
  std::shared_ptr<tl::sim::SimCard> sim_;
  DRXCOMCONTEXT context_ = -1;
  VirtualCardDataID cardHandle_ = -1;
  void* handle_ = nullptr;
  DRXCARDContext ctx_{};
};

}  // namespace tl::gsc::testing
