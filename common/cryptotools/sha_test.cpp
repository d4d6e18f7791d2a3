/*
 * Tests the SHA-1 and SHA-256 functions against published digests, against OpenSSL's EVP and for
 * their argument checks. The published messages go through both the one-call functions and the
 * START, UPDATE, FINISH steps, which must agree. Further tests pin what callers rely on besides
 * the digest: outputs left alone on error, a context that is zero after FINISH, and the context's
 * memory layout. Digests are compared as lower-case hex, so a failure prints readable text.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "test_bytes.h"
#include "tlcryptotools.h"

namespace {

using tl::crypto::test::Bytes;
using tl::crypto::test::FromText;
using tl::crypto::test::ToHex;

const std::string kAbc = "abc";
// 56 bytes, or 448 bits: with the 0x80 byte and the 8-byte length that makes 65, one more than a
// block holds, so padding spills into a second block.
const std::string k448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// 1000000 is 15625 times 64, so the data ends exactly on a block boundary and the last block is
// padding alone.
const std::string kMillionA(1000000, 'a');

// One message with both of its digests. The message is held by pointer, so it must outlive the
// tests, as the constants above do.
struct Fips180Case {
  const char* name;
  const std::string* message;
  const char* sha1;
  const char* sha256;
};

// Each TEST_P of this suite runs once per message in the table below.
class Fips180Table : public testing::TestWithParam<Fips180Case> {};

TEST_P(Fips180Table, tliToolSHA1_PublishedDigest) {
  const Fips180Case& c = GetParam();
  unsigned char md[20];
  ASSERT_EQ(tliToolSHA1(reinterpret_cast<const unsigned char*>(c.message->data()),
                        static_cast<int>(c.message->size()), md),
            TLI_OK);
  EXPECT_EQ(ToHex(md, 20), c.sha1);
}

TEST_P(Fips180Table, tliToolSHA256_PublishedDigest) {
  const Fips180Case& c = GetParam();
  unsigned char md[32];
  ASSERT_EQ(tliToolSHA256(reinterpret_cast<const unsigned char*>(c.message->data()),
                          static_cast<int>(c.message->size()), md),
            TLI_OK);
  EXPECT_EQ(ToHex(md, 32), c.sha256);
}

// The message fed in uneven pieces through the step functions.
TEST_P(Fips180Table, tliToolSHAIterate_PiecesGiveTheSameDigest) {
  const Fips180Case& c = GetParam();
  const auto* data = reinterpret_cast<const unsigned char*>(c.message->data());
  const int length = static_cast<int>(c.message->size());
  // Never 0, even for a short message, because START refuses a zero length: "abc" gives 2, the
  // 56-byte message 19.
  const int first = length / 3 + 1;
  QUENHOLD_SHA1_CTX ctx1;
  QUENHOLD_SHA256_CTX ctx256;
  // The output may be null here, since only FINISH writes a digest.
  ASSERT_EQ(tliToolSHA1Iterate(data, first, &ctx1, nullptr, TLI_STEP_START), TLI_OK);
  ASSERT_EQ(tliToolSHA256Iterate(data, first, &ctx256, nullptr, TLI_STEP_START), TLI_OK);
  for (int pos = first; pos < length;) {
    // Pieces of 61 to 67 bytes fall on both sides of the 64-byte block, so the buffered remainder
    // keeps changing. At pos 19 the size would be 61 + 5 = 66, cut to the 37 bytes left.
    const int piece = std::min(length - pos, 61 + pos % 7);
    ASSERT_EQ(tliToolSHA1Iterate(data + pos, piece, &ctx1, nullptr, TLI_STEP_UPDATE), TLI_OK);
    ASSERT_EQ(tliToolSHA256Iterate(data + pos, piece, &ctx256, nullptr, TLI_STEP_UPDATE),
              TLI_OK);
    pos += piece;
  }
  unsigned char md1[20];
  unsigned char md256[32];
  // With null data FINISH skips the length check, so a length of 0 is accepted and only the
  // padding is added.
  ASSERT_EQ(tliToolSHA1Iterate(nullptr, 0, &ctx1, md1, TLI_STEP_FINISH), TLI_OK);
  ASSERT_EQ(tliToolSHA256Iterate(nullptr, 0, &ctx256, md256, TLI_STEP_FINISH), TLI_OK);
  EXPECT_EQ(ToHex(md1, 20), c.sha1);
  EXPECT_EQ(ToHex(md256, 32), c.sha256);
}

// The last argument turns the case name into the test's suffix, so names must be unique and free
// of spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Vectors, Fips180Table,
    testing::Values(
        Fips180Case{"abc", &kAbc, "a9993e364706816aba3e25717850c26c9cd0d89d",
                    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        Fips180Case{"TwoBlock448", &k448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
                    "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        Fips180Case{"MillionA", &kMillionA, "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
                    "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}),
    [](const auto& info) { return std::string(info.param.name); });

// The QUENHOLD functions hash an empty message, whereas the tliTool functions refuse length 0. On
// success they return md itself, and null when md is null.
TEST(Sha, QUENHOLD_SHA_EmptyMessage) {
  unsigned char md[32];
  EXPECT_EQ(QUENHOLD_SHA1(nullptr, 0, md), md);
  EXPECT_EQ(ToHex(md, 20), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(QUENHOLD_SHA256(nullptr, 0, md), md);
  EXPECT_EQ(ToHex(md, 32), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(QUENHOLD_SHA1(md, 1, nullptr), nullptr);
  EXPECT_EQ(QUENHOLD_SHA256(md, 1, nullptr), nullptr);
}

// Every length around the padding boundaries (55/56/64 bytes) against EVP.
TEST(Sha, tliToolSHA_MatchesEvpForEveryLengthUpTo200) {
  Bytes data(200);
  // The cast wraps modulo 256, so i = 9 gives 286 - 256 = 30. As 31 is odd, no two of the 200
  // bytes are equal, and a byte read from the wrong place shows in the digest.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 31 + 7);
  // Starts at 1 because tliToolSHA1 and tliToolSHA256 return TLI_ERR_PARAM for length 0.
  for (int n = 1; n <= 200; ++n) {
    unsigned char ours[32];
    unsigned char ref[32];
    unsigned int refLength = 0;
    ASSERT_EQ(tliToolSHA1(data.data(), n, ours), TLI_OK);
    ASSERT_EQ(EVP_Digest(data.data(), n, ref, &refLength, EVP_sha1(), nullptr), 1);
    EXPECT_EQ(ToHex(ours, 20), ToHex(ref, refLength)) << n;
    ASSERT_EQ(tliToolSHA256(data.data(), n, ours), TLI_OK);
    ASSERT_EQ(EVP_Digest(data.data(), n, ref, &refLength, EVP_sha256(), nullptr), 1);
    EXPECT_EQ(ToHex(ours, 32), ToHex(ref, refLength)) << n;
  }
}

TEST(Sha, tliToolSHA1_BadArgumentsLeaveOutputUntouched) {
  const unsigned char data[] = {1, 2, 3};
  unsigned char md[32];
  // A known fill makes a write by one of the refused calls visible in the loop at the end.
  std::memset(md, 0xEE, sizeof(md));
  EXPECT_EQ(tliToolSHA1(nullptr, 3, md), TLI_ERR_NULL);
  EXPECT_EQ(tliToolSHA1(data, 3, nullptr), TLI_ERR_NULL);
  EXPECT_EQ(tliToolSHA1(data, 0, md), TLI_ERR_PARAM);
  EXPECT_EQ(tliToolSHA1(data, -1, md), TLI_ERR_PARAM);
  EXPECT_EQ(tliToolSHA256(nullptr, 3, md), TLI_ERR_NULL);
  EXPECT_EQ(tliToolSHA256(data, 0, md), TLI_ERR_PARAM);
  for (unsigned char b : md) EXPECT_EQ(b, 0xEE);
}

// One call of the step functions. The bools choose between a valid pointer and null, and rc is
// expected from the SHA-1 and the SHA-256 form alike.
struct IterateErrorCase {
  const char* name;
  bool data;
  int length;
  bool context;
  bool output;
  int step;
  int rc;
};

class IterateErrors : public testing::TestWithParam<IterateErrorCase> {};

TEST_P(IterateErrors, tliToolSHAIterate_ArgumentChecks) {
  const IterateErrorCase& c = GetParam();
  const unsigned char data[] = {1, 2, 3};
  unsigned char md[32];
  QUENHOLD_SHA1_CTX ctx1;
  QUENHOLD_SHA256_CTX ctx256;
  // Both contexts are initialised first, so the FINISH cases that succeed work on a valid state
  // without a START step.
  QUENHOLD_SHA1_Init(&ctx1);
  QUENHOLD_SHA256_Init(&ctx256);
  EXPECT_EQ(tliToolSHA1Iterate(c.data ? data : nullptr, c.length, c.context ? &ctx1 : nullptr,
                               c.output ? md : nullptr, c.step),
            c.rc);
  EXPECT_EQ(tliToolSHA256Iterate(c.data ? data : nullptr, c.length,
                                 c.context ? &ctx256 : nullptr, c.output ? md : nullptr,
                                 c.step),
            c.rc);
}

// FinishDataZeroLength and FinishWithoutData differ only in the data pointer: length 0 is an error
// with data and is fine without.
INSTANTIATE_TEST_SUITE_P(
    Cases, IterateErrors,
    testing::Values(
        IterateErrorCase{"NullContext", true, 3, false, true, TLI_STEP_START, TLI_ERR_NULL},
        IterateErrorCase{"StepZero", true, 3, true, true, 0, TLI_ERR_PARAM},
        IterateErrorCase{"StepFour", true, 3, true, true, 4, TLI_ERR_PARAM},
        IterateErrorCase{"StartNullData", false, 3, true, true, TLI_STEP_START, TLI_ERR_NULL},
        IterateErrorCase{"UpdateNullData", false, 3, true, true, TLI_STEP_UPDATE,
                         TLI_ERR_NULL},
        IterateErrorCase{"FinishNullOutput", true, 3, true, false, TLI_STEP_FINISH,
                         TLI_ERR_NULL},
        IterateErrorCase{"StartZeroLength", true, 0, true, true, TLI_STEP_START,
                         TLI_ERR_PARAM},
        IterateErrorCase{"FinishDataZeroLength", true, 0, true, true, TLI_STEP_FINISH,
                         TLI_ERR_PARAM},
        IterateErrorCase{"FinishWithoutData", false, 0, true, true, TLI_STEP_FINISH, TLI_OK},
        IterateErrorCase{"FinishWithData", true, 3, true, true, TLI_STEP_FINISH, TLI_OK}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Sha, tliToolSHA1Iterate_StartWipesAndFinishClearsContext) {
  QUENHOLD_SHA1_CTX ctx;
  std::memset(&ctx, 0xA5, sizeof(ctx));  // leftovers of an earlier use
  const Bytes abc = FromText("abc");
  unsigned char md[32];
  ASSERT_EQ(tliToolSHA1Iterate(abc.data(), 1, &ctx, nullptr, TLI_STEP_START), TLI_OK);
  // FINISH hashes the data it is given before it closes the digest, so 1 byte at START and 2 here
  // add up to "abc".
  ASSERT_EQ(tliToolSHA1Iterate(abc.data() + 1, 2, &ctx, md, TLI_STEP_FINISH), TLI_OK);
  EXPECT_EQ(ToHex(md, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
  const Bytes zero(sizeof(ctx), 0);
  // Compares every byte of the context, so a member that FINISH failed to clear would be noticed.
  EXPECT_EQ(std::memcmp(&ctx, zero.data(), sizeof(ctx)), 0);

  QUENHOLD_SHA256_CTX ctx256;
  ASSERT_EQ(tliToolSHA256Iterate(abc.data(), 3, &ctx256, nullptr, TLI_STEP_START), TLI_OK);
  ASSERT_EQ(tliToolSHA256Iterate(nullptr, 0, &ctx256, md, TLI_STEP_FINISH), TLI_OK);
  const Bytes zero256(sizeof(ctx256), 0);
  EXPECT_EQ(std::memcmp(&ctx256, zero256.data(), sizeof(ctx256)), 0);
}

// Callers allocate these structs, so sizes and offsets must stay put. From data to the end both
// have 68 bytes (96 - 28 and 108 - 40); the 12 bytes of difference before it are SHA-256's three
// extra state words.
TEST(Sha, QUENHOLD_SHA_ContextLayout) {
  EXPECT_EQ(sizeof(QUENHOLD_SHA1_CTX), 96u);
  EXPECT_EQ(sizeof(QUENHOLD_SHA256_CTX), 108u);
  EXPECT_EQ(offsetof(QUENHOLD_SHA1_CTX, data), 28u);
  EXPECT_EQ(offsetof(QUENHOLD_SHA256_CTX, data), 40u);
}

}  // namespace
