// PIN change, unblock and key generation through the real GSC-IS v2 module on
// the realistic simulated card (fake PC/SC, real tlcached).
#include <gtest/gtest.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstring>
#include <string>
#include <vector>

#include "layer_fixture.h"
#include "softkey.h"
#include "tl/sim/gscv2_pin.h"
#include "tl/sim/gscv2_realistic.h"
#include "tl/sim/gscv2_rsa.h"
#include "tl/sim/sim_card.h"
#include "tl/test_support.h"
#include "tlcryptotools.h"

namespace tl::drxh {
namespace {

using testing::kReader;
using Bytes = std::vector<uint8_t>;

// Runs PIN and key operations through the layer against a simulated card and judges them by what
// follows: a login with the new PIN, a signature that verifies, or the commands in the card's log.
// CardOpsOnCard holds the card and the handle; a test calls Open itself, after any change the card
// needs beforehand, and then works through handle_. The two key tests share a path: free the slot,
// open, log in, make or load a key, then let SignAndVerify sign on the card and check with
// OpenSSL.
constexpr uint32_t kSignCredential = 0x01140101;  // PKI-Sign, 1024 bits
// SignAndVerify puts these 19 bytes before the 32-byte digest, so the card gets 51 bytes to sign;
// PKCS#1 v1.5 verification expects this prefix for SHA-256.
const Bytes kSha256DigestInfo = tl::sim::FromHex("3031300d060960864801650304020105000420");
// PINs cached for every use, so that the card operations after a login find it.
constexpr char kPinPolicy[] =
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\GSC\\Policies\\PIN\\Authentication]\n"
    "\"Allow\"=dword:00000001\n\"Sign\"=dword:00000001\n\"Decrypt\"=dword:00000001\n"
    "\"Other\"=dword:00000001\n\"Minutes\"=dword:00000005\n";

Bytes Pin(const char* text) { return Bytes(text, text + std::strlen(text)); }

class CardOpsOnCard : public testing::LayerTest {
 protected:
  // Kept out of SetUp so that a test can alter the card before the layer first sees it. The
  // library links and the card model are in place before Start, and the card is in the reader
  // before the connect.
  void Open() {
    ASSERT_EQ(
        ::symlink(tl::testing::BuiltFile(TL_GSCV2_MODULE_PATH), root_.Path("lib/libtljvscv2.so").c_str()), 0);
    ASSERT_EQ(::symlink(tl::testing::BuiltFile(TL_CSP_LIBRARY_PATH), root_.Path("lib/libtlcsp.so").c_str()),
              0);
    ASSERT_EQ(::symlink(tl::testing::BuiltFile(TL_CAPI_DETERMINISTIC_PATH),
                        root_.Path("lib/advapi32.dll.so").c_str()),
              0);
    registry_.models = {{"GSC", 0x01, tl::sim::RealisticGscServices(), true}};
    Start({testing::SimGsc()}, "", kPinPolicy);
    tl::fakepcsc::AddReader(kReader);
    tl::fakepcsc::InsertCard(kReader, real_.card.sim);
    ASSERT_EQ(DRXHConnectEx(&handle_, kReader, static_cast<uint32_t>(std::strlen(kReader)), 0, 1), 0);
  }
  int32_t Login(const Bytes& pin) {
    return DRXHLogin(handle_, 1, pin.data(), static_cast<uint32_t>(pin.size()));
  }
  int32_t Change(const Bytes& oldPin, const Bytes& newPin) {
    return DRXHPinSet(handle_, 1, oldPin.data(), static_cast<uint32_t>(oldPin.size()), newPin.data(),
                      static_cast<uint32_t>(newPin.size()), 0);
  }
  // The instruction is the second byte of a command APDU, so shorter entries are not counted. The
  // count covers the log since it was last cleared.
  size_t CommandsWithIns(uint8_t ins) const {
    size_t n = 0;
    for (const auto& e : real_.card.sim->Log()) n += e.command.size() > 1 && e.command[1] == ins;
    return n;
  }
  // Frees the PKI-Sign container's key slot, so that a key can be made there.
  void EmptySignSlot() {
    // Both callers do this before Open, so that the layer connects to a card whose slot is already
    // free.
    real_.card.containers[1]->SetProperties(tl::sim::PkiObjectProperties(tl::sim::kRealPkiSignOid, 128, false));
  }
  // A SHA-256 PKCS#1 v1.5 signature made with the credential, checked by
  // OpenSSL under the public key (modulus least significant byte first).
  void SignAndVerify(const Bytes& modulus, const Bytes& exponent) {
    const std::string message = "signed with a key made for this test";
    Bytes digest(32);
    unsigned int n = 0;
    ASSERT_EQ(EVP_Digest(message.data(), message.size(), digest.data(), &n, EVP_sha256(), nullptr), 1);
    Bytes data = kSha256DigestInfo;
    data.insert(data.end(), digest.begin(), digest.end());
    // Roomier than the 128 bytes a 1024-bit key gives; the length that comes back cuts it to size,
    // as verification needs the exact signature length.
    Bytes signature(256);
    uint32_t length = static_cast<uint32_t>(signature.size());
    ASSERT_EQ(DRXHRSAPrivateSign(handle_, kSignCredential, data.data(), static_cast<uint32_t>(data.size()),
                                 signature.data(), &length),
              0);
    signature.resize(length);

    BIGNUM* bnN = BN_lebin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
    BIGNUM* bnE = BN_lebin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr);
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    ASSERT_EQ(OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, bnN), 1);
    ASSERT_EQ(OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, bnE), 1);
    // The builder refers to the pushed numbers until this call, so bnN and bnE must still be alive
    // here.
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX* fromData = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    ASSERT_EQ(EVP_PKEY_fromdata_init(fromData), 1);
    ASSERT_EQ(EVP_PKEY_fromdata(fromData, &key, EVP_PKEY_PUBLIC_KEY, params), 1);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EXPECT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key), 1);
    // OpenSSL hashes the message itself, so a wrong digest, prefix or key on the signing side
    // fails here.
    EXPECT_EQ(EVP_DigestVerify(md, signature.data(), signature.size(),
                               reinterpret_cast<const unsigned char*>(message.data()), message.size()),
              1)
        << "the signature verifies under the generated public key";
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(fromData);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    BN_free(bnN);
    BN_free(bnE);
  }

  tl::sim::RealisticGscCard real_ = tl::sim::MakeRealisticGscCard();
  DRXHCnxHandle handle_ = DRXH_NO_CONNECTION;
};

