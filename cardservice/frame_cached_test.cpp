// The card-operation frame with PIN caching on (read once per process, so a
// program of its own): the cached PIN serves every later operation without a
// prompt, and a container-data operation drops the card's login data while
// no PIN is cached.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth_fixture.h"
#include "tlcache.h"

namespace tl::drxh {
namespace {

using testing::kCachingOn;

class CachedFrame : public testing::AuthTest {
 protected:
  DRXHCnxHandle StartAndConnect() {
    StartLayer("", kCachingOn);
    InsertSilentCard();
    const DRXHCnxHandle handle = Connect();
    EXPECT_EQ(IsPinCachingAllowed(), 1);
    return handle;
  }
  static int32_t Sign(DRXHCnxHandle handle) {
    const uint8_t data[4] = {1, 2, 3, 4};
    uint8_t out[8];
    uint32_t length = sizeof out;
    return DRXHRSARawPrivateSign(handle, 0x01140101, data, sizeof data, out, &length);
  }
  // Whether the connection's card holds login-data item 5.
  static bool LoginItem(DRXHCnxHandle handle) {
    return CacheIsDataPresent(5, 0, &L().cnx[handle].loginCacheHandle) == CACHE_OK;
  }
  static void PutLoginItem(DRXHCnxHandle handle) {
    const uint8_t item[3] = {7, 7, 7};
    ASSERT_EQ(CacheSetData(5, 0, &L().cnx[handle].loginCacheHandle, item, sizeof item), CACHE_OK);
  }
};

TEST_F(CachedFrame, DRXHRSARawPrivateSign_PromptedOnceThenTheCachedPinLogsInAgain) {
  const DRXHCnxHandle handle = StartAndConnect();
  InstallPrompt("271828");
  module_->SetRight(206);
  module_->Answer("DRXCARDPinVerifiedCheck", {DRXCARD_ACCESSDENIED, DRXCARD_ACCESSDENIED});
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Sign(handle), DRXH_OK) << i;
  EXPECT_EQ(Prompts(), 1);
  EXPECT_EQ(CallsOf("DRXCARDRSARawPrivateSign"), 3);
  // Each signature logged the card in with the PIN and out again after it.
  EXPECT_EQ(CallsOf("DRXCARDLogin"), 3);
  EXPECT_GE(CallsOf("DRXCARDLogout"), 3);
  const std::vector<std::string> calls = module_->Calls();
  EXPECT_EQ(calls.back(), "DRXCARDLogout");
}

TEST_F(CachedFrame, DRXHReadValue_DropsTheLoginDataOnlyWhileNoPinIsCached) {
  const DRXHCnxHandle handle = StartAndConnect();
  ASSERT_NE(L().cnx[handle].loginCacheHandle, UINT32_MAX);
  PutLoginItem(handle);
  uint8_t value[8];
  uint32_t length = sizeof value;
  ASSERT_EQ(DRXHReadValue(handle, 0x10, value, &length), DRXH_OK);
  EXPECT_FALSE(LoginItem(handle));
  EXPECT_NE(L().cnx[handle].loginCacheHandle, UINT32_MAX);  // looked up again

  const std::string pin = "271828";
  ASSERT_EQ(DRXHLogin(handle, 1, reinterpret_cast<const uint8_t*>(pin.data()), static_cast<uint32_t>(pin.size())),
            DRXH_OK);
  PutLoginItem(handle);
  length = sizeof value;
  ASSERT_EQ(DRXHReadValue(handle, 0x10, value, &length), DRXH_OK);
  EXPECT_TRUE(LoginItem(handle));
}

}  // namespace
}  // namespace tl::drxh
