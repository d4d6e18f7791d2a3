// End to end: the built Open Platform module, driven only through its
// DRXCARD* entry points as the card-service layer drives it (the session of
// the PIV module's tests), on the simulated Open Platform card served through
// real pcscd and its vpcd reader, with a real tlcached; then the built
// card-service layer binding the module by the card's ATR. Runs under
// testing/e2e's rig.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>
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
#include "tl/sim/gscv2_pin.h"
#include "tl/sim/op_card.h"
#include "tl/sim/op_realistic.h"
#include "tl/test_support.h"

namespace {

using tl::op::testing::Bytes;

constexpr uint32_t kPki20 = tl::sim::kOpRealPkiId;
constexpr uint32_t kStaticId = tl::sim::kOpRealStaticId;
const Bytes kNewPin = {'1', '6', '1', '8', '0', '3'};
const char* const kSimOpAtr = tl::sim::kOpRealAtr;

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
    tl::gsc::testing::RegistryFixture registry = OpRegistry();
    registry.extra += registryExtra_;
    registry.Write(root_);
    std::filesystem::create_directories(root_.Path("lib"));
    ASSERT_EQ(
        ::symlink(tl::testing::BuiltFile(TL_JAVASC_MODULE_PATH), root_.Path("lib/libtljavasc.so").c_str()),
        0);
    ASSERT_EQ(::symlink(tl::testing::BuiltFile(TL_CSP_LIBRARY_PATH), root_.Path("lib/libtlcsp.so").c_str()),
              0);
    // The PKI key and a static credential (tl/sim/op_realistic.h).
    credentials_ = tl::sim::AddRealisticOpCredentials(card_, withCertificate_);
    key_ = credentials_.key;
    daemon_ = std::make_unique<tl::cached::testing::DaemonProcess>();
    ASSERT_TRUE(daemon_->ready());
    bridge_ = std::make_unique<tl::e2e::VpcdBridge>(card_.sim, *address_);
    ASSERT_TRUE(bridge_->Insert());
    reader_ = tl::e2e::RigReaderName() + " 00 00";
    ASSERT_TRUE(tl::piv::testing::WaitForCard(reader_));
  }
  void TearDown() override { bridge_.reset(); }

  std::optional<tl::e2e::VpcdAddress> address_;
  std::string registryExtra_;  // more registry text
  tl::testing::TempRoot root_;
  tl::sim::OpCard card_ = tl::sim::MakeOpCard();
  bool withCertificate_ = false;  // and the unlock key
  tl::sim::RealisticOpCredentials credentials_;
  std::shared_ptr<EVP_PKEY> key_;
  std::unique_ptr<tl::cached::testing::DaemonProcess> daemon_;
  std::unique_ptr<tl::e2e::VpcdBridge> bridge_;
  std::string reader_;
};

