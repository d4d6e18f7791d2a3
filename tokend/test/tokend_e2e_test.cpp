// End to end: the built tltokend over the built bridge, card-service layer
// and PIV module, through real pcscd and vpcd with a real tlcached, on the
// simulated PIV card; a second process talks to it through the token file's
// socket as the test client does, the session platform finds and locks the
// keychain. Runs under testing/e2e's rig.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <memory>
#include <sstream>

#include "cached_harness.h"
#include "drxh_client.h"
#include "tl/e2e/vpcd_bridge.h"
#include "tl/paths.h"
#include "tl/session.h"
#include "tl/test_support.h"
#include "token_client.h"
#include "tokend/main.h"

namespace {

namespace drxh = tl::drxh::client;
using tl::tokend::client::Bytes;
using tl::tokend::client::TokenClient;

constexpr char kTokenName[] = "MR-4090-7861-0123-5049-5631";
constexpr uint32_t kCertificates = 0x80001000, kPrivateKeys = 16;

// A built program of the tree, found from this test program's folder
// (<build>/tokend/test).
std::string BuiltProgram(const std::string& relative) {
  char self[PATH_MAX] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
  return dir.substr(0, dir.rfind('/') + 1) + "../" + relative;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

class TokendE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    address_ = tl::e2e::RigAddress();
    if (!address_) GTEST_SKIP() << "runs under testing/e2e/pcscd-rig.sh";
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    bridge_.reset();
  }

  void Start() {
    card_ = drxh::MakeSimulatedCard(drxh::CardKind::kPiv);
    ASSERT_TRUE(drxh::InstallModules(root_.path(), card_));
    ASSERT_TRUE(drxh::WriteRegistry(root_.path(), card_.registry + drxh::PinCachePolicy(false)));
    daemon_ = std::make_unique<tl::cached::testing::DaemonProcess>();
    ASSERT_TRUE(daemon_->ready());
    bridge_ = std::make_unique<tl::e2e::VpcdBridge>(card_.sim, *address_);
    ASSERT_TRUE(bridge_->Insert());
    tokenFile_ = tl::paths::UserPath(std::string("tokens/") + kTokenName);
    pid_ = Spawn();
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(tl::testing::PollUntil([&] { return FileExists(tokenFile_); })) << ReadFile(log_);
    const std::optional<std::string> socketPath = tl::tokend::client::SocketOfTokenFile(tokenFile_);
    ASSERT_TRUE(socketPath);
    ASSERT_TRUE(client_.Connect(*socketPath));
  }

  pid_t Spawn() {
    return tl::tokend::client::SpawnTokend(BuiltProgram("daemon/tltokend"), drxh::RigReader(), log_);
  }

  // The certificate of the card's first key (DER).
  Bytes Certificate() {
    auto certificates = client_.Find(kCertificates);
    if (!certificates || certificates->empty()) return {};
    return certificates->front().data;
  }

  tl::testing::TempRoot root_;
  std::optional<tl::e2e::VpcdAddress> address_;
  drxh::SimulatedCard card_;
  std::unique_ptr<tl::cached::testing::DaemonProcess> daemon_;
  std::unique_ptr<tl::e2e::VpcdBridge> bridge_;
  std::string tokenFile_;
  std::string log_ = root_.Path("tltokend.log");
  pid_t pid_ = -1;
  TokenClient client_;
};

std::shared_ptr<EVP_PKEY> PublicKeyOf(const Bytes& der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) return nullptr;
  std::shared_ptr<EVP_PKEY> key(X509_get_pubkey(x), EVP_PKEY_free);
  X509_free(x);
  return key;
}

