// Byte-string helpers for the tag/value buffer tests.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace tl::fmt::testing {

using Bytes = std::vector<uint8_t>;

// "02 00 AA" -> {0x02, 0x00, 0xAA}.
inline Bytes Hex(const std::string& text) {
  Bytes out;
  std::istringstream in(text);
  std::string byte;
  while (in >> byte) out.push_back(static_cast<uint8_t>(std::strtoul(byte.c_str(), nullptr, 16)));
  return out;
}

// n bytes counting up from seed.
inline Bytes Filled(size_t n, uint8_t seed = 0) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i);
  return out;
}

inline Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline uint16_t Len(const Bytes& b) { return static_cast<uint16_t>(b.size()); }

}  // namespace tl::fmt::testing
