// End to end: the built Open Platform module, driven only through its
// DRXCARD* entry points as the card-service layer drives it (the session of
// the PIV module's tests), on the simulated Open Platform card served through
// real pcscd and its vpcd reader, with a real tlcached; then the built
// card-service layer binding the module by the card's ATR. Runs under
// testing/e2e's rig.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cached_harness.h"
#include "card_table_fixture.h"
#include "drxcard.h"
#include "drxhat.h"
#include "op_data.h"
#include "op_pki.h"
#include "piv_module_session.h"
#include "registry_fixture.h"
#include "tl/e2e/vpcd_bridge.h"
#include "tl/sim/card_manager.h"
#include "tl/sim/op_card.h"
#include "tl/test_support.h"

namespace {

using tl::op::testing::Bytes;

constexpr uint32_t kPki20 = 0x01140000;     // PKI, type 20 (1024 bits), counter 0
constexpr uint32_t kStaticId = 0x020A0100;  // static, type 10, counter 1
const Bytes kNewPin = {'1', '6', '1', '8', '0', '3'};
const char* const kSimOpAtr = "3B8A01544C53494D2D4F50563191";

// The registry: the discovery lists, the fixture card's profile and the card
// table entry that binds libtljavasc by the simulated card's ATR.
tl::gsc::testing::RegistryFixture OpRegistry() {
  tl::gsc::testing::RegistryFixture reg;
  reg.extra = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Marrowby\\Tolvane\\Card Discovery\\Profiles]\n\n" +
              tl::sim::OpProfileRegistry("SimOP", tl::sim::OpProfileContainers()) +
              tl::drxh::testing::CardTableText(
                  {{"SimOP", 3, {{0, "libtljavasc"}}, "", {{"T1", "Tolvane Sim OP T=1", kSimOpAtr,
                                                           tl::drxh::testing::kFullMask14, ""}}}}) +
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenhold\\Tolvane\\DRXH\\DRXReaders]\n"
              "\"GroupName\"=\"Tolvane Readers\"\n\n";
  return reg;
}

class JavascE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    address_ = tl::e2e::RigAddress();
    if (!address_) GTEST_SKIP() << "runs under testing/e2e/pcscd-rig.sh";
    OpRegistry().Write(root_);
    std::filesystem::create_directories(root_.Path("lib"));
    ASSERT_EQ(::symlink(TL_JAVASC_MODULE_PATH, root_.Path("lib/libtljavasc.so").c_str()), 0);
    ASSERT_EQ(::symlink(TL_CSP_LIBRARY_PATH, root_.Path("lib/libtlcsp.so").c_str()), 0);
    key_ = tl::op::testing::NewRsaKey(1024);
    card_.pki->SetKey(key_.get());
    tl::op::testing::PutKeyRecord(*card_.cert, kPki20, tl::sim::kOpPkiAid);
    // A static credential: its record, and its value in the first static
    // applet everyone may read, as the record's read right 200 asks.
    tl::op::testing::PutStaticRecord(*card_.data, kStaticId);
    tl::op::testing::PutValue(*card_.cert, kStaticId, 200, tl::op::testing::Text("Ann Tester"));
    daemon_ = std::make_unique<tl::cached::testing::DaemonProcess>();
    ASSERT_TRUE(daemon_->ready());
    bridge_ = std::make_unique<tl::e2e::VpcdBridge>(card_.sim, *address_);
    ASSERT_TRUE(bridge_->Insert());
    reader_ = tl::e2e::RigReaderName() + " 00 00";
    ASSERT_TRUE(tl::piv::testing::WaitForCard(reader_));
  }
  void TearDown() override { bridge_.reset(); }

  std::optional<tl::e2e::VpcdAddress> address_;
  tl::testing::TempRoot root_;
  tl::sim::OpCard card_ = tl::sim::MakeOpCard();
  tl::op::testing::Pkey key_;
  std::unique_ptr<tl::cached::testing::DaemonProcess> daemon_;
  std::unique_ptr<tl::e2e::VpcdBridge> bridge_;
  std::string reader_;
};

