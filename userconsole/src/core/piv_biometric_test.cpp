/*
 * Tests the two parsers that work on bytes alone and need no card: the facial record parser and
 * the splitter of the biometric value. Each facial case builds a good record with the simulator's
 * helper, may damage it, and then expects either the exact image or untouched outputs. The
 * splitter cases vary the stated lengths against the bytes really held.
 */
#include "piv_biometric.h"

#include <gtest/gtest.h>

#include <string>

#include "drxhat.h"
#include "tl/sim/piv_objects.h"

namespace {

using tl::sim::Bytes;

struct RecordCase {
  const char* name;
  uint16_t points;
  uint32_t imageLength;
  void (*spoil)(Bytes&);  // null: the record as made
  int result;
  uint32_t offset;  // of the image data, on success
};

class FacialRecord : public ::testing::TestWithParam<RecordCase> {};

TEST_P(FacialRecord, ReadImageDataFromFacialRecord_FindsTheImageOrLeavesTheOutputs) {
  const RecordCase& c = GetParam();
  Bytes image(c.imageLength);
  // Since 7 is odd, the pattern repeats only after 256 bytes, so an image found a few bytes off
  // would not compare equal.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7);
  Bytes record = tl::sim::FacialRecord(image, c.points, 1);
  // The damage is applied to a finished record, so a failing case differs from a good one only in
  // what its spoil function changes.
  if (c.spoil != nullptr) c.spoil(record);
  // The address of this local and the number 77 are values no successful case produces, so any
  // write to the outputs shows up.
  const uint8_t kUntouched = 0;
  const uint8_t* found = &kUntouched;
  uint32_t length = 77;
  uint32_t type = 77;
  EXPECT_EQ(TLPIVCardholderFacialImage::ReadImageDataFromFacialRecord(
                record.data(), static_cast<uint32_t>(record.size()), &found, &length, &type),
            c.result);
  if (c.result != 0) {
    EXPECT_EQ(found, &kUntouched);
    EXPECT_EQ(length, 77u);
    EXPECT_EQ(type, 77u);
    return;
  }
  EXPECT_EQ(found, record.data() + c.offset);
  EXPECT_EQ(length, c.imageLength);
  EXPECT_EQ(type, 1u);
  EXPECT_EQ(Bytes(found, found + length), image);
}

// Image data starts at 14 + 32 + 8n, which is 46 for no points and 62 for two. The block of 40
// falls short of the 48 bytes two points need, and 0xFFFFFFF8 + 14 wraps to 6. Setting byte 18 to
// 0xFF claims 65280 points, over 522000 bytes of information in a block of 132.
INSTANTIATE_TEST_SUITE_P(
    Records, FacialRecord,
    ::testing::Values(
        // L = 1032: 1000 bytes of image from byte 46.
        RecordCase{"NoFeaturePoints", 0, 1000, nullptr, 0, 46},
        // Two points: from byte 62, L - 48 bytes.
        RecordCase{"TwoFeaturePoints", 2, 1000, nullptr, 0, 62},
        RecordCase{"EmptyImage", 0, 0, nullptr, 0, 46},
        RecordCase{"WrongVersion", 0, 100, [](Bytes& r) { r[5] = '2'; }, DRXH_UNKNOWN_ERROR, 0},
        RecordCase{"WrongFormat", 0, 100, [](Bytes& r) { r[3] = ' '; }, DRXH_UNKNOWN_ERROR, 0},
        RecordCase{"NoFacialImages", 0, 100, [](Bytes& r) { r[12] = r[13] = 0; }, DRXH_UNKNOWN_ERROR, 0},
        RecordCase{"RecordLengthPastTheEnd", 0, 100, [](Bytes& r) { r[8] = 0x01; }, DRXH_UNKNOWN_ERROR, 0},
        // A block length below 32 + 8n would wrap the image length.
        RecordCase{"BlockShorterThanItsInformation", 2, 100,
                   [](Bytes& r) { r[14] = r[15] = r[16] = 0, r[17] = 40; }, DRXH_UNKNOWN_ERROR, 0},
        // 14 + L in 32 bits would wrap to a small number.
        RecordCase{"BlockLengthNearFourGiB", 0, 100,
                   [](Bytes& r) { r[14] = r[15] = r[16] = 0xFF, r[17] = 0xF8; }, DRXH_UNKNOWN_ERROR, 0},
        RecordCase{"FeaturePointsPastTheEnd", 0, 100, [](Bytes& r) { r[18] = 0xFF; }, DRXH_UNKNOWN_ERROR, 0},
        // Only the 15 bytes the old check required: L and n are not there.
        RecordCase{"HeaderCutShort", 0, 100, [](Bytes& r) { r.resize(15); }, DRXH_UNKNOWN_ERROR, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BiometricValue, SplitBiometricValue_NeedsHeaderBlockAndSignature) {
  struct Case {
    const char* name;
    uint32_t bdb;
    uint16_t sb;
    size_t valueLength;
    bool ok;
  };
  // In LengthsWrap, 88 + 0xFFFFFFF0 + 0x20 comes to 104 in 32 bits, which would seem to fit in the
  // 200 bytes held.
  const Case cases[] = {
      {"Exact", 12, 4, 88 + 12 + 4, true},
      {"Longer", 12, 4, 200, true},
      {"DeclaresMoreThanItHolds", 200, 0, 100, false},
      {"OneShort", 12, 4, 88 + 12 + 3, false},
      {"HeaderOnly", 0, 0, 88, true},
      {"ShorterThanTheHeader", 0, 0, 87, false},
      // 88 + BDB + SB wraps in 32 bits.
      {"LengthsWrap", 0xFFFFFFF0u, 0x20, 200, false},
  };
  for (const Case& c : cases) {
    Bytes value = tl::sim::CbeffHeader(c.bdb, c.sb, 0x0501);
    // Resizing cuts the value or pads it with zeros after the header is made, so the stated
    // lengths and the held length vary independently.
    value.resize(c.valueLength, 0);
    uint32_t bdb = 0;
    uint32_t sb = 0;
    EXPECT_EQ(SplitBiometricValue(value.data(), static_cast<uint32_t>(value.size()), &bdb, &sb), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(bdb, c.bdb) << c.name;
    }
  }
}

}  // namespace
