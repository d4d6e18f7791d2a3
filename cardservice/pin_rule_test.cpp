// The access right of PIN initialisation and credential creation, and the
// authentication and logout it leads to, with recording driver doubles.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "frame_fixture.h"

namespace tl::drxh {
namespace {

using testing::AuthCall;
using testing::LogoutCall;
using Questions = std::vector<std::pair<uint32_t, uint32_t>>;

class CreationRule : public testing::FrameTest {
 protected:
  // The null PIN skips the length bounds and the PIN cache update, which leaves the access right
  // and the module call to be observed.
  int32_t InitPin(int32_t keyReference) {
    return DRXHPinInit(handle_, keyReference, nullptr, 0, 4, 8, 3, 0, 0, 0, nullptr, 0, 3, 0);
  }
  int32_t InitCredential() {
    int32_t pairs[2] = {201, 208};
    uint32_t credential = 0;
    return DRXHInitCredential(handle_, 1, 20, &credential, pairs, 1);
  }
};

// The module reads family and type from bits 24 to 31 and 16 to 23.
TEST_F(CreationRule, TheQuestionNamesTheCredentialsFamilyAndType) {
  Connect();
  ASSERT_EQ(InitPin(1), 0);
  ASSERT_EQ(InitPin(2), 0);
  ASSERT_EQ(InitCredential(), 0);
  // Family 3 and type 24 give 3 << 24 | 24 << 16 = 0x03180000. Key reference 2 asks with type 25,
  // hence 0x0319. The credential's family 1 becomes module family 2, and its type 20 is 0x14.
  EXPECT_EQ(module_->Questions(), (Questions{{1, 0x03180000}, {1, 0x03190000}, {1, 0x02140000}}));
  EXPECT_TRUE(Auth().auths.empty());
}

struct RightCase {
  const char* name;
  int32_t right;
  int32_t cacheType;  // -1: no authentication
};

class CreationRight : public CreationRule, public ::testing::WithParamInterface<RightCase> {};

TEST_P(CreationRight, ARightThatNeedsThePinAuthenticatesFirstAndLogsOutAfter) {
  Connect();
  module_->SetRight(GetParam().right);
  ASSERT_EQ(InitCredential(), 0);
  if (GetParam().cacheType < 0) {
    EXPECT_TRUE(Auth().auths.empty());
    EXPECT_TRUE(Auth().logouts.empty());
    return;
  }
  // Usage 4, key reference 1, no PIN handed over, prompting allowed, then the cache type under
  // test. The final 0 is the retry flag: this authentication comes before the first module call,
  // not after a denial.
  EXPECT_EQ(Auth().auths,
            (std::vector<AuthCall>{{static_cast<int32_t>(handle_), 4, 1, false, 0, 1, GetParam().cacheType, 0, 0}}));
  // The single logout comes from the destructor of Creation, as DRXHInitCredential makes none
  // itself.
  EXPECT_EQ(Auth().logouts, (std::vector<LogoutCall>{{static_cast<int32_t>(handle_), 1, 4, 1}}));
}

// Right 205 is the one that selects cache type 2. Rights 206 and 215 use 0, and 200 and 208 need
// no PIN.
INSTANTIATE_TEST_SUITE_P(Rights, CreationRight,
                         ::testing::Values(RightCase{"Free", 200, -1}, RightCase{"PinOnce", 205, 2},
                                           RightCase{"Pin", 206, 0}, RightCase{"Pin215", 215, 0},
                                           RightCase{"Other", 208, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CreationRule, ADenialAuthenticatesOnceAndCallsAgain) {
  Connect();
  // One denial is queued, so the second module call succeeds. The right itself asked for no PIN,
  // which leaves the denial as the sole cause of the authentication.
  module_->Answer("DRXCARDInitPin", {DRXCARD_ACCESSDENIED});
  ASSERT_EQ(InitPin(1), 0);
  ASSERT_EQ(Auth().auths.size(), 1u);
  EXPECT_EQ(Auth().auths[0].retry, 1);
  // The rule's logout of key reference 1, and the initialised PIN's.
  EXPECT_EQ(Auth().logouts, (std::vector<LogoutCall>{{static_cast<int32_t>(handle_), 1, 4, 1},
                                                     {static_cast<int32_t>(handle_), 1, 4, 1}}));
  // The second denial is final, because Run repeats the module call once and returns whatever that
  // answers.
  module_->Answer("DRXCARDInitPin", {DRXCARD_ACCESSDENIED, DRXCARD_ACCESSDENIED});
  EXPECT_EQ(InitPin(1), DRXH_NOT_AUTHENTICATED);
}

TEST_F(CreationRule, AFailedAuthenticationIsTheResultAndNothingIsCreated) {
  Connect();
  module_->SetRight(206);
  Auth().answers = {DRXH_CANCELLED};
  EXPECT_EQ(InitCredential(), DRXH_CANCELLED);
  // A logout is owed only after an authentication that succeeded.
  EXPECT_TRUE(Auth().logouts.empty());
  const std::vector<std::string> calls = module_->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "DRXCARDInitCredential"), 0);
}

}  // namespace
}  // namespace tl::drxh
