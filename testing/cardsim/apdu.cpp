/*
 * Turns raw command bytes into their parts and converts between bytes and hex text. Parse takes
 * the short command forms, telling them apart by total length and the fifth byte, and returns
 * nullopt when the two disagree. FromHex throws instead, on a bad digit or an odd count.
 */
#include "tl/sim/apdu.h"

#include <stdexcept>

namespace tl::sim {

std::optional<Apdu> Apdu::Parse(const Bytes& raw) {
  if (raw.size() < 4) return std::nullopt;
  Apdu a;
  a.cla = raw[0];
  a.ins = raw[1];
  a.p1 = raw[2];
  a.p2 = raw[3];
  a.raw = raw;
  if (raw.size() == 4) return a;
  const uint8_t p3 = raw[4];
  a.p3 = p3;
  if (raw.size() == 5) {
    // A single length byte cannot express 256, so 0 stands for it.
    a.le = p3 == 0 ? 256 : p3;
    return a;
  }
  // Lc must be non-zero and the data must fill the command, with at most one
  // trailing Le byte.
  if (p3 == 0) return std::nullopt;
  const size_t rest = raw.size() - 5;
  // With 00A4040008, 8 data bytes and 00, rest is 9 and p3 is 8, so the last byte is Le.
  if (rest != p3 && rest != size_t{p3} + 1) return std::nullopt;
  a.data.assign(raw.begin() + 5, raw.begin() + 5 + p3);
  if (rest == size_t{p3} + 1) {
    const uint8_t le = raw.back();
    a.le = le == 0 ? 256 : le;
  }
  return a;
}

std::string Hex(const Bytes& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

namespace {
int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

Bytes FromHex(const std::string& hex) {
  Bytes out;
  // The first digit of a pair waits here; -1 means none is pending.
  int high = -1;
  for (char c : hex) {
    if (c == ' ' || c == ':' || c == '\n' || c == '\t') continue;
    const int n = Nibble(c);
    if (n < 0) throw std::invalid_argument("bad hex digit");
    if (high < 0) {
      high = n;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | n));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

}  // namespace tl::sim
