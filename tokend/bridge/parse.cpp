// Readers of card data: the label records of attribute 103, the serial
// number text and the placement of the CPLC groups.
#include <cstdio>
#include <cstring>

#include "bridge.h"
#include "tlcryptotools.h"

namespace tl::tokend {
namespace {

// Reads bytes that come from the card and checks each length before using it. LabelFromAttribute
// walks type, length, value records whose two header numbers are little-endian, SerialText turns a
// serial number into text, and PlaceCardUid packs the CPLC fields. They share no state and report
// unusable input by an empty label or false.
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

constexpr uint32_t kLabelRecord = 3;
constexpr char kUserPrefix[] = "Users's ";
constexpr size_t kUserPrefixLength = sizeof kUserPrefix - 1;

}  // namespace

std::string LabelFromAttribute(const uint8_t* data, size_t length) {
  if (data == nullptr) return {};
  size_t offset = 0;
  // offset never exceeds length, so this subtraction cannot wrap; the check on valueLength keeps
  // it that way for the next round.
  while (length - offset >= 8) {
    const uint32_t type = Le32(data + offset);
    const uint32_t valueLength = Le32(data + offset + 4);
    offset += 8;
    // Comparing with the bytes left, not adding to offset, makes a length of 0xFFFFFFFF fail
    // cleanly.
    if (valueLength > length - offset) return {};
    if (type == kLabelRecord) {
      // The text ends at its first NUL, as the label field holds it.
      const char* text = reinterpret_cast<const char*>(data + offset);
      std::string label(text, strnlen(text, valueLength));
      // A label that is nothing but the prefix is kept, since dropping it would leave no text.
      if (label.size() > kUserPrefixLength && label.compare(0, kUserPrefixLength, kUserPrefix) == 0)
        label.erase(0, kUserPrefixLength);
      if (label.size() > kLabelMax) label.resize(kLabelMax);
      return label;
    }
    offset += valueLength;
  }
  return {};
}

bool SerialText(const uint8_t* serial, size_t length, char (&out)[128]) {
  std::memset(out, 0, sizeof out);
  if (length == 0) return true;
  if (serial == nullptr) return false;
  if (length == 2 || length == 4) {
    uint32_t value = 0;
    // Bytes 12 34 give 0x12 * 256 + 0x34 = 4660.
    for (size_t i = 0; i < length; ++i) value = value << 8 | serial[i];
    std::snprintf(out, sizeof out, "%d", static_cast<int32_t>(value));
    return true;
  }
  // 63 bytes make 126 digits and a terminator; 64 would fill all 128 places.
  if (length > 63) return false;
  int size = sizeof out;
  return tliToolBinToHex(serial, static_cast<int>(length), out, &size) == 0;
}

bool PlaceCardUid(const DRXCARD_BUFFER* const groups[5], uint8_t (&out)[42]) {
  static constexpr uint32_t kStart[6] = {0, 10, 18, 26, 34, 42};
  std::memset(out, 0, sizeof out);
  for (int g = 0; g < 5; ++g) {
    uint32_t position = kStart[g];
    for (size_t i = 0; i < kGroupFields[g]; ++i) {
      const DRXCARD_BUFFER& field = groups[g][i];
      // With 8 bytes of group 0 placed, a 3-byte field exceeds the 10 - 8 = 2 left and is refused.
      if (field.length > kFieldBuffer || field.length > kStart[g + 1] - position) return false;
      if (field.data != nullptr && field.length > 0) std::memcpy(out + position, field.data, field.length);
      position += field.length;
    }
  }
  return true;
}

}  // namespace tl::tokend
