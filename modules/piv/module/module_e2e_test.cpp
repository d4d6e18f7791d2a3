// End-to-end: the built PIV module, driven only through its DRXCARD* entry
// points as the card-service layer drives it, on the simulated PIV card
// served through real pcscd and its vpcd reader, with a real tlcached.
// Runs under testing/e2e's rig.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cached_harness.h"
#include "drxcard.h"
#include "piv_module_certs.h"
#include "piv_module_session.h"
#include "tl/e2e/vpcd_bridge.h"
#include "tl/sim/card_manager.h"
#include "tl/sim/piv_card.h"
#include "tl/test_support.h"

namespace {

using tl::piv::testing::Bytes;
using tl::piv::testing::CertificateSpec;

// The middle byte 0x15 is type 21, an RSA 2048 key, and the low half 0x0101 is the object id of
// the PIV authentication container in the test registry. A key of another size in SetUp would
// therefore no longer fit this id.
constexpr uint32_t kPivAuthCredential = 0x01150101;
constexpr uint32_t kSignatureCredential = 0x01150100;
const Bytes kPin{'2', '7', '1', '8', '2', '8'};
// DER prefix of a SHA-256 DigestInfo.
const Bytes kSha256DigestInfo = tl::sim::FromHex("3031300d060960864801650304020105000420");

using tl::cached::testing::ParseCertificate;
using tl::cached::testing::VerifiesUnder;
using tl::cached::testing::X509Ptr;

// The checks here are EXPECT and not ASSERT because gtest's ASSERT macros return without a value
// and do not compile in a function that returns one.
Bytes Sha256(const std::string& text) {
  Bytes digest(32);
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(text.data(), text.size(), digest.data(), &n, EVP_sha256(), nullptr), 1);
  return digest;
}

// SetUp builds the environment from the bottom up: registry, keys and certificates, cache daemon,
// card in the reader, then the module bound to it. The members are declared in an order that
// destroys the session before the bridge, and the bridge before the card it serves.
class PivModuleE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    auto address = tl::e2e::RigAddress();
    // A skip ends SetUp here, but gtest still runs TearDown, which therefore has to cope with a
    // session that was not opened and an empty bridge.
    if (!address) GTEST_SKIP() << "runs under testing/e2e/pcscd-rig.sh";
    // The registry must be on disk before session_.Open, because the module reads its
    // configuration in a library constructor, while dlopen is still running.
    tl::piv::testing::PivModuleRegistry().Write(root_);
    std::filesystem::create_directories(root_.Path("lib"));
    ASSERT_EQ(::symlink(tl::testing::BuiltFile(TL_CSP_LIBRARY_PATH), root_.Path("lib/libtlcsp.so").c_str()),
              0);

    // The PIV authentication key (its certificate stored compressed) and the
    // digital signature key, with certificates made now.
    authKey_ = tl::piv::testing::NewRsaKey(2048);
    signKey_ = tl::piv::testing::NewRsaKey(2048);
    card_.piv->SetKey(0x9A, authKey_.get());
    card_.piv->SetKey(0x9C, signKey_.get());
    // Only the authentication certificate gets the alternate name and the logon usage. The
    // signature certificate below is made from an empty spec, so the default-container check has a
    // single matching candidate.
    CertificateSpec logon;
    logon.alternateName = logon.smartCardLogon = true;
    authCertificate_ = tl::piv::testing::MakeCertificate(authKey_.get(), logon);
    // The card stores the gzip form with flag 1 while authCertificate_ keeps the plain DER, so the
    // comparison in the test passes only if the module decompresses what it reads.
    card_.piv->SetObject(tl::sim::kPivTagPivAuthCert,
                         tl::sim::PivCertificateObject(tl::piv::testing::Gzip(authCertificate_), 1));
    card_.piv->SetObject(tl::sim::kPivTagSignCert,
                         tl::sim::PivCertificateObject(tl::piv::testing::MakeCertificate(signKey_.get(), {}), 0));

    daemon_ = std::make_unique<tl::cached::testing::DaemonProcess>();
    ASSERT_TRUE(daemon_->ready());
    bridge_ = std::make_unique<tl::e2e::VpcdBridge>(card_.sim, *address);
    ASSERT_TRUE(bridge_->Insert());
    // pcscd appends two numbers to the reader's configured name, so the full name has to be built
    // before it can be matched.
    const std::string reader = tl::e2e::RigReaderName() + " 00 00";
    ASSERT_TRUE(tl::piv::testing::WaitForCard(reader));
    ASSERT_TRUE(session_.Open(tl::testing::BuiltFile(TL_PIV_MODULE_PATH), reader)) << session_.why();
    ASSERT_EQ(session_.Bind(true), 0);
    const DRXCARDContext& ctx = session_.ctx();
    // Comparing the identifier read through the module with the simulator's own shows that the
    // module reached this card.
    ASSERT_EQ(Bytes(ctx.cuid, ctx.cuid + ctx.cuidLength), card_.sim->Manager().GetCplc().Cuid());
  }

  void TearDown() override {
    // The session closes first, so that the module's disconnect still finds a card behind the
    // reader.
    session_.Close();
    bridge_.reset();
  }

  tl::testing::TempRoot root_;
  tl::sim::PivCard card_ = tl::sim::MakePivCard();
  std::shared_ptr<EVP_PKEY> authKey_, signKey_;
  Bytes authCertificate_;
  std::unique_ptr<tl::cached::testing::DaemonProcess> daemon_;
  std::unique_ptr<tl::e2e::VpcdBridge> bridge_;
  tl::piv::testing::ModuleSession session_;
};

