// Credential and container entry points of the built module on the realistic
// simulated card, behind the fake PC/SC library, with a real cache daemon.
#include <dlfcn.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "cached_harness.h"
#include "drxcard.h"
#include "drxcom.h"
#include "pcsc_module_fixture.h"
#include "registry_fixture.h"
#include "tl/fakepcsc.h"
#include "tl/sim/card_manager.h"
#include "tl/sim/gscv2_pin.h"
#include "tl/sim/gscv2_realistic.h"
#include "tl/test_support.h"

namespace {

using tl::sim::Bytes;

// Calls the exported functions by name on a simulated card and checks the answers against the
// card's own contents, command log and keys. SetUp starts the rig from a registry that names the
// card model, then connects the module. The deletion and signing tests log in with the test PIN
// themselves, because those steps depend on it or compare the state before and after.
class EntryCredentialsTest : public tl::gsc::testing::PcscModuleFixture {
 protected:
  void SetUp() override {
    tl::gsc::testing::RegistryFixture registry;
    registry.models = {{"GSC", 0x01, tl::sim::RealisticGscServices(), true}};
    // A failed rig start ends SetUp here, so the module is never connected without the registry
    // and daemon it relies on.
    ASSERT_NO_FATAL_FAILURE(StartRig(registry));
    ConnectModule(real_.card.sim, true);
  }
  // count is a by-value copy: it goes in as the room of ids and comes back as the call left it.
  // Null ids with count 0 therefore asks for the total, while rc keeps the call's code apart from
  // that number.
  uint32_t Enum(int32_t family, uint32_t* ids, uint32_t count, int32_t* rc) {
    using EnumFn = int32_t (*)(PDRXCARDContext, int32_t, int32_t, uint32_t*, int32_t*, int32_t*, uint32_t*);
    *rc = Fn<EnumFn>("DRXCARDEnumCredentials")(&ctx_, family, -1, ids, nullptr, nullptr, &count);
    return count;
  }
  std::vector<uint8_t> Tags(size_t container, uint16_t oid) {
    const tl::sim::BufferPair& pair = *real_.card.containers[container]->Object(oid);
    std::vector<uint8_t> tags;
    // An entry is a tag byte and a length byte, or four bytes when the length byte is FF. For 71
    // 05 72 FF 00 01 91 03 the walk stops at 0, 2 and 6 and gives 71, 72, 91.
    for (size_t pos = 0; pos + 1 < pair.tags.size(); pos += pair.tags[pos + 1] == 0xFF ? 4 : 2)
      tags.push_back(pair.tags[pos]);
    return tags;
  }

  // Built anew for each test, since gtest makes a fresh fixture object every time; a deletion in
  // one test is not seen by the next.
  tl::sim::RealisticGscCard real_ = tl::sim::MakeRealisticGscCard();
};

TEST_F(EntryCredentialsTest, DRXCARDGetContainerList_TooSmallAnswersTheNeededCount) {
  using ListFn = int32_t (*)(PDRXCARDContext, DRXCARD_CONTAINER_ENTRY*, uint32_t*);
  uint32_t count = 0;
  ASSERT_EQ(Fn<ListFn>("DRXCARDGetContainerList")(&ctx_, nullptr, &count), 0);
  EXPECT_EQ(count, 10u);
  std::vector<DRXCARD_CONTAINER_ENTRY> entries(10);
  // Room for 4 of the 10 entries must fail yet set count to 10, which the next call then uses as
  // its room.
  count = 4;
  EXPECT_EQ(Fn<ListFn>("DRXCARDGetContainerList")(&ctx_, entries.data(), &count), DRXCARD_BUFFERTOOSMALL);
  EXPECT_EQ(count, 10u);
  ASSERT_EQ(Fn<ListFn>("DRXCARDGetContainerList")(&ctx_, entries.data(), &count), 0);
  EXPECT_EQ(Bytes(entries[9].id, entries[9].id + entries[9].length), tl::sim::kGscAcaAid);
}

TEST_F(EntryCredentialsTest, DRXCARDDeleteCredentialList_KeepsTheSameTagOfTheOtherContainer) {
  int32_t rc = 0;
  // Besides counting, this first listing gives the cache something to hold, so the listing after
  // the deletion would show a stale entry.
  EXPECT_EQ(Enum(2, nullptr, 0, &rc), 7u);
  ASSERT_EQ(rc, 0);
  using LoginFn = int32_t (*)(PDRXCARDContext, int32_t, const uint8_t*, uint32_t);
  ASSERT_EQ(Fn<LoginFn>("DRXCARDLogin")(&ctx_, 1, tl::sim::kGscTestPin.data(),
                                         static_cast<uint32_t>(tl::sim::kGscTestPin.size())),
            0);
  const uint32_t list[] = {0x02390691};  // tag 91 of the open GC-Object container
  using DeleteFn = int32_t (*)(PDRXCARDContext, int32_t, const uint32_t*, uint32_t);
  ASSERT_EQ(Fn<DeleteFn>("DRXCARDDeleteCredentialList")(&ctx_, 2, list, 1), 0);
  // Read from the simulated card itself, not through the module, so the check does not depend on
  // the cache.
  EXPECT_EQ(Tags(4, tl::sim::kRealGcObjectOid), (std::vector<uint8_t>{0x71, 0x72, 0xA1}));
  EXPECT_EQ(Tags(5, tl::sim::kRealGcObjectPinOid), std::vector<uint8_t>{0x91});
  // The renewed cache entry lists the card afresh.
  std::vector<uint32_t> ids(6);
  EXPECT_EQ(Enum(2, ids.data(), 6, &rc), 6u);
  ASSERT_EQ(rc, 0);
  // The survivor differs from the deleted 0x02390691 only in its third byte, 66 instead of 06;
  // matching on the tag 91 alone would have removed both.
  EXPECT_EQ(ids.back(), 0x02396691u);
}

TEST_F(EntryCredentialsTest, DRXCARDHalvernUsernameRead_RecordValue) {
  using EnumFn = int32_t (*)(PDRXCARDContext, uint32_t*, uint32_t*);
  uint32_t ids[2] = {};
  uint32_t count = 2;
  ASSERT_EQ(Fn<EnumFn>("DRXCARDEnumHalvernUsernames")(&ctx_, ids, &count), 0);
  ASSERT_EQ(count, 2u);
  using ReadFn = int32_t (*)(PDRXCARDContext, uint32_t, int32_t, uint8_t*, uint32_t*);
  uint8_t out[32];
  uint32_t length = sizeof out;
  ASSERT_EQ(Fn<ReadFn>("DRXCARDHalvernUsernameRead")(&ctx_, ids[1], 200, out, &length), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), length), "ann@tolvane.test");
}

