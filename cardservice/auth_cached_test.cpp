// Authentication and logout with PIN caching on (the policy allows storing
// and reusing for every usage): the card is logged out after each login and
// the cached PIN logs it in again; the explicit logout, a wrong PIN and a
// card-removal notice drop the cached PINs; a PIN that no card checked is
// never kept. Caching is read once per process, so these tests have a
// program of their own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth.h"
#include "auth_fixture.h"

namespace tl::drxh {
namespace {

using testing::kCachingOn;

class CachedAuth : public testing::AuthTest {
 protected:
  DRXHCnxHandle StartAndConnect() {
    StartLayer("", kCachingOn);
    InsertSilentCard();
    return Connect();
  }
  static int32_t Login(DRXHCnxHandle handle, const std::string& pin, int32_t keyRef = 1) {
    return DRXHLogin(handle, keyRef, reinterpret_cast<const uint8_t*>(pin.data()), static_cast<uint32_t>(pin.size()));
  }
};

TEST_F(CachedAuth, DRXHLogin_LogsTheCardOutAndTheCachedPinLogsItInAgain) {
  const DRXHCnxHandle handle = StartAndConnect();
  InstallPrompt("271828");
  ASSERT_EQ(IsPinCachingAllowed(), 1);
  ASSERT_EQ(Login(handle, "271828"), 0);
  EXPECT_EQ(CallsOf("DRXCARDLogin"), 1);
  EXPECT_EQ(CallsOf("DRXCARDLogout"), 1);  // the internal logout, login data kept
  EXPECT_EQ(Cached(handle), 1);
  // A cached PIN counts as verified, without asking the card.
  module_->ClearCalls();
  int32_t tries = 5;
  EXPECT_EQ(DRXHPinVerifiedCheck(handle, 1, &tries), 0);
  EXPECT_EQ(tries, -1);
  EXPECT_TRUE(module_->Calls().empty());
  // The next authentication without a PIN uses it: no prompt, even silent.
  ASSERT_EQ(DRXHSetSilentMode(handle, 1), 0);
  EXPECT_EQ(DRXHAuthenticate(handle, 0, 1, nullptr, 0, 1), 0);
  EXPECT_EQ(CallsOf("DRXCARDLogin"), 1);
  EXPECT_EQ(CallsOf("DRXCARDLogout"), 1);
  EXPECT_EQ(Prompts(), 0);
}

TEST_F(CachedAuth, DRXHAuthenticate_PromptedOnceThenFromTheCache) {
  const DRXHCnxHandle handle = StartAndConnect();
  InstallPrompt("271828");
  module_->Answer("DRXCARDPinVerifiedCheck", {DRXCARD_ACCESSDENIED});
  EXPECT_EQ(DRXHAuthenticate(handle, 0, 1, nullptr, 0, 1), 0);
  EXPECT_EQ(Prompts(), 1);
  EXPECT_EQ(DRXHAuthenticate(handle, 1, 1, nullptr, 0, 1), 0);
  EXPECT_EQ(DRXHAuthenticate(handle, 4, 1, nullptr, 0, 1), 0);
  EXPECT_EQ(Prompts(), 1);
  EXPECT_EQ(CallsOf("DRXCARDLogin"), 3);
}

TEST_F(CachedAuth, DRXHAuthenticate_WrongPinDropsTheCachedPins) {
  const DRXHCnxHandle handle = StartAndConnect();
  ASSERT_EQ(Login(handle, "271828"), 0);
  ASSERT_EQ(Cached(handle), 1);
  module_->Answer("DRXCARDLogin", {DRXCARD_BADAUTHENTICATION});
  EXPECT_EQ(Login(handle, "314159"), DRXH_BAD_AUTH);
  EXPECT_EQ(Cached(handle), 0);
}

// The modules answer their PIN 2 without any card command: such a PIN is
// never kept, given, prompted or stored after a PIN change.
TEST_F(CachedAuth, AuthAuthenticate_PinNoCardCheckedIsNeverCached) {
  const DRXHCnxHandle handle = StartAndConnect();
  InstallPrompt("999999");
  for (int32_t keyRef : {0, 2}) {
    EXPECT_EQ(Login(handle, "123456", keyRef), 0) << keyRef;
    EXPECT_EQ(Cached(handle, keyRef), 0) << keyRef;
    module_->Answer("DRXCARDPinVerifiedCheck", {DRXCARD_NOTSUPPORTED});
    EXPECT_EQ(DRXHAuthenticate(handle, 4, keyRef, nullptr, 0, 1), 0) << keyRef;
    EXPECT_EQ(Cached(handle, keyRef), 0) << keyRef;
    const uint8_t pin[] = {'9', '9'};
    EXPECT_EQ(AuthUpdatePinCache(static_cast<int32_t>(handle), keyRef, pin, 2), 0);
    EXPECT_EQ(Cached(handle, keyRef), 0) << keyRef;
  }
  EXPECT_EQ(Prompts(), 2);
  // The cardholder PIN is kept after a change.
  const uint8_t pin[] = {'1', '6', '1', '8', '0', '3'};
  EXPECT_EQ(AuthUpdatePinCache(static_cast<int32_t>(handle), 1, pin, 6), 0);
  EXPECT_EQ(Cached(handle, 1), 1);
  const std::string tooLong(64, '7');
  EXPECT_EQ(AuthUpdatePinCache(static_cast<int32_t>(handle), 1, reinterpret_cast<const uint8_t*>(tooLong.data()), 64),
            DRXH_PIN_INVALID_LENGTH);
}

TEST_F(CachedAuth, DRXHLogout_LogsOutAndDropsTheCachedPins) {
  const DRXHCnxHandle handle = StartAndConnect();
  ASSERT_EQ(Login(handle, "271828"), 0);
  module_->ClearCalls();
  EXPECT_EQ(DRXHLogout(handle, 1), 0);
  EXPECT_EQ(CallsOf("DRXCARDLogout"), 1);  // through the PIN cache's callback
  EXPECT_EQ(Cached(handle), 0);
}

TEST_F(CachedAuth, DRXHCardLogout_SelectedContainerStaysLoggedIn) {
  const DRXHCnxHandle handle = StartAndConnect();
  ASSERT_EQ(Login(handle, "271828"), 0);
  module_->ClearCalls();
  L().cnx[handle].containerLength = 4;
  EXPECT_EQ(DRXHCardLogout(handle, 1), 0);
  EXPECT_EQ(CallsOf("DRXCARDLogout"), 0);
  L().cnx[handle].containerLength = 0;
  EXPECT_EQ(DRXHCardLogout(handle, 1), 0);
  EXPECT_EQ(CallsOf("DRXCARDLogout"), 1);
  // The internal logout keeps the PIN.
  EXPECT_EQ(Cached(handle), 1);
}

TEST_F(CachedAuth, AuthCardRemovalNotify_DropsTheCardsPins) {
  const DRXHCnxHandle handle = StartAndConnect();
  ASSERT_EQ(Login(handle, "271828"), 0);
  ASSERT_EQ(Cached(handle), 1);
  EXPECT_EQ(AuthCardRemovalNotify(static_cast<int32_t>(handle)), 0);
  EXPECT_EQ(Cached(handle), 0);
}

// With caching on a PIN event drops the card's login data instead of
// logging it out.
TEST_F(CachedAuth, DRXHNotifyEvent_PinEventDropsTheLoginData) {
  const DRXHCnxHandle handle = StartAndConnect();
  const std::vector<uint8_t> id = module_->Cuid();
  EXPECT_EQ(DRXHNotifyEvent(id.data(), static_cast<uint32_t>(id.size()), 4), 0);
  EXPECT_EQ(CallsOf("DRXCARDLogout"), 0);
  EXPECT_NE(L().cnx[handle].loginCacheHandle, UINT32_MAX);
}

}  // namespace
}  // namespace tl::drxh
