// Fuzzes the biometric value of the PIV facial image as a card returns it:
// the CBEFF header split, then the facial record parser on its BDB and on
// the whole input.
#include <cstddef>
#include <cstdint>

#include "piv_biometric.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto length = static_cast<uint32_t>(size);
  const uint8_t* image = nullptr;
  uint32_t imageLength = 0;
  uint32_t type = 0;
  uint32_t bdb = 0;
  uint32_t sb = 0;
  if (SplitBiometricValue(data, length, &bdb, &sb)) {
    if (TLPIVCardholderFacialImage::ReadImageDataFromFacialRecord(data + kCbeffHeaderLength, bdb, &image,
                                                                  &imageLength, &type) == 0) {
      // The image lies inside the BDB.
      if (image < data + kCbeffHeaderLength || image + imageLength > data + kCbeffHeaderLength + bdb) __builtin_trap();
    }
  }
  if (TLPIVCardholderFacialImage::ReadImageDataFromFacialRecord(data, length, &image, &imageLength, &type) == 0) {
    volatile uint8_t sum = type;
    for (uint32_t i = 0; i < imageLength; ++i) sum = static_cast<uint8_t>(sum + image[i]);
  }
  return 0;
}