TEST_F(JavascE2e, LogInSignChangeThePinAndReadAStaticValue) {
  tl::piv::testing::ModuleSession session;
  ASSERT_TRUE(session.Open(TL_JAVASC_MODULE_PATH, reader_)) << session.why();
  ASSERT_EQ(session.Bind(true), 0);
  const DRXCARDContext& ctx = session.ctx();
  ASSERT_EQ(Bytes(ctx.cuid, ctx.cuid + ctx.cuidLength), card_.sim->Manager().GetCplc().Cuid());

  std::vector<uint32_t> ids;
  ASSERT_EQ(session.Enum(DRXCARD_FAMILY_PKI, &ids), 0);
  ASSERT_EQ(ids, std::vector<uint32_t>{kPki20});

  const Bytes message = tl::op::testing::Text("Hello from Tolvane");
  const Bytes info = tl::op::testing::Sha256DigestInfo(message);
  Bytes signature;
  EXPECT_EQ(session.KeyOp("DRXCARDRSAPrivateSign", kPki20, info, &signature), DRXCARD_ACCESSDENIED);
  ASSERT_EQ(session.Login(tl::sim::kOpInitialPin), 0);
  ASSERT_EQ(session.KeyOp("DRXCARDRSAPrivateSign", kPki20, info, &signature), 0);
  EXPECT_TRUE(tl::op::testing::VerifySha256(key_.get(), message, signature));

  using PinSetFn = decltype(&DRXCARDPinSet);
  ASSERT_EQ(session.Op([&] {
    return session.Fn<PinSetFn>("DRXCARDPinSet")(&session.ctx(), 1, tl::sim::kOpInitialPin.data(),
                                                 static_cast<uint32_t>(tl::sim::kOpInitialPin.size()), kNewPin.data(),
                                                 static_cast<uint32_t>(kNewPin.size()));
  }),
            0);
  EXPECT_EQ(session.Login(tl::sim::kOpInitialPin), DRXCARD_BADAUTHENTICATION);
  ASSERT_EQ(session.Login(kNewPin), 0);

  Bytes value;
  ASSERT_EQ(session.ReadAttribute(kStaticId, 200, &value), 0);
  EXPECT_EQ(value, tl::op::testing::Text("Ann Tester"));
}

TEST_F(JavascE2e, DRXHConnectEx_BindsTheModuleByAtrThenCardQueriesRunThroughIt) {
  // Loaded once the roots are in place, so that its initialiser reads them.
  void* layer = dlopen(TL_DRXHAT_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(layer, nullptr) << dlerror();
  auto connect = reinterpret_cast<decltype(&DRXHConnectEx)>(dlsym(layer, "DRXHConnectEx"));
  auto disconnect = reinterpret_cast<decltype(&DRXHDisconnect)>(dlsym(layer, "DRXHDisconnect"));
  auto properties = reinterpret_cast<decltype(&DRXHGetCardProperties)>(dlsym(layer, "DRXHGetCardProperties"));
  auto cacheEnd = reinterpret_cast<decltype(&DRXHCacheEnd)>(dlsym(layer, "DRXHCacheEnd"));
  ASSERT_NE(connect, nullptr);
  ASSERT_NE(properties, nullptr);
  DRXHCnxHandle handle = DRXH_NO_CONNECTION;
  int32_t rc = DRXH_CARD_STATE_EMPTY;
  EXPECT_TRUE(tl::testing::PollUntil([&] {
    rc = connect(&handle, reader_.c_str(), static_cast<uint32_t>(reader_.size()), 0, 1);
    return rc != DRXH_CARD_STATE_EMPTY && rc != DRXH_CARD_STATE_UNAVAILABLE;
  }));
  ASSERT_EQ(rc, 0);
  uint8_t cuid[DRXCARD_ID_FIELD_SIZE];
  uint32_t length = sizeof cuid;
  ASSERT_EQ(properties(handle, cuid, &length, nullptr, nullptr), 0);
  EXPECT_EQ(Bytes(cuid, cuid + length), card_.sim->Manager().GetCplc().Cuid());
  // The layer finds the card's one PIN credential and its lengths through
  // the module, then the PIN applet's challenge.
  auto challenge = reinterpret_cast<decltype(&DRXHUnlockGetChallenge)>(dlsym(layer, "DRXHUnlockGetChallenge"));
  ASSERT_NE(challenge, nullptr);
  uint8_t bytes[16];
  length = sizeof bytes;
  EXPECT_EQ(challenge(handle, 1, bytes, &length), 0);
  EXPECT_EQ(length, 8u);

#define TL_LAYER(name) reinterpret_cast<decltype(&name)>(dlsym(layer, #name))
  // Credentials (the layer numbers the PKI family 2) and a static value, no
  // PIN needed.
  constexpr int32_t kLayerFamilyPki = 2;
  uint32_t ids[4] = {};
  uint32_t count = 4;
  ASSERT_EQ(TL_LAYER(DRXHListCredentials)(handle, kLayerFamilyPki, -1, ids, nullptr, nullptr, &count), 0);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(ids[0], kPki20);
  uint8_t value[64];
  length = sizeof value;
  ASSERT_EQ(TL_LAYER(DRXHCredentialAttrRead)(handle, kStaticId, 200, value, &length), 0);
  EXPECT_EQ(Bytes(value, value + length), tl::op::testing::Text("Ann Tester"));
#undef TL_LAYER
  EXPECT_EQ(disconnect(handle), 0);
  (void)cacheEnd();
  // The layer stays loaded, as in an application.
}

}  // namespace
