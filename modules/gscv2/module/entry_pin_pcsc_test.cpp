// The PIN entry points of the built module on a simulated card behind the
// fake PC/SC library, with a real cache daemon shared by two processes.
#include <dlfcn.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cached_harness.h"
#include "drxcard.h"
#include "drxcom.h"
#include "registry_fixture.h"
#include "tl/fakepcsc.h"
#include "tl/sim/card_manager.h"
#include "tl/sim/gscv2_card.h"
#include "tl/sim/gscv2_pin.h"
#include "tl/test_support.h"

namespace {

using tl::sim::Bytes;

class EntryPinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tl::gsc::testing::RegistryFixture{}.Write(root_);
    daemon_ = std::make_unique<tl::cached::testing::DaemonProcess>();
    ASSERT_TRUE(daemon_->ready());
    card_ = tl::sim::MakeGscV2Card();
  }
  void TearDown() override {
    if (handle_ != nullptr) {
      Fn<int32_t (*)()>("DRXCARDCacheEnd")();
      dlclose(handle_);
    }
    if (cardHandle_ >= 0) (void)drxcomCardDisconnect(context_, cardHandle_);
    if (context_ >= 0) (void)drxcomReleaseContext(context_);
  }

  void Connect() {
    tl::fakepcsc::InsertCard("Sim Reader 0", card_.sim);
    ASSERT_EQ(drxcomEstablishContext(&context_), 0u);
    ASSERT_EQ(drxcomCardConnect(context_, &cardHandle_, DRXCOM_SHARE_SHARED, "Sim Reader 0"), 0u);
    handle_ = dlopen(TL_GSCV2_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    ctx_ = NewContext();
    ASSERT_EQ(Fn<int32_t (*)(PDRXCARDContext)>("DRXCARDConnect")(&ctx_), 0);
    using Init = int32_t (*)(PDRXCARDContext, uint8_t, uint8_t, const char*, uint32_t, const char*, uint32_t, uint32_t);
    ASSERT_EQ(Fn<Init>("DRXCARDInitialize")(&ctx_, 0, 0, "Tolvane", 7, "Sim GSC", 7, 0), 0);
  }

  DRXCARDContext NewContext() const {
    DRXCARDContext ctx{};
    ctx.cardHandle = static_cast<uint32_t>(cardHandle_);
    ctx.contextHandle = static_cast<uint32_t>(context_);
    ctx.dataCacheHandle = DRXCARD_NO_CACHE_HANDLE;
    ctx.loginCacheHandle = DRXCARD_NO_CACHE_HANDLE;
    ctx.layerFlag = -1;
    const Bytes cuid = card_.sim->Manager().GetCplc().Cuid();
    std::memcpy(ctx.cuid, cuid.data(), cuid.size());
    ctx.cuidLength = static_cast<uint32_t>(cuid.size());
    return ctx;
  }

  int32_t Login(DRXCARDContext* ctx, const Bytes& pin) {
    using LoginFn = int32_t (*)(PDRXCARDContext, int32_t, const uint8_t*, uint32_t);
    return Fn<LoginFn>("DRXCARDLogin")(ctx, 1, pin.data(), static_cast<uint32_t>(pin.size()));
  }
  int32_t Verified(DRXCARDContext* ctx, uint32_t* tries) {
    using Check = int32_t (*)(PDRXCARDContext, int32_t, uint32_t*);
    return Fn<Check>("DRXCARDPinVerifiedCheck")(ctx, 1, tries);
  }

  size_t Count(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& e : card_.sim->Log()) n += tl::sim::Hex(e.command).rfind(prefix, 0) == 0;
    return n;
  }

  template <typename F>
  F Fn(const char* name) {
    return reinterpret_cast<F>(dlsym(handle_, name));
  }

  tl::testing::TempRoot root_;
  tl::fakepcsc::Scope fake_;
  std::unique_ptr<tl::cached::testing::DaemonProcess> daemon_;
  tl::sim::GscV2Card card_;
  DRXCOMCONTEXT context_ = -1;
  VirtualCardDataID cardHandle_ = -1;
  void* handle_ = nullptr;
  DRXCARDContext ctx_{};
};

TEST_F(EntryPinTest, DRXCARDLogin_PlainVerifyCheckAndLogout) {
  tl::sim::GscPin& pin = tl::sim::AddGscPin(card_);
  Connect();
  uint32_t tries = 0;
  EXPECT_EQ(Login(&ctx_, Bytes(6, '0')), DRXCARD_BADAUTHENTICATION);
  EXPECT_EQ(Verified(&ctx_, &tries), DRXCARD_ACCESSDENIED);
  EXPECT_EQ(tries, 2u);
  card_.sim->ClearLog();
  ASSERT_EQ(Login(&ctx_, tl::sim::kGscTestPin), 0);
  EXPECT_TRUE(pin.Verified());
  EXPECT_EQ(Count("8020000008"), 1u);
  EXPECT_EQ(Count(std::string(26, 'F')), 1u);  // the filler went through the PC/SC layer
  EXPECT_EQ(Verified(&ctx_, &tries), 0);
  using LogoutFn = int32_t (*)(PDRXCARDContext, int32_t, uint32_t);
  ASSERT_EQ(Fn<LogoutFn>("DRXCARDLogout")(&ctx_, 1, 1), 0);
  EXPECT_FALSE(pin.Verified());
  using Header = int32_t (*)(PDRXCARDContext, int32_t, uint8_t*, uint32_t*);
  uint8_t header[5];
  uint32_t length = sizeof header;
  ASSERT_EQ(Fn<Header>("DRXCARDGetChangePinAPDU")(&ctx_, 1, header, &length), 0);
  EXPECT_EQ(tl::sim::Hex(Bytes(header, header + 5)), "8024010010");
  using Response = int32_t (*)(PDRXCARDContext, uint16_t);
  EXPECT_EQ(Fn<Response>("DRXCARDGetLoginResponse")(&ctx_, 0x6A80), DRXCARD_COMMUNICATIONERROR);
}

TEST_F(EntryPinTest, DRXCARDLogin_SessionIsReusedByAnotherProcess) {
  tl::sim::GscSecureMessaging& sm = tl::sim::AddGscSecureMessaging(card_);
  Connect();
  ASSERT_EQ(Login(&ctx_, tl::sim::kGscTestPin), 0);
  EXPECT_EQ(Count("0086"), 1u);
  EXPECT_EQ(sm.State()->opened, 1);
  // Another process (same card, same daemon) finds the session in the cache:
  // no key exchange, and the card accepts its chaining value.
  const int status = tl::testing::RunInChild([&] {
    card_.sim->ClearLog();
    DRXCARDContext other = NewContext();
    if (Verified(&other, nullptr) != 0) return 1;
    if (Count("0086") != 0 || Count("8084") != 0) return 2;
    return Count("8420000010") == 1 ? 0 : 3;  // the query, encrypted padding and MAC
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
