// End-to-end: the built module, driven only through its DRXCARD* entry
// points as the card-service layer drives it, on the realistic simulated
// card served through real pcscd and its vpcd reader, with a real tlcached.
// Runs under testing/e2e's rig.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cached_harness.h"
#include "drxcard.h"
#include "drxcom.h"
#include "registry_fixture.h"
#include "tl/e2e/vpcd_bridge.h"
#include "tl/sim/card_manager.h"
#include "tl/sim/gscv2_pin.h"
#include "tl/sim/gscv2_realistic.h"
#include "tl/test_support.h"

namespace {

using tl::sim::Bytes;

// PKI credential identifiers: family 1, type by key size (21: 256 bytes,
// 20: 128 bytes), then the container's object id.
constexpr uint32_t kIdCredential = 0x01150100;
// Reads as family 0x01, type 0x14 = 20 and object id 0x0101; kIdCredential has type 0x15 = 21 and
// object id 0x0100.
constexpr uint32_t kSignCredential = 0x01140101;

// DER prefix of a SHA-256 DigestInfo.
const Bytes kSha256DigestInfo = tl::sim::FromHex("3031300d060960864801650304020105000420");

using tl::cached::testing::ParseCertificate;
using tl::cached::testing::VerifiesUnder;
using tl::cached::testing::X509Ptr;

// Uses EXPECT because a fatal assertion is only allowed in functions that return void; a failure
// is recorded and the buffer is returned anyway.
Bytes Sha256(const std::string& text) {
  Bytes digest(32);
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(text.data(), text.size(), digest.data(), &n, EVP_sha256(), nullptr), 1);
  return digest;
}

// Builds the whole chain for each test: registry, cache daemon, simulated card behind the reader,
// PC/SC connection, then the module bound to that connection. The tests then call the module by
// symbol name, mostly through Op.
class ModuleE2eRealistic : public ::testing::Test {
 protected:
  void SetUp() override {
    auto address = tl::e2e::RigAddress();
    // Skipping leaves SetUp at once, but TearDown still runs, which is why it tests each handle
    // against its initial value.
    if (!address) GTEST_SKIP() << "runs under testing/e2e/pcscd-rig.sh";
    tl::gsc::testing::RegistryFixture registry;
    registry.models = {{"GSC", 0x01, tl::sim::RealisticGscServices(), true}};
    // The registry has to be on disk before the module is loaded and asked about the card, since
    // it supplies the card model.
    registry.Write(root_);
#ifdef TL_CSP_LIBRARY_PATH
    // The certificate shim, opened by name from <install root>/lib.
    ASSERT_EQ(::symlink(tl::testing::BuiltFile(TL_CSP_LIBRARY_PATH), root_.Path("lib/libtlcsp.so").c_str()),
              0);
#endif
    daemon_ = std::make_unique<tl::cached::testing::DaemonProcess>();
    ASSERT_TRUE(daemon_->ready());

    bridge_ = std::make_unique<tl::e2e::VpcdBridge>(real_.card.sim, *address);
    ASSERT_TRUE(bridge_->Insert());
    ASSERT_EQ(drxcomEstablishContext(&context_), 0u);
    // pcscd appends two numbers to a reader's name, here those of the first reader and slot, so
    // the bare name would not match.
    const std::string reader = tl::e2e::RigReaderName() + " 00 00";
    // The reader reports the card a moment after the bridge connects.
    uint32_t state = DRXCOM_STATE_UNAWARE;
    // Asking with an unaware state and no wait fetches the current state at once, giving the loop
    // below something to compare against.
    ASSERT_EQ(drxcomGetCardState(context_, 0, reader.c_str(), &state), 0u);
    // Each round waits for a change from the last known state. The round limit turns a card that
    // never appears into a failure after 20 waits instead of a hang.
    for (int round = 0; !(state & DRXCOM_STATE_BITS & DRXCOM_STATE_PRESENT); ++round) {
      ASSERT_LT(round, 20);
      ASSERT_EQ(drxcomGetCardState(context_, 10000, reader.c_str(), &state), 0u);
    }
    ASSERT_EQ(drxcomCardConnectProtocol(context_, &cardHandle_, DRXCOM_SHARE_SHARED, 0, reader.c_str()), 0u);

    // Bind the module as the layer does on a new connection: a fresh record,
    // connect, learn the card identifier, let the module forget a fresh
    // card, then initialize with the card table's values.
    module_ = dlopen(tl::testing::BuiltFile(TL_GSCV2_MODULE_PATH), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module_, nullptr) << dlerror();
    ctx_.cardHandle = static_cast<uint32_t>(cardHandle_);
    ctx_.contextHandle = static_cast<uint32_t>(context_);
    // The record starts zeroed, and zero is not the marker for a missing handle, so both cache
    // handles must be set explicitly before the first call.
    ctx_.dataCacheHandle = DRXCARD_NO_CACHE_HANDLE;
    ctx_.loginCacheHandle = DRXCARD_NO_CACHE_HANDLE;
    ctx_.layerFlag = -1;
    // Runs outside a transaction, unlike the card operations after it, which go through Op.
    ASSERT_EQ(Fn<int32_t (*)(PDRXCARDContext)>("DRXCARDConnect")(&ctx_), 0);
    using PropertiesFn = int32_t (*)(PDRXCARDContext, uint8_t*, uint32_t*, void*, void*, void*, void*);
    uint8_t cuid[DRXCARD_ID_FIELD_SIZE];
    uint32_t length = sizeof cuid;
    ASSERT_EQ(Op([&] {
                return Fn<PropertiesFn>("DRXCARDGetCardProperties")(&ctx_, cuid, &length, nullptr, nullptr,
                                                                    nullptr, nullptr);
              }),
              0);
    ASSERT_EQ(length, 10u);
    // The identifier has to be in the context before the removal and initialize calls, which
    // receive nothing but the context to tell them which card is meant.
    std::memcpy(ctx_.cuid, cuid, length);
    ctx_.cuidLength = length;
    ASSERT_EQ(Op([&] { return Fn<int32_t (*)(PDRXCARDContext)>("DRXCARDCardRemoval")(&ctx_); }), 0);
    using InitFn = int32_t (*)(PDRXCARDContext, uint8_t, uint8_t, const char*, uint32_t, const char*,
                               uint32_t, uint32_t);
    // Both texts are passed with their length without the terminator: "Tolvane" and "Sim GSC" are
    // 7 characters each.
    ASSERT_EQ(Op([&] { return Fn<InitFn>("DRXCARDInitialize")(&ctx_, 0, 0, "Tolvane", 7, "Sim GSC", 7, 0); }),
              0);
  }

