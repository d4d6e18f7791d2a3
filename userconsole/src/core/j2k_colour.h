// The decoded components of a JPEG 2000 image as 8-bit RGB. OpenJPEG hands
// over raw components: one colour component is grey; sYCC (stated, or three
// components whose chroma is subsampled in an image that states no colour
// space) is converted to RGB; any other three are taken as RGB when they are
// of one size. Alpha components and a fourth colour component are ignored.
// Samples of any precision, signed or not, are scaled to 8 bits;
// subsampled components are widened by repeating samples.
#pragma once

#include <QImage>

#include <openjpeg.h>

namespace tl::j2k {

// Fills target (32-bit RGB, of the image's width and height) from image's
// decoded components. False when they do not make an RGB image: no colour
// component, one without data, a component array whose size does not match
// the image's, or RGB components of different sizes.
bool ComponentsToRgb(const opj_image_t& image, QImage* target);

}  // namespace tl::j2k
