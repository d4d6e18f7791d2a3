// End to end: the built libtlpivapi.so over the built card-service layer and
// PIV module, through real pcscd and vpcd with a real tlcached, on the
// simulated PIV card in the install root of the layer's signing client
// (cardservice/test/drxh_client.h). Runs under testing/e2e's rig.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <optional>
#include <string>

#include "cached_harness.h"
#include "drxh_client.h"
#include "piv_module_certs.h"
#include "tl/e2e/vpcd_bridge.h"
#include "tl/sim/piv_card.h"
#include "tl/test_support.h"
#include "tlpivapi.h"

namespace {

namespace client = tl::drxh::client;
using client::Bytes;

constexpr char kChuidOid[] = "2.16.840.1.101.3.7.2.48.0";
constexpr char kPrintedInfoOid[] = "2.16.840.1.101.3.7.2.48.1";
constexpr char kSecurityObjectOid[] = "2.16.840.1.101.3.7.2.144.0";
constexpr char kUnassignedOid[] = "2.16.840.1.101.3.7.2.96.17";  // container 6011
constexpr uint8_t kAlgorithmRsa2048 = 0x07;
constexpr uint8_t kPivAuthKey = 0x9A;

// The built library beside this test program.
std::string BuiltLibrary(const char* file) {
  char self[PATH_MAX] = {};
  // readlink adds no terminator, so the string is built from the returned count.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
  // Keeps the path up to and including its last slash. If the link could not be read, rfind gives
  // npos, npos + 1 wraps to 0, and the bare file name is left for dlopen to search for.
  return dir.substr(0, dir.rfind('/') + 1) + file;
}

// The API's exports, resolved from the library loaded at run time.
struct PivApi {
  // decltype takes the signatures from the API header without using the functions, so the test
  // needs no link to the library.
  decltype(&pivConnect) Connect = nullptr;
  decltype(&pivDisconnect) Disconnect = nullptr;
  decltype(&pivLogIntoCardApplication) Login = nullptr;
  decltype(&pivGetData) GetData = nullptr;
  decltype(&pivPutData) PutData = nullptr;
  decltype(&pivCrypt) Crypt = nullptr;
  decltype(&pivGenerateKeyPair) GenerateKeyPair = nullptr;

  // False if even one export is missing, so no test goes on to call a null pointer.
  bool Load(void* library) {
    Connect = reinterpret_cast<decltype(Connect)>(dlsym(library, "pivConnect"));
    Disconnect = reinterpret_cast<decltype(Disconnect)>(dlsym(library, "pivDisconnect"));
    Login = reinterpret_cast<decltype(Login)>(dlsym(library, "pivLogIntoCardApplication"));
    GetData = reinterpret_cast<decltype(GetData)>(dlsym(library, "pivGetData"));
    PutData = reinterpret_cast<decltype(PutData)>(dlsym(library, "pivPutData"));
    Crypt = reinterpret_cast<decltype(Crypt)>(dlsym(library, "pivCrypt"));
    GenerateKeyPair = reinterpret_cast<decltype(GenerateKeyPair)>(dlsym(library, "pivGenerateKeyPair"));
    return Connect && Disconnect && Login && GetData && PutData && Crypt && GenerateKeyPair;
  }
};

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// A BER length in its shortest form.
Bytes Length(size_t n) {
  // Lengths up to 127 take one byte, 200 becomes 81 C8 and 256 becomes 82 01 00. The last form
  // holds two bytes, so n must not exceed 65535.
  if (n < 0x80) return {static_cast<uint8_t>(n)};
  if (n < 0x100) return {0x81, static_cast<uint8_t>(n)};
  return {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
}
// Takes one-byte tags only; the two-byte tag 7F 21 is joined by hand in Start.
Bytes Tlv(uint8_t tag, const Bytes& value) { return Join({{tag}, Length(value.size()), value}); }

// The value of the first item with the tag in a one-byte-tag list; empty
// when there is none or the list is cut.
Bytes ValueOf(uint8_t tag, const Bytes& list) {
  size_t at = 0;
  while (at + 2 <= list.size()) {
    const uint8_t t = list[at++];
    size_t length = list[at++];
    // Above 0x80 the low bits give the number of length bytes that follow. For 82 01 00 that is
    // two, and the loop builds 1 << 8 | 0 = 256.
    if (length > 0x80) {
      const size_t bytes = length - 0x80;
      if (bytes > 2 || at + bytes > list.size()) return {};
      length = 0;
      for (size_t i = 0; i < bytes; ++i) length = length << 8 | list[at++];
    }
    // Checked before the tag is compared, so a value that runs past the end is never copied.
    if (at + length > list.size()) return {};
    if (t == tag) return Bytes(list.begin() + at, list.begin() + at + length);
    // Steps over the whole value, so items nested in it are not searched; a caller reaches them
    // with a second ValueOf on the result.
    at += length;
  }
  return {};
}

class PivApiE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    address_ = tl::e2e::RigAddress();
    // A skip in SetUp keeps the test body from running, so Start can rely on address_ being set.
    if (!address_) GTEST_SKIP() << "runs under testing/e2e/pcscd-rig.sh";
  }
  // googletest also runs this after a skip or a failed assertion, when bridge_ may still be null;
  // reset allows that.
  void TearDown() override { bridge_.reset(); }

