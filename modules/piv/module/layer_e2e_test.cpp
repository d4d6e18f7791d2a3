// End to end: the built card-service layer libdrxhat.so binds the built PIV
// module by the simulated PIV card's ATR through real pcscd and vpcd, with a
// real tlcached, in the install root of the layer's signing client
// (cardservice/test/drxh_client.h): the PIN typed in the cache daemon's
// prompt, the credentials listed, the certificate (stored compressed) read,
// raw and padded signatures checked with OpenSSL, the PIN state and the
// logout, through DRXH* alone. Runs under testing/e2e's rig.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cached_harness.h"
#include "drxh_client.h"
#include "piv_module_certs.h"
#include "tl/e2e/vpcd_bridge.h"
#include "tl/sim/card_manager.h"
#include "tl/sim/piv_card.h"
#include "tl/test_support.h"
#include "tlcache.h"

namespace {

namespace client = tl::drxh::client;
using client::Bytes;

constexpr uint32_t kPivAuthCredential = 0x01150101;
constexpr int32_t kUsageSign = 0;
constexpr size_t kDigestInfoBytes = 19 + 32;  // SHA-256 DigestInfo

struct ChangeRecord {
  uint32_t cardType, counter, connection, setupCount, tag;
};

class PivLayerE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    address_ = tl::e2e::RigAddress();
    if (!address_) GTEST_SKIP() << "runs under testing/e2e/pcscd-rig.sh";
  }
  void TearDown() override {
    if (layer_) (void)layer_->CacheEnd();
    bridge_.reset();
  }

  // The install root with the PIN-cache policy, the daemon, the card in the
  // reader (its PIV authentication certificate made now and stored
  // compressed), the layer loaded and connected.
  void Start(bool pinCaching) {
    card_ = client::MakeSimulatedCard(client::CardKind::kPiv);
    piv_ = std::static_pointer_cast<tl::sim::PivCard>(card_.owner);
    key_ = tl::piv::testing::NewRsaKey(2048);
    piv_->piv->SetKey(0x9A, key_.get());
    tl::piv::testing::CertificateSpec logon;
    logon.alternateName = logon.smartCardLogon = true;
    certificate_ = tl::piv::testing::MakeCertificate(key_.get(), logon);
    piv_->piv->SetObject(tl::sim::kPivTagPivAuthCert,
                         tl::sim::PivCertificateObject(tl::piv::testing::Gzip(certificate_), 1));
    ASSERT_TRUE(client::InstallModules(root_.path(), card_));
    ASSERT_TRUE(client::WriteRegistry(root_.path(), card_.registry + client::PinCachePolicy(pinCaching)));
    ASSERT_TRUE(tl::cached::testing::InstallPinPrompt(card_.pin));
    daemon_ = std::make_unique<tl::cached::testing::DaemonProcess>();
    ASSERT_TRUE(daemon_->ready());
    bridge_ = std::make_unique<tl::e2e::VpcdBridge>(card_.sim, *address_);
    ASSERT_TRUE(bridge_->Insert());
    layer_ = std::make_unique<client::Layer>();
    ASSERT_TRUE(layer_->Load(tl::testing::BuiltFile(TL_DRXHAT_PATH))) << layer_->error();
    ASSERT_EQ(client::ConnectWhenPresent(*layer_, client::RigReader(), &handle_), DRXH_OK);
  }

  int Prompts() const { return tl::cached::testing::PromptRuns(getpid()); }
  int32_t PinState(int32_t* tries) const { return layer_->PinVerifiedCheck(handle_, client::kCardPin, tries); }

  tl::testing::TempRoot root_;
  std::optional<tl::e2e::VpcdAddress> address_;
  client::SimulatedCard card_;
  std::shared_ptr<tl::sim::PivCard> piv_;
  std::shared_ptr<EVP_PKEY> key_;
  Bytes certificate_;
  std::unique_ptr<tl::cached::testing::DaemonProcess> daemon_;
  std::unique_ptr<tl::e2e::VpcdBridge> bridge_;
  std::unique_ptr<client::Layer> layer_;
  DRXHCnxHandle handle_ = DRXH_NO_CONNECTION;
};

TEST_F(PivLayerE2e, DRXHConnectEx_BindsThePivModuleByAtrAndReadsTheCardIdentifier) {
  ASSERT_NO_FATAL_FAILURE(Start(false));
  // The card's change record, set up under the identifier the module read:
  // the card manager's CPLC identifier, card type 2 of the PIV entry.
  const tl::sim::Bytes cuid = piv_->sim->Manager().GetCplc().Cuid();
  uint32_t cache = 0;
  ASSERT_EQ(CacheLookupDataID(cuid.data(), static_cast<uint32_t>(cuid.size()), CACHE_KIND_CHANGE, &cache), 0);
  ChangeRecord record{};
  uint32_t length = sizeof record;
  ASSERT_EQ(CacheGetData(1, 0, &cache, reinterpret_cast<uint8_t*>(&record), &length), 0);
  EXPECT_EQ(record.cardType, 2u);
  EXPECT_EQ(layer_->Disconnect(handle_), 0);
  (void)CacheEnd();
}

