// End-to-end: the PIV command layer, the synthesised capability container
// and the object cache on the simulated PIV card through real pcscd and its
// vpcd reader, with a real cache daemon (runs under testing/e2e's rig).
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cached_harness.h"
#include "drxcom.h"
#include "gscv2pin.h"
#include "piv_certs.h"
#include "piv_registry.h"
#include "pivcore.h"
#include "tl/e2e/vpcd_bridge.h"
#include "tl/sim/card_manager.h"
#include "tl/sim/piv_card.h"
#include "tl/test_support.h"

namespace tl::piv {
namespace {

using sim::Bytes;

// Fixture that puts a simulated PIV card behind a real reader: SetUp writes the registry, starts
// the daemon, fills the card, inserts it and then connects. Each stage relies on the one before
// it, so an ASSERT ends the bring-up at the first stage that fails.
class PivPcscdE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    auto address = tl::e2e::RigAddress();
    if (!address) GTEST_SKIP() << "runs under testing/e2e/pcscd-rig.sh";
    testing::PivRegistry().Write(root_);
    LoadRegistryInfo();
    daemon_ = std::make_unique<tl::cached::testing::DaemonProcess>();
    ASSERT_TRUE(daemon_->ready());
    key_ = std::shared_ptr<EVP_PKEY>(EVP_RSA_gen(2048), EVP_PKEY_free);
    cert_ = testing::SelfSignedCertificate(key_.get(), "Ann Tester");
    card_ = tl::sim::MakePivCard();
    card_.piv->SetKey(0x9A, key_.get());
    card_.piv->SetObject(tl::sim::kPivTagKeyPresence, {0x45, 0x02, 0x04, 0x00});
    card_.piv->SetObject(tl::sim::kPivTagPivAuthCert, tl::sim::PivCertificateObject(cert_, 0));
    bridge_ = std::make_unique<tl::e2e::VpcdBridge>(card_.sim, *address);
    ASSERT_TRUE(bridge_->Insert());
    ASSERT_EQ(drxcomEstablishContext(&context_), 0u);
    // pcscd appends a reader number and a slot number to the configured name, so the first slot of
    // the first reader ends in " 00 00".
    const std::string reader = tl::e2e::RigReaderName() + " 00 00";
    uint32_t state = DRXCOM_STATE_UNAWARE;
    ASSERT_EQ(drxcomGetCardState(context_, 0, reader.c_str(), &state), 0u);
    // The state from one call goes into the next. The loop ends once the present bit is set, and
    // after 20 further calls without it the test fails instead of waiting forever.
    for (int round = 0; !(state & DRXCOM_STATE_BITS & DRXCOM_STATE_PRESENT); ++round) {
      ASSERT_LT(round, 20);
      ASSERT_EQ(drxcomGetCardState(context_, 10000, reader.c_str(), &state), 0u);
    }
    ASSERT_EQ(drxcomCardConnect(context_, &cardHandle_, DRXCOM_SHARE_SHARED, reader.c_str()), 0u);
    ctx_.cardHandle = static_cast<uint32_t>(cardHandle_);
    ctx_.contextHandle = static_cast<uint32_t>(context_);
    // Starting without cache handles means SelectApplet works straight on the card until
    // EnsureHandles has filled them in, which the first test checks on loginCacheHandle.
    ctx_.dataCacheHandle = DRXCARD_NO_CACHE_HANDLE;
    ctx_.loginCacheHandle = DRXCARD_NO_CACHE_HANDLE;
    ASSERT_EQ(tl::gsc::CurrentPorts().cacheInit(), 0);
  }
  // GoogleTest runs TearDown even after SetUp has skipped or failed, so this has to cope with a
  // half-built fixture.
  void TearDown() override {
    (void)tl::gsc::CurrentPorts().cacheEnd();
    // The card handle belongs to the context, so it is closed first. The -1 defaults mark what was
    // not opened.
    if (cardHandle_ >= 0) (void)drxcomCardDisconnect(context_, cardHandle_);
    if (context_ >= 0) (void)drxcomReleaseContext(context_);
    // The bridge goes down after the client side has let go of the card.
    bridge_.reset();
    FreeRegistryInfo();
  }

  tl::testing::TempRoot root_;
  std::unique_ptr<tl::cached::testing::DaemonProcess> daemon_;
  // Members are destroyed in reverse order, so the key outlives card_, which was given its raw
  // pointer.
  std::shared_ptr<EVP_PKEY> key_;
  Bytes cert_;
  tl::sim::PivCard card_;
  std::unique_ptr<tl::e2e::VpcdBridge> bridge_;
  DRXCOMCONTEXT context_ = -1;
  VirtualCardDataID cardHandle_ = -1;
  DRXCARDContext ctx_{};
};

