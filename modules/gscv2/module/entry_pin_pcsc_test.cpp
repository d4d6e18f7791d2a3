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
#include "pcsc_module_fixture.h"
#include "registry_fixture.h"
#include "tl/fakepcsc.h"
#include "tl/sim/card_manager.h"
#include "tl/sim/gscv2_card.h"
#include "tl/sim/gscv2_pin.h"
#include "tl/test_support.h"

namespace {

using tl::sim::Bytes;

class EntryPinTest : public tl::gsc::testing::PcscModuleFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartRig());
    card_ = tl::sim::MakeGscV2Card();
  }
  void Connect() { ConnectModule(card_.sim, true); }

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

  tl::sim::GscV2Card card_;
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

TEST_F(EntryPinTest, DRXCARDLogin_SessionKeysAreNotServedToAnotherUser) {
  if (!tl::testing::CanSwitchUser()) GTEST_SKIP() << "needs root";
  tl::sim::AddGscSecureMessaging(card_);
  Connect();
  ASSERT_EQ(Login(&ctx_, tl::sim::kGscTestPin), 0);
  // Another user's process on the same card and daemon gets no session
  // record, so it runs a key exchange of its own.
  const int status = tl::testing::RunAsUser(tl::testing::kOtherUid, [&] {
    // Its own connection to the daemon, not the one inherited by the fork.
    Fn<int32_t (*)()>("DRXCARDCacheEnd")();
    card_.sim->ClearLog();
    DRXCARDContext other = NewContext();
    (void)Verified(&other, nullptr);
    return Count("0086") == 1 ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
