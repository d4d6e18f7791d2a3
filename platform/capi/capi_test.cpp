/*
 * Drives the provider as a loaded library, through the function pointers that Provider resolves,
 * and runs the same cases against two builds of it. The cases check refusals, the life of
 * containers and key handles, and the blob layouts. KeyFromBlob rebuilds an OpenSSL key from an
 * exported private blob, so that OpenSSL itself judges whether the numbers belong together. A last
 * test compares the first key of two child processes that load the deterministic build.
 */
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tl/capi.h"
#include "tl/libload.h"
#include "tl/test_support.h"
#include "tlkeyblob.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Cuts one trailing ".so" from the path given to Library::Open, so "x/advapi32.dll.so" becomes
// "x/advapi32.dll"; a path of just ".so" stays whole.
std::string WithoutSuffix(std::string path) {
  if (path.size() > 3 && path.compare(path.size() - 3, 3, ".so") == 0) path.resize(path.size() - 3);
  return path;
}

// The provider's five functions, resolved by name as the layer does.
struct Provider {
  explicit Provider(const char* path) : library(tl::Library::Open(WithoutSuffix(path))) {
    acquire = library.Function<CryptAcquireContextAFn>("CryptAcquireContextA");
    release = library.Function<CryptReleaseContextFn>("CryptReleaseContext");
    param = library.Function<CryptGetProvParamFn>("CryptGetProvParam");
    gen = library.Function<CryptGenKeyFn>("CryptGenKey");
    exportKey = library.Function<CryptExportKeyFn>("CryptExportKey");
  }
  // To be checked before the first call, as the constructor does not itself report a function that
  // was not found.
  bool complete() const { return acquire && release && param && gen && exportKey; }
  // Asks for the size, then for the bytes. An empty result means the provider refused, which the
  // tests use to check a forbidden export or a dead handle.
  Bytes Export(HCRYPTKEY key, DWORD type) {
    DWORD length = 0;
    if (!exportKey(key, 0, type, 0, nullptr, &length)) return {};
    Bytes blob(length);
    if (!exportKey(key, 0, type, 0, blob.data(), &length)) return {};
    blob.resize(length);
    return blob;
  }
  tl::Library library;
  CryptAcquireContextAFn acquire = nullptr;
  CryptReleaseContextFn release = nullptr;
  CryptGetProvParamFn param = nullptr;
  CryptGenKeyFn gen = nullptr;
  CryptExportKeyFn exportKey = nullptr;
};

struct Build {
  const char* name;
  const char* path;
};

class CapiProvider : public ::testing::TestWithParam<Build> {
 protected:
  // A fatal failure here keeps the test body from running and calling through null pointers.
  void SetUp() override { ASSERT_TRUE(p_.complete()) << p_.library.error(); }
  Provider p_{GetParam().path};
};

// A private blob as an OpenSSL key (numbers reversed to big-endian).
std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> KeyFromBlob(const Bytes& blob) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> none(nullptr, EVP_PKEY_free);
  RSAPUBKEY rsa;
  std::memcpy(&rsa, blob.data() + sizeof(BLOBHEADER), sizeof rsa);
  const uint32_t bits = rsa.bitlen, full = bits / 8, half = bits / 16;
  // Five half-length numbers and two full ones, in the field order of TLKEYBLOB_PARTS: p, q, qinv,
  // dp, dq, n, d. The names below must keep the same order, as the loop pairs the two by index.
  std::vector<Bytes> v = {Bytes(half), Bytes(half), Bytes(half), Bytes(half), Bytes(half), Bytes(full), Bytes(full)};
  TLKEYBLOB_PARTS parts = {{v[0].data(), half}, {v[1].data(), half}, {v[2].data(), half}, {v[3].data(), half},
                           {v[4].data(), half}, {v[5].data(), full}, {v[6].data(), full}};
  const uint32_t header = sizeof(BLOBHEADER) + sizeof(RSAPUBKEY);
  if (BlobToPrivateKey(bits, blob.data() + header, static_cast<uint32_t>(blob.size() - header), &parts) != 0)
    return none;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  const char* names[] = {OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,
                         OSSL_PKEY_PARAM_RSA_COEFFICIENT1, OSSL_PKEY_PARAM_RSA_EXPONENT1,
                         OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_D};
  // The builder holds pointers to these numbers until OSSL_PARAM_BLD_to_param has run, so they are
  // collected here and freed at the end.
  std::vector<BIGNUM*> bns;
  for (size_t i = 0; i < 7; ++i) {
    bns.push_back(BN_lebin2bn(v[i].data(), static_cast<int>(v[i].size()), nullptr));
    OSSL_PARAM_BLD_push_BN(bld, names[i], bns.back());
  }
  // The public exponent is not among the seven parts; it comes from the blob's header.
  bns.push_back(BN_new());
  BN_set_word(bns.back(), rsa.pubexp);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bns.back());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata_init(ctx) == 1) EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  for (BIGNUM* b : bns) BN_free(b);
  return {key, EVP_PKEY_free};
}

