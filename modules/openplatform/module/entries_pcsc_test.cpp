// The module's entry points over the real layers, called as the card-service
// layer calls them: libdrxcom on the fake PC/SC library with the simulated
// Open Platform card, every call in a PC/SC transaction, a real cache daemon.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "cached_harness.h"
#include "drxcom.h"
#include "op_data.h"
#include "op_pki.h"
#include "opmodule.h"
#include "tl/fakepcsc.h"
#include "tl/sim/card_manager.h"
#include "tl/sim/op_card.h"
#include "tl/test_support.h"

namespace tl::op {
namespace {

using sim::Bytes;

constexpr uint32_t kPki20 = 0x01140000;  // PKI, type 20 (1024 bits), counter 0
const Bytes kNewPin = {'1', '6', '1', '8', '0', '3'};

// Setup goes from the outside in: registry file and library link, profiles, cache daemon,
// simulated card with its key, reader, then the library's context and connection. The test body
// starts with ctx_ knowing its two handles but neither a card identifier nor a cache handle; Bind
// supplies those.
class JavascEntriesPcsc : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.WriteFile("reg/tlregdef.reg",
                    "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenhold\\Tolvane\\DRXH]\n"
                    "\"DisableSCardPINObfuscation\"=dword:00000000\n\n"
                    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Marrowby\\Tolvane\\Card Discovery\\Profiles]\n\n" +
                        sim::OpProfileRegistry("SimOP", sim::OpProfileContainers()));
    (void)::mkdir(root_.Path("lib").c_str(), 0755);
    ASSERT_EQ(::symlink(tl::testing::BuiltFile(TL_CSP_LIBRARY_PATH), root_.Path("lib/libtlcsp.so").c_str()),
              0);
    ASSERT_EQ(LoadProfiles(), 0);
    daemon_ = std::make_unique<tl::cached::testing::DaemonProcess>();
    ASSERT_TRUE(daemon_->ready());
    key_ = testing::NewRsaKey(1024);
    card_.pki->SetKey(key_.get());
    // The record on the certificate applet pairs the key identifier kPki20 with the PKI applet's
    // AID. Sign passes that same identifier, so the two must stay equal.
    testing::PutKeyRecord(*card_.cert, kPki20, sim::kOpPkiAid);
    tl::fakepcsc::InsertCard("Sim Reader 0", card_.sim);
    ASSERT_EQ(drxcomEstablishContext(&context_), 0u);
    ASSERT_EQ(drxcomCardConnect(context_, &cardHandle_, DRXCOM_SHARE_SHARED, "Sim Reader 0"), 0u);
    ctx_.cardHandle = static_cast<uint32_t>(cardHandle_);
    ctx_.contextHandle = static_cast<uint32_t>(context_);
    ctx_.dataCacheHandle = DRXCARD_NO_CACHE_HANDLE;
    ctx_.loginCacheHandle = DRXCARD_NO_CACHE_HANDLE;
    ctx_.layerFlag = -1;
  }
  // Runs even when an ASSERT in SetUp returned early. Both handles start at -1, so a connection or
  // context that was never opened is not released. The module lets go of the card and the cache
  // before the handles it works through are closed.
  void TearDown() override {
    (void)::DRXCARDDisconnect(&ctx_);
    (void)::DRXCARDCacheEnd();
    if (cardHandle_ >= 0) (void)drxcomCardDisconnect(context_, cardHandle_);
    if (context_ >= 0) (void)drxcomReleaseContext(context_);
    FreeProfiles();
  }

  // One card operation inside a PC/SC transaction, as the layer runs it.
  int32_t Op(const std::function<int32_t()>& call) {
    // If the transaction cannot begin, the call is never made and the caller sees a communication
    // error. Otherwise the call's own result is returned, whatever ending the transaction answers.
    if (drxcomCardBeginTransaction(context_, cardHandle_) != 0) return DRXCARD_COMMUNICATIONERROR;
    const int32_t rc = call();
    (void)drxcomCardEndTransaction(context_, cardHandle_);
    return rc;
  }

  // The layer's binding of a new connection to a fresh card.
  int32_t Bind() {
    if (int32_t rc = ::DRXCARDConnect(&ctx_); rc != 0) return rc;
    uint8_t cuid[DRXCARD_ID_FIELD_SIZE];
    // Goes in as the room in cuid and comes back as the identifier's length, which is then what
    // gets copied into the context.
    uint32_t length = sizeof cuid;
    if (int32_t rc = Op([&] {
          return ::DRXCARDGetCardProperties(&ctx_, cuid, &length, nullptr, nullptr, nullptr, nullptr);
        });
        rc != 0)
      return rc;
    std::memcpy(ctx_.cuid, cuid, length);
    ctx_.cuidLength = length;
    if (int32_t rc = Op([&] { return ::DRXCARDCardRemoval(&ctx_); }); rc != 0) return rc;
    // 7 and 6 are the lengths of "Tolvane" and "Sim OP" without their terminating NULs.
    return Op([&] { return ::DRXCARDInitialize(&ctx_, 0, 0, "Tolvane", 7, "Sim OP", 6, 0); });
  }

  int32_t Login(const Bytes& pin) {
    return Op([&] { return ::DRXCARDLogin(&ctx_, 1, pin.data(), static_cast<uint32_t>(pin.size())); });
  }

  int32_t Sign(const Bytes& message, Bytes* signature) {
    const Bytes info = testing::Sha256DigestInfo(message);
    // 256 bytes is room to spare: a signature by the fixture's 1024-bit key takes 128. The buffer
    // is cut to the reported length on success and emptied on failure, so a failed call leaves no
    // stale signature behind.
    signature->assign(256, 0);
    uint32_t length = static_cast<uint32_t>(signature->size());
    const int32_t rc = Op([&] {
      return ::DRXCARDRSAPrivateSign(&ctx_, kPki20, info.data(), static_cast<uint32_t>(info.size()), signature->data(),
                                   &length);
    });
    signature->resize(rc == 0 ? length : 0);
    return rc;
  }

  // The answer is the return code: 0 while the PIN counts as verified, DRXCARD_ACCESSDENIED after
  // the reset. The number of tries is fetched and dropped.
  int32_t Verified() {
    uint32_t tries = 0;
    return Op([&] { return ::DRXCARDPinVerifiedCheck(&ctx_, 1, &tries); });
  }

  tl::testing::TempRoot root_;
  tl::fakepcsc::Scope fake_;
  std::unique_ptr<tl::cached::testing::DaemonProcess> daemon_;
  sim::OpCard card_ = sim::MakeOpCard();
  testing::Pkey key_;
  DRXCOMCONTEXT context_ = -1;
  VirtualCardDataID cardHandle_ = -1;
  DRXCARDContext ctx_{};
};

