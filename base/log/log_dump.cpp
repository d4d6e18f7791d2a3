#include "log_dump.h"

#include <cstdio>

namespace tl::log {
namespace {

constexpr size_t kRowBytes = 20;

// Commands whose data field is a secret. The field is hidden only when the
// length byte(s) match the command's length exactly, so other binary data
// that happens to look alike is still dumped as it is.
struct SecretCommand {
  uint8_t ins;
  const char* why;
};
constexpr SecretCommand kSecretCommands[] = {
    {0x20, "VERIFY: the PIN"},
    {0x21, "VERIFY (odd instruction): the PIN"},
    {0x24, "CHANGE REFERENCE DATA: old and new PIN"},
    {0x2C, "RESET RETRY COUNTER: unblock code and new PIN"},
    {0xD8, "PUT KEY: key material"},
};

size_t HexWidth(size_t bytes) { return bytes * 2 + bytes / 2; }

}  // namespace

Hidden SecretField(const uint8_t* data, size_t length) {
  if (data == nullptr || length < 6) return {};
  bool secret = false;
  for (const SecretCommand& command : kSecretCommands) secret = secret || data[1] == command.ins;
  if (!secret) return {};
  // Short form: CLA INS P1 P2 Lc data [Le].
  size_t lc = data[4];
  if (lc != 0 && (length == 5 + lc || length == 6 + lc)) return {5, 5 + lc};
  // Extended form: CLA INS P1 P2 00 Lc1 Lc2 data [Le1 Le2].
  if (lc == 0 && length >= 8) {
    size_t elc = static_cast<size_t>(data[5]) << 8 | data[6];
    if (elc != 0 && (length == 7 + elc || length == 9 + elc)) return {7, 7 + elc};
  }
  return {};
}

std::string FormatDump(const uint8_t* data, size_t length, Hidden hidden) {
  std::string out;
  char piece[32];
  for (size_t row = 0; row < length; row += kRowBytes) {
    size_t count = length - row < kRowBytes ? length - row : kRowBytes;
    std::snprintf(piece, sizeof piece, "%04zu ", row);
    out += piece;
    std::string text;
    for (size_t i = 0; i < count; ++i) {
      size_t at = row + i;
      bool secret = at >= hidden.begin && at < hidden.end;
      if (secret)
        out += "**";
      else {
        std::snprintf(piece, sizeof piece, "%02X", data[at]);
        out += piece;
      }
      if (i % 2 == 1) out += ' ';
      unsigned char c = data[at];
      text += secret ? '*' : (c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.');
    }
    out.append(HexWidth(kRowBytes) - HexWidth(count), ' ');
    out += " [";
    out += text;
    out.append(kRowBytes - count, ' ');
    out += "]\n";
  }
  return out;
}

}  // namespace tl::log