// Follows one key through the whole stack: card identifier, capability container, certificate read
// from card and cache, PIN check and signature.
TEST_F(PivPcscdE2e, IdentifierContainerCertificateAndSignature) {
  // The card identifier from the card manager, then the cache handles.
  uint8_t cuid[16];
  uint32_t cuidLength = sizeof cuid;
  ASSERT_EQ(GetCUID(&ctx_, cuid, &cuidLength), 0);
  EXPECT_EQ(Bytes(cuid, cuid + cuidLength), card_.sim->Manager().GetCplc().Cuid());
  tl::gsc::EnsureHandles(&ctx_);
  ASSERT_NE(ctx_.loginCacheHandle, DRXCARD_NO_CACHE_HANDLE);
  ASSERT_EQ(InitializeDRXCardContext(&ctx_, 0, 0, nullptr, 0, nullptr, 0), 0);

  // The container names the one key the card holds.
  ASSERT_EQ(LoadCCCFromCache(&ctx_), 0);
  tl::gsc::CccView view = tl::gsc::ContextCcc(&ctx_);
  EXPECT_EQ(view.Count(), 7u);
  CARD_URL url{};
  // The URL found for key reference 0x9A addresses both certificate reads below.
  ASSERT_EQ(GetCardURLFromKeyIdentifier(&ctx_, 0x9A, -1, &url, nullptr), 0);

  // The certificate (over 256 bytes: 61 xx parts), then again from the cache.
  std::vector<uint8_t> out(4096);
  uint32_t length = static_cast<uint32_t>(out.size());
  ASSERT_EQ(ReadStaticValue(&ctx_, &url, 0x70, out.data(), &length), 0);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + length), cert_);
  // A snapshot of the command count: the second read must leave it unchanged, which shows that the
  // answer came from the cache and not from the card.
  const uint64_t commands = bridge_->Commands();
  // The length is room on input and size on output, so it is set back to 4096. Otherwise the
  // certificate's own size would be the room for the next call.
  length = static_cast<uint32_t>(out.size());
  ASSERT_EQ(ReadStaticValue(&ctx_, &url, 0x70, out.data(), &length), 0);
  EXPECT_EQ(bridge_->Commands(), commands);

  // PIN, then a PKCS#1 v1.5 signature that OpenSSL checks with the
  // certificate's key.
  const char pin[] = "271828";
  uint8_t field[8];
  // Turns the six digits into the eight-byte field that PIVVerify presents to the card.
  ASSERT_EQ(tl::gsc::DRXHashPIN(reinterpret_cast<const uint8_t*>(pin), 6, field, 8), 0);
  ASSERT_EQ(PIVVerify(&ctx_, field, 8), 0);
  const Bytes data(32, 0x5C);
  length = static_cast<uint32_t>(out.size());
  ASSERT_EQ(PIVRSAPrivateSign(&ctx_, 0x9A, kAlgRsa2048, data.data(), 32, out.data(), &length), 0);
  // A 2048-bit modulus gives a signature of 2048 / 8 = 256 bytes.
  ASSERT_EQ(length, 256u);
  const uint8_t* p = cert_.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert_.size()));
  ASSERT_NE(x, nullptr);
  // X509_get0_pubkey lends the key without a new reference, so x is the object to free and the key
  // gets no free of its own.
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(X509_get0_pubkey(x), nullptr);
  ASSERT_EQ(EVP_PKEY_verify_init(c), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING), 1);
  // No digest is set on the context, so OpenSSL compares the unpadded content with the 32 raw
  // bytes themselves, without a DigestInfo around them.
  EXPECT_EQ(EVP_PKEY_verify(c, out.data(), 256, data.data(), 32), 1);
  EVP_PKEY_CTX_free(c);
  X509_free(x);
}

// Authenticates with the card's admin key, writes an object too long for one block, then checks it
// both in the simulated card and through the normal read path.
TEST_F(PivPcscdE2e, ChainedWriteOfAnObject) {
  uint8_t cuid[16];
  uint32_t cuidLength = sizeof cuid;
  ASSERT_EQ(GetCUID(&ctx_, cuid, &cuidLength), 0);
  tl::gsc::EnsureHandles(&ctx_);
  ASSERT_EQ(InitializeDRXCardContext(&ctx_, 0, 40, nullptr, 0, nullptr, 0), 0);
  ASSERT_EQ(LoadCCCFromCache(&ctx_), 0);
  CARD_URL url{};
  // The temporary vector lives until the end of this statement, long enough for the call to read
  // the two identifier bytes.
  ASSERT_EQ(tl::gsc::GetCardURLFromOID(&ctx_, Bytes{0x30, 0x00}.data(), &url), 0);
  ASSERT_EQ(tl::piv::SelectCardURL(&ctx_, url), 0);
  uint8_t challenge[8];
  uint32_t length = sizeof challenge;
  ASSERT_EQ(PIVGetChallenge(&ctx_, 0x9B, 0x03, challenge, &length), 0);
  uint8_t response[16];
  int n = 0, m = 0;
  const Bytes key = tl::sim::PivOptions{}.adminKey;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_des_ede3_ecb(), nullptr, key.data(), nullptr);
  // With padding off, the 8-byte challenge encrypts to exactly one 8-byte block. Default padding
  // would add a second block and the answer would be 16 bytes.
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_EncryptUpdate(c, response, &n, challenge, 8);
  EVP_EncryptFinal_ex(c, response + n, &m);
  EVP_CIPHER_CTX_free(c);
  ASSERT_EQ(PIVExternalAuthenticate(&ctx_, 0x9B, 0x03, response, 8), 0);
  // 100 bytes in blocks of 40 (update block size of the binding).
  Bytes chuid{0x30, 0x60};
  // The length byte 0x60 announces these 96 bytes. With two bytes before and two after, the object
  // has 100 bytes, which 40 does not divide: the last block carries 20.
  chuid.insert(chuid.end(), 0x60, 0x11);
  chuid.insert(chuid.end(), {0xFE, 0x00});
  ASSERT_EQ(UpdateStaticBuffer(&ctx_, &url, chuid.data(), static_cast<uint32_t>(chuid.size()), true), 0);
  EXPECT_EQ(card_.piv->Object(tl::sim::kPivTagChuid), chuid);
  uint8_t value[0x60];
  length = sizeof value;
  // The card holds the object with its tags, while this read returns the value of tag 0x30 alone,
  // hence 96 bytes and not 100.
  ASSERT_EQ(ReadStaticValue(&ctx_, &url, 0x30, value, &length), 0);
  EXPECT_EQ(length, 0x60u);
}

}  // namespace
}  // namespace tl::piv