TEST_F(JavascE2e, LogInSignChangeThePinAndReadAStaticValue) {
  tl::piv::testing::ModuleSession session;
  ASSERT_TRUE(session.Open(tl::testing::BuiltFile(TL_JAVASC_MODULE_PATH), reader_)) << session.why();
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
  void* layer = dlopen(tl::testing::BuiltFile(TL_DRXHAT_PATH), RTLD_NOW | RTLD_LOCAL);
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

// The card-service layer on the same card and daemon, the cardholder's PIN
// "271828" typed in the daemon's prompt, the card's certificate (credential
// attribute 102, as the PKI applet's static applet holds it) over the card's
// key, and the PIN applet's unlock key loaded.
class JavascLayerE2e : public JavascE2e {
 protected:
  void SetUp() override {
    tl::sim::OpOptions options;
    options.pin = fresh_ ? tl::sim::kOpInitialPin : kPin;
    withCertificate_ = true;
    options.initialPin = fresh_;
    card_ = tl::sim::MakeOpCard(options);
    std::copy(pinVersion_.begin(), pinVersion_.end(), card_.pin->Properties().begin() + 1);
    if (fresh_) card_.pin->Properties()[44] = 1;  // standalone: the first set-up is the holder's
    JavascE2e::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    certificate_ = credentials_.certificate;
    tl::cached::testing::InstallPinPrompt(std::string(kPin.begin(), kPin.end()));
    layer_ = dlopen(tl::testing::BuiltFile(TL_DRXHAT_PATH), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(layer_, nullptr) << dlerror();
    DRXHCnxHandle handle = DRXH_NO_CONNECTION;
    int32_t rc = DRXH_CARD_STATE_EMPTY;
    EXPECT_TRUE(tl::testing::PollUntil([&] {
      rc = Fn<decltype(&DRXHConnectEx)>("DRXHConnectEx")(&handle, reader_.c_str(),
                                                          static_cast<uint32_t>(reader_.size()), 0, 1);
      return rc != DRXH_CARD_STATE_EMPTY && rc != DRXH_CARD_STATE_UNAVAILABLE;
    }));
    ASSERT_EQ(rc, 0);
    handle_ = handle;
  }
  void TearDown() override {
    if (layer_ != nullptr) {
      if (handle_ != DRXH_NO_CONNECTION) (void)Fn<decltype(&DRXHDisconnect)>("DRXHDisconnect")(handle_);
      (void)Fn<decltype(&DRXHCacheEnd)>("DRXHCacheEnd")();
    }
    JavascE2e::TearDown();
  }

  template <typename F>
  F Fn(const char* name) {
    auto f = reinterpret_cast<F>(dlsym(layer_, name));
    EXPECT_NE(f, nullptr) << name;
    return f;
  }
  // The PIN state through the layer: its code, the tries left.
  std::pair<int32_t, int32_t> PinState() {
    int32_t tries = -2;
    const int32_t rc = Fn<decltype(&DRXHPinVerifiedCheck)>("DRXHPinVerifiedCheck")(handle_, 1, &tries);
    return {rc, tries};
  }
  int32_t Login(const Bytes& pin) {
    return Fn<decltype(&DRXHLogin)>("DRXHLogin")(handle_, 1, pin.data(), static_cast<uint32_t>(pin.size()));
  }
  int32_t Logout() { return Fn<decltype(&DRXHLogout)>("DRXHLogout")(handle_, 1); }
  // A private-key operation of the layer on the card's key, PIN from the
  // cache or the prompt.
  int32_t Sign(const char* entry, const Bytes& input, Bytes* out) {
    auto sign = Fn<decltype(&DRXHRSAPrivateSign)>(entry);
    uint8_t buffer[256];
    uint32_t length = sizeof buffer;
    const int32_t rc = sign(handle_, kPki20, input.data(), static_cast<uint32_t>(input.size()), buffer, &length);
    out->assign(buffer, buffer + (rc == 0 ? length : 0));
    return rc;
  }
  // The certificate's public key.
  tl::op::testing::Pkey CertificateKey(const Bytes& der) {
    const tl::cached::testing::X509Ptr certificate = tl::cached::testing::ParseCertificate(der);
    if (!certificate) return nullptr;
    return tl::op::testing::Pkey(X509_get_pubkey(certificate.get()));
  }

  static inline const Bytes kPin = {'2', '7', '1', '8', '2', '8'};
  bool fresh_ = false;
  Bytes pinVersion_ = tl::sim::kOpVersionCurrent;  // the PIN applet's
  Bytes certificate_;
  void* layer_ = nullptr;
  DRXHCnxHandle handle_ = DRXH_NO_CONNECTION;
};

TEST_F(JavascLayerE2e, PromptedPinSignsWithTheCertificatesKeyAndLogoutResetsTheCard) {
  EXPECT_EQ(PinState(), std::make_pair(DRXH_NOT_AUTHENTICATED, 3));
  // Credentials and the certificate need no PIN.
  constexpr int32_t kLayerFamilyPki = 2;
  uint32_t ids[4] = {};
  uint32_t count = 4;
  ASSERT_EQ(Fn<decltype(&DRXHListCredentials)>("DRXHListCredentials")(handle_, kLayerFamilyPki, -1, ids, nullptr,
                                                                       nullptr, &count),
            0);
  ASSERT_EQ(count, 1u);
  ASSERT_EQ(ids[0], kPki20);
  std::vector<uint8_t> der(4096);
  uint32_t length = static_cast<uint32_t>(der.size());
  ASSERT_EQ(Fn<decltype(&DRXHCredentialAttrRead)>("DRXHCredentialAttrRead")(handle_, kPki20, 102, der.data(), &length),
            0);
  der.resize(length);
  ASSERT_EQ(der, certificate_);
  const tl::op::testing::Pkey publicKey = CertificateKey(der);
  ASSERT_NE(publicKey, nullptr);
  EXPECT_EQ(tl::cached::testing::PromptRuns(), 0);

  // The PIN comes from the prompt; the card then holds it verified.
  ASSERT_EQ(Fn<decltype(&DRXHAuthenticate)>("DRXHAuthenticate")(handle_, 4, 1, nullptr, 0, 1), 0);
  EXPECT_EQ(tl::cached::testing::PromptRuns(), 1);
  EXPECT_EQ(PinState().first, 0);
  EXPECT_TRUE(card_.security->pinVerified);

  const Bytes message = tl::op::testing::Text("Hello from Tolvane");
  const Bytes info = tl::op::testing::Sha256DigestInfo(message);
  Bytes signature;
  ASSERT_EQ(Sign("DRXHRSAPrivateSign", info, &signature), 0);
  EXPECT_TRUE(tl::op::testing::VerifySha256(publicKey.get(), message, signature));
  // The raw form signs a block padded by the caller.
  Bytes block(128, 0xFF);
  block[0] = 0x00;
  block[1] = 0x01;
  block[block.size() - info.size() - 1] = 0x00;
  std::copy(info.begin(), info.end(), block.end() - static_cast<long>(info.size()));
  ASSERT_EQ(Sign("DRXHRSARawPrivateSign", block, &signature), 0);
  EXPECT_EQ(tl::op::testing::RawPublic(publicKey.get(), signature), block);
  EXPECT_TRUE(tl::op::testing::VerifySha256(publicKey.get(), message, signature));

  // The module has no logout: the layer resets the card, whose PIN state
  // goes with it; the connection stays usable and the next signature asks
  // for the PIN again.
  ASSERT_EQ(Logout(), 0);
  EXPECT_FALSE(card_.security->pinVerified);
  EXPECT_EQ(PinState(), std::make_pair(DRXH_NOT_AUTHENTICATED, 3));
  ASSERT_EQ(Sign("DRXHRSAPrivateSign", info, &signature), 0);
  EXPECT_TRUE(tl::op::testing::VerifySha256(publicKey.get(), message, signature));
  EXPECT_EQ(tl::cached::testing::PromptRuns(), 2);
}

TEST_F(JavascLayerE2e, DRXHPinSet_ChangesTheCardsPinTheOldOneIsRefusedAfter) {
  ASSERT_EQ(Fn<decltype(&DRXHPinSet)>("DRXHPinSet")(handle_, 1, kPin.data(), static_cast<uint32_t>(kPin.size()),
                                                    kNewPin.data(), static_cast<uint32_t>(kNewPin.size()), 0),
            0);
  ASSERT_EQ(Logout(), 0);
  EXPECT_EQ(Login(kPin), DRXH_BAD_AUTH);
  EXPECT_EQ(PinState(), std::make_pair(DRXH_NOT_AUTHENTICATED, 2));
  EXPECT_EQ(Login(kNewPin), 0);
  EXPECT_EQ(PinState().first, 0);
  // A wrong current PIN changes nothing.
  EXPECT_EQ(Fn<decltype(&DRXHPinSet)>("DRXHPinSet")(handle_, 1, kPin.data(), static_cast<uint32_t>(kPin.size()),
                                                    kPin.data(), static_cast<uint32_t>(kPin.size()), 0),
            DRXH_BAD_AUTH);
  ASSERT_EQ(Logout(), 0);
  EXPECT_EQ(Login(kNewPin), 0);
}

TEST_F(JavascLayerE2e, BlockedPinUnblockedWithTheChallengesResponseTakesTheNewPin) {
  const Bytes wrong = {'9', '9', '9', '9', '9', '9'};
  EXPECT_EQ(Login(wrong), DRXH_BAD_AUTH);
  EXPECT_EQ(Login(wrong), DRXH_BAD_AUTH);
  EXPECT_EQ(Login(wrong), DRXH_CARD_LOCKED);
  EXPECT_EQ(PinState(), std::make_pair(DRXH_CARD_LOCKED, 0));
  EXPECT_EQ(Login(kPin), DRXH_CARD_LOCKED);

  auto challenge = Fn<decltype(&DRXHUnlockGetChallenge)>("DRXHUnlockGetChallenge");
  auto unlock = Fn<decltype(&DRXHPinUnlock)>("DRXHPinUnlock");
  uint8_t bytes[16];
  uint32_t length = sizeof bytes;
  // A wrong response leaves the PIN blocked.
  ASSERT_EQ(challenge(handle_, 1, bytes, &length), 0);
  ASSERT_EQ(length, 8u);
  Bytes response = tl::sim::GscTdesEcb(Bytes(16, 0x11), Bytes(bytes, bytes + length));
  EXPECT_NE(unlock(handle_, 1, response.data(), 8, kNewPin.data(), static_cast<uint32_t>(kNewPin.size())), 0);
  EXPECT_EQ(PinState().first, DRXH_CARD_LOCKED);

  length = sizeof bytes;
  ASSERT_EQ(challenge(handle_, 1, bytes, &length), 0);
  response = tl::sim::GscTdesEcb(tl::sim::kOpUnlockKey, Bytes(bytes, bytes + length));
  ASSERT_EQ(unlock(handle_, 1, response.data(), 8, kNewPin.data(), static_cast<uint32_t>(kNewPin.size())), 0);
  ASSERT_EQ(Logout(), 0);
  EXPECT_EQ(PinState(), std::make_pair(DRXH_NOT_AUTHENTICATED, 3));
  EXPECT_EQ(Login(kPin), DRXH_BAD_AUTH);
  EXPECT_EQ(Login(kNewPin), 0);
}

// A fresh card: the initial PIN still set, the PIN applet standalone.
class JavascFreshLayerE2e : public JavascLayerE2e {
 protected:
  void SetUp() override {
    fresh_ = true;
    JavascLayerE2e::SetUp();
  }
};

TEST_F(JavascFreshLayerE2e, DRXHPinInit_SetsTheFirstPinAndAMadeUnlockKey) {
  EXPECT_EQ(PinState().first, DRXH_NOT_INITIALIZED);
  card_.pin->unlockKey.clear();
  // minimum 6, maximum 8, 3 tries, weak PINs refused, no forced change, no
  // unlock key given: the module makes one; 5 unlock tries.
  ASSERT_EQ(Fn<decltype(&DRXHPinInit)>("DRXHPinInit")(handle_, 1, kNewPin.data(), static_cast<uint32_t>(kNewPin.size()),
                                                      6, 8, 3, 0, 0, 0, nullptr, 0, 5, 0),
            0);
  EXPECT_EQ(card_.pin->unlockKey.size(), 16u);
  EXPECT_FALSE(card_.pin->initialPin);
  EXPECT_EQ(card_.pin->Properties()[5], 6);
  EXPECT_EQ(card_.pin->Properties()[6], 8);
  ASSERT_EQ(Logout(), 0);
  EXPECT_EQ(Login(kNewPin), 0);
}

// PIN caching on: the layer logs the card out (resets it) right after each
// use of the PIN and takes the PIN from the cache afterwards.
class JavascCachingLayerE2e : public JavascLayerE2e {
 protected:
  void SetUp() override {
    registryExtra_ = std::string(tl::drxh::testing::kPolicyKey) + tl::drxh::testing::kCachingOn + "\n";
    JavascLayerE2e::SetUp();
  }
};

TEST_F(JavascCachingLayerE2e, OnePromptServesEverySignatureAndTheChangedPinIsCached) {
  ASSERT_EQ(Fn<decltype(&DRXHAuthenticate)>("DRXHAuthenticate")(handle_, 4, 1, nullptr, 0, 1), 0);
  EXPECT_EQ(tl::cached::testing::PromptRuns(), 1);
  EXPECT_FALSE(card_.security->pinVerified);
  EXPECT_EQ(PinState(), std::make_pair(0, -1));  // cached: the card is not asked

  const tl::op::testing::Pkey publicKey = CertificateKey(certificate_);
  ASSERT_NE(publicKey, nullptr);
  const Bytes message = tl::op::testing::Text("Hello from Tolvane");
  const Bytes info = tl::op::testing::Sha256DigestInfo(message);
  for (int i = 0; i < 2; ++i) {
    Bytes signature;
    ASSERT_EQ(Sign("DRXHRSAPrivateSign", info, &signature), 0);
    EXPECT_TRUE(tl::op::testing::VerifySha256(publicKey.get(), message, signature));
    EXPECT_FALSE(card_.security->pinVerified) << "signature " << i;
  }
  EXPECT_EQ(tl::cached::testing::PromptRuns(), 1);

  // The new PIN replaces the cached one (the prompt still answers the old).
  ASSERT_EQ(Fn<decltype(&DRXHPinSet)>("DRXHPinSet")(handle_, 1, kPin.data(), static_cast<uint32_t>(kPin.size()),
                                                    kNewPin.data(), static_cast<uint32_t>(kNewPin.size()), 0),
            0);
  Bytes signature;
  ASSERT_EQ(Sign("DRXHRSAPrivateSign", info, &signature), 0);
  EXPECT_TRUE(tl::op::testing::VerifySha256(publicKey.get(), message, signature));
  EXPECT_EQ(tl::cached::testing::PromptRuns(), 1);
  EXPECT_EQ(card_.pin->Counter().Tries(), 3);

  // Logout drops the cached PIN: the card is asked again.
  ASSERT_EQ(Logout(), 0);
  EXPECT_EQ(PinState(), std::make_pair(DRXH_NOT_AUTHENTICATED, 3));
}

// Unblock by applet version: up to 01 00 00 0A the card takes no new PIN
// with the response, so a new PIN is refused before the card sees anything
// (the PIN stays blocked, nothing is cached); without one the old PIN
// serves again.
struct UnlockCase {
  const char* name;
  Bytes version;
  bool newPin;
  int32_t result;
  bool blockedAfter;
};

class JavascUnlockE2e : public JavascLayerE2e, public ::testing::WithParamInterface<UnlockCase> {
 protected:
  void SetUp() override {
    pinVersion_ = GetParam().version;
    JavascLayerE2e::SetUp();
  }
};

TEST_P(JavascUnlockE2e, DRXHPinUnlock_ByAppletVersion) {
  const UnlockCase& c = GetParam();
  card_.pin->Counter().SetTries(0);
  ASSERT_EQ(PinState(), std::make_pair(DRXH_CARD_LOCKED, 0));
  uint8_t challenge[8];
  uint32_t length = sizeof challenge;
  ASSERT_EQ(Fn<decltype(&DRXHUnlockGetChallenge)>("DRXHUnlockGetChallenge")(handle_, 1, challenge, &length), 0);
  const Bytes response = tl::sim::GscTdesEcb(tl::sim::kOpUnlockKey, Bytes(challenge, challenge + length));
  card_.sim->ClearLog();
  EXPECT_EQ(Fn<decltype(&DRXHPinUnlock)>("DRXHPinUnlock")(handle_, 1, response.data(), 8,
                                                          c.newPin ? kNewPin.data() : nullptr,
                                                          c.newPin ? static_cast<uint32_t>(kNewPin.size()) : 0),
            c.result) << tl::sim::FormatLog(card_.sim->Log());
  if (c.blockedAfter) {
    EXPECT_EQ(PinState(), std::make_pair(DRXH_CARD_LOCKED, 0));
    return;
  }
  ASSERT_EQ(Logout(), 0);
  EXPECT_EQ(PinState(), std::make_pair(DRXH_NOT_AUTHENTICATED, 3));
  EXPECT_EQ(Login(c.newPin ? kNewPin : kPin), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Versions, JavascUnlockE2e,
    ::testing::Values(UnlockCase{"CurrentWithNewPin", tl::sim::kOpVersionCurrent, true, 0, false},
                      UnlockCase{"CurrentWithoutNewPin", tl::sim::kOpVersionCurrent, false, 0, false},
                      UnlockCase{"OldWithNewPin", {0x01, 0x00, 0x00, 0x0A}, true, DRXH_NOT_IMPLEMENTED, true},
                      UnlockCase{"OldWithoutNewPin", {0x01, 0x00, 0x00, 0x0A}, false, 0, false}),
    [](const ::testing::TestParamInfo<UnlockCase>& info) { return std::string(info.param.name); });

}  // namespace
