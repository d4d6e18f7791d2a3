/*
 * Runs key generation and the key-length query against provider libraries built for the tests,
 * each linked into a temporary install root under the name the layer loads. A test links its
 * provider first, then calls the generator with a lambda that stands in for the card's record
 * writer, either keeping the record or noting that it was called. The numbers are checked by
 * arithmetic with OpenSSL rather than against a stored key, so any valid pair passes.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <openssl/bn.h>

#include <string>
#include <vector>

#include "layer.h"
#include "softkey.h"
#include "tl/test_support.h"

namespace tl::drxh {
namespace {

using Bytes = std::vector<uint8_t>;

// An install root whose lib/advapi32.dll.so is `provider` (none when empty).
class SoftKey : public ::testing::Test {
 protected:
  // symlink fails when the path already exists, so a second call in one test needs the old link
  // removed first. It doesn't check its target: a wrong path shows up only when the provider is
  // loaded.
  void Provide(const std::string& provider) {
    ASSERT_EQ(::symlink(provider.c_str(), root_.Path("lib/advapi32.dll.so").c_str()), 0);
  }
  tl::testing::TempRoot root_;
};

// The record's numbers, least significant byte first, as big numbers.
BIGNUM* Number(const Bytes& record, size_t offset, size_t length) {
  // Allocates a new number that the caller must free. Nothing checks the range against the record,
  // so its size has to be asserted beforehand.
  return BN_lebin2bn(record.data() + offset, static_cast<int>(length), nullptr);
}

TEST_F(SoftKey, KeyLimitsAreTheProvidersCutTo512And1024) {
  Provide(tl::testing::BuiltFile(TL_CAPI_DETERMINISTIC_PATH));
  int32_t minimum = 0, maximum = 0;
  ASSERT_EQ(GetKeyLenConf(&minimum, &maximum), DRXH_OK);
  // 384 is raised to 512 and 16384 is cut to 1024, so both bounds are exercised.
  EXPECT_EQ(minimum, 512);  // the provider offers 384 to 16384
  EXPECT_EQ(maximum, 1024);
  EXPECT_EQ(GetKeyLenConf(nullptr, &maximum), DRXH_BAD_PARAM);
}

TEST_F(SoftKey, WithoutAProviderTheLimitsAreUnknownAndNothingIsGenerated) {
  for (const char* provider :
       {"", tl::testing::BuiltFile(TL_CSP_LIBRARY_PATH)}) {  // none; a library without the "A" calls
    SCOPED_TRACE(provider);
    ::unlink(root_.Path("lib/advapi32.dll.so").c_str());
    if (*provider != '\0') Provide(provider);
    // Starting from 0 shows that the -1 values below were written by the call.
    int32_t minimum = 0, maximum = 0;
    EXPECT_EQ(GetKeyLenConf(&minimum, &maximum), DRXH_BAD_PARAM);
    EXPECT_EQ(minimum, -1);
    EXPECT_EQ(maximum, -1);
    uint8_t exponent[4];
    uint32_t exponentLength = 4;
    bool written = false;
    // The arguments are valid here, so the result comes from the provider alone; the limits query
    // reports the same condition as DRXH_BAD_PARAM.
    EXPECT_EQ(RSASoftGenerateKey(1024, exponent, &exponentLength, nullptr, nullptr,
                                 [&](const uint8_t*, uint32_t) { written = true; return DRXH_OK; }),
              DRXH_ERROR);
    EXPECT_FALSE(written);
  }
}

TEST_F(SoftKey, RecordHoldsTheCrtKeyAndThePublicExponent) {
  Provide(tl::testing::BuiltFile(TL_CAPI_DETERMINISTIC_PATH));
  for (uint32_t bits : {512u, 768u, 1024u}) {
    SCOPED_TRACE(bits);
    const uint32_t full = bits / 8, half = bits / 16;
    uint8_t exponent[8] = {};
    uint32_t exponentLength = sizeof exponent;
    // Five spare bytes of 0xEE reveal an overrun and keep the read at index `full` in bounds.
    Bytes modulus(full + 5, 0xEE);
    uint32_t modulusLength = static_cast<uint32_t>(modulus.size());
    Bytes record;
    ASSERT_EQ(RSASoftGenerateKey(bits, exponent, &exponentLength, modulus.data(), &modulusLength,
                                 [&](const uint8_t* data, uint32_t length) {
                                   // Copied during the call, because the generator wipes its own
                                   // private material.
                                   record.assign(data, data + length);
                                   return DRXH_OK;
                                 }),
              DRXH_OK);
    ASSERT_EQ(exponentLength, 3u);
    // 65537 is 0x010001, which reads the same in either byte order; the order is proved by the
    // modulus arithmetic below.
    EXPECT_EQ(Bytes(exponent, exponent + 3), (Bytes{0x01, 0x00, 0x01}));
    ASSERT_EQ(modulusLength, full);
    EXPECT_EQ(modulus[full], 0xEE) << "nothing written past the modulus";
    ASSERT_EQ(record.size(), 5 * half + full + 3);  // 451 bytes for 1024 bits
    EXPECT_EQ(Bytes(record.begin(), record.begin() + full), Bytes(modulus.begin(), modulus.begin() + full));
    EXPECT_EQ(Bytes(record.end() - 3, record.end()), (Bytes{0x01, 0x00, 0x01}));
    // n = p q, e dp = 1 mod p-1, e dq = 1 mod q-1, qinv q = 1 mod p.
    BN_CTX* ctx = BN_CTX_new();
    // For 1024 bits the parts start at 0, 128, 192, 256, 320 and 384, with the exponent bytes at
    // 448.
    BIGNUM *n = Number(record, 0, full), *p = Number(record, full, half), *q = Number(record, full + half, half),
           *dp = Number(record, full + 2 * half, half), *dq = Number(record, full + 3 * half, half),
           *qinv = Number(record, full + 4 * half, half), *e = BN_new(), *t = BN_new(), *m = BN_new();
    BN_set_word(e, 65537);
    BN_mul(t, p, q, ctx);
    EXPECT_EQ(BN_cmp(t, n), 0);
    BN_sub(m, p, BN_value_one());
    BN_mod_mul(t, e, dp, m, ctx);
    EXPECT_TRUE(BN_is_one(t));
    BN_sub(m, q, BN_value_one());
    BN_mod_mul(t, e, dq, m, ctx);
    EXPECT_TRUE(BN_is_one(t));
    BN_mod_mul(t, qinv, q, p, ctx);
    EXPECT_TRUE(BN_is_one(t));
    for (BIGNUM* b : {n, p, q, dp, dq, qinv, e, t, m}) BN_free(b);
    BN_CTX_free(ctx);
  }
}

TEST_F(SoftKey, OutputsThatCannotHoldTheKeyWriteNothing) {
  Provide(tl::testing::BuiltFile(TL_CAPI_DETERMINISTIC_PATH));
  struct Case {
    const char* name;
    uint32_t exponentRoom, modulusRoom;
    int32_t result;
    uint32_t modulusLengthAfter;
  };
  // Each case makes one output too small: three exponent bytes don't fit in 2, leaving the modulus
  // length alone, while 127 is one short of 1024 / 8 and is replaced by 128.
  for (const Case& c : {Case{"exponent of 2 bytes", 2, 128, DRXH_BAD_PARAM, 128},
                        Case{"modulus below key size / 8", 4, 127, DRXH_INSUFFICIENT_BUFFER, 128}}) {
    SCOPED_TRACE(c.name);
    uint8_t exponent[4];
    uint32_t exponentLength = c.exponentRoom;
    Bytes modulus(c.modulusRoom);
    uint32_t modulusLength = c.modulusRoom;
    bool written = false;
    EXPECT_EQ(RSASoftGenerateKey(1024, exponent, &exponentLength, modulus.data(), &modulusLength,
                                 [&](const uint8_t*, uint32_t) { written = true; return DRXH_OK; }),
              c.result);
    EXPECT_EQ(modulusLength, c.modulusLengthAfter);
    EXPECT_FALSE(written);
  }
  uint32_t length = 4;
  // Calling an empty std::function would throw, so the refusal must come before the write.
  EXPECT_EQ(RSASoftGenerateKey(1024, nullptr, &length, nullptr, nullptr, {}), DRXH_BAD_PARAM);
}

TEST_F(SoftKey, TheWritersAnswerIsTheResult) {
  Provide(tl::testing::BuiltFile(TL_CAPI_DETERMINISTIC_PATH));
  uint8_t exponent[4];
  uint32_t exponentLength = 4, modulusLength = 0;
  // A modulus length of 0 with a null buffer isn't taken as too small; generation still reaches
  // the writer.
  EXPECT_EQ(RSASoftGenerateKey(512, exponent, &exponentLength, nullptr, &modulusLength,
                               [](const uint8_t*, uint32_t) { return DRXH_CARD_LOCKED; }),
            DRXH_CARD_LOCKED);
  EXPECT_EQ(modulusLength, 64u) << "a size query of the modulus";
}

}  // namespace
}  // namespace tl::drxh
