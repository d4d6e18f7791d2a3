// Fixture of the end-to-end tests of the layer: the built libdrxhat.so,
// loaded after the test's roots are in place so that its initialiser reads
// this registry, connecting through real pcscd and vpcd to the realistic
// simulated GSC-IS v2 card, with the real libtljvscv2 bound by ATR and a real
// tlcached. The root holds the daemon's log, the trace and the card's APDU
// log. Runs under testing/e2e's rig.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "cached_harness.h"
#include "card_table_fixture.h"
#include "drxhat.h"
#include "registry_fixture.h"
#include "tl/e2e/vpcd_bridge.h"
#include "tl/sim/gscv2_realistic.h"
#include "tl/sim/log.h"
#include "tl/test_support.h"

namespace tl::drxh::testing {

class LayerE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    address_ = tl::e2e::RigAddress();
    if (!address_) GTEST_SKIP() << "runs under testing/e2e/pcscd-rig.sh";
    ASSERT_EQ(
        ::symlink(tl::testing::BuiltFile(TL_GSCV2_MODULE_PATH), root_.Path("lib/libtljvscv2.so").c_str()), 0);
    ASSERT_EQ(::symlink(tl::testing::BuiltFile(TL_CSP_LIBRARY_PATH), root_.Path("lib/libtlcsp.so").c_str()),
              0);
    tl::gsc::testing::RegistryFixture registry;
    registry.models = {{"GSC", 0x01, tl::sim::RealisticGscServices(), true}};
    registry.extra = tl::drxh::testing::CardTableText({tl::drxh::testing::SimGsc()}) +
                     "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenhold\\Tolvane\\DRXH\\DRXReaders]\n"
                     "\"GroupName\"=\"Tolvane Readers\"\n\n";
    registry.Write(root_);
    root_.EnableTrace();
    daemon_ = std::make_unique<tl::cached::testing::DaemonProcess>(root_.Path("cached.log"));
    ASSERT_TRUE(daemon_->ready());
    bridge_ = std::make_unique<tl::e2e::VpcdBridge>(real_.card.sim, *address_);
    ASSERT_TRUE(bridge_->Insert());
    layer_ = dlopen(tl::testing::BuiltFile(TL_DRXHAT_PATH), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(layer_, nullptr) << dlerror();
  }
  void TearDown() override {
    if (layer_ != nullptr) (void)Fn<decltype(&DRXHCacheEnd)>("DRXHCacheEnd")();
    // What a failed test's kept root shows beside the daemon's log and the
    // trace.
    root_.WriteFile("apdu.log", tl::sim::FormatLog(real_.card.sim->Log()));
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

}  // namespace tl::drxh::testing
