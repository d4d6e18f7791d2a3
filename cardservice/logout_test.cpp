// Logout and card events with PIN caching off, on the fake module: the
// explicit and internal logouts, the reset of a card whose module cannot
// log out, the PIN cache's logout callbacks and DRXHNotifyEvent.
#include <gtest/gtest.h>

#include <PCSC/pcsclite.h>

#include <ostream>
#include <string>
#include <vector>

#include "auth.h"
#include "auth_fixture.h"

namespace tl::drxh {
namespace {

using testing::AuthTest;
using testing::kReader;

class LogoutTest : public AuthTest {
 protected:
  std::vector<uint8_t> CardId() const { return module_->Cuid(); }
  int UsedRecords() const {
    int n = 0;
    for (const DRXCnx& c : L().cnx) n += c.cuidLength != -1;
    return n;
  }
};

TEST_F(LogoutTest, DRXHCardLogout_CachingOffLeavesTheCardLoggedIn) {
  StartLayer();
  InsertSilentCard();
  const DRXHCnxHandle handle = Connect();
  EXPECT_EQ(DRXHCardLogout(handle, 1), 0);
  EXPECT_EQ(CallsOf("DRXCARDLogout"), 0);
  EXPECT_EQ(DRXHCardLogout(DRXH_NO_CONNECTION, 1), DRXH_BAD_PARAM);
}

// Once by the driver, once through the PIN cache's callback.
TEST_F(LogoutTest, DRXHLogout_CachingOffLogsTheCardOut) {
  StartLayer();
  InsertSilentCard();
  const DRXHCnxHandle handle = Connect();
  EXPECT_EQ(DRXHLogout(handle, 1), 0);
  EXPECT_EQ(CallsOf("DRXCARDLogout"), 2);
  EXPECT_EQ(DRXHLogout(DRXH_NO_CONNECTION, 1), DRXH_BAD_PARAM);
  EXPECT_EQ(DRXHLogoutByContext(5, 1, 4), DRXH_INVALID_HANDLE);
}

TEST_F(LogoutTest, DRXHLocalLogout_AnswersTheLogoutsFailureNotTheFlushs) {
  StartLayer();
  InsertSilentCard();
  const DRXHCnxHandle handle = Connect();
  module_->Answer("DRXCARDLogout", {DRXCARD_CARDLOCKED});
  EXPECT_EQ(DRXHLocalLogout(handle, 1), DRXH_CARD_LOCKED);
  EXPECT_EQ(CallsOf("DRXCARDLogout"), 1);
  EXPECT_EQ(DRXHLocalLogout(handle, 1), 0);
  module_->Answer("DRXCARDLogout", {DRXCARD_CARDLOCKED});
  EXPECT_EQ(DRXHLogoutByContext(handle, 1, 4), DRXH_CARD_LOCKED);
}

TEST_F(LogoutTest, Logout_ModuleWithoutLogoutResetsTheCard) {
  StartLayer();
  InsertSilentCard();
  const DRXHCnxHandle handle = Connect();
  tl::fakepcsc::ClearLog();
  module_->Answer("DRXCARDLogout", {DRXCARD_NOTSUPPORTED});
  EXPECT_EQ(Logout(static_cast<int32_t>(handle), 1, 0), 0);
  EXPECT_EQ(tl::fakepcsc::Calls(tl::fakepcsc::Fn::Reconnect).size(), 1u);
  // A reset that fails is the layer's error.
  module_->Answer("DRXCARDLogout", {DRXCARD_NOTSUPPORTED});
  tl::fakepcsc::Inject(tl::fakepcsc::Fn::Reconnect, SCARD_E_NO_SMARTCARD, 3);
  EXPECT_EQ(Logout(static_cast<int32_t>(handle), 1, 0), DRXH_ERROR);
  // Any other answer is mapped.
  module_->Answer("DRXCARDLogout", {DRXCARD_CARDLOCKED});
  EXPECT_EQ(Logout(static_cast<int32_t>(handle), 1, 0), DRXH_CARD_LOCKED);
  EXPECT_EQ(Logout(static_cast<int32_t>(handle) + 1, 1, 0), DRXH_INVALID_HANDLE);
}

// Two connections to one card: the first that can log out does; one that can
// no longer reach the card is passed over.
TEST_F(LogoutTest, AuthCallBackLogout_LogsOutThroughTheFirstUsableConnection) {
  StartLayer();
  InsertSilentCard();
  const DRXHCnxHandle a = Connect();
  const DRXHCnxHandle b = Connect();
  ASSERT_NE(a, b);
  const std::vector<uint8_t> id = CardId();
  const uint32_t length = static_cast<uint32_t>(id.size());
  EXPECT_EQ(AuthCallBackLogout(nullptr, id.data(), length, 1, nullptr, 0), 0);
  EXPECT_EQ(CallsOf("DRXCARDLogout"), 1);
  module_->ClearCalls();
  module_->Answer("DRXCARDLogout", {DRXCARD_INVALIDCONTEXT});
  EXPECT_EQ(AuthCallBackLogout(nullptr, id.data(), length, 1, nullptr, 0), 0);
  EXPECT_EQ(CallsOf("DRXCARDLogout"), 2);
  module_->ClearCalls();
  module_->Answer("DRXCARDLogout", {DRXCARD_CARDLOCKED});
  EXPECT_EQ(AuthCallBackLogout(nullptr, id.data(), length, 1, nullptr, 0), DRXH_CARD_LOCKED);
  EXPECT_EQ(CallsOf("DRXCARDLogout"), 1);
  // Another card: nothing to do.
  const uint8_t other[3] = {1, 2, 3};
  module_->ClearCalls();
  EXPECT_EQ(AuthCallBackLogout(nullptr, other, 3, 1, nullptr, 0), 0);
  EXPECT_EQ(CallsOf("DRXCARDLogout"), 0);
}

// No connection of this process holds the card: each reader is tried through
// a temporary connection until one holds it.
TEST_F(LogoutTest, AuthCallBackInternalLogout_FindsTheCardInTheReaders) {
  StartLayer();
  tl::fakepcsc::AddReader("Empty Reader");
  InsertSilentCard();
  const std::vector<uint8_t> id = CardId();
  EXPECT_EQ(AuthCallBackInternalLogout(nullptr, id.data(), static_cast<uint32_t>(id.size()), 1, nullptr, 0), 0);
  EXPECT_EQ(CallsOf("DRXCARDLogout"), 1);
  EXPECT_EQ(CallsOf("DRXCARDDisconnect"), 1);
  EXPECT_EQ(UsedRecords(), 0);
  // A card no reader holds: every temporary connection closed, no logout.
  module_->ClearCalls();
  const uint8_t other[3] = {1, 2, 3};
  EXPECT_EQ(AuthCallBackInternalLogout(nullptr, other, 3, 1, nullptr, 0), 0);
  EXPECT_EQ(CallsOf("DRXCARDLogout"), 0);
  EXPECT_EQ(UsedRecords(), 0);
  // With a connection of its own the process logs out through it.
  const DRXHCnxHandle handle = Connect();
  EXPECT_EQ(AuthCallBackInternalLogout(nullptr, id.data(), static_cast<uint32_t>(id.size()), 1, nullptr, 0), 0);
  EXPECT_EQ(CallsOf("DRXCARDLogout"), 1);
  EXPECT_EQ(CallsOf("DRXCARDConnect"), 0);
  EXPECT_EQ(DRXHDisconnect(handle), 0);
}

struct Event {
  const char* name;
  bool connected;
  bool otherCard;  // the identifier given is not the connection's
  int32_t event;
  std::vector<int32_t> logout;
  int32_t expected;
  int logouts;
};

const Event kEvents[] = {
    {"UnknownEventWithoutConnection", false, false, 7, {}, 0, 0},
    {"UnknownEventWithConnection", true, false, 7, {}, DRXH_BAD_PARAM, 0},
    {"DataChanged", true, false, 1, {}, 0, 0},
    {"PinStateLogsOut", true, false, 3, {}, 0, 1},
    {"PinStateLogoutFailureAnswered", true, false, 5, {DRXCARD_CARDLOCKED}, DRXH_CARD_LOCKED, 1},
    {"PinStateOfAnotherCard", true, true, 2, {}, 0, 0},
};

void PrintTo(const Event& c, std::ostream* os) { *os << c.name; }

class NotifyEvent : public LogoutTest, public ::testing::WithParamInterface<Event> {};

TEST_P(NotifyEvent, DRXHNotifyEvent_CachingOff) {
  const Event& e = GetParam();
  StartLayer();
  InsertSilentCard();
  DRXHCnxHandle handle = DRXH_NO_CONNECTION;
  if (e.connected) handle = Connect();
  module_->Answer("DRXCARDLogout", e.logout);
  std::vector<uint8_t> id = CardId();
  if (e.otherCard) id[0] ^= 0xFF;
  EXPECT_EQ(DRXHNotifyEvent(id.data(), static_cast<uint32_t>(id.size()), e.event), e.expected);
  EXPECT_EQ(CallsOf("DRXCARDLogout"), e.logouts);
  if (e.connected && e.event == 1) {
    // The card's data is looked up again in the cache daemon.
    EXPECT_NE(L().cnx[handle].dataCacheHandle, UINT32_MAX);
    EXPECT_NE(L().cnx[handle].loginCacheHandle, UINT32_MAX);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, NotifyEvent, ::testing::ValuesIn(kEvents),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogoutTest, DRXHNotifyEvent_NullIdentifierReachesEveryConnection) {
  StartLayer();
  InsertSilentCard();
  Connect();
  EXPECT_EQ(DRXHNotifyEvent(nullptr, 0, 2), 0);
  EXPECT_EQ(CallsOf("DRXCARDLogout"), 1);
  EXPECT_EQ(DRXHNotifyEvent(nullptr, 0, 0), DRXH_BAD_PARAM);
}

}  // namespace
}  // namespace tl::drxh