TEST_F(JavascEntriesPcsc, BindLogInSignLogOutThroughTheResetAndChangeThePin) {
  ASSERT_EQ(Bind(), 0);
  EXPECT_EQ(Bytes(ctx_.cuid, ctx_.cuid + ctx_.cuidLength), card_.sim->Manager().GetCplc().Cuid());
  // SetUp stored the "no handle" value, so a different one here shows that the binding obtained a
  // cache handle.
  EXPECT_NE(ctx_.dataCacheHandle, DRXCARD_NO_CACHE_HANDLE);

  const Bytes message = {'T', 'o', 'l', 'v', 'a', 'n', 'e'};
  Bytes signature;
  // Signing is tried before any login, to show that the later success comes from the PIN and not
  // from an open key.
  EXPECT_EQ(Sign(message, &signature), DRXCARD_ACCESSDENIED);
  ASSERT_EQ(Login(sim::kOpInitialPin), 0);
  ASSERT_EQ(Sign(message, &signature), 0);
  EXPECT_TRUE(testing::VerifySha256(key_.get(), message, signature));
  EXPECT_EQ(Verified(), 0);

  // Logout leaves the card manager selected and asks the layer for a
  // reconnection with a reset, which clears the PIN state.
  EXPECT_EQ(Op([&] { return ::DRXCARDLogout(&ctx_, 1, 0); }), DRXCARD_NOTSUPPORTED);
  ASSERT_EQ(drxcomCardReconnect(context_, cardHandle_, DRXCOM_SHARE_SHARED, DRXCOM_RESET_CARD), 0u);
  EXPECT_EQ(Verified(), DRXCARD_ACCESSDENIED);
  EXPECT_EQ(Sign(message, &signature), DRXCARD_ACCESSDENIED);

  ASSERT_EQ(Op([&] {
              return ::DRXCARDPinSet(&ctx_, 1, sim::kOpInitialPin.data(), static_cast<uint32_t>(sim::kOpInitialPin.size()),
                                   kNewPin.data(), static_cast<uint32_t>(kNewPin.size()));
            }),
            0);
  // The PIN change is proved from both sides: the initial PIN is now refused, and the new one logs
  // in and gives back the right to sign.
  EXPECT_EQ(Login(sim::kOpInitialPin), DRXCARD_BADAUTHENTICATION);
  ASSERT_EQ(Login(kNewPin), 0);
  EXPECT_EQ(Sign(message, &signature), 0);
}