TEST_F(PivModuleE2e, ListLoginSignAndDecrypt) {
  std::vector<uint32_t> ids;
  ASSERT_EQ(session_.Enum(DRXCARD_FAMILY_PKI, &ids), 0);
  // The registry names four PKI containers and all four are listed, although SetUp puts keys in
  // just two. The order follows the registry, where 0101 stands before 0100.
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids[0], kPivAuthCredential);
  EXPECT_EQ(ids[1], kSignatureCredential);

  Bytes certificate;
  ASSERT_EQ(session_.ReadAttribute(kPivAuthCredential, 102, &certificate), 0);
  EXPECT_EQ(certificate, authCertificate_);
  X509Ptr cert = ParseCertificate(certificate);
  ASSERT_TRUE(cert);

  const std::string message = "Hello from Tolvane";
  // The sign entry point takes a whole DigestInfo: the 19-byte prefix plus the 32-byte digest make
  // 51 bytes.
  Bytes digestInfo = kSha256DigestInfo;
  const Bytes digest = Sha256(message);
  digestInfo.insert(digestInfo.end(), digest.begin(), digest.end());
  Bytes signature;
  // This must run before any login: the same call with the same data succeeds after the right PIN,
  // so the refusal can only come from the missing login.
  EXPECT_EQ(session_.KeyOp("DRXCARDRSAPrivateSign", kPivAuthCredential, digestInfo, &signature),
            DRXCARD_ACCESSDENIED);
  EXPECT_EQ(session_.Login(Bytes{'0', '0', '0', '0', '0', '0'}), DRXCARD_BADAUTHENTICATION);
  ASSERT_EQ(session_.Login(kPin), 0);
  ASSERT_EQ(session_.KeyOp("DRXCARDRSAPrivateSign", kPivAuthCredential, digestInfo, &signature), 0);
  EXPECT_EQ(signature.size(), 256u);
  EXPECT_TRUE(VerifiesUnder(cert.get(), message, signature));
  EXPECT_FALSE(VerifiesUnder(cert.get(), message + ".", signature));

  // A message encrypted with OpenSSL to the certificate comes back.
  const std::string secret = "for the card holder only";
  // The public key is borrowed from cert and must not be freed. Using the certificate read from
  // the card also ties it to the private key that decrypts.
  EVP_PKEY_CTX* e = EVP_PKEY_CTX_new(X509_get0_pubkey(cert.get()), nullptr);
  ASSERT_EQ(EVP_PKEY_encrypt_init(e), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(e, RSA_PKCS1_PADDING), 1);
  Bytes cryptogram(256);
  size_t n = cryptogram.size();
  ASSERT_EQ(EVP_PKEY_encrypt(e, cryptogram.data(), &n, reinterpret_cast<const uint8_t*>(secret.data()), secret.size()),
            1);
  EVP_PKEY_CTX_free(e);
  cryptogram.resize(n);
  Bytes plain;
  // The earlier login still holds here. The result must be exactly the 24 bytes of the secret, so
  // the PKCS #1 padding has to be gone as well.
  ASSERT_EQ(session_.KeyOp("DRXCARDRSAPrivateDecrypt", kPivAuthCredential, cryptogram, &plain), 0);
  EXPECT_EQ(std::string(plain.begin(), plain.end()), secret);

  // The default container is the PIV authentication key's (alternate name
  // and smart-card logon usage).
  Bytes name;
  ASSERT_EQ(session_.ReadAttribute(0x0220FF00, 200, &name), 0);
  EXPECT_EQ(name.size(), 40u);
  using DefaultFn = int32_t (*)(PDRXCARDContext, uint32_t*);
  uint32_t id = 0;
  ASSERT_EQ(session_.Op([&] {
              return session_.Fn<DefaultFn>("DRXCARDGetDefaultCertCredential")(&session_.ctx(), &id);
            }),
            0);
  EXPECT_EQ(id, kPivAuthCredential);
}

}  // namespace
