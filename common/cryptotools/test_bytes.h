// Hex helpers for the tests, independent of the library's own hex functions.
#ifndef TL_CRYPTOTOOLS_TEST_BYTES_H
#define TL_CRYPTOTOOLS_TEST_BYTES_H

#include <string>
#include <string_view>
#include <vector>

namespace tl::crypto::test {

using Bytes = std::vector<unsigned char>;

// Hex digits to bytes; spaces are skipped.
inline Bytes FromHex(std::string_view hex) {
  std::string digits;
  // Spaces are dropped before pairing, so the grouping of the input doesn't matter: "0 102" gives
  // 01 02.
  for (char c : hex) {
    if (c != ' ') digits += c;
  }
  // Setting bit 0x20 folds upper case to lower, so 'B' becomes 'b' and gives 11. The input must be
  // hex digits, as nothing is rejected here.
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  Bytes out;
  // An odd last digit is dropped: "ABC" gives just AB.
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<unsigned char>(nibble(digits[i]) << 4 | nibble(digits[i + 1])));
  }
  return out;
}

// Two lower-case digits per byte, high half first, so 0x0A becomes "0a".
inline std::string ToHex(const unsigned char* data, size_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0xF];
  }
  return out;
}

inline std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }

inline Bytes FromText(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace tl::crypto::test

#endif