TEST_F(JavascEntriesPcsc, ASecondConnectionFindsTheCardThroughTheCacheDaemon) {
  ASSERT_EQ(Bind(), 0);
  uint32_t count = 0;
  ASSERT_EQ(Op([&] { return ::DRXCARDGetContainerList(&ctx_, nullptr, &count); }), 0);
  EXPECT_EQ(count, 7u);
  DRXCARD_CARD_PROPERTIES first{};
  // Reads the properties through the first connection, so that the daemon can already answer when
  // the second one asks.
  ASSERT_EQ(Op([&] { return ::DRXCARDGetCardProperties(&ctx_, nullptr, nullptr, nullptr, &first, nullptr, nullptr); }),
            0);

  // Another connection of the card: its identifier known, nothing probed
  // again (the applet list and the properties come from the daemon).
  VirtualCardDataID second = -1;
  ASSERT_EQ(drxcomCardConnect(context_, &second, DRXCOM_SHARE_SHARED, "Sim Reader 0"), 0u);
  // The copy keeps the card identifier and the PC/SC context handle. The card handle is replaced
  // and both cache handles are dropped, so this connection has to find the card's cached data by
  // identifier.
  DRXCARDContext other = ctx_;
  other.cardHandle = static_cast<uint32_t>(second);
  other.dataCacheHandle = other.loginCacheHandle = DRXCARD_NO_CACHE_HANDLE;
  // Cleared after the first connection's work, so the loop below sees just the commands the second
  // one causes.
  card_.sim->ClearLog();
  DRXCARD_PKI_KEY_INFO pki[1] = {};
  DRXCARD_CARD_PROPERTIES p{};
  p.pkiCount = 1;
  p.pki = pki;
  // Op always brackets cardHandle_, so the transaction on the second handle is opened and closed
  // by hand.
  ASSERT_EQ(drxcomCardBeginTransaction(context_, second), 0u);
  EXPECT_EQ(::DRXCARDGetCardProperties(&other, nullptr, nullptr, nullptr, &p, nullptr, nullptr), 0);
  (void)drxcomCardEndTransaction(context_, second);
  EXPECT_EQ(p.pkiCount, 1u);
  EXPECT_EQ(pki[0].importable, 0u);  // the key is on the card
  // Byte 1 of a command is its instruction code. An entry too short to have one counts as 0 and so
  // passes the check.
  for (const auto& e : card_.sim->Log()) EXPECT_NE(e.command.size() > 1 ? e.command[1] : 0, 0x56) << "GET PROPERTIES";
  (void)drxcomCardDisconnect(context_, second);
}

}  // namespace
}  // namespace tl::op
