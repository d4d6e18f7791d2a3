/*
 * Turns up to three decoded colour components into the pixels of a 32-bit image. ComponentsToRgb
 * picks the components and has each one pass Channel::Usable before building a Channel on it,
 * because the Channel shifts and divides by the component's fields. A Channel works out each
 * pixel's sample column once and Row finds the sample line, so subsampled components need no path
 * of their own. The Channels refer into the image, which must outlive them.
 */
#include "j2k_colour.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace tl::j2k {
namespace {

// b must not be 0. The 64-bit sum cannot overflow for 32-bit arguments; CeilDiv(37, 2) is 19.
uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// One component read at the image's pixels.
class Channel {
 public:
  Channel(const opj_image_t& image, const opj_image_comp_t& comp)
      : comp_(comp), max_((int64_t{1} << comp.prec) - 1), half_(int64_t{1} << (comp.prec - 1)) {
    // Pixel x lies on the reference grid at x0 + x; the component's sample
    // for it is the one at or before that point, within the array.
    const uint32_t width = image.x1 - image.x0;
    columns_.resize(width);
    // With image.x0 = 3, dx = 2 and comp.x0 = 2, pixels 0 to 2 read sample 0, and pixel 3, at
    // point 6, reads sample 1.
    for (uint32_t x = 0; x < width; ++x) columns_[x] = Index(image.x0 + uint64_t{x}, comp.dx, comp.x0, comp.w);
  }

  // Whether comp can be read at every pixel of image: data, a precision the
  // sums below hold, and an array of the size the image's area gives.
  static bool Usable(const opj_image_t& image, const opj_image_comp_t& comp) {
    if (comp.data == nullptr || comp.dx == 0 || comp.dy == 0 || comp.prec < 1 || comp.prec > 31) return false;
    // Columns 3 to 40 at a step of 2 give 20 - 2 = 18 samples. An empty array is refused because
    // Index subtracts 1 from the count.
    return comp.w == CeilDiv(image.x1, comp.dx) - CeilDiv(image.x0, comp.dx) &&
           comp.h == CeilDiv(image.y1, comp.dy) - CeilDiv(image.y0, comp.dy) && comp.w > 0 && comp.h > 0;
  }

  const int32_t* Row(const opj_image_t& image, uint32_t y) const {
    return comp_.data + size_t{Index(image.y0 + uint64_t{y}, comp_.dy, comp_.y0, comp_.h)} * comp_.w;
  }

  // The sample as an unsigned value of 0..2^prec - 1.
  int64_t Unsigned(const int32_t* row, uint32_t x) const {
    // A signed 12-bit sample of -2048 becomes 0. The clamp catches decoded samples outside the
    // range of their precision.
    const int64_t v = row[columns_[x]] + (comp_.sgnd != 0 ? half_ : 0);
    return std::clamp<int64_t>(v, 0, max_);
  }
  int Level8(const int32_t* row, uint32_t x) const {
    // Adding max_ / 2 rounds to the nearest level: 2048 of 12 bits gives 524287 / 4095 = 128.
    return static_cast<int>((Unsigned(row, x) * 255 + max_ / 2) / max_);
  }
  // On the 0..255 scale, centred on 0 for a chroma component.
  double Luma(const int32_t* row, uint32_t x) const { return Unsigned(row, x) * 255.0 / max_; }
  double Chroma(const int32_t* row, uint32_t x) const { return (Unsigned(row, x) - half_) * 255.0 / max_; }

  // Comparing the steps is enough: Usable has tied both arrays to the same image area, so equal
  // steps mean equal sizes.
  bool SameGrid(const Channel& other) const { return comp_.dx == other.comp_.dx && comp_.dy == other.comp_.dy; }

 private:
  static uint32_t Index(uint64_t point, uint32_t step, uint32_t first, uint32_t count) {
    const uint64_t sample = std::max<uint64_t>(point / step, first) - first;
    return static_cast<uint32_t>(std::min<uint64_t>(sample, count - 1));
  }

  const opj_image_comp_t& comp_;
  int64_t max_;
  int64_t half_;
  std::vector<uint32_t> columns_;
};

int Clamp8(double v) { return static_cast<int>(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace

bool ComponentsToRgb(const opj_image_t& image, QImage* target) {
  std::vector<const opj_image_comp_t*> colour;
  for (uint32_t i = 0; i < image.numcomps && colour.size() < 3; ++i)
    if (image.comps[i].alpha == 0) colour.push_back(&image.comps[i]);
  if (colour.empty()) return false;
  // Two colour components also end up here, and the second is dropped.
  const bool grey = image.color_space == OPJ_CLRSPC_GRAY || colour.size() < 3;
  if (grey) colour.resize(1);
  std::vector<Channel> channels;
  for (const opj_image_comp_t* comp : colour) {
    if (!Channel::Usable(image, *comp)) return false;
    channels.emplace_back(image, *comp);
  }
  const uint32_t width = image.x1 - image.x0;
  const uint32_t height = image.y1 - image.y0;
  if (target->width() != static_cast<int>(width) || target->height() != static_cast<int>(height)) return false;

  if (grey) {
    for (uint32_t y = 0; y < height; ++y) {
      auto* out = reinterpret_cast<QRgb*>(target->scanLine(static_cast<int>(y)));
      const int32_t* row = channels[0].Row(image, y);
      for (uint32_t x = 0; x < width; ++x) {
        const int v = channels[0].Level8(row, x);
        out[x] = qRgb(v, v, v);
      }
    }
    return true;
  }

  const bool chromaSubsampled = !channels[0].SameGrid(channels[1]) || !channels[0].SameGrid(channels[2]);
  const bool unstated = image.color_space == OPJ_CLRSPC_UNSPECIFIED || image.color_space == OPJ_CLRSPC_UNKNOWN;
  const bool ycc = image.color_space == OPJ_CLRSPC_SYCC || (unstated && chromaSubsampled);
  if (!ycc && chromaSubsampled) return false;
  for (uint32_t y = 0; y < height; ++y) {
    auto* out = reinterpret_cast<QRgb*>(target->scanLine(static_cast<int>(y)));
    const int32_t* r0 = channels[0].Row(image, y);
    const int32_t* r1 = channels[1].Row(image, y);
    const int32_t* r2 = channels[2].Row(image, y);
    for (uint32_t x = 0; x < width; ++x) {
      if (!ycc) {
        out[x] = qRgb(channels[0].Level8(r0, x), channels[1].Level8(r1, x), channels[2].Level8(r2, x));
        continue;
      }
      // sYCC (full range) to sRGB.
      const double luma = channels[0].Luma(r0, x);
      const double cb = channels[1].Chroma(r1, x);
      const double cr = channels[2].Chroma(r2, x);
      // Y 76, Cb 85, Cr 255 at 8 bits give cb = -43 and cr = 127, so red is 254.05, green 0.10 and
      // blue -0.20: pixel (254, 0, 0). Clamp8 is needed because such sums can leave 0..255.
      out[x] = qRgb(Clamp8(luma + 1.402 * cr), Clamp8(luma - 0.344136 * cb - 0.714136 * cr),
                    Clamp8(luma + 1.772 * cb));
    }
  }
  return true;
}

}  // namespace tl::j2k
