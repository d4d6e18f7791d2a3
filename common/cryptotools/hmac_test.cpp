/*
 * Checks the HMAC functions against published MACs, against OpenSSL's own HMAC and against each
 * other. Parameterised suites feed tables of keys, data and expected hex to the one-shot calls,
 * while separate tests split the same messages over START, UPDATE and FINISH and expect the same
 * MAC. A last group passes bad arguments and compares return codes only. The tests share no state:
 * each builds its own buffers and contexts.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "test_bytes.h"
#include "tlcryptotools.h"

namespace {

using tl::crypto::test::Bytes;
using tl::crypto::test::FromHex;
using tl::crypto::test::FromText;
using tl::crypto::test::ToHex;

// One row of a vector table, used for both digests. The name becomes the suffix of the test name,
// so it must be unique within its suite and hold only letters, digits or underscores.
struct HmacCase {
  const char* name;
  Bytes key;
  Bytes data;
  const char* mac;  // hex; shorter than the digest for truncated cases
};

Bytes Repeat(unsigned char b, size_t n) { return Bytes(n, b); }
// Bytes 1, 2, 3 and so on; Counting(25) ends at 0x19. Unlike a repeated byte, this pattern shows
// up bytes that are swapped or skipped. Values wrap to 0 at the 256th byte, which the sizes used
// here do not reach.
Bytes Counting(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i + 1);
  return b;
}

// Each digest has its own suite, because the tables share a row type but their expected MACs fit
// only one hash.
class Rfc2202 : public testing::TestWithParam<HmacCase> {};

TEST_P(Rfc2202, tliToolHMAC_SHA1_PublishedMac) {
  const HmacCase& c = GetParam();
  // Room for the whole digest, which the call writes even when the row lists a shorter MAC.
  unsigned char mac[20];
  ASSERT_EQ(tliToolHMAC_SHA1(c.data.data(), static_cast<int>(c.data.size()), c.key.data(),
                             static_cast<int>(c.key.size()), mac),
            TLI_OK);
  // The expected text decides how many bytes are compared: 40 hex digits give 20 bytes, the full
  // SHA-1 digest.
  EXPECT_EQ(ToHex(mac, std::string(c.mac).size() / 2), c.mac);
}

// Cases 6 and 7 use an 80-byte key, longer than the 64-byte block, so they take the branch that
// hashes the key. The data of case 7 is 73 bytes and also spills into a second block.
INSTANTIATE_TEST_SUITE_P(
    Vectors, Rfc2202,
    testing::Values(
        HmacCase{"Case1", Repeat(0x0b, 20), FromText("Hi There"),
                 "b617318655057264e28bc0b6fb378c8ef146be00"},
        HmacCase{"Case2", FromText("Jefe"), FromText("what do ya want for nothing?"),
                 "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        HmacCase{"Case3", Repeat(0xaa, 20), Repeat(0xdd, 50),
                 "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        HmacCase{"Case4", Counting(25), Repeat(0xcd, 50),
                 "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        HmacCase{"Case5", Repeat(0x0c, 20), FromText("Test With Truncation"),
                 "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        HmacCase{"Case6", Repeat(0xaa, 80),
                 FromText("Test Using Larger Than Block-Size Key - Hash Key First"),
                 "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        HmacCase{"Case7", Repeat(0xaa, 80),
                 FromText("Test Using Larger Than Block-Size Key and Larger Than One "
                          "Block-Size Data"),
                 "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"}),
    [](const auto& info) { return std::string(info.param.name); });

class Rfc4231 : public testing::TestWithParam<HmacCase> {};

TEST_P(Rfc4231, tliToolHMAC_SHA256_PublishedMac) {
  const HmacCase& c = GetParam();
  unsigned char mac[32];
  ASSERT_EQ(tliToolHMAC_SHA256(c.data.data(), static_cast<int>(c.data.size()), c.key.data(),
                               static_cast<int>(c.key.size()), mac),
            TLI_OK);
  // Case5Truncated lists 32 hex digits, so only the first 16 of the 32 MAC bytes are compared; the
  // other rows compare all of them.
  EXPECT_EQ(ToHex(mac, std::string(c.mac).size() / 2), c.mac);
}

// The 131-byte keys of cases 6 and 7 span more than two blocks, so hashing the key itself takes
// several compressions.
INSTANTIATE_TEST_SUITE_P(
    Vectors, Rfc4231,
    testing::Values(
        HmacCase{"Case1", Repeat(0x0b, 20), FromText("Hi There"),
                 "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        HmacCase{"Case2", FromText("Jefe"), FromText("what do ya want for nothing?"),
                 "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        HmacCase{"Case3", Repeat(0xaa, 20), Repeat(0xdd, 50),
                 "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        HmacCase{"Case4", Counting(25), Repeat(0xcd, 50),
                 "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        HmacCase{"Case5Truncated", Repeat(0x0c, 20), FromText("Test With Truncation"),
                 "a3b6167473100ee06e0c796c2955552b"},
        HmacCase{"Case6", Repeat(0xaa, 131),
                 FromText("Test Using Larger Than Block-Size Key - Hash Key First"),
                 "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        HmacCase{"Case7", Repeat(0xaa, 131),
                 FromText("This is a test using a larger than block-size key and a larger "
                          "than block-size data. The key needs to be hashed before being "
                          "used by the HMAC algorithm."),
                 "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks the replacement rule without a published vector: the 100-byte key is hashed inside the
// HMAC, while its 20-byte digest is passed as a short key and only zero-padded. Both must produce
// the same padded block and so the same MAC.
TEST(Hmac, tliToolHMAC_SHA1_LongKeyEqualsItsDigestAsKey) {
  const Bytes key = Counting(100);
  const Bytes data = FromText("some data to authenticate");
  unsigned char digest[20];
  ASSERT_EQ(tliToolSHA1(key.data(), 100, digest), TLI_OK);
  unsigned char withLong[20];
  unsigned char withDigest[20];
  ASSERT_EQ(tliToolHMAC_SHA1(data.data(), static_cast<int>(data.size()), key.data(), 100,
                             withLong),
            TLI_OK);
  ASSERT_EQ(tliToolHMAC_SHA1(data.data(), static_cast<int>(data.size()), digest, 20,
                             withDigest),
            TLI_OK);
  EXPECT_EQ(ToHex(withLong, 20), ToHex(withDigest, 20));
}

// A key of exactly one block is used as it is, one byte more is hashed.
TEST(Hmac, tliToolHMAC_MatchesEvpAroundTheBlockSizeKey) {
  const Bytes data = Counting(100);
  // The lengths sit on both sides of the 64-byte limit: 63 leaves one zero byte of padding, 64
  // leaves none, and 65 is the first to be hashed.
  for (int keyLength : {1, 63, 64, 65, 200}) {
    // The key byte equals the outer pad byte, so each key byte that is used directly turns to zero
    // in the outer block; at length 64 that whole block is zero. In the inner block the same bytes
    // become 0x6A.
    const Bytes key = Repeat(0x5c, static_cast<size_t>(keyLength));
    for (const char* digest : {"SHA1", "SHA256"}) {
      const bool sha1 = std::string(digest) == "SHA1";
      unsigned char ours[32];
      unsigned char ref[32];
      size_t refLength = 0;
      const int rc = sha1 ? tliToolHMAC_SHA1(data.data(), 100, key.data(), keyLength, ours)
                          : tliToolHMAC_SHA256(data.data(), 100, key.data(), keyLength, ours);
      ASSERT_EQ(rc, TLI_OK);
      // EVP_Q_mac returns null on failure, so this must hold before ref and refLength can be used.
      ASSERT_NE(EVP_Q_mac(nullptr, "HMAC", nullptr, digest, nullptr, key.data(), key.size(),
                          data.data(), data.size(), ref, sizeof(ref), &refLength),
                nullptr);
      // refLength is 20 or 32 depending on the digest, which keeps the unwritten tail of the
      // buffers out of the comparison for SHA-1.
      EXPECT_EQ(ToHex(ours, refLength), ToHex(ref, refLength)) << digest << " " << keyLength;
    }
  }
}

// Splits the 28 bytes as 4, 10 and 14, with the last part given to FINISH itself, and expects the
// MAC of case 2 in the SHA-256 table. Output may be null until FINISH.
TEST(Hmac, tliToolHMAC_SHA256Iterate_StepsEqualOneShot) {
  const Bytes key = FromText("Jefe");
  const Bytes data = FromText("what do ya want for nothing?");
  QUENHOLD_SHA256_CTX ctx;
  unsigned char mac[32];
  ASSERT_EQ(tliToolHMAC_SHA256Iterate(data.data(), 4, &ctx, key.data(), 4, nullptr,
                                      TLI_STEP_START),
            TLI_OK);
  ASSERT_EQ(tliToolHMAC_SHA256Iterate(data.data() + 4, 10, &ctx, key.data(), 4, nullptr,
                                      TLI_STEP_UPDATE),
            TLI_OK);
  ASSERT_EQ(tliToolHMAC_SHA256Iterate(data.data() + 14, static_cast<int>(data.size()) - 14,
                                      &ctx, key.data(), 4, mac, TLI_STEP_FINISH),
            TLI_OK);
  EXPECT_EQ(ToHex(mac, 32), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // After a successful FINISH the whole context must read as zero, so no key-dependent state stays
  // in the caller's memory.
  const Bytes zero(sizeof(ctx), 0);
  EXPECT_EQ(std::memcmp(&ctx, zero.data(), sizeof(ctx)), 0);
}

// The counterpart with a key longer than a block, which is hashed anew at START and at FINISH. The
// 54 bytes go in as 20 and 34, and FINISH gets no data, the same way the one-shot call ends.
TEST(Hmac, tliToolHMAC_SHA1Iterate_StepsEqualOneShot) {
  const Bytes key = Repeat(0xaa, 80);
  const Bytes data = FromText("Test Using Larger Than Block-Size Key - Hash Key First");
  QUENHOLD_SHA1_CTX ctx;
  unsigned char mac[20];
  ASSERT_EQ(tliToolHMAC_SHA1Iterate(data.data(), 20, &ctx, key.data(), 80, nullptr,
                                    TLI_STEP_START),
            TLI_OK);
  ASSERT_EQ(tliToolHMAC_SHA1Iterate(data.data() + 20, static_cast<int>(data.size()) - 20, &ctx,
                                    key.data(), 80, nullptr, TLI_STEP_UPDATE),
            TLI_OK);
  ASSERT_EQ(tliToolHMAC_SHA1Iterate(nullptr, 0, &ctx, key.data(), 80, mac, TLI_STEP_FINISH),
            TLI_OK);
  EXPECT_EQ(ToHex(mac, 20), "aa4ae5e15272d00e95705637ce8a3b55ed402112");
}

// The bool fields say whether a valid pointer or null is passed for that argument; length,
// keyLength and step go through unchanged, and rc is the expected result.
struct HmacErrorCase {
  const char* name;
  bool data;
  int length;
  bool context;
  bool key;
  int keyLength;
  bool output;
  int step;
  int rc;
};

class HmacErrors : public testing::TestWithParam<HmacErrorCase> {};

// Runs each row through both digests, since they must answer alike.
TEST_P(HmacErrors, tliToolHMACIterate_ArgumentChecks) {
  const HmacErrorCase& c = GetParam();
  const unsigned char data[] = {1, 2, 3};
  const unsigned char key[] = {9, 9};
  // Sized for the longer SHA-256 digest, so it also holds the 20 bytes of SHA-1.
  unsigned char md[32];
  QUENHOLD_SHA1_CTX ctx1;
  QUENHOLD_SHA256_CTX ctx256;
  // The contexts are initialised directly because FinishWithoutData reaches the hashing code with
  // no START before it. Without this, the finish would work on an indeterminate byte count. The
  // MAC it writes has no inner key block and is not checked.
  QUENHOLD_SHA1_Init(&ctx1);
  QUENHOLD_SHA256_Init(&ctx256);
  EXPECT_EQ(tliToolHMAC_SHA1Iterate(c.data ? data : nullptr, c.length,
                                    c.context ? &ctx1 : nullptr, c.key ? key : nullptr,
                                    c.keyLength, c.output ? md : nullptr, c.step),
            c.rc);
  EXPECT_EQ(tliToolHMAC_SHA256Iterate(c.data ? data : nullptr, c.length,
                                      c.context ? &ctx256 : nullptr, c.key ? key : nullptr,
                                      c.keyLength, c.output ? md : nullptr, c.step),
            c.rc);
}

// Each failing row breaks a single rule and keeps the other arguments valid, so its code can come
// from one check only. The order of the checks is therefore not tested. The last row shows that
// null data with length 0 is accepted at FINISH.
INSTANTIATE_TEST_SUITE_P(
    Cases, HmacErrors,
    testing::Values(
        HmacErrorCase{"NullKey", true, 3, true, false, 2, true, TLI_STEP_START, TLI_ERR_NULL},
        HmacErrorCase{"NullContext", true, 3, false, true, 2, true, TLI_STEP_START,
                      TLI_ERR_NULL},
        HmacErrorCase{"UnknownStep", true, 3, true, true, 2, true, 7, TLI_ERR_PARAM},
        HmacErrorCase{"StartNullData", false, 3, true, true, 2, true, TLI_STEP_START,
                      TLI_ERR_NULL},
        HmacErrorCase{"UpdateZeroLength", true, 0, true, true, 2, true, TLI_STEP_UPDATE,
                      TLI_ERR_PARAM},
        HmacErrorCase{"FinishNullOutput", false, 0, true, true, 2, false, TLI_STEP_FINISH,
                      TLI_ERR_NULL},
        HmacErrorCase{"FinishDataZeroLength", true, 0, true, true, 2, true, TLI_STEP_FINISH,
                      TLI_ERR_PARAM},
        HmacErrorCase{"ZeroKeyLength", true, 3, true, true, 0, true, TLI_STEP_START,
                      TLI_ERR_PARAM},
        HmacErrorCase{"FinishWithoutData", false, 0, true, true, 2, true, TLI_STEP_FINISH,
                      TLI_OK}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Hmac, tliToolHMAC_SHA1_OneShotArgumentChecks) {
  const unsigned char data[] = {1, 2, 3};
  const unsigned char key[] = {9};
  unsigned char mac[20];
  EXPECT_EQ(tliToolHMAC_SHA1(nullptr, 3, key, 1, mac), TLI_ERR_NULL);
  EXPECT_EQ(tliToolHMAC_SHA1(data, 3, nullptr, 1, mac), TLI_ERR_NULL);
  // START does not look at output, so this error comes from the FINISH half of the one-shot call.
  EXPECT_EQ(tliToolHMAC_SHA1(data, 3, key, 1, nullptr), TLI_ERR_NULL);
  EXPECT_EQ(tliToolHMAC_SHA1(data, 0, key, 1, mac), TLI_ERR_PARAM);
  // A negative key length must be refused before it is converted to size_t, where it would become
  // a huge count.
  EXPECT_EQ(tliToolHMAC_SHA256(data, 3, key, -1, mac), TLI_ERR_PARAM);
}

}  // namespace
