// End-to-end: the module reads the capability container of a simulated card
// through real pcscd and its vpcd reader (runs under testing/e2e's rig).
#include <dlfcn.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drxcard.h"
#include "drxcom.h"
#include "gscv2core.h"
#include "registry_fixture.h"
#include "tl/e2e/vpcd_bridge.h"
#include "tl/sim/card_manager.h"
#include "tl/sim/gscv2_card.h"
#include "tl/test_support.h"

namespace {

using tl::sim::Bytes;

// Builds the chain from the inside out: registry, simulated card, bridge to the reader, drxcom
// context, card connection and last the module. A step that fails or skips leaves the later
// handles at -1 or null, and TearDown reads those values to decide what to release.
class ModuleE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    auto address = tl::e2e::RigAddress();
    // GTEST_SKIP returns from SetUp at once and the test body does not run, but TearDown still
    // does.
    if (!address) GTEST_SKIP() << "runs under testing/e2e/pcscd-rig.sh";
    // Has to come before dlopen below, because the module reads its configuration while it is
    // being loaded.
    tl::gsc::testing::RegistryFixture{}.Write(root_);
    card_ = tl::sim::MakeGscV2Card();
    bridge_ = std::make_unique<tl::e2e::VpcdBridge>(card_.sim, *address);
    ASSERT_TRUE(bridge_->Insert());
    ASSERT_EQ(drxcomEstablishContext(&context_), 0u);
    const std::string reader = tl::e2e::RigReaderName() + " 00 00";
    // The reader reports the card a moment after the bridge connects: wait
    // (bounded) for its present state.
    uint32_t state = DRXCOM_STATE_UNAWARE;
    ASSERT_EQ(drxcomGetCardState(context_, 0, reader.c_str(), &state), 0u);
    // Each pass feeds the last seen state back in and asks again. Rounds 0 to 19 may wait; round
    // 20 fails the assertion and ends SetUp.
    for (int round = 0; !(state & DRXCOM_STATE_BITS & DRXCOM_STATE_PRESENT); ++round) {
      ASSERT_LT(round, 20);
      ASSERT_EQ(drxcomGetCardState(context_, 10000, reader.c_str(), &state), 0u);
    }
    const uint32_t rc = drxcomCardConnect(context_, &card_handle_, DRXCOM_SHARE_SHARED, reader.c_str());
    ASSERT_EQ(rc, 0u);
    module_ = dlopen(tl::testing::BuiltFile(TL_GSCV2_MODULE_PATH), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module_, nullptr) << dlerror();
  }
  void TearDown() override {
    // The module goes first, while the connection it worked on still exists; the bridge goes last,
    // after the connection and the context have been given up.
    if (module_ != nullptr) dlclose(module_);
    if (card_handle_ >= 0) (void)drxcomCardDisconnect(context_, card_handle_);
    if (context_ >= 0) (void)drxcomReleaseContext(context_);
    bridge_.reset();
  }

  tl::testing::TempRoot root_;
  tl::sim::GscV2Card card_;
  std::unique_ptr<tl::e2e::VpcdBridge> bridge_;
  DRXCOMCONTEXT context_ = -1;
  VirtualCardDataID card_handle_ = -1;
  void* module_ = nullptr;
};

TEST_F(ModuleE2e, Initialize_ReadsTheCapabilityContainerThroughPcscd) {
  DRXCARDContext ctx{};
  ctx.cardHandle = static_cast<uint32_t>(card_handle_);
  ctx.contextHandle = static_cast<uint32_t>(context_);
  ctx.dataCacheHandle = DRXCARD_NO_CACHE_HANDLE;
  ctx.loginCacheHandle = DRXCARD_NO_CACHE_HANDLE;
  ctx.layerFlag = -1;
  const Bytes cuid = card_.sim->Manager().GetCplc().Cuid();
  std::memcpy(ctx.cuid, cuid.data(), cuid.size());
  ctx.cuidLength = static_cast<uint32_t>(cuid.size());

  using Init = int32_t (*)(PDRXCARDContext, uint8_t, uint8_t, const char*, uint32_t, const char*, uint32_t, uint32_t);
  auto initialize = reinterpret_cast<Init>(dlsym(module_, "DRXCARDInitialize"));
  ASSERT_NE(initialize, nullptr);
  ASSERT_EQ(initialize(&ctx, 0, 0, nullptr, 0, nullptr, 0, 0), 0);

  tl::gsc::CccView view = tl::gsc::ContextCcc(&ctx);
  ASSERT_TRUE(view.Parsed());
  ASSERT_EQ(view.Count(), 1u);
  EXPECT_EQ(view.Url(0).appType, 4);
  EXPECT_EQ(view.Header().aca[0], 7);
  size_t reads = 0;
  // Byte 1 of a command is its INS. The size test keeps a one-byte command from being indexed past
  // its end, and the comparison adds 0 or 1 to the count.
  for (const auto& e : card_.sim->Log()) reads += e.command.size() > 1 && e.command[1] == 0x52;
  EXPECT_EQ(reads, 4u);  // two lengths, one block of each buffer
}

}  // namespace
