// A pcscd that went away (restart): the shared PC/SC context is closed once
// a call shows it gone, so that the next establish opens a new one.
#include <algorithm>
#include <string>
#include <vector>

#include "test_fixture.h"

namespace drxtest {
namespace {

enum class Call { kConnect, kListReaders, kCancel, kTransmit, kIsPresent, kBeginTransaction };

struct StaleCase {
  const char* name;
  Call call;
  Fn fn;  // where the result is injected
  LONG result;
  DRXCOMRESULT code;  // what the call answers
  bool closes;        // the shared context is replaced
};

class StaleContextTest : public DrxcomTest, public ::testing::WithParamInterface<StaleCase> {
 protected:
  // The PC/SC context the last connect went through.
  long ConnectContext() {
    const auto calls = fake::Calls(Fn::Connect);
    return calls.empty() ? 0 : calls.back().handle;
  }

  DRXCOMRESULT Run(Call call, VirtualCardDataID card) {
    uint32_t length = 0;
    VirtualCardDataID other = -1;
    switch (call) {
      case Call::kConnect: return drxcomCardConnect(ctx_, &other, DRXCOM_SHARE_SHARED, "R");
      case Call::kListReaders: return drxcomListReaders(ctx_, nullptr, nullptr, &length);
      case Call::kCancel: return drxcomCancel(ctx_);
      case Call::kTransmit: return Transmit(card, {0x00, 0xB0, 0x00, 0x00, 0x00});
      case Call::kIsPresent: return drxcomCardIsPresent(ctx_, card);
      case Call::kBeginTransaction: return drxcomCardBeginTransaction(ctx_, card);
    }
    return DRXCOM_PCSC_ERROR;
  }
};

TEST_P(StaleContextTest, CallAnswersItsCodeAndTheNextEstablishFollowsTheRule) {
  const StaleCase& c = GetParam();
  fake::InsertCard("R", kAtr, Ok);
  VirtualCardDataID card = Connect("R");
  const long before = ConnectContext();

  fake::Inject(c.fn, c.result);
  EXPECT_EQ(Run(c.call, card), c.code);

  DRXCOMCONTEXT next = 0;
  ASSERT_EQ(drxcomEstablishContext(&next), DRXCOM_SUCCESS);
  VirtualCardDataID fresh = -1;
  ASSERT_EQ(drxcomCardConnect(next, &fresh, DRXCOM_SHARE_SHARED, "R"), DRXCOM_SUCCESS);
  EXPECT_EQ(ConnectContext() != before, c.closes);
  bool released = false;
  for (const auto& r : fake::Calls(Fn::ReleaseContext)) released |= r.handle == before;
  EXPECT_EQ(released, c.closes);
  EXPECT_EQ(drxcomCardDisconnect(next, fresh), DRXCOM_SUCCESS);
  EXPECT_EQ(drxcomReleaseContext(next), DRXCOM_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Results, StaleContextTest,
    ::testing::Values(
        StaleCase{"ConnectNoService", Call::kConnect, Fn::Connect, SCARD_E_NO_SERVICE, DRXCOM_NO_SERVICE, true},
        StaleCase{"ConnectServiceStopped", Call::kConnect, Fn::Connect, SCARD_E_SERVICE_STOPPED,
                  DRXCOM_SERVICE_STOPPED, true},
        StaleCase{"ConnectInvalidContext", Call::kConnect, Fn::Connect, SCARD_E_INVALID_HANDLE,
                  DRXCOM_INVALID_HANDLE, true},
        StaleCase{"ConnectSharingViolation", Call::kConnect, Fn::Connect, SCARD_E_SHARING_VIOLATION,
                  DRXCOM_SHARING_VIOLATION, false},
        StaleCase{"ListReadersNoService", Call::kListReaders, Fn::ListReaders, SCARD_E_NO_SERVICE,
                  DRXCOM_NO_SERVICE, true},
        StaleCase{"CancelInvalidContext", Call::kCancel, Fn::Cancel, SCARD_E_INVALID_HANDLE, DRXCOM_INVALID_HANDLE,
                  true},
        StaleCase{"TransmitNoService", Call::kTransmit, Fn::Transmit, SCARD_E_NO_SERVICE, DRXCOM_NO_SERVICE, true},
        // On a card handle, an invalid handle is the card's, not the context's.
        StaleCase{"TransmitInvalidCardHandle", Call::kTransmit, Fn::Transmit, SCARD_E_INVALID_HANDLE,
                  DRXCOM_INVALID_HANDLE, false},
        StaleCase{"TransmitRemovedCard", Call::kTransmit, Fn::Transmit, SCARD_W_REMOVED_CARD, DRXCOM_CARD_REMOVED,
                  false},
        StaleCase{"IsPresentServiceStopped", Call::kIsPresent, Fn::Status, SCARD_E_SERVICE_STOPPED,
                  DRXCOM_SERVICE_STOPPED, true},
        StaleCase{"BeginTransactionNoService", Call::kBeginTransaction, Fn::BeginTransaction, SCARD_E_NO_SERVICE,
                  DRXCOM_NO_SERVICE, true}),
    [](const ::testing::TestParamInfo<StaleCase>& info) { return std::string(info.param.name); });

// An entry of a context that was already replaced fails again later: the
// new shared context stays.
TEST_F(DrxcomTest, StaleContext_OlderContextFailingLeavesTheNewOne) {
  fake::InsertCard("R", kAtr, Ok);
  fake::Inject(Fn::ListReaders, SCARD_E_NO_SERVICE);
  uint32_t length = 0;
  ASSERT_EQ(drxcomListReaders(ctx_, nullptr, nullptr, &length), DRXCOM_NO_SERVICE);
  DRXCOMCONTEXT next = 0;
  ASSERT_EQ(drxcomEstablishContext(&next), DRXCOM_SUCCESS);
  VirtualCardDataID card = -1;
  ASSERT_EQ(drxcomCardConnect(next, &card, DRXCOM_SHARE_SHARED, "R"), DRXCOM_SUCCESS);

  // The old entry's released PC/SC context answers an invalid handle.
  EXPECT_EQ(drxcomListReaders(ctx_, nullptr, nullptr, &length), DRXCOM_INVALID_HANDLE);
  Bytes out(300);
  uint32_t room = 300;
  const Bytes cmd = {0x00, 0xB0, 0x00, 0x00, 0x00};
  EXPECT_EQ(drxcomCardTransmit(next, card, cmd.data(), 5, out.data(), &room), DRXCOM_SUCCESS);
  EXPECT_EQ(drxcomListReaders(next, nullptr, nullptr, &length), DRXCOM_SUCCESS);
  EXPECT_EQ(drxcomCardDisconnect(next, card), DRXCOM_SUCCESS);
  EXPECT_EQ(drxcomReleaseContext(next), DRXCOM_SUCCESS);
}

// A wait whose own context finds the service gone takes the shared context
// established before it along, and the idle wait contexts.
TEST_F(DrxcomTest, StaleContext_WaitFindingServiceGoneClosesOlderContexts) {
  fake::InsertCard("R", kAtr, Ok);
  // A fresh shared context first, so that the wait's context is younger.
  fake::Inject(Fn::ListReaders, SCARD_E_NO_SERVICE);
  uint32_t length = 0;
  ASSERT_EQ(drxcomListReaders(ctx_, nullptr, nullptr, &length), DRXCOM_NO_SERVICE);
  drxcomReleaseContext(ctx_);
  ASSERT_EQ(drxcomEstablishContext(&ctx_), DRXCOM_SUCCESS);
  ASSERT_EQ(drxcomListReaders(ctx_, nullptr, nullptr, &length), DRXCOM_SUCCESS);
  const long shared = fake::Calls(Fn::ListReaders).back().handle;

  uint32_t state = DRXCOM_STATE_UNAWARE;
  ASSERT_EQ(drxcomGetCardState(ctx_, 0, "R", &state), DRXCOM_SUCCESS);  // leaves an idle wait context
  const long idleWait = fake::Calls(Fn::GetStatusChange).back().handle;
  fake::Inject(Fn::GetStatusChange, SCARD_E_NO_SERVICE);
  EXPECT_EQ(drxcomGetCardState(ctx_, 0, "R", &state), DRXCOM_NO_SERVICE);

  std::vector<long> released;
  for (const auto& r : fake::Calls(Fn::ReleaseContext)) released.push_back(r.handle);
  EXPECT_NE(std::find(released.begin(), released.end(), shared), released.end());
  EXPECT_NE(std::find(released.begin(), released.end(), idleWait), released.end());
  // The next wait and the next establish work on new contexts.
  state = DRXCOM_STATE_UNAWARE;
  EXPECT_EQ(drxcomGetCardState(ctx_, 0, "R", &state), DRXCOM_SUCCESS);
  EXPECT_NE(fake::Calls(Fn::GetStatusChange).back().handle, idleWait);
  drxcomReleaseContext(ctx_);
  ASSERT_EQ(drxcomEstablishContext(&ctx_), DRXCOM_SUCCESS);
  ASSERT_EQ(drxcomListReaders(ctx_, nullptr, nullptr, &length), DRXCOM_SUCCESS);
  EXPECT_NE(fake::Calls(Fn::ListReaders).back().handle, shared);
}

}  // namespace
}  // namespace drxtest