  // Undoes SetUp in reverse: the module lets go of the card and the cache while its code is still
  // loaded and the PC/SC handles are valid, then the connection and the context close, and the
  // bridge goes last. Each step is guarded, so a set-up that stopped halfway is cleaned up too.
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

  // F must match the entry point's real signature, because dlsym knows only the name and nothing
  // checks the cast.
  template <typename F>
  F Fn(const char* name) {
    auto f = reinterpret_cast<F>(dlsym(module_, name));
    EXPECT_NE(f, nullptr) << name;
    return f;
  }

  // One card operation inside a PC/SC transaction, as the layer runs it.
  int32_t Op(const std::function<int32_t()>& call) {
    // The transaction keeps other PC/SC clients from slipping commands in between those of one
    // operation. It is ended whatever code the call returns, and that code is handed back
    // unchanged.
    EXPECT_EQ(drxcomCardBeginTransaction(context_, cardHandle_), 0u);
    const int32_t rc = call();
    EXPECT_EQ(drxcomCardEndTransaction(context_, cardHandle_), 0u);
    return rc;
  }

  // Logs in with PIN reference 1. The verified state outlives the transaction, so later Op calls
  // in the same test can rely on it.
  int32_t Login(const Bytes& pin) {
    using LoginFn = int32_t (*)(PDRXCARDContext, int32_t, const uint8_t*, uint32_t);
    return Op(
        [&] { return Fn<LoginFn>("DRXCARDLogin")(&ctx_, 1, pin.data(), static_cast<uint32_t>(pin.size())); });
  }