// The road with the PIN cache off (the card stays verified after the
// authentication) and on (the card is logged out at once and the PIN stays
// cached for the operations).
struct RoadCase {
  const char* name;
  bool caching;
};

void PrintTo(const RoadCase& c, std::ostream* os) { *os << c.name; }

class PivLayerRoad : public PivLayerE2e, public ::testing::WithParamInterface<RoadCase> {};

TEST_P(PivLayerRoad, PromptedPinListReadSignPinStateAndLogout) {
  const bool caching = GetParam().caching;
  ASSERT_NO_FATAL_FAILURE(Start(caching));
  int32_t tries = -2;
  EXPECT_EQ(PinState(&tries), DRXH_NOT_AUTHENTICATED);
  EXPECT_EQ(tries, 3);

  // The PIN from the cache daemon's prompt.
  ASSERT_EQ(layer_->Authenticate(handle_, kUsageSign, client::kCardPin, nullptr, 0, 1), DRXH_OK);
  EXPECT_EQ(Prompts(), 1);
  EXPECT_EQ(piv_->piv->PinVerified(), !caching);
  EXPECT_EQ(PinState(&tries), DRXH_OK);
  // No count: the card answers none for a verified PIN, and a cached PIN
  // counts as verified without asking the card.
  EXPECT_EQ(tries, -1);

  // The PKI credentials in the API's numbering, the PIV authentication key
  // first; its certificate, stored compressed, read whole.
  std::vector<client::Credential> pki;
  ASSERT_EQ(client::ListCredentials(*layer_, handle_, client::kFamilyPki, &pki), DRXH_OK);
  ASSERT_FALSE(pki.empty());
  EXPECT_EQ(pki.front().id, kPivAuthCredential);
  EXPECT_TRUE(std::all_of(pki.begin(), pki.end(), [](const client::Credential& c) { return c.family == 2; }));
  client::SigningKey key;
  ASSERT_EQ(client::FindSigningKey(*layer_, handle_, &key), DRXH_OK);
  EXPECT_EQ(key.id, kPivAuthCredential);
  EXPECT_EQ(key.certificate, certificate_);
  ASSERT_EQ(key.modulusBytes, 256u);

  // The raw operation on a padded block, and the padding by the module.
  Bytes signature;
  ASSERT_EQ(client::Sign(*layer_, handle_, key, "Hello from Tolvane", &signature), DRXH_OK);
  EXPECT_TRUE(tl::cached::testing::VerifiesUnder(key.certificate, "Hello from Tolvane", signature));
  EXPECT_FALSE(tl::cached::testing::VerifiesUnder(key.certificate, "Hello from Tolvane.", signature));
  const Bytes block = client::Pkcs1Sha256Block("Second message", key.modulusBytes);
  const Bytes digestInfo(block.end() - kDigestInfoBytes, block.end());
  signature.assign(key.modulusBytes, 0);
  uint32_t length = static_cast<uint32_t>(signature.size());
  ASSERT_EQ(layer_->RSAPrivateSign(handle_, key.id, digestInfo.data(), static_cast<uint32_t>(digestInfo.size()),
                                   signature.data(), &length),
            DRXH_OK);
  signature.resize(length);
  EXPECT_TRUE(tl::cached::testing::VerifiesUnder(key.certificate, "Second message", signature));
  EXPECT_EQ(Prompts(), 1);  // one prompt for the whole road

  // The logout ends the card's state and drops the cached PIN: the next
  // signature prompts again.
  ASSERT_EQ(layer_->Logout(handle_, client::kCardPin), DRXH_OK);
  EXPECT_FALSE(piv_->piv->PinVerified());
  EXPECT_EQ(PinState(&tries), DRXH_NOT_AUTHENTICATED);
  EXPECT_EQ(tries, 3);
  ASSERT_EQ(client::Sign(*layer_, handle_, key, "After the logout", &signature), DRXH_OK);
  EXPECT_TRUE(tl::cached::testing::VerifiesUnder(key.certificate, "After the logout", signature));
  EXPECT_EQ(Prompts(), 2);
  EXPECT_EQ(layer_->Disconnect(handle_), DRXH_OK);
}

INSTANTIATE_TEST_SUITE_P(PinCache, PivLayerRoad, ::testing::Values(RoadCase{"Off", false}, RoadCase{"On", true}),
                         [](const ::testing::TestParamInfo<RoadCase>& info) { return std::string(info.param.name); });

}  // namespace