// The PKCS#1 v1.5 signature of data under key.
Bytes Pkcs1Sign(EVP_PKEY* key, const Bytes& data) {
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key, nullptr);
  size_t length = 0;
  Bytes out;
  // No digest is set on the context, so the data is padded as given and must already be a
  // DigestInfo. The call with a null output only asks for the length.
  if (pctx != nullptr && EVP_PKEY_sign_init(pctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
      EVP_PKEY_sign(pctx, nullptr, &length, data.data(), data.size()) == 1) {
    out.resize(length);
    if (EVP_PKEY_sign(pctx, out.data(), &length, data.data(), data.size()) == 1) {
      out.resize(length);
    } else {
      out.clear();
    }
  }
  EVP_PKEY_CTX_free(pctx);
  return out;
}

TEST_F(EntryCredentialsTest, DRXCARDRSAPrivateSign_RefusedByTheCardBeforeLoginSignsAfter) {
  // A SHA-256 DigestInfo.
  const Bytes digestInfo = tl::sim::FromHex(
      "3031300d060960864801650304020105000420"
      "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const struct {
    uint32_t credential;
    EVP_PKEY* key;
    const char* what;
  } cases[] = {
      {0x01150100, real_.idKey.get(), "PKI-ID, 2048 bits"},
      {0x01140101, real_.signKey.get(), "PKI-Sign, 1024 bits"},
  };
  using SignFn = int32_t (*)(PDRXCARDContext, uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*);
  // The buffer has room for a 256-byte signature and is cut to the returned length, 128 for the
  // 1024-bit key. On failure it becomes empty, which the checks before login rely on.
  auto sign = [&](uint32_t credential, Bytes* out) {
    out->assign(256, 0);
    uint32_t length = static_cast<uint32_t>(out->size());
    const int32_t rc = Fn<SignFn>("DRXCARDRSAPrivateSign")(&ctx_, credential, digestInfo.data(),
                                                          static_cast<uint32_t>(digestInfo.size()), out->data(), &length);
    out->resize(rc == 0 ? length : 0);
    return rc;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without clearing, a refusal logged for the first key could pass for the second one's.
    sim_->ClearLog();
    Bytes signature;
    EXPECT_EQ(sign(c.credential, &signature), DRXCARD_ACCESSDENIED);
    EXPECT_TRUE(signature.empty());
    // The refusal is the card's: the compute command reached it and met 69 82.
    bool refused = false;
    for (const auto& e : sim_->Log()) {
      if (e.command.size() > 1 && e.command[0] == 0x80 && e.command[1] == 0x42)
        refused = e.answer == tl::sim::FromHex("6982");
    }
    EXPECT_TRUE(refused);
  }
  using LoginFn = int32_t (*)(PDRXCARDContext, int32_t, const uint8_t*, uint32_t);
  ASSERT_EQ(Fn<LoginFn>("DRXCARDLogin")(&ctx_, 1, tl::sim::kGscTestPin.data(),
                                         static_cast<uint32_t>(tl::sim::kGscTestPin.size())),
            0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes signature;
    ASSERT_EQ(sign(c.credential, &signature), 0);
    // PKCS#1 v1.5 signing has no random part, so the card's signature must equal the locally
    // computed one byte for byte.
    EXPECT_EQ(signature, Pkcs1Sign(c.key, digestInfo));
  }
}

}  // namespace