TEST_F(CardOpsOnCard, ChangeThePinThenLogInWithTheNewOne) {
  Open();
  const Bytes newPin = Pin("161803");
  ASSERT_EQ(Change(tl::sim::kGscTestPin, newPin), 0);
  EXPECT_EQ(Login(newPin), 0);
  EXPECT_EQ(DRXHLogout(handle_, 1), 0);
  EXPECT_EQ(Login(tl::sim::kGscTestPin), DRXH_BAD_AUTH) << "the old PIN is gone";
  EXPECT_EQ(Change(Pin("000000"), Pin("192837")), DRXH_BAD_AUTH);
}

TEST_F(CardOpsOnCard, BlockThePinThenUnblockItWithTheUnlockKey) {
  Open();
  const Bytes wrong = Pin("000000");
  int32_t rc = 0;
  // Stops at the first locked answer and after at most four tries, so a card that does not block
  // fails the next check instead of looping on.
  for (int i = 0; i < 4 && rc != DRXH_CARD_LOCKED; ++i) rc = Login(wrong);
  ASSERT_EQ(rc, DRXH_CARD_LOCKED);
  // Even the right PIN is refused now, which tells a block from a mere wrong guess.
  EXPECT_EQ(Login(tl::sim::kGscTestPin), DRXH_CARD_LOCKED);

  uint8_t challenge[8];
  uint32_t length = sizeof challenge;
  ASSERT_EQ(DRXHUnlockGetChallenge(handle_, 1, challenge, &length), 0);
  ASSERT_EQ(length, 8u);
  uint8_t response[8];
  int size = sizeof response;
  // The response is the card's 8-byte challenge encrypted under the unlock key with two-key triple
  // DES; a single block needs no chaining.
  ASSERT_EQ(tliDES3Ecb(challenge, 8, tl::sim::kGscUnlockKey.data(), TLI_DES_KEY_TDEA2, TLI_DES_ENCRYPT, 0, response,
                       &size),
            TLI_OK);
  const Bytes newPin = Pin("141421");
  ASSERT_EQ(DRXHPinUnlock(handle_, 1, response, sizeof response, newPin.data(), static_cast<uint32_t>(newPin.size())),
            0);
  EXPECT_EQ(DRXHLogout(handle_, 1), 0);
  EXPECT_EQ(Login(newPin), 0);
}

TEST_F(CardOpsOnCard, GenerateAKeyOnTheCardAndSignWithIt) {
  EmptySignSlot();
  Open();
  DRXH_KEYGEN_CONF conf{};
  ASSERT_EQ(DRXHGetKeyGenerationConf(handle_, &conf), 0);
  ASSERT_EQ(conf.mode, 20) << "the card makes its keys";
  ASSERT_EQ(Login(tl::sim::kGscTestPin), 0);
  const uint8_t requested[3] = {0x01, 0x00, 0x01};
  Bytes exponent(4), modulus(128);
  uint32_t exponentLength = 4, modulusLength = 128;
  ASSERT_EQ(DRXHGenerateKey(handle_, kSignCredential, 1024, requested, 3, exponent.data(), &exponentLength,
                            modulus.data(), &modulusLength),
            0);
  ASSERT_EQ(modulusLength, 128u);
  EXPECT_EQ(CommandsWithIns(0x46), 1u) << "one generate command";
  // The requested exponent is used rather than the returned one, so a key made with another
  // exponent would not verify. The bytes 01 00 01 read the same in either order.
  SignAndVerify(modulus, Bytes{0x01, 0x00, 0x01});
}

// This card makes its keys itself (its mode cannot be switched: it has no
// key-generation mode container), so the software generator's record goes
// through the attribute write as DRXHGenerateKey's software path sends it.
TEST_F(CardOpsOnCard, SoftwareKeyGoesToTheCardInFivePutKeyCommands) {
  EmptySignSlot();
  Open();
  ASSERT_EQ(Login(tl::sim::kGscTestPin), 0);
  // Drops the commands of connecting and logging in, so the counts below belong to the key load.
  real_.card.sim->ClearLog();
  Bytes exponent(4), modulus(128);
  uint32_t exponentLength = 4, modulusLength = 128;
  // The key is made in software; the callback passes its record on to the card under the signing
  // credential, and SignAndVerify then shows that the card holds the matching private key.
  ASSERT_EQ(RSASoftGenerateKey(1024, exponent.data(), &exponentLength, modulus.data(), &modulusLength,
                               [&](const uint8_t* record, uint32_t length) {
                                 return DRXHCredentialAttrUpdate(handle_, kSignCredential, 113, -1, record, length);
                               }),
            0);
  EXPECT_EQ(CommandsWithIns(0x46), 0u) << "no key made by the card";
  EXPECT_EQ(CommandsWithIns(0xD8), 5u) << "the CRT components, one put-key command each";
  exponent.resize(exponentLength);
  SignAndVerify(modulus, exponent);
}

}  // namespace
}  // namespace tl::drxh