TEST_P(CapiProvider, BothProvidersReportVersionAndRsaKeyExchangeLimits) {
  for (const char* name : {MS_ENHANCED_PROV_A, MS_DEF_PROV_A}) {
    HCRYPTPROV prov = 0;
    ASSERT_TRUE(p_.acquire(&prov, nullptr, name, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) << name;
    DWORD version = 0, length = sizeof version;
    ASSERT_TRUE(p_.param(prov, PP_VERSION, reinterpret_cast<uint8_t*>(&version), &length, 0));
    EXPECT_EQ(version, TLCAPI_VERSION);
    PROV_ENUMALGS_EX entry;
    bool found = false;
    // The first round restarts the enumeration and later ones go on; the call after the last entry
    // returns 0 and ends the loop.
    for (DWORD flag = CRYPT_FIRST;; flag = 0) {
      // Set again each round, since the call reads it as the capacity and writes the size back.
      length = sizeof entry;
      if (!p_.param(prov, PP_ENUMALGS_EX, reinterpret_cast<uint8_t*>(&entry), &length, flag)) break;
      if (entry.aiAlgid == CALG_RSA_KEYX) {
        found = true;
        EXPECT_EQ(entry.dwMinLen, 384u);
        EXPECT_EQ(entry.dwMaxLen, 16384u);
      }
    }
    EXPECT_TRUE(found);
    HCRYPTKEY key = 0;
    EXPECT_FALSE(p_.gen(prov, AT_KEYEXCHANGE, CRYPT_EXPORTABLE | (1024u << 16), &key)) << "verify-only context";
    EXPECT_TRUE(p_.release(prov, 0));
  }
  HCRYPTPROV prov = 0;
  EXPECT_FALSE(p_.acquire(&prov, nullptr, "Other Provider", PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  EXPECT_FALSE(p_.acquire(&prov, nullptr, MS_DEF_PROV_A, 24, CRYPT_VERIFYCONTEXT));
}

TEST_P(CapiProvider, GeneratedPairExportsAsMatchingPublicAndPrivateBlobs) {
  for (uint32_t bits : {512u, 1024u}) {
    HCRYPTPROV prov = 0;
    // CRYPT_NEWKEYSET succeeds in the second round only because the first deletes the container at
    // its end.
    ASSERT_TRUE(p_.acquire(&prov, "TLGSKTtest", MS_ENHANCED_PROV_A, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    HCRYPTKEY key = 0;
    ASSERT_TRUE(p_.gen(prov, AT_KEYEXCHANGE, CRYPT_EXPORTABLE | (bits << 16), &key)) << bits;
    const Bytes pub = p_.Export(key, PUBLICKEYBLOB), priv = p_.Export(key, PRIVATEKEYBLOB);
    ASSERT_EQ(pub.size(), 20 + bits / 8);
    // The seven numbers make nine halves: n and d count two each, the five others one. At 512 bits
    // that is 20 + 9 * 32 = 308 bytes, against 20 + 64 = 84 for the public blob.
    ASSERT_EQ(priv.size(), 20 + 9 * bits / 16);
    EXPECT_EQ(pub[0], PUBLICKEYBLOB);
    EXPECT_EQ(std::memcmp(pub.data() + 8, "RSA1", 4), 0);
    EXPECT_EQ(priv[0], PRIVATEKEYBLOB);
    EXPECT_EQ(priv[1], 2);
    EXPECT_EQ(std::memcmp(priv.data() + 8, "RSA2", 4), 0);
    // Starts behind the magic, which differs, and covers bitlen, pubexp and the modulus: bytes 12
    // to 83 at 512 bits.
    EXPECT_EQ(Bytes(pub.begin() + 12, pub.end()), Bytes(priv.begin() + 12, priv.begin() + 20 + bits / 8));
    // The private blob is a consistent RSA key.
    auto pkey = KeyFromBlob(priv);
    ASSERT_TRUE(pkey);
    EXPECT_EQ(EVP_PKEY_get_bits(pkey.get()), static_cast<int>(bits));
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> check(EVP_PKEY_CTX_new(pkey.get(), nullptr),
                                                                      EVP_PKEY_CTX_free);
    EXPECT_EQ(EVP_PKEY_check(check.get()), 1) << bits;
    // A buffer that is too small fails and answers the size.
    Bytes small(10);
    DWORD length = 10;
    EXPECT_FALSE(p_.exportKey(key, 0, PRIVATEKEYBLOB, 0, small.data(), &length));
    EXPECT_EQ(length, priv.size());
    EXPECT_TRUE(p_.release(prov, 0));
    // Deletion goes by name and needs no open context. prov still holds the released handle, so
    // the next check shows that the call sets it to 0.
    EXPECT_TRUE(p_.acquire(&prov, "TLGSKTtest", MS_ENHANCED_PROV_A, PROV_RSA_FULL, CRYPT_DELETEKEYSET));
    EXPECT_EQ(prov, 0u);
  }
}

TEST_P(CapiProvider, ContainersAreCreatedOnceOpenedAndDeleted) {
  HCRYPTPROV prov = 0, again = 0;
  EXPECT_FALSE(p_.acquire(&prov, "TLGSKTbox", MS_DEF_PROV_A, PROV_RSA_FULL, 0)) << "absent";
  ASSERT_TRUE(p_.acquire(&prov, "TLGSKTbox", MS_DEF_PROV_A, PROV_RSA_FULL, CRYPT_NEWKEYSET));
  EXPECT_FALSE(p_.acquire(&again, "TLGSKTbox", MS_DEF_PROV_A, PROV_RSA_FULL, CRYPT_NEWKEYSET)) << "exists";
  EXPECT_FALSE(p_.acquire(&again, "TLGSKTbox", MS_ENHANCED_PROV_A, PROV_RSA_FULL, 0)) << "other provider";
  HCRYPTKEY key = 0;
  // CRYPT_EXPORTABLE is left out, so the public blob is given and the private one refused.
  ASSERT_TRUE(p_.gen(prov, AT_KEYEXCHANGE, 512u << 16, &key));
  EXPECT_FALSE(p_.Export(key, PUBLICKEYBLOB).empty());
  EXPECT_TRUE(p_.Export(key, PRIVATEKEYBLOB).empty()) << "not exportable";
  EXPECT_FALSE(p_.gen(prov, AT_KEYEXCHANGE, 500u << 16, &key)) << "not a multiple of 16";
  EXPECT_FALSE(p_.gen(prov, AT_KEYEXCHANGE, 256u << 16, &key)) << "below the limit";
  EXPECT_TRUE(p_.release(prov, 0));
  // The container still exists at this point; only the key handle is gone.
  EXPECT_TRUE(p_.Export(key, PUBLICKEYBLOB).empty()) << "released with its context";
  EXPECT_FALSE(p_.release(prov, 0));
  ASSERT_TRUE(p_.acquire(&again, "TLGSKTbox", MS_DEF_PROV_A, PROV_RSA_FULL, CRYPT_DELETEKEYSET));
  EXPECT_FALSE(p_.acquire(&again, "TLGSKTbox", MS_DEF_PROV_A, PROV_RSA_FULL, 0)) << "deleted";
}

// Each case runs once per build, with the build's name ending the test's name.
INSTANTIATE_TEST_SUITE_P(
    Builds, CapiProvider,
    ::testing::Values(Build{"OpenSsl", tl::testing::BuiltFile(TL_CAPI_PATH)},
                      Build{"Deterministic", tl::testing::BuiltFile(TL_CAPI_DETERMINISTIC_PATH)}),
    [](const ::testing::TestParamInfo<Build>& info) { return std::string(info.param.name); });

// The first key of a fresh process is the same in every process.
TEST(CapiDeterministic, FirstKeyOfAProcessIsAlwaysTheSame) {
  tl::testing::TempRoot root;
  for (const char* file : {"a", "b"}) {
    const std::string path = root.Path(file);
    // The library is loaded inside the child, so both children ask for a key with the counter at
    // 0. The result tells a failed key setup (1) from a file that could not be opened (2).
    ASSERT_EQ(tl::testing::RunInChild([&] {
                Provider p(tl::testing::BuiltFile(TL_CAPI_DETERMINISTIC_PATH));
                HCRYPTPROV prov = 0;
                HCRYPTKEY key = 0;
                if (!p.complete() || !p.acquire(&prov, "c", MS_DEF_PROV_A, PROV_RSA_FULL, CRYPT_NEWKEYSET) ||
                    !p.gen(prov, AT_KEYEXCHANGE, 512u << 16, &key))
                  return 1;
                const Bytes pub = p.Export(key, PUBLICKEYBLOB);
                FILE* f = std::fopen(path.c_str(), "wb");
                if (f == nullptr) return 2;
                std::fwrite(pub.data(), 1, pub.size(), f);
                std::fclose(f);
                return 0;
              }),
              0);
  }
  EXPECT_EQ(root.ReadFile("a"), root.ReadFile("b"));
  // Two empty files would be equal too, so the size shows that a 512-bit public blob was really
  // written.
  EXPECT_EQ(root.ReadFile("a").size(), 20u + 64u);
}

}  // namespace
