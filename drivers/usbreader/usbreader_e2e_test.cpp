// End-to-end: a real pcscd loads the tltusbv2 bundle (pcscd-rig.sh
// --usb-driver); the driver's simulated transport reaches the simulated CCID
// reader and PIV card served by this test process; libdrxcom talks to it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "drxcom.h"
#include "tl/e2e/rig_control.h"
#include "tl/sim/apdu.h"
#include "tl/sim/ccid_reader.h"
#include "tl/sim/ccid_server.h"
#include "tl/sim/piv_card.h"
#include "tl/test_support.h"

namespace tl::usbreader {
namespace {

using sim::Bytes;
using sim::FromHex;
using sim::Hex;

// The product id tltusbv2's Info.plist lists.
constexpr uint16_t kProductV2 = 0x0102;

class UsbReaderE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* socket = std::getenv("TL_USBREADER_SIM");
    const char* name = std::getenv("TL_RIG_USB_READER");
    if (!socket || !name) GTEST_SKIP() << "runs under pcscd-rig.sh --usb-driver";
    reader_name_ = std::string(name) + " 00 00";
    server_ = std::make_unique<sim::CcidServer>(reader_, socket, kProductV2, 1);
    ASSERT_TRUE(server_->ok());
    // pcscd opens the reader at its start: start it again now that the reader listens.
    std::string error;
    ASSERT_TRUE(e2e::RestartRigPcscd(&error)) << error;
    ASSERT_EQ(drxcomEstablishContext(&ctx_), DRXCOM_SUCCESS);
  }
  void TearDown() override {
    if (ctx_) {
      EXPECT_EQ(drxcomReleaseContext(ctx_), DRXCOM_SUCCESS);
    }
  }

  // Waits (bounded) until the reader's state has `bit`.
  DRXCOMRESULT WaitFor(uint32_t bit) {
    uint32_t state = DRXCOM_STATE_UNAWARE;
    DRXCOMRESULT rv = drxcomGetCardState(ctx_, 0, reader_name_.c_str(), &state);
    for (int round = 0; !(state & DRXCOM_STATE_BITS & bit); ++round) {
      if (round == 20) return DRXCOM_TIMEOUT;
      rv = drxcomGetCardState(ctx_, 10000, reader_name_.c_str(), &state);
      if (rv != DRXCOM_SUCCESS && rv != DRXCOM_TIMEOUT) return rv;
    }
    return DRXCOM_SUCCESS;
  }

  DRXCOMRESULT Transmit(VirtualCardDataID card, const Bytes& cmd, Bytes* answer) {
    answer->assign(300, 0);
    uint32_t len = static_cast<uint32_t>(answer->size());
    const DRXCOMRESULT rv = drxcomCardTransmit(ctx_, card, cmd.data(), static_cast<uint32_t>(cmd.size()),
                                               answer->data(), &len);
    answer->resize(rv == DRXCOM_SUCCESS ? len : 0);
    return rv;
  }

  std::shared_ptr<sim::CcidReader> reader_ = std::make_shared<sim::CcidReader>();
  std::unique_ptr<sim::CcidServer> server_;
  std::string reader_name_;
  DRXCOMCONTEXT ctx_ = 0;
};

TEST_F(UsbReaderE2e, PcscdListsTheReader) {
  uint32_t length = 0;
  ASSERT_EQ(drxcomListReaders(ctx_, nullptr, nullptr, &length), DRXCOM_SUCCESS);
  std::string readers(length, '\0');
  ASSERT_EQ(drxcomListReaders(ctx_, nullptr, readers.data(), &length), DRXCOM_SUCCESS);
  EXPECT_NE(readers.find(reader_name_), std::string::npos) << readers;
  EXPECT_EQ(WaitFor(DRXCOM_STATE_EMPTY), DRXCOM_SUCCESS);
}

TEST_F(UsbReaderE2e, PivGetDataUnderT1AndRemoval) {
  sim::PivCard card = sim::MakePivCard();
  const Bytes ccc = FromHex("F015A000000116FF0210000000000000000000000000F10121F20121F300F40100F50110F600F700FA00FB00FC00FD00FE00");
  card.piv->SetObject(sim::kPivTagCcc, ccc);
  reader_->Insert(card.sim);
  ASSERT_EQ(WaitFor(DRXCOM_STATE_PRESENT), DRXCOM_SUCCESS);

  VirtualCardDataID id = 0;
  ASSERT_EQ(drxcomCardConnectProtocol(ctx_, &id, DRXCOM_SHARE_SHARED, DRXCOM_PROTOCOL_T1, reader_name_.c_str()),
            DRXCOM_SUCCESS);
  uint32_t protocol = 0;
  EXPECT_EQ(drxcomCardGetProtocol(ctx_, id, &protocol), DRXCOM_SUCCESS);
  EXPECT_EQ(protocol, uint32_t{DRXCOM_PROTOCOL_T1});
  Bytes answer;
  ASSERT_EQ(Transmit(id, FromHex("00A4040009A00000030800001000"), &answer), DRXCOM_SUCCESS);
  ASSERT_GE(answer.size(), 2u);
  EXPECT_EQ(Hex(Bytes(answer.end() - 2, answer.end())), "9000");
  ASSERT_EQ(Transmit(id, FromHex("00CB3FFF055C035FC10700"), &answer), DRXCOM_SUCCESS);
  ASSERT_GE(answer.size(), 2u);
  EXPECT_EQ(Hex(Bytes(answer.end() - 2, answer.end())), "9000");
  EXPECT_NE(Hex(answer).find(Hex(ccc)), std::string::npos) << Hex(answer);
  EXPECT_EQ(drxcomCardDisconnect(ctx_, id), DRXCOM_SUCCESS);

  reader_->Remove();
  EXPECT_EQ(WaitFor(DRXCOM_STATE_EMPTY), DRXCOM_SUCCESS);
}

}  // namespace
}  // namespace tl::usbreader