  // The install root, the daemon, the card (a CHUID set and the security
  // object removed before any read: the module remembers an absent object
  // until a write) in the reader, the API
  // loaded once the registry is in place, and a connection.
  void Start() {
    card_ = client::MakeSimulatedCard(client::CardKind::kPiv);
    // The cast is not checked at run time; it relies on the card having just been made as kPiv.
    piv_ = std::static_pointer_cast<tl::sim::PivCard>(card_.owner);
    key_ = tl::piv::testing::NewRsaKey(2048);
    // The card gets the raw pointer while key_ keeps its own reference, which the tests later use
    // to verify signatures.
    piv_->piv->SetKey(kPivAuthKey, key_.get());
    piv_->piv->SetObject(tl::sim::kPivTagChuid, chuid_);
    piv_->piv->RemoveObject(tl::sim::kPivTagSecurityObject);
    ASSERT_TRUE(client::InstallModules(root_.path(), card_));
    ASSERT_TRUE(client::WriteRegistry(root_.path(), card_.registry + client::PinCachePolicy(false)));
    daemon_ = std::make_unique<tl::cached::testing::DaemonProcess>();
    ASSERT_TRUE(daemon_->ready());
    bridge_ = std::make_unique<tl::e2e::VpcdBridge>(card_.sim, *address_);
    ASSERT_TRUE(bridge_->Insert());
    // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a test; RTLD_LOCAL
    // keeps the library's symbols out of the global scope, so the tests reach them through api_.
    void* library = dlopen(BuiltLibrary("libtlpivapi.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    ASSERT_TRUE(api_.Load(library));
    // The reader may not report the card at once.
    const std::string reader = client::RigReader();
    // The 4 covers the tag and length of the name plus the closing 90 00. A name of 20 bytes gives
    // 7F 21 18, 81 14, the name, 90 00. The sum holds only for names under 128 bytes, whose length
    // fits one byte.
    Bytes description = Join({{0x7F, 0x21}, Length(reader.size() + 4),
                              Tlv(0x81, Bytes(reader.begin(), reader.end())), Bytes{0x90, 0x00}});
    int status = -1;
    ASSERT_TRUE(tl::testing::PollUntil([&] {
      // Set again for each attempt, because the call takes a pointer to it and a failed try could
      // leave another value.
      uint32_t length = static_cast<uint32_t>(description.size());
      status = api_.Connect(1, description.data(), &length, &handle_);
      return status == PIV_OK;
    })) << status;
  }

  // For a PIN of 6 bytes this is 67 0B, 81 06 and the PIN, 83 01 80: 8 + 3 = 11 bytes inside.
  // ParseAuthenticator wants exactly these two items in a template, and TemplatePin wants the byte
  // 80 under tag 83.
  Bytes Authenticator() const {
    return Tlv(0x67, Join({Tlv(0x81, Bytes(card_.pin.begin(), card_.pin.end())), Tlv(0x83, {0x80})}));
  }

  // Declared first and so destroyed last, after the daemon and the bridge.
  tl::testing::TempRoot root_;
  std::optional<tl::e2e::VpcdAddress> address_;
  client::SimulatedCard card_;
  std::shared_ptr<tl::sim::PivCard> piv_;
  std::shared_ptr<EVP_PKEY> key_;
  // 27 + 18 + 10 + 2 + 2 = 59 bytes. The read test compares all of them, so the two empty items at
  // the end must survive as well.
  const Bytes chuid_ = Join({Tlv(0x30, Bytes(25, 0xD4)), Tlv(0x34, Bytes(16, 0x11)), Tlv(0x35, Bytes(8, '2')),
                             Tlv(0x3E, {}), Bytes{0xFE, 0x00}});
  std::unique_ptr<tl::cached::testing::DaemonProcess> daemon_;
  std::unique_ptr<tl::e2e::VpcdBridge> bridge_;
  PivApi api_;
  uint32_t handle_ = 0;
};

TEST_F(PivApiE2e, pivGetData_ReadsTheChuidByOidAndAnswersAbsentObjects) {
  ASSERT_NO_FATAL_FAILURE(Start());
  uint32_t length = 0;
  // The size query reports PIV_INSUFFICIENT_BUFFER by design and leaves the object's size in
  // length. The identifier's length leaves out the terminator, because the OID table compares
  // exactly the bytes it is given.
  ASSERT_EQ(api_.GetData(handle_, kChuidOid, sizeof kChuidOid - 1, nullptr, &length), PIV_INSUFFICIENT_BUFFER);
  Bytes object(length);
  ASSERT_EQ(api_.GetData(handle_, kChuidOid, sizeof kChuidOid - 1, object.data(), &length), PIV_OK);
  object.resize(length);
  EXPECT_EQ(object, chuid_);

  // This identifier is in the OID table, so the request goes down to the card service, and the
  // answer reflects the object removed in Start.
  EXPECT_EQ(api_.GetData(handle_, kSecurityObjectOid, sizeof kSecurityObjectOid - 1, nullptr, &length),
            PIV_DATA_OBJECT_NOT_FOUND);
  // The table has a row for this one too, which is why the status is not PIV_INVALID_OID.
  EXPECT_EQ(api_.GetData(handle_, kUnassignedOid, sizeof kUnassignedOid - 1, nullptr, &length),
            PIV_DATA_OBJECT_NOT_FOUND);
  EXPECT_EQ(api_.Disconnect(handle_), PIV_OK);
}

TEST_F(PivApiE2e, pivCrypt_SignsWithThePivAuthenticationKeyOnceLoggedIn) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const Bytes block = client::Pkcs1Sha256Block("Hello from the PIV API", 256);
  ASSERT_EQ(block.size(), 256u);
  // The empty item 82 asks for the result, and 81 carries the block. Inside are 2 + 4 + 256 = 262
  // bytes, so the header is 7C 82 01 06 and the input 266 bytes long.
  const Bytes input = Tlv(0x7C, Join({Bytes{0x82, 0x00}, Tlv(0x81, block)}));
  Bytes out(400);
  uint32_t length = static_cast<uint32_t>(out.size());

  // Silent connection, no PIN yet: nothing that needs it runs.
  EXPECT_EQ(api_.Crypt(handle_, kAlgorithmRsa2048, kPivAuthKey, input.data(), static_cast<uint32_t>(input.size()),
                       out.data(), &length),
            PIV_SECURITY_CONDITIONS_NOT_SATISFIED);
  const Bytes data{0x53, 0x00};
  EXPECT_EQ(api_.PutData(handle_, kPrintedInfoOid, sizeof kPrintedInfoOid - 1, data.data(), 2),
            PIV_SECURITY_CONDITIONS_NOT_SATISFIED);
  // The length is room on the way in and result size on the way out, so it is restored after the
  // refused call.
  length = static_cast<uint32_t>(out.size());
  EXPECT_EQ(api_.GenerateKeyPair(handle_, 0x9C, kAlgorithmRsa2048, out.data(), &length),
            PIV_SECURITY_CONDITIONS_NOT_SATISFIED);

  const Bytes authenticator = Authenticator();
  ASSERT_EQ(api_.Login(handle_, authenticator.data(), static_cast<uint32_t>(authenticator.size())), PIV_OK);
  // Asks the simulated card itself, so a login that never reached it would not pass.
  EXPECT_TRUE(piv_->piv->PinVerified());
  // Read after the login, so that the limit of four below covers the signature alone.
  const uint64_t before = bridge_->Commands();
  length = static_cast<uint32_t>(out.size());
  ASSERT_EQ(api_.Crypt(handle_, kAlgorithmRsa2048, kPivAuthKey, input.data(), static_cast<uint32_t>(input.size()),
                       out.data(), &length),
            PIV_OK);
  EXPECT_LE(bridge_->Commands() - before, 4u);
  out.resize(length);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0], 0x7C);
  // The outer call unwraps the 7C template and the inner one takes the signature out of it.
  const Bytes signature = ValueOf(0x82, ValueOf(0x7C, out));
  ASSERT_EQ(signature.size(), 256u);
  EXPECT_TRUE(tl::cached::testing::VerifiesUnder(key_.get(), "Hello from the PIV API", signature));
  // One added full stop must break the check, which shows that the verification depends on the
  // text.
  EXPECT_FALSE(tl::cached::testing::VerifiesUnder(key_.get(), "Hello from the PIV API.", signature));
  EXPECT_EQ(api_.Disconnect(handle_), PIV_OK);
}

}  // namespace
