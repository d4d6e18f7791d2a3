// Decoding the cardholder's photo: JPEG 2000 (image data type 1) through the
// console's own handler, JPEG otherwise. No other image format is tried,
// whatever the card's bytes look like, and the decoder's allocation is
// bounded.
#pragma once

#include <QImage>

#include "byte_array.h"

inline constexpr unsigned kImageDataTypeJpeg2000 = 1;
// The most memory a photo may decode into, in MiB.
inline constexpr int kPhotoAllocationLimitMiB = 64;

// A null image when the bytes do not decode.
QImage TLDecodeFacialPhoto(const TLByteArray& bytes, unsigned imageDataType);
