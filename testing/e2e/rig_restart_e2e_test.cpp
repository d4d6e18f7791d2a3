// End-to-end: the rig's pcscd stopped and started again from inside a test
// (pcscd-rig.sh --restartable), seen through libpcsclite.
#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>
#include <gtest/gtest.h>

#include <string>

#include "tl/e2e/rig_control.h"
#include "tl/e2e/vpcd_bridge.h"
#include "tl/sim/card_manager.h"
#include "tl/sim/models.h"

namespace tl::e2e {
namespace {

using sim::FromHex;
using sim::Hex;

// Holds no PC/SC context, because a context does not outlive the pcscd it was made with;
// SelectCardManager opens its own each time. SetUp makes the bridge but leaves the card out, so
// each test decides when to insert it relative to a stop or restart.
class RigRestartE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    auto address = RigAddress();
    if (!address) GTEST_SKIP() << "runs under testing/e2e/pcscd-rig.sh --restartable";
    reader_ = RigReaderName() + " 00 00";
    card_ = sim::MakeCardManagerCard({});
    bridge_ = std::make_unique<VpcdBridge>(card_, *address);
  }
  void TearDown() override { bridge_.reset(); }

  // Establishes a fresh context, waits for the card and exchanges one SELECT;
  // answers the first failing result.
  LONG SelectCardManager() {
    SCARDCONTEXT ctx = 0;
    LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx);
    if (rv != SCARD_S_SUCCESS) return rv;
    SCARD_READERSTATE rs{};
    rs.szReader = reader_.c_str();
    rs.dwCurrentState = SCARD_STATE_UNAWARE;
    rv = SCardGetStatusChange(ctx, 0, &rs, 1);
    for (int round = 0; rv == SCARD_S_SUCCESS && !(rs.dwEventState & SCARD_STATE_PRESENT); ++round) {
      // Sets the error instead of returning, so that the context is still released below. The
      // guard two lines down then skips the wait, and the loop condition ends the loop.
      if (round == 20) rv = SCARD_E_TIMEOUT;
      rs.dwCurrentState = rs.dwEventState;
      if (rv == SCARD_S_SUCCESS) rv = SCardGetStatusChange(ctx, 10000, &rs, 1);
    }
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    if (rv == SCARD_S_SUCCESS) {
      rv = SCardConnect(ctx, reader_.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                        &card, &protocol);
    }
    if (rv == SCARD_S_SUCCESS) {
      const auto cmd = FromHex("00A4040008A000000151000000");
      BYTE answer[258];
      DWORD len = sizeof answer;
      rv = SCardTransmit(card, protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1, cmd.data(),
                         static_cast<DWORD>(cmd.size()), nullptr, answer, &len);
      if (rv == SCARD_S_SUCCESS) {
        // A wrong status word fails the test here, yet the method still returns SCARD_S_SUCCESS,
        // since its result covers only the PC/SC calls.
        EXPECT_EQ(Hex(sim::Bytes(answer, answer + len)), "9000");
      }
      SCardDisconnect(card, SCARD_LEAVE_CARD);
    }
    SCardReleaseContext(ctx);
    return rv;
  }

  std::string reader_;
  std::shared_ptr<sim::SimCard> card_;
  std::unique_ptr<VpcdBridge> bridge_;
};

TEST_F(RigRestartE2e, RestartRigPcscd_ServesTheSameReaderAgain) {
  ASSERT_TRUE(bridge_->Insert());
  ASSERT_EQ(SelectCardManager(), SCARD_S_SUCCESS);
  // Opened before the restart and kept across it, to show that a client of the old pcscd is cut
  // off.
  SCARDCONTEXT old_ctx = 0;
  ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &old_ctx), SCARD_S_SUCCESS);

  std::string error;
  ASSERT_TRUE(RestartRigPcscd(&error)) << error;
  // The card went with the old pcscd; a context of the old one is dead.
  EXPECT_FALSE(bridge_->Inserted());
  DWORD len = 0;
  // Any error will do; the test does not depend on which code libpcsclite gives for a dead
  // context.
  EXPECT_NE(SCardListReaders(old_ctx, nullptr, nullptr, &len), SCARD_S_SUCCESS);
  SCardReleaseContext(old_ctx);

  // The same bridge object serves the new pcscd, but the card has to be inserted again.
  ASSERT_TRUE(bridge_->Insert());
  EXPECT_EQ(SelectCardManager(), SCARD_S_SUCCESS);
}

TEST_F(RigRestartE2e, StopAndStartRigPcscd_NoServiceInBetween) {
  std::string error;
  ASSERT_TRUE(StopRigPcscd(&error)) << error;
  ASSERT_TRUE(StopRigPcscd(&error)) << error;  // stopping a stopped pcscd is no fault
  SCARDCONTEXT ctx = 0;
  // The call is expected to fail, so there is no context to release.
  EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx), SCARD_E_NO_SERVICE);

  ASSERT_TRUE(StartRigPcscd(&error)) << error;
  ASSERT_TRUE(StartRigPcscd(&error)) << error;  // already running: left alone
  // First insertion of this test: the bridge was made while the earlier pcscd ran, and it must
  // reach the one started since.
  ASSERT_TRUE(bridge_->Insert());
  EXPECT_EQ(SelectCardManager(), SCARD_S_SUCCESS);
}

}  // namespace
}  // namespace tl::e2e
