// The card-operation frame on the fake module: the access right and the
// PIN, the card-edge recovery, the second authentication, the closing
// logout and the code mapping, as tables.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "frame_fixture.h"

namespace tl::drxh {
namespace {

using testing::AuthCall;
using testing::FrameTest;
using testing::LogoutCall;
using Calls = std::vector<std::string>;

constexpr uint32_t kCredential = 0x01060001;
constexpr const char* kSign = "DRXCARDRSARawPrivateSign";
constexpr const char* kAsk = "DRXCARDGetActionAccessRight";
constexpr const char* kInit = "DRXCARDInitialize";  // a card-edge refresh initialises the module bound anew

// A raw signature through the frame (action 8 on the credential, usage 0).
CardOperation Signature(Frame frame, int32_t defaultRight = kRightFree) {
  CardOperation op;
  op.frame = frame;
  op.action = kActionPrivateKey;
  op.credential = kCredential;
  op.defaultRight = defaultRight;
  // A signature has its own usage instead of the default kUsageOther, so the expected records
  // below also prove that the operation's usage reaches both the authentication and the logout.
  op.usage = kUsageSignature;
  op.call = [](const DRXCARDFunc& m, DRXCARDContext* dc) {
    uint8_t data[4] = {1, 2, 3, 4}, out[8] = {};
    uint32_t outLength = sizeof out;
    return Invoke<&ModuleEntries::DRXCARDRSARawPrivateSign>(m, dc, kCredential, data, 4u, out, &outLength);
  };
  return op;
}

// The values follow the arguments of the frame's authenticate call in order: handle 0, usage, key
// reference 1, no PIN handed over (false), length 0, then 1, the cache type and two zeros.
// Changing that call in InTransaction means changing this record too.
AuthCall First(int32_t cacheType) { return {0, kUsageSignature, 1, false, 0, 1, cacheType, 0, 0}; }
// The authentication after a denial differs from the first in its last value, 1, and its cache
// type is 0 whatever the right was.
AuthCall Second() { return {0, kUsageSignature, 1, false, 0, 1, 0, 0, 1}; }
const LogoutCall kLogout{0, 1, kUsageSignature, 1};

// ---- the access right decides the authentication --------------------------

struct RightCase {
  const char* name;
  int32_t right;  // what the module answers; -1: it writes none
  // Also decides the expected logout: a row with no authentication expects none, a row with one
  // expects exactly one.
  std::vector<AuthCall> auths;
};

class FrameRight : public FrameTest, public ::testing::WithParamInterface<RightCase> {};

TEST_P(FrameRight, RunCardOperation_AuthenticatesForPinRightsOnly) {
  const RightCase& c = GetParam();
  Connect();
  module_->SetRight(c.right);
  EXPECT_EQ(RunCardOperation(handle_, Signature(Frame::kAuthorising)), DRXH_OK);
  EXPECT_EQ(Auth().auths, c.auths);
  EXPECT_EQ(Auth().logouts, c.auths.empty() ? std::vector<LogoutCall>{} : std::vector<LogoutCall>{kLogout});
  // Compares the whole call list, so a second access-right question or a repeated signature would
  // fail the row as well.
  EXPECT_EQ(module_->Calls(), (Calls{kAsk, kSign}));
  // Action and credential must reach the module unchanged, since it judges the right by them.
  EXPECT_EQ(module_->Questions(), (std::vector<std::pair<uint32_t, uint32_t>>{{kActionPrivateKey, kCredential}}));
}

// Rights 204, 208 and 214 sit directly beside accepted values and would expose a check written as
// a range, such as 205 to 215. Only 205 expects cache type 2. In the last row the module succeeds
// without writing a right, so the frame keeps its start value -1 and asks for no PIN.
INSTANTIATE_TEST_SUITE_P(Rights, FrameRight,
                         ::testing::Values(RightCase{"R205CacheType2", 205, {First(2)}},
                                           RightCase{"R206", 206, {First(0)}},
                                           RightCase{"R207", 207, {First(0)}},
                                           RightCase{"R215", 215, {First(0)}},
                                           RightCase{"R200", 200, {}}, RightCase{"R204", 204, {}},
                                           RightCase{"R208", 208, {}}, RightCase{"R214", 214, {}},
                                           RightCase{"None", -1, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FrameTest, RunCardOperation_ModuleWithoutAccessRightUsesTheDefaultRight) {
  Connect();
  // Without the entry point AccessRight answers the operation's default: 206 authenticates in the
  // first half, 200 does not in the second. The question is also absent from the call list.
  Entries().DRXCARDGetActionAccessRight = nullptr;
  EXPECT_EQ(RunCardOperation(handle_, Signature(Frame::kAuthorising, kRightPin)), DRXH_OK);
  EXPECT_EQ(Auth().auths, (std::vector<AuthCall>{First(0)}));
  EXPECT_EQ(Auth().logouts, (std::vector<LogoutCall>{kLogout}));
  EXPECT_EQ(module_->Calls(), (Calls{kSign}));

  // Both records are emptied so that the second half sees only its own calls.
  Auth() = {};
  module_->ClearCalls();
  EXPECT_EQ(RunCardOperation(handle_, Signature(Frame::kAuthorising, kRightFree)), DRXH_OK);
  EXPECT_TRUE(Auth().auths.empty());
  EXPECT_TRUE(Auth().logouts.empty());
}

TEST_F(FrameTest, RunCardOperation_FailedAccessRightQuestionUsesTheDefaultRight) {
  Connect();
  // The module's right 200 and the default 206 differ on purpose: the authentication below can
  // only come from the default, which proves that a failed question is not used for its value.
  module_->SetRight(200);
  module_->Answer(kAsk, {DRXCARD_READFAILURE});
  EXPECT_EQ(RunCardOperation(handle_, Signature(Frame::kAuthorising, kRightPin)), DRXH_OK);
  EXPECT_EQ(Auth().auths, (std::vector<AuthCall>{First(0)}));
}

// ---- module answers: card-edge recovery, second authentication, mapping ---

struct AnswerCase {
  const char* name;
  Frame frame;
  int32_t right;
  std::vector<int32_t> module;  // answers of the signing entry point, then 0
  std::vector<int32_t> auth;    // answers of the authentication double, then 0
  int32_t result;
  Calls calls;
  std::vector<AuthCall> auths;
  // True as soon as one authentication succeeded, even if the operation or a later authentication
  // failed.
  bool logout;
};

class FrameAnswer : public FrameTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(FrameAnswer, RunCardOperation_RecoversOnceAndMaps) {
  const AnswerCase& c = GetParam();
  Connect();
  module_->SetRight(c.right);
  // The answers are used up in order, one for each call of the signing entry point, including
  // those after a refresh or a second authentication.
  module_->Answer(kSign, c.module);
  Auth().answers.assign(c.auth.begin(), c.auth.end());
  EXPECT_EQ(RunCardOperation(handle_, Signature(c.frame)), c.result);
  EXPECT_EQ(module_->Calls(), c.calls);
  EXPECT_EQ(Auth().auths, c.auths);
  EXPECT_EQ(Auth().logouts, c.logout ? std::vector<LogoutCall>{kLogout} : std::vector<LogoutCall>{});
}

// The call lists tell the recoveries apart: kInit marks a card-edge refresh, a further kSign
// without it a retry after authentication. In WrongEdgeThenDeniedNoSecondRefresh the first call
// meets a wrong edge, the refresh initialises, the second call is denied, the PIN is given, and
// the third call's wrong edge is final: it maps to DRXH_ERROR with no second kInit. In
// SecondAuthenticationFailsAfterFirstLogsOut right 206 authenticates first, so the logout is due
// although the second authentication is cancelled. The rows with right 206 in the retry and plain
// frames show that the right is not asked there.
INSTANTIATE_TEST_SUITE_P(
    Answers, FrameAnswer,
    ::testing::Values(
        AnswerCase{"WrongEdgeRefreshesOnce", Frame::kAuthorising, 200, {DRXCARD_WRONGCARDEDGE}, {}, DRXH_OK,
                   {kAsk, kSign, kInit, kSign}, {}, false},
        AnswerCase{"WrongEdgeTwiceIsError", Frame::kAuthorising, 200,
                   {DRXCARD_WRONGCARDEDGE, DRXCARD_WRONGCARDEDGE, DRXCARD_WRONGCARDEDGE}, {}, DRXH_ERROR,
                   {kAsk, kSign, kInit, kSign}, {}, false},
        AnswerCase{"DeniedAuthenticatesOnce", Frame::kAuthorising, 200, {DRXCARD_ACCESSDENIED}, {}, DRXH_OK,
                   {kAsk, kSign, kSign}, {Second()}, true},
        AnswerCase{"DeniedTwiceIsNotAuthenticated", Frame::kAuthorising, 200,
                   {DRXCARD_ACCESSDENIED, DRXCARD_ACCESSDENIED, DRXCARD_ACCESSDENIED}, {},
                   DRXH_NOT_AUTHENTICATED, {kAsk, kSign, kSign}, {Second()}, true},
        AnswerCase{"DeniedAfterTheFirstAuthentication", Frame::kAuthorising, 206, {DRXCARD_ACCESSDENIED}, {},
                   DRXH_OK, {kAsk, kSign, kSign}, {First(0), Second()}, true},
        AnswerCase{"WrongEdgeThenDeniedNoSecondRefresh", Frame::kAuthorising, 200,
                   {DRXCARD_WRONGCARDEDGE, DRXCARD_ACCESSDENIED, DRXCARD_WRONGCARDEDGE}, {}, DRXH_ERROR,
                   {kAsk, kSign, kInit, kSign, kSign}, {Second()}, true},
        AnswerCase{"FirstAuthenticationFailsNoCallNoLogout", Frame::kAuthorising, 206, {}, {DRXH_BAD_AUTH},
                   DRXH_BAD_AUTH, {kAsk}, {First(0)}, false},
        AnswerCase{"SecondAuthenticationFailsNoLogout", Frame::kAuthorising, 200, {DRXCARD_ACCESSDENIED},
                   {DRXH_CANCELLED}, DRXH_CANCELLED, {kAsk, kSign}, {Second()}, false},
        AnswerCase{"SecondAuthenticationFailsAfterFirstLogsOut", Frame::kAuthorising, 206,
                   {DRXCARD_ACCESSDENIED}, {DRXH_OK, DRXH_CANCELLED}, DRXH_CANCELLED, {kAsk, kSign},
                   {First(0), Second()}, true},
        AnswerCase{"BufferTooSmall", Frame::kAuthorising, 200, {DRXCARD_BUFFERTOOSMALL}, {},
                   DRXH_INSUFFICIENT_BUFFER, {kAsk, kSign}, {}, false},
        AnswerCase{"RetryFrameAsksNoRight", Frame::kRetry, 206, {DRXCARD_ACCESSDENIED}, {}, DRXH_OK,
                   {kSign, kSign}, {Second()}, true},
        AnswerCase{"PlainFrameNeverAuthenticates", Frame::kPlain, 206, {DRXCARD_ACCESSDENIED}, {},
                   DRXH_NOT_AUTHENTICATED, {kSign}, {}, false},
        AnswerCase{"PlainFrameRefreshesOnce", Frame::kPlain, 206, {DRXCARD_WRONGCARDEDGE, DRXCARD_CARDLOCKED},
                   {}, DRXH_CARD_LOCKED, {kSign, kInit, kSign}, {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- hooks and the handle --------------------------------------------------

TEST_F(FrameTest, RunCardOperation_AfterStepRunsOnlyOnSuccessAndGivesTheResult) {
  Connect();
  CardOperation op = Signature(Frame::kPlain);
  int after = 0;
  op.after = [&](int32_t cnx, DRXCARDContext*) {
    // In this fixture the connection index and the handle are the same number.
    EXPECT_EQ(cnx, static_cast<int32_t>(handle_));
    ++after;
    // The module answered 0, so this failure code can reach the caller only through the after
    // step.
    return DRXH_WRITE_FAILURE;
  };
  EXPECT_EQ(RunCardOperation(handle_, op), DRXH_WRITE_FAILURE);
  module_->Answer(kSign, {DRXCARD_READFAILURE});
  EXPECT_EQ(RunCardOperation(handle_, op), DRXH_READ_FAILURE);
  // Still 1 after two operations: the second one failed in the module and skipped the hook.
  EXPECT_EQ(after, 1);
}

TEST_F(FrameTest, RunCardOperation_ContextGoesBackUnlessStoredOnSuccessOnly) {
  Connect();
  CardOperation op = Signature(Frame::kPlain);
  // The call changes the local context and then fails, so the connection shows whether the copy
  // was stored back.
  op.call = [](const DRXCARDFunc&, DRXCARDContext* dc) {
    dc->profile[0] = 0x5A;
    return DRXCARD_READFAILURE;
  };
  op.storeOnSuccessOnly = true;
  EXPECT_EQ(RunCardOperation(handle_, op), DRXH_READ_FAILURE);
  // The changed copy was dropped, so the connection keeps its old byte.
  EXPECT_EQ(L().cnx[handle_].profile[0], 0);
  op.storeOnSuccessOnly = false;
  EXPECT_EQ(RunCardOperation(handle_, op), DRXH_READ_FAILURE);
  EXPECT_EQ(L().cnx[handle_].profile[0], 0x5A);
}

TEST_F(FrameTest, RunCardOperation_UnknownHandleAndBeforeHookEndBeforeAnyCall) {
  Connect();
  // SearchCnx finds no connection for this handle, so the frame ends before the hooks and the
  // transaction.
  EXPECT_EQ(RunCardOperation(handle_ + 5, Signature(Frame::kAuthorising)), DRXH_INVALID_HANDLE);
  CardOperation op = Signature(Frame::kAuthorising, kRightPin);
  // The default right would call for a PIN, yet the hook's code ends the operation before the
  // transaction begins.
  op.before = [](const DRXCARDFunc&) { return DRXH_NOT_IMPLEMENTED; };
  EXPECT_EQ(RunCardOperation(handle_, op), DRXH_NOT_IMPLEMENTED);
  op.before = nullptr;
  // This one ends inside the transaction, but still ahead of the access-right question.
  op.absent = [](const DRXCARDFunc&) { return true; };
  EXPECT_EQ(RunCardOperation(handle_, op), DRXH_OK);
  // Nothing was cleared in between, so the empty records cover all three operations above.
  EXPECT_TRUE(module_->Calls().empty());
  EXPECT_TRUE(Auth().auths.empty());
}

TEST_F(FrameTest, RunCardOperation_MissingEntryPointIsError) {
  Connect();
  Entries().DRXCARDRSARawPrivateSign = nullptr;
  EXPECT_EQ(RunCardOperation(handle_, Signature(Frame::kAuthorising)), DRXH_ERROR);
}

// ---- the real authentication and logout drivers ------------------------------

struct RealCase {
  const char* name;
  int32_t right;
  std::vector<int32_t> sign;  // answers of the signing entry point
  const char* prompt;         // body of the prompt script
  int32_t result;
  bool signs;                 // the signing entry point answered 0 once
};

class FrameRealAuth : public FrameTest, public ::testing::WithParamInterface<RealCase> {};

TEST_P(FrameRealAuth, RunCardOperation_PromptedPinReachesTheModuleBeforeTheOperation) {
  const RealCase& c = GetParam();
  // Puts the real drivers back in place of the doubles. The frame asks Drivers() at each use, so
  // this takes effect for the next operation.
  Drivers() = saved_;
  Connect();
  ASSERT_TRUE(tl::cached::testing::InstallPromptScript(c.prompt));
  // One PIN credential of lengths 4 to 8 without the weak rule, not yet
  // verified on the card.
  module_->SetCredentials(DRXCARD_FAMILY_PIN, 24, 1);
  module_->SetAttribute(214, 4);
  module_->SetAttribute(213, 8);
  module_->SetAttribute(212, 0);
  module_->Answer("DRXCARDPinVerifiedCheck", {DRXCARD_ACCESSDENIED, DRXCARD_ACCESSDENIED});
  module_->SetRight(c.right);
  // For the denial row the first signature is refused and later ones answer 0; an empty list lets
  // the first one succeed.
  module_->Answer(kSign, c.sign);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(RunCardOperation(handle_, Signature(Frame::kAuthorising)), c.result);
  // No prompt shown: the caller is told why, once; a cancel says nothing.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            c.result == DRXH_NOT_AUTHENTICATED
                ? "libdrxhat: no PIN prompt: the cache daemon tlcached showed no prompt for this process (no "
                  "display or terminal it may use, or this user's prompts are at their limit); its log says "
                  "which\n"
                : "");
  const Calls calls = module_->Calls();
  const auto login = std::find(calls.begin(), calls.end(), "DRXCARDLogin");
  // The last signature is searched from the end, because in the denial row the first one comes
  // before the login and proves nothing.
  const auto lastSign = std::find(calls.rbegin(), calls.rend(), kSign);
  if (c.signs) {
    ASSERT_NE(login, calls.end());
    ASSERT_NE(lastSign, calls.rend());
    // Turns the reverse iterator into a forward index. With the calls question, login, signature
    // the last signature gives 3 - 0 - 1 = 2 and the login stands at 1, so the PIN came first.
    EXPECT_LT(login - calls.begin(), calls.rend() - lastSign - 1);
  } else {
    // Without a PIN from the prompt the module must not see a login at all.
    EXPECT_EQ(login, calls.end());
  }
}

// The script's output is the PIN: 2580 has four digits and so fits the lengths 4 to 8 set above.
// Exit codes 1 and 3 both end as cancelled, while 4 ends as not authenticated and is the one case
// that expects the message on stderr.
INSTANTIATE_TEST_SUITE_P(
    RealDrivers, FrameRealAuth,
    ::testing::Values(RealCase{"PinRightPrompts", 206, {}, "printf 2580", DRXH_OK, true},
                      RealCase{"DenialPromptsAndRetries", 200, {DRXCARD_ACCESSDENIED}, "printf 2580", DRXH_OK, true},
                      RealCase{"CancelledPromptNoOperation", 206, {}, "exit 1", DRXH_CANCELLED, false},
                      RealCase{"TimedOutPromptNoOperation", 206, {}, "exit 3", DRXH_CANCELLED, false},
                      // tlpinprompt's answer when no dialog can be shown (no display or terminal).
                      RealCase{"PromptNotShownNoOperation", 206, {}, "exit 4", DRXH_NOT_AUTHENTICATED, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tl::drxh
