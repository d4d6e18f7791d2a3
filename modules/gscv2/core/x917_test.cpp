/*
 * Checks the key generator with a fixed key and clocks that always return the same second, which
 * makes its output repeatable. Step runs one generator step on a private copy of the seed and
 * returns the text left in it. The cases cover argument errors, a known answer, chaining, parity,
 * and the random seed behind the session key material.
 */
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "gscv2access.h"

namespace tl::gsc {
namespace {

constexpr char kKey[] = "133457799BBCDFF1";
constexpr uint32_t kSecond = 1600000000;  // 5F 5E 10 00

uint32_t FixedClock() { return kSecond; }
// One second later than FixedClock, enough to change the encrypted time block and with it the
// result.
uint32_t NextSecondClock() { return kSecond + 1; }

// One step on a copy of seed in a 32-byte buffer; the text left there.
int32_t Step(const std::string& seed, const char* key, std::string* result, X917Clock clock = FixedClock) {
  char buffer[32] = {};
  // Copying at most 31 characters into the zeroed 32-byte buffer keeps the text terminated.
  std::memcpy(buffer, seed.data(), seed.size() < 31 ? seed.size() : 31);
  const int32_t rc = GenerateX917KeyWithClock(buffer, key, clock);
  *result = buffer;
  return rc;
}

// Reads two digits at a time and wants an odd number of one bits in every byte, as in 62, which
// has three.
bool OddParity(const std::string& hex) {
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    const unsigned value = std::stoul(hex.substr(i, 2), nullptr, 16);
    if (__builtin_popcount(value) % 2 != 1) return false;
  }
  return true;
}

// The expected codes follow the order of the checks: null pointers first, then too few digits or a
// foreign character, then the conversion. That is why 17 and 18 digits pass the digit check and
// fail later with kX917HexFailed.
TEST(tlsecrGenerateX917Key, ArgumentErrors) {
  struct Case {
    const char* name;
    const char* seed;  // nullptr: null seed
    const char* key;
    int32_t expected;
  } cases[] = {
      {"null seed", nullptr, kKey, kX917NullArgument},
      {"null key", "0123456789ABCDEF", nullptr, kX917NullArgument},
      {"short seed", "0123456789ABCDE", kKey, kX917NotAKey},
      {"seed then blank", "0123456789ABCDEF ", kKey, kX917NotAKey},
      {"seed with G", "0123456789ABCDEG", kKey, kX917NotAKey},
      {"short key", "0123456789ABCDEF", "133457799BBCDFF", kX917NotAKey},
      {"key with colon", "0123456789ABCDEF", "13:457799BBCDFF1", kX917NotAKey},
      {"17 digits", "0123456789ABCDEF0", kKey, kX917HexFailed},
      {"18 digits", "0123456789ABCDEF01", kKey, kX917HexFailed},
      {"key of 17 digits", "0123456789ABCDEF", "133457799BBCDFF10", kX917HexFailed},
  };
  for (const auto& c : cases) {
    char buffer[32] = {};
    // The generator writes into its seed, so each case works on a copy that can be compared with
    // the original afterwards.
    if (c.seed != nullptr) std::strcpy(buffer, c.seed);
    EXPECT_EQ(tlsecrGenerateX917Key(c.seed != nullptr ? buffer : nullptr, c.key), c.expected) << c.name;
    if (c.seed != nullptr) {
      EXPECT_STREQ(buffer, c.seed) << c.name << ": seed written on failure";
    }
  }
}

TEST(GenerateX917KeyWithClock, KnownAnswerFromLowerCaseSeed) {
  // I = DES_K(00 10 5E 5F 00 10 5E 5F), R = DES_K(V ^ I), odd parity.
  std::string result;
  ASSERT_EQ(Step("0123456789abcdef", kKey, &result), 0);
  EXPECT_EQ(result, "62C458E5676BAB6B");
}

// With the same seed, key and second the step is deterministic. Feeding the result back in or
// moving the clock by one second must change it.
TEST(GenerateX917KeyWithClock, SameSecondRepeatsAndChainingMoves) {
  std::string first, again, chained, later;
  ASSERT_EQ(Step("FEDCBA9876543210", kKey, &first), 0);
  ASSERT_EQ(Step("FEDCBA9876543210", kKey, &again), 0);
  ASSERT_EQ(Step(first, kKey, &chained), 0);
  ASSERT_EQ(Step("FEDCBA9876543210", kKey, &later, NextSecondClock), 0);
  EXPECT_EQ(first, again);
  EXPECT_NE(chained, first);
  EXPECT_NE(later, first);
  for (const std::string* r : {&first, &chained, &later}) {
    ASSERT_EQ(r->size(), kX917HexLength);
    EXPECT_TRUE(OddParity(*r)) << *r;
    EXPECT_EQ(r->find_first_not_of("0123456789ABCDEF"), std::string::npos) << *r;
  }
}

TEST(tlsecrGenerateX917Key, KeyStringIsNeverWritten) {
  char key[] = "133457799bbcdff1";
  // Seventeen characters are exactly what the generator writes back: 16 digits and the terminator.
  char seed[17] = "0000000000000000";
  ASSERT_EQ(tlsecrGenerateX917Key(seed, key), 0);
  EXPECT_STREQ(key, "133457799bbcdff1");
  EXPECT_TRUE(OddParity(seed));
}

TEST(GenerateX917SessionKeyMaterial, FreshSeedEverySession) {
  // Same key, same second: a fixed seed would give the same 32 bytes twice.
  uint8_t a[32], b[32];
  ASSERT_EQ(GenerateX917SessionKeyMaterial(kKey, a, FixedClock), 0);
  ASSERT_EQ(GenerateX917SessionKeyMaterial(kKey, b, FixedClock), 0);
  // Key and clock are equal in both calls, so the difference can come only from the random
  // starting seed.
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
  // Each 8-byte part is one odd-parity step of the chain.
  for (int part = 0; part < 4; ++part) {
    for (int i = 0; i < 8; ++i) EXPECT_EQ(__builtin_popcount(a[part * 8 + i]) % 2, 1);
  }
  EXPECT_EQ(GenerateX917SessionKeyMaterial("not a key", a, FixedClock), kX917NotAKey);
  EXPECT_EQ(GenerateX917SessionKeyMaterial(nullptr, a, FixedClock), kX917NullArgument);
}

// The seed must be usable as it stands: terminated after 16 digits and accepted by the same check
// the generator applies.
TEST(NewX917Seed, SixteenUpperCaseDigitsAcceptedByTheGenerator) {
  char seed[17];
  ASSERT_EQ(NewX917Seed(seed), 0);
  EXPECT_EQ(std::strlen(seed), 16u);
  EXPECT_EQ(IsDesKey(seed, 16), 1);
  std::string result;
  EXPECT_EQ(Step(seed, kKey, &result), 0);
}

// Covers both sides of the length rule: 15 digits fail, while 16 and 17 pass. The trailing newline
// fails although 16 valid digits come before it.
TEST(IsDesKey, LengthAndDigits) {
  EXPECT_EQ(IsDesKey(nullptr, 16), 0);
  EXPECT_EQ(IsDesKey("0123456789abcdef", 16), 1);
  EXPECT_EQ(IsDesKey("0123456789abcdef0", 16), 1);
  EXPECT_EQ(IsDesKey("0123456789abcde", 16), 0);
  EXPECT_EQ(IsDesKey("0123456789abcdef\n", 16), 0);
}

}  // namespace
}  // namespace tl::gsc