  // The credentials of a family (-1: all), identifiers and types.
  int32_t Enum(int32_t family, std::vector<uint32_t>* ids, std::vector<int32_t>* types) {
    using EnumFn = int32_t (*)(PDRXCARDContext, int32_t, int32_t, uint32_t*, int32_t*, int32_t*, uint32_t*);
    uint32_t count = 0;
    // First pass: null arrays, so only the count comes back. The two vectors are then sized to it
    // and filled by the second pass.
    int32_t rc = Op([&] {
      return Fn<EnumFn>("DRXCARDEnumCredentials")(&ctx_, family, -1, nullptr, nullptr, nullptr, &count);
    });
    // On failure the caller's vectors keep their earlier contents, so a test must check the code
    // before it reads them.
    if (rc != 0) return rc;
    ids->assign(count, 0);
    types->assign(count, 0);
    return Op([&] {
      return Fn<EnumFn>("DRXCARDEnumCredentials")(&ctx_, family, -1, ids->data(), types->data(), nullptr,
                                                  &count);
    });
  }

  // The certificate of a PKI credential, read as its attribute 102.
  int32_t ReadCertificate(uint32_t credential, Bytes* out) {
    using ReadFn = int32_t (*)(PDRXCARDContext, uint32_t, int32_t, uint8_t*, uint32_t*);
    // The buffer starts at 4096 bytes, and length carries that capacity in and the certificate's
    // size out.
    out->assign(4096, 0);
    uint32_t length = static_cast<uint32_t>(out->size());
    const int32_t rc =
        Op([&] { return Fn<ReadFn>("DRXCARDDataTypeRead")(&ctx_, credential, 102, out->data(), &length); });
    // Trims to the bytes really written; after a failure the result is empty, so zero filler
    // cannot pass for a certificate.
    out->resize(rc == 0 ? length : 0);
    return rc;
  }

  int32_t Sign(uint32_t credential, const Bytes& data, Bytes* signature) {
    using SignFn = int32_t (*)(PDRXCARDContext, uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*);
    // 256 bytes fit a signature of the larger, 2048-bit key; one of the 1024-bit key is trimmed to
    // 128 below.
    signature->assign(256, 0);
    uint32_t length = static_cast<uint32_t>(signature->size());
    const int32_t rc = Op([&] {
      return Fn<SignFn>("DRXCARDRSAPrivateSign")(
          &ctx_, credential, data.data(), static_cast<uint32_t>(data.size()), signature->data(), &length);
    });
    signature->resize(rc == 0 ? length : 0);
    return rc;
  }

  // Counts logged commands by their second byte, the instruction. The log covers everything since
  // the card was made, so a test compares counts taken before and after a step.
  size_t CommandsWithIns(uint8_t ins) const {
    size_t n = 0;
    for (const auto& e : real_.card.sim->Log()) n += e.command.size() > 1 && e.command[1] == ins;
    return n;
  }
  // A reference to the live card contents, which change with the next command; copy it to keep a
  // snapshot.
  const tl::sim::BufferPair& Pair(size_t container) const {
    return *real_.card.containers[container]->Object(tl::sim::kRealOids[container]);
  }

  tl::testing::TempRoot root_;
  tl::sim::RealisticGscCard real_ = tl::sim::MakeRealisticGscCard();
  std::unique_ptr<tl::cached::testing::DaemonProcess> daemon_;
  std::unique_ptr<tl::e2e::VpcdBridge> bridge_;
  // The value -1 means not opened. TearDown relies on it for both handles.
  DRXCOMCONTEXT context_ = -1;
  VirtualCardDataID cardHandle_ = -1;
  void* module_ = nullptr;
  DRXCARDContext ctx_{};
};

// SetUp has already stored the identifier the module returned; this compares it with the one the
// simulator derives from the card's own production data.
TEST_F(ModuleE2eRealistic, DRXCARDGetCardProperties_IdentifierFromTheCardsProductionData) {
  EXPECT_EQ(Bytes(ctx_.cuid, ctx_.cuid + ctx_.cuidLength), real_.card.sim->Manager().GetCplc().Cuid());
}