TEST_F(TokendE2e, Tltokend_ServesThePivCardUntilItLeaves) {
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_NE(ReadFile(log_).find("score 220"), std::string::npos) << ReadFile(log_);

  // The keychain list of the session platform holds the token file.
  auto desktop = tl::session::MakeLinuxDesktop();
  auto keychains = desktop->KeychainSearchList();
  ASSERT_TRUE(keychains);
  EXPECT_EQ(*keychains, std::vector<std::string>{tokenFile_});
  // ... and tells that a daemon serves the reader, its token published.
  auto keychainOfReader = [&] {
    const tl::session::ReaderKeychain keychain = desktop->KeychainOfReader(drxh::RigReader());
    return std::pair(keychain.served, keychain.listed);
  };
  EXPECT_EQ(keychainOfReader(), std::pair(true, true));

  // A certificate search costs no APDU.
  const uint64_t beforeSearch = bridge_->Commands();
  const Bytes certificate = Certificate();
  ASSERT_FALSE(certificate.empty());
  auto keys = client_.Find(kPrivateKeys);
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ(keys->front().sign, 1u);
  EXPECT_EQ(bridge_->Commands(), beforeSearch);
  std::shared_ptr<EVP_PKEY> publicKey = PublicKeyOf(certificate);
  ASSERT_NE(publicKey, nullptr);

  // Verify the PIN, then sign a SHA-1 digest.
  auto verified = client_.VerifyPin(card_.pin);
  ASSERT_TRUE(verified);
  ASSERT_EQ(verified->status, 0);
  const std::string message = "Hello from the token daemon";
  Bytes digest(SHA_DIGEST_LENGTH);
  SHA1(reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data());
  auto signature = client_.Sign(1, tl::tokend::client::kDigestSha1, digest);
  ASSERT_TRUE(signature);
  ASSERT_EQ(signature->status, 0);
  auto verify = [&](const Bytes& sig) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    return EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha1(), nullptr, publicKey.get()) == 1 &&
           EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
  };
  EXPECT_TRUE(verify(signature->result));
  // Each later signature: at most 4 APDUs.
  for (int i = 0; i < 3; ++i) {
    const uint64_t before = bridge_->Commands();
    auto again = client_.Sign(1, tl::tokend::client::kDigestSha1, digest);
    ASSERT_TRUE(again);
    ASSERT_EQ(again->status, 0);
    EXPECT_TRUE(verify(again->result));
    EXPECT_LE(bridge_->Commands() - before, 4u);
  }

  // Decrypt what OpenSSL encrypted for the certificate's key.
  const std::string secret = "session key 0123456789";
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> enc(EVP_PKEY_CTX_new(publicKey.get(), nullptr),
                                                                 EVP_PKEY_CTX_free);
  ASSERT_EQ(EVP_PKEY_encrypt_init(enc.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(enc.get(), RSA_PKCS1_PADDING), 1);
  Bytes cipher(EVP_PKEY_get_size(publicKey.get()));
  size_t cipherLength = cipher.size();
  ASSERT_EQ(EVP_PKEY_encrypt(enc.get(), cipher.data(), &cipherLength,
                             reinterpret_cast<const unsigned char*>(secret.data()), secret.size()),
            1);
  cipher.resize(cipherLength);
  auto clear = client_.Decrypt(1, cipher);
  ASSERT_TRUE(clear);
  ASSERT_EQ(clear->status, 0);
  EXPECT_EQ(std::string(clear->result.begin(), clear->result.end()), secret);

  // A lock request logs the card out and is consumed.
  auto locked = client_.IsLocked();
  ASSERT_TRUE(locked);
  EXPECT_EQ(locked->result, (Bytes{0, 0, 0, 0}));
  ASSERT_TRUE(desktop->LockKeychain(tokenFile_));
  EXPECT_TRUE(tl::testing::PollUntil([&] { return !FileExists(tokenFile_ + ".lock"); }));
  locked = client_.IsLocked();
  ASSERT_TRUE(locked);
  EXPECT_EQ(locked->result, (Bytes{1, 0, 0, 0}));

  // A second daemon for the same reader ends at once with the status its
  // unit does not restart.
  const pid_t second = Spawn();
  ASSERT_GT(second, 0);
  int status = -1;
  ASSERT_EQ(waitpid(second, &status, 0), second);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == Tokend::kExitReaderServed) << status;

  // Removal removes the file and ends the daemon.
  bridge_->Remove();
  EXPECT_TRUE(tl::testing::PollUntil([&] { return !FileExists(tokenFile_); }));
  ASSERT_EQ(waitpid(pid_, &status, 0), pid_);
  pid_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(keychainOfReader(), std::pair(false, false));
}

}  // namespace
