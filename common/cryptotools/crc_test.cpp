/*
 * Checks both CRC functions against known values, then their behaviour as a running register. The
 * caller owns that register: it supplies the seed in *crc, reads the result from the same place
 * and applies whatever final complement it wants. The tables cover seeds of zero and all ones, and
 * the later tests cover split input and rejected arguments.
 */
#include <gtest/gtest.h>

#include <string>

#include "tlcryptotools.h"

namespace {

const auto* kCheck = reinterpret_cast<const unsigned char*>("123456789");

struct CrcCase {
  const char* name;
  std::string data;
  // Starting register value; the CRC-16 test narrows it to 16 bits.
  uint32_t seed;
  uint32_t crc;
};

class Crc16Table : public testing::TestWithParam<CrcCase> {};
class Crc32Table : public testing::TestWithParam<CrcCase> {};

TEST_P(Crc16Table, tliToolCRC16_KnownValues) {
  const CrcCase& c = GetParam();
  uint16_t crc = static_cast<uint16_t>(c.seed);
  ASSERT_EQ(tliToolCRC16(reinterpret_cast<const unsigned char*>(c.data.data()),
                         static_cast<int>(c.data.size()), &crc),
            TLI_OK);
  EXPECT_EQ(crc, c.crc);
}

TEST_P(Crc32Table, tliToolCRC32_KnownValues) {
  const CrcCase& c = GetParam();
  uint32_t crc = c.seed;
  ASSERT_EQ(tliToolCRC32(reinterpret_cast<const unsigned char*>(c.data.data()),
                         static_cast<int>(c.data.size()), &crc),
            TLI_OK);
  EXPECT_EQ(crc, c.crc);
}

// For byte 01 from zero, the first bit differs and loads A001. Each of the seven later steps also
// shifts out a one, giving F001, D801, CC01, C601, C301, C181 and C0C1.
INSTANTIATE_TEST_SUITE_P(
    Vectors, Crc16Table,
    testing::Values(CrcCase{"ByteOneFromZero", std::string(1, '\x01'), 0, 0xC0C1},
                    // CRC-16/ARC check value
                    CrcCase{"CheckString", "123456789", 0, 0xBB3D},
                    // CRC-16/MODBUS check value
                    CrcCase{"CheckStringFromFFFF", "123456789", 0xFFFF, 0x4B37}),
    [](const auto& info) { return std::string(info.param.name); });

// A zero byte from a zero register has no differing bit, so the polynomial is not mixed in and the
// result stays 0.
INSTANTIATE_TEST_SUITE_P(
    Vectors, Crc32Table,
    testing::Values(CrcCase{"CheckStringFromOnes", "123456789", 0xFFFFFFFF, 0x340BC6D9},
                    CrcCase{"ZeroByteFromZero", std::string(1, '\0'), 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Crc, tliToolCRC32_UsualCheckValueNeedsCallerComplement) {
  uint32_t crc = 0xFFFFFFFF;
  ASSERT_EQ(tliToolCRC32(kCheck, 9, &crc), TLI_OK);
  // Complementing 340BC6D9 gives CBF43926, the usual CRC-32 check value.
  EXPECT_EQ(~crc, 0xCBF43926u);
}

TEST(Crc, tliToolCRC_ChainedCallsEqualOneCall) {
  uint16_t crc16 = 0;
  uint32_t crc32 = 0xFFFFFFFF;
  ASSERT_EQ(tliToolCRC16(kCheck, 4, &crc16), TLI_OK);
  // The first call's result seeds the second, which works because no complement is applied in
  // between.
  ASSERT_EQ(tliToolCRC16(kCheck + 4, 5, &crc16), TLI_OK);
  ASSERT_EQ(tliToolCRC32(kCheck, 4, &crc32), TLI_OK);
  ASSERT_EQ(tliToolCRC32(kCheck + 4, 5, &crc32), TLI_OK);
  EXPECT_EQ(crc16, 0xBB3D);
  EXPECT_EQ(crc32, 0x340BC6D9u);
}

TEST(Crc, tliToolCRC_BadArgumentsLeaveRegister) {
  uint16_t crc16 = 0x1234;
  uint32_t crc32 = 0x12345678;
  EXPECT_EQ(tliToolCRC16(nullptr, 1, &crc16), TLI_ERR_NULL);
  EXPECT_EQ(tliToolCRC16(kCheck, 1, nullptr), TLI_ERR_NULL);
  EXPECT_EQ(tliToolCRC16(kCheck, 0, &crc16), TLI_ERR_PARAM);
  EXPECT_EQ(tliToolCRC32(nullptr, 1, &crc32), TLI_ERR_NULL);
  EXPECT_EQ(tliToolCRC32(kCheck, 1, nullptr), TLI_ERR_NULL);
  EXPECT_EQ(tliToolCRC32(kCheck, -5, &crc32), TLI_ERR_PARAM);
  // Argument checks run before the register is written, so the failed calls above leave both
  // values as they were.
  EXPECT_EQ(crc16, 0x1234);
  EXPECT_EQ(crc32, 0x12345678u);
}

}  // namespace
