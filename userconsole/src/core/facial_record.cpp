// The CBEFF header split and the facial record parser of the PIV biometric
// objects. No card calls here: the fuzz target runs these alone.
#include "drxhat.h"
#include "piv_biometric.h"

namespace {

uint32_t Be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
uint32_t Be16(const uint8_t* p) { return uint32_t{p[0]} << 8 | uint32_t{p[1]}; }

// Format identifier "FAC\0", version "010\0", record length (4), number of
// facial images (2), then the first image's block length (4) and number of
// feature points (2).
constexpr uint32_t kRecordHeader = 20;
constexpr uint32_t kFeaturePoint = 8;

}  // namespace

bool SplitBiometricValue(const uint8_t* value, uint32_t length, uint32_t* bdbLength, uint32_t* sbLength) {
  if (value == nullptr || length < kCbeffHeaderLength) return false;
  const uint32_t bdb = Be32(value + 2);
  const uint32_t sb = Be16(value + 6);
  if (uint64_t{kCbeffHeaderLength} + bdb + sb > length) return false;
  *bdbLength = bdb;
  *sbLength = sb;
  return true;
}

int TLPIVCardholderFacialImage::ReadImageDataFromFacialRecord(const uint8_t* record, uint32_t length,
                                                              const uint8_t** image, uint32_t* imageLength,
                                                              uint32_t* imageDataType) {
  // Every field read below lies in the header, so the header comes first.
  if (record == nullptr || length < kRecordHeader) return DRXH_UNKNOWN_ERROR;
  static const uint8_t kFormat[8] = {'F', 'A', 'C', 0, '0', '1', '0', 0};
  for (uint32_t i = 0; i < sizeof kFormat; ++i)
    if (record[i] != kFormat[i]) return DRXH_UNKNOWN_ERROR;
  if (Be16(record + 12) == 0 || Be32(record + 8) > length) return DRXH_UNKNOWN_ERROR;
  const uint64_t blockLength = Be32(record + 14);
  const uint64_t points = uint64_t{Be16(record + 18)} * kFeaturePoint;
  // The block (from byte 14) holds 20 bytes of facial information, the
  // feature points, 12 bytes of image information and the image data.
  if (blockLength < 32 + points || 14 + blockLength > length) return DRXH_UNKNOWN_ERROR;
  *image = record + 46 + points;
  *imageLength = static_cast<uint32_t>(blockLength - 32 - points);
  *imageDataType = record[35 + points];
  return 0;
}
