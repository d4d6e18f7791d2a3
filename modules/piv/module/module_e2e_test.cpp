// End-to-end: the built PIV module, driven only through its DRXCARD* entry
// points as the card-service layer drives it, on the simulated PIV card
// served through real pcscd and its vpcd reader, with a real tlcached.
// Runs under testing/e2e's rig.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cached_harness.h"
#include "drxcard.h"
#include "drxcom.h"
#include "piv_module_certs.h"
#include "registry_fixture.h"
#include "tl/e2e/vpcd_bridge.h"
#include "tl/sim/card_manager.h"
#include "tl/sim/piv_card.h"
#include "tl/test_support.h"

namespace {

using tl::piv::testing::Bytes;
using tl::piv::testing::CertificateSpec;

constexpr uint32_t kPivAuthCredential = 0x01150101;
constexpr uint32_t kSignatureCredential = 0x01150100;
const Bytes kPin{'2', '7', '1', '8', '2', '8'};
// DER prefix of a SHA-256 DigestInfo.
const Bytes kSha256DigestInfo = tl::sim::FromHex("3031300d060960864801650304020105000420");

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr ParseCertificate(const Bytes& der) {
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

Bytes Sha256(const std::string& text) {
  Bytes digest(32);
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(text.data(), text.size(), digest.data(), &n, EVP_sha256(), nullptr), 1);
  return digest;
}

bool VerifiesUnder(X509* certificate, const std::string& text, const Bytes& signature) {
  EVP_PKEY* key = X509_get0_pubkey(certificate);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  const bool ok = key != nullptr && md != nullptr && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(md, signature.data(), signature.size(),
                                   reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

class PivModuleE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    auto address = tl::e2e::RigAddress();
    if (!address) GTEST_SKIP() << "runs under testing/e2e/pcscd-rig.sh";
    tl::gsc::testing::RegistryFixture registry;
    registry.pivAids = {{0, "A0000003080000100001 00"}};
    registry.models = {{"PIV",
                        0x10,
                        {{"DB00", "GC-CCC"},
                         {"3000", "GC-CHUID"},
                         {"6010", "GC-Fingerprints"},
                         {"3001", "GC-Printed-Information"},
                         {"6030", "GC-Card-Holder-Facial-Image"},
                         {"0101", "PKI-PIV-Authentication"},
                         {"0100", "PKI-Digital-Signature"},
                         {"0102", "PKI-Key-Management"},
                         {"0500", "PKI-Card-Authentication"},
                         {"9000", "GC-Security-Object"}},
                        true}};
    registry.Write(root_);
    std::filesystem::create_directories(root_.Path("lib"));
    ASSERT_EQ(::symlink(TL_CSP_LIBRARY_PATH, root_.Path("lib/libtlcsp.so").c_str()), 0);

    // The PIV authentication key (its certificate stored compressed) and the
    // digital signature key, with certificates made now.
    authKey_ = tl::piv::testing::NewRsaKey(2048);
    signKey_ = tl::piv::testing::NewRsaKey(2048);
    card_.piv->SetKey(0x9A, authKey_.get());
    card_.piv->SetKey(0x9C, signKey_.get());
    CertificateSpec logon;
    logon.alternateName = logon.smartCardLogon = true;
    authCertificate_ = tl::piv::testing::MakeCertificate(authKey_.get(), logon);
    card_.piv->SetObject(tl::sim::kPivTagPivAuthCert,
                         tl::sim::PivCertificateObject(tl::piv::testing::Gzip(authCertificate_), 1));
    card_.piv->SetObject(tl::sim::kPivTagSignCert,
                         tl::sim::PivCertificateObject(tl::piv::testing::MakeCertificate(signKey_.get(), {}), 0));

    daemon_ = std::make_unique<tl::cached::testing::DaemonProcess>();
    ASSERT_TRUE(daemon_->ready());
    bridge_ = std::make_unique<tl::e2e::VpcdBridge>(card_.sim, *address);
    ASSERT_TRUE(bridge_->Insert());
    ASSERT_EQ(drxcomEstablishContext(&context_), 0u);
    const std::string reader = tl::e2e::RigReaderName() + " 00 00";
    uint32_t state = DRXCOM_STATE_UNAWARE;
    ASSERT_EQ(drxcomGetCardState(context_, 0, reader.c_str(), &state), 0u);
    for (int round = 0; !(state & DRXCOM_STATE_BITS & DRXCOM_STATE_PRESENT); ++round) {
      ASSERT_LT(round, 20);
      ASSERT_EQ(drxcomGetCardState(context_, 10000, reader.c_str(), &state), 0u);
    }
    ASSERT_EQ(drxcomCardConnectProtocol(context_, &cardHandle_, DRXCOM_SHARE_SHARED, 0, reader.c_str()), 0u);

    // Bound as the layer binds a module on a new connection.
    module_ = dlopen(TL_PIV_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module_, nullptr) << dlerror();
    ctx_.cardHandle = static_cast<uint32_t>(cardHandle_);
    ctx_.contextHandle = static_cast<uint32_t>(context_);
    ctx_.dataCacheHandle = DRXCARD_NO_CACHE_HANDLE;
    ctx_.loginCacheHandle = DRXCARD_NO_CACHE_HANDLE;
    ctx_.layerFlag = -1;
    ASSERT_EQ(Fn<int32_t (*)(PDRXCARDContext)>("DRXCARDConnect")(&ctx_), 0);
    using PropertiesFn = int32_t (*)(PDRXCARDContext, uint8_t*, uint32_t*, void*, void*, void*, void*);
    uint8_t cuid[DRXCARD_ID_FIELD_SIZE];
    uint32_t length = sizeof cuid;
    ASSERT_EQ(Op([&] {
                return Fn<PropertiesFn>("DRXCARDGetCardProperties")(&ctx_, cuid, &length, nullptr, nullptr, nullptr,
                                                                    nullptr);
              }),
              0);
    ASSERT_EQ(Bytes(cuid, cuid + length), card_.sim->Manager().GetCplc().Cuid());
    std::memcpy(ctx_.cuid, cuid, length);
    ctx_.cuidLength = length;
    ASSERT_EQ(Op([&] { return Fn<int32_t (*)(PDRXCARDContext)>("DRXCARDCardRemoval")(&ctx_); }), 0);
    using InitFn = int32_t (*)(PDRXCARDContext, uint8_t, uint8_t, const char*, uint32_t, const char*, uint32_t,
                               uint32_t);
    ASSERT_EQ(Op([&] { return Fn<InitFn>("DRXCARDInitialize")(&ctx_, 0, 0, "Tolvane", 7, "Sim PIV", 7, 0); }), 0);
  }

  void TearDown() override {
    if (module_ != nullptr) {
      (void)Fn<int32_t (*)(PDRXCARDContext)>("DRXCARDDisconnect")(&ctx_);
      (void)Fn<int32_t (*)()>("DRXCARDCacheEnd")();
      dlclose(module_);
    }
    if (cardHandle_ >= 0) (void)drxcomCardDisconnect(context_, cardHandle_);
    if (context_ >= 0) (void)drxcomReleaseContext(context_);
    bridge_.reset();
  }

  template <typename F>
  F Fn(const char* name) {
    auto f = reinterpret_cast<F>(dlsym(module_, name));
    EXPECT_NE(f, nullptr) << name;
    return f;
  }

  // One card operation inside a PC/SC transaction, as the layer runs it.
  int32_t Op(const std::function<int32_t()>& call) {
    EXPECT_EQ(drxcomCardBeginTransaction(context_, cardHandle_), 0u);
    const int32_t rc = call();
    EXPECT_EQ(drxcomCardEndTransaction(context_, cardHandle_), 0u);
    return rc;
  }

  int32_t Login(const Bytes& pin) {
    using LoginFn = int32_t (*)(PDRXCARDContext, int32_t, const uint8_t*, uint32_t);
    return Op([&] { return Fn<LoginFn>("DRXCARDLogin")(&ctx_, 1, pin.data(), static_cast<uint32_t>(pin.size())); });
  }

  int32_t ReadCertificate(uint32_t credential, Bytes* out) {
    using ReadFn = int32_t (*)(PDRXCARDContext, uint32_t, int32_t, uint8_t*, uint32_t*);
    out->assign(4096, 0);
    uint32_t length = static_cast<uint32_t>(out->size());
    const int32_t rc =
        Op([&] { return Fn<ReadFn>("DRXCARDDataTypeRead")(&ctx_, credential, 102, out->data(), &length); });
    out->resize(rc == 0 ? length : 0);
    return rc;
  }

  using KeyFn = int32_t (*)(PDRXCARDContext, uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*);
  int32_t KeyOp(const char* entry, uint32_t credential, const Bytes& data, Bytes* out) {
    out->assign(256, 0);
    uint32_t length = static_cast<uint32_t>(out->size());
    const int32_t rc = Op([&] {
      return Fn<KeyFn>(entry)(&ctx_, credential, data.data(), static_cast<uint32_t>(data.size()), out->data(),
                              &length);
    });
    out->resize(rc == 0 ? length : 0);
    return rc;
  }

  tl::testing::TempRoot root_;
  tl::sim::PivCard card_ = tl::sim::MakePivCard();
  std::shared_ptr<EVP_PKEY> authKey_, signKey_;
  Bytes authCertificate_;
  std::unique_ptr<tl::cached::testing::DaemonProcess> daemon_;
  std::unique_ptr<tl::e2e::VpcdBridge> bridge_;
  DRXCOMCONTEXT context_ = -1;
  VirtualCardDataID cardHandle_ = -1;
  void* module_ = nullptr;
  DRXCARDContext ctx_{};
};

TEST_F(PivModuleE2e, ListLoginSignAndDecrypt) {
  using EnumFn = int32_t (*)(PDRXCARDContext, int32_t, int32_t, uint32_t*, int32_t*, int32_t*, uint32_t*);
  uint32_t ids[8] = {};
  uint32_t count = 8;
  ASSERT_EQ(Op([&] {
              return Fn<EnumFn>("DRXCARDEnumCredentials")(&ctx_, DRXCARD_FAMILY_PKI, -1, ids, nullptr, nullptr,
                                                          &count);
            }),
            0);
  ASSERT_EQ(count, 4u);
  EXPECT_EQ(ids[0], kPivAuthCredential);
  EXPECT_EQ(ids[1], kSignatureCredential);

  Bytes certificate;
  ASSERT_EQ(ReadCertificate(kPivAuthCredential, &certificate), 0);
  EXPECT_EQ(certificate, authCertificate_);
  X509Ptr cert = ParseCertificate(certificate);
  ASSERT_TRUE(cert);

  const std::string message = "Hello from Tolvane";
  Bytes digestInfo = kSha256DigestInfo;
  const Bytes digest = Sha256(message);
  digestInfo.insert(digestInfo.end(), digest.begin(), digest.end());
  Bytes signature;
  EXPECT_EQ(KeyOp("DRXCARDRSAPrivateSign", kPivAuthCredential, digestInfo, &signature), DRXCARD_ACCESSDENIED);
  EXPECT_EQ(Login(Bytes{'0', '0', '0', '0', '0', '0'}), DRXCARD_BADAUTHENTICATION);
  ASSERT_EQ(Login(kPin), 0);
  ASSERT_EQ(KeyOp("DRXCARDRSAPrivateSign", kPivAuthCredential, digestInfo, &signature), 0);
  EXPECT_EQ(signature.size(), 256u);
  EXPECT_TRUE(VerifiesUnder(cert.get(), message, signature));
  EXPECT_FALSE(VerifiesUnder(cert.get(), message + ".", signature));

  // A message encrypted with OpenSSL to the certificate comes back.
  const std::string secret = "for the card holder only";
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
  ASSERT_EQ(KeyOp("DRXCARDRSAPrivateDecrypt", kPivAuthCredential, cryptogram, &plain), 0);
  EXPECT_EQ(std::string(plain.begin(), plain.end()), secret);

  // The default container is the PIV authentication key's (alternate name
  // and smart-card logon usage).
  using ReadFn = int32_t (*)(PDRXCARDContext, uint32_t, int32_t, uint8_t*, uint32_t*);
  Bytes name(256);
  uint32_t length = static_cast<uint32_t>(name.size());
  ASSERT_EQ(Op([&] { return Fn<ReadFn>("DRXCARDDataTypeRead")(&ctx_, 0x0220FF00, 200, name.data(), &length); }), 0);
  EXPECT_EQ(length, 40u);
  using DefaultFn = int32_t (*)(PDRXCARDContext, uint32_t*);
  uint32_t id = 0;
  ASSERT_EQ(Op([&] { return Fn<DefaultFn>("DRXCARDGetDefaultCertCredential")(&ctx_, &id); }), 0);
  EXPECT_EQ(id, kPivAuthCredential);
}

}  // namespace