TEST_F(ModuleE2eRealistic, DRXCARDEnumCredentials_KeyContainersAndCardholderItems) {
  std::vector<uint32_t> ids;
  std::vector<int32_t> types;
  ASSERT_EQ(Enum(DRXCARD_FAMILY_PKI, &ids, &types), 0);
  // Compares whole vectors, so the order counts as well: the container with object id 0x0100 comes
  // before 0x0101.
  EXPECT_EQ(ids, (std::vector<uint32_t>{kIdCredential, kSignCredential}));
  EXPECT_EQ(types, (std::vector<int32_t>{21, 20}));

  ASSERT_EQ(Enum(DRXCARD_FAMILY_SKI, &ids, &types), 0);
  ASSERT_EQ(ids.size(), 1u);
  // The low 16 bits are the object id; the family and type above them are masked off.
  EXPECT_EQ(ids[0] & 0xFFFF, tl::sim::kRealSkiOid);

  // Any family: the PKI credentials, the static items and the PIN, no SKI.
  const uint32_t ski = ids[0];
  // Overwrites ids, which is why the SKI identifier was saved first. It is looked up again at the
  // end to show that only a request for its own family lists it.
  ASSERT_EQ(Enum(-1, &ids, &types), 0);
  size_t perFamily[4] = {};
  for (uint32_t id : ids) {
    // The top byte is the family, for example 0x01150100 >> 24 = 1. It must be below 4 before it
    // is used as an index into perFamily.
    ASSERT_LT(id >> 24, 4u) << std::hex << id;
    ++perFamily[id >> 24];
  }
  EXPECT_EQ(perFamily[DRXCARD_FAMILY_SKI], 0u);
  EXPECT_EQ(perFamily[DRXCARD_FAMILY_PKI], 2u);
  EXPECT_GT(perFamily[DRXCARD_FAMILY_STATIC], 0u);
  EXPECT_NE(std::find(ids.begin(), ids.end(), DRXCARD_PIN_CREDENTIAL_ID), ids.end());
  EXPECT_EQ(std::find(ids.begin(), ids.end(), ski), ids.end());
}

TEST_F(ModuleE2eRealistic, DRXCARDLogin_WrongPinRefusedThenTheTestPinVerifies) {
  // The refused attempt comes first, to show that one wrong PIN does not stop the right one from
  // being accepted afterwards.
  EXPECT_EQ(Login(Bytes{'0', '0', '0', '0', '0', '0'}), DRXCARD_BADAUTHENTICATION);
  ASSERT_EQ(Login(tl::sim::kGscTestPin), 0);
  using CheckFn = int32_t (*)(PDRXCARDContext, int32_t, uint32_t*);
  uint32_t tries = 0;
  EXPECT_EQ(Op([&] { return Fn<CheckFn>("DRXCARDPinVerifiedCheck")(&ctx_, 1, &tries); }), 0);
}

TEST_F(ModuleE2eRealistic, DRXCARDRSAPrivateSign_VerifiesAgainstTheCertificateReadFromTheCard) {
  const std::string message = "Hello from Tolvane";
  // The module is given the complete DigestInfo, not the bare digest: the 19-byte prefix plus 32
  // digest bytes make 51 bytes.
  Bytes digestInfo = kSha256DigestInfo;
  const Bytes digest = Sha256(message);
  digestInfo.insert(digestInfo.end(), digest.begin(), digest.end());

  Bytes signature;
  // One login serves both signatures in the loop below; private-key use comes after it.
  ASSERT_EQ(Login(tl::sim::kGscTestPin), 0);

  X509Ptr ca = ParseCertificate(real_.caCertificate);
  ASSERT_TRUE(ca);
  struct Case {
    uint32_t credential;
    uint16_t oid;
    size_t keyBytes;
    const char* what;
  };
  const Case cases[] = {
      {kIdCredential, tl::sim::kRealPkiIdOid, 256, "2048-bit key, certificate stored deflated"},
      {kSignCredential, tl::sim::kRealPkiSignOid, 128, "1024-bit key, certificate stored as DER"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes certificate;
    ASSERT_EQ(ReadCertificate(c.credential, &certificate), 0);
    // The container's certificate, with the container chosen by the caller.
    std::memcpy(ctx_.currentContainer, tl::sim::kGscRid.data(), tl::sim::kGscRid.size());
    // Builds the container's 7-byte AID: the 5-byte RID, then the object id with its high byte
    // first, so 0x0100 becomes 01 00.
    ctx_.currentContainer[5] = static_cast<uint8_t>(c.oid >> 8);
    ctx_.currentContainer[6] = static_cast<uint8_t>(c.oid);
    ctx_.currentContainerLength = 7;
    Bytes fromContainer(4096);
    uint32_t length = static_cast<uint32_t>(fromContainer.size());
    using CertFn = int32_t (*)(PDRXCARDContext, uint8_t*, uint32_t*);
    ASSERT_EQ(Op([&] {
                return Fn<CertFn>("DRXCARDGetContainerCertificate")(&ctx_, fromContainer.data(), &length);
              }),
              0);
    fromContainer.resize(length);
    // Cleared again so that the calls that follow address the key by credential and not by a
    // container left over from this step.
    ctx_.currentContainerLength = 0;
    // Two routes to the same object, by attribute of a credential and by container, must give
    // identical bytes, whether the card stores them deflated or not.
    EXPECT_EQ(fromContainer, certificate);

    X509Ptr cert = ParseCertificate(certificate);
    ASSERT_TRUE(cert);
    EXPECT_EQ(X509_verify(cert.get(), X509_get0_pubkey(ca.get())), 1);  // issued by the test CA

    ASSERT_EQ(Sign(c.credential, digestInfo, &signature), 0);
    EXPECT_EQ(signature.size(), c.keyBytes);
    EXPECT_TRUE(VerifiesUnder(cert.get(), message, signature));
    // The changed message guards against a verifier that accepts everything.
    EXPECT_FALSE(VerifiesUnder(cert.get(), message + ".", signature));
  }

  // A second read comes from the cache daemon: no READ BUFFER reaches the card.
  const size_t reads = CommandsWithIns(0x52);
  // The loop above has already read this certificate once, so it should be in the cache by now;
  // the count was taken just before this read.
  Bytes again;
  ASSERT_EQ(ReadCertificate(kIdCredential, &again), 0);
  EXPECT_EQ(CommandsWithIns(0x52), reads);
  EXPECT_FALSE(again.empty());
}

TEST_F(ModuleE2eRealistic, DRXCARDClearCard_EmptiesKeysAndUserDataKeepsCardholderData) {
  // Held by value because Pair refers to the live card; references would compare the cleared card
  // with itself.
  const tl::sim::BufferPair person = Pair(6), benefits = Pair(7);
  // Without contents at the start, the later check that the data stayed would pass for an empty
  // container.
  ASSERT_FALSE(person.values.empty());
  auto clear = [&] {
    return Op([&] { return Fn<int32_t (*)(PDRXCARDContext)>("DRXCARDClearCard")(&ctx_); });
  };
  EXPECT_EQ(clear(), DRXCARD_ACCESSDENIED);  // key import needs the PIN
  // A refused clear must not have erased anything on its way to the error.
  EXPECT_FALSE(Pair(0).tags.empty());

  ASSERT_EQ(Login(tl::sim::kGscTestPin), 0);
  ASSERT_EQ(clear(), 0);
  // PKI-ID, PKI-Sign, SKI, and the static containers: GC-User (service 13)
  // and both GC-Object containers (service 15).
  for (size_t i : {0u, 1u, 2u, 3u, 4u, 5u}) {
    // Tags and values are separate buffers, and both must be empty for the container to count as
    // cleared.
    EXPECT_TRUE(Pair(i).tags.empty()) << i;
    EXPECT_TRUE(Pair(i).values.empty()) << i;
  }
  // The demographic containers stay as they were.
  EXPECT_EQ(Pair(6).tags, person.tags);
  EXPECT_EQ(Pair(6).values, person.values);
  EXPECT_EQ(Pair(7).tags, benefits.tags);
  EXPECT_EQ(Pair(7).values, benefits.values);

  // Through the module: no PKI credential left, the key slot reported empty.
  std::vector<uint32_t> ids;
  std::vector<int32_t> types;
  // Having no credentials is a success with a count of zero, not an error.
  ASSERT_EQ(Enum(DRXCARD_FAMILY_PKI, &ids, &types), 0);
  EXPECT_TRUE(ids.empty());
  Bytes signature;
  // The PIN was verified above, so the expected code points to the missing key and not to access.
  // The 32 filler bytes are never signed, so their content does not matter.
  EXPECT_EQ(Sign(kIdCredential, Bytes(32, 0x5A), &signature), DRXCARD_KEYNOTINITIALIZED);
}

}  // namespace
