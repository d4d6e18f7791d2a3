#include "log_dump.h"

#include <cstdio>

namespace tl::log {
namespace {

constexpr size_t kRowBytes = 20;

// Commands whose data field is a secret.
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

// A secret command whose header starts at `at`: everything after its four
// header bytes, whatever the length byte(s) say and whatever follows
// (Le, a status word, a checksum), is hidden.
bool SecretCommandAt(const uint8_t* data, size_t length, size_t at) {
  if (length <= at + 5) return false;
  for (const SecretCommand& command : kSecretCommands)
    if (data[at + 1] == command.ins) return true;
  return false;
}

size_t HexWidth(size_t bytes) { return bytes * 2 + bytes / 2; }

}  // namespace

// The bytes handed to a dump may be a bare command, a vpcd frame (2-byte
// big-endian length first) or a T=1 I-block (NAD, PCB, LEN first, then one
// LRC or two CRC bytes).
Hidden SecretField(const uint8_t* data, size_t length) {
  if (data == nullptr) return {};
  if (SecretCommandAt(data, length, 0)) return {5, length};
  if (length >= 2 && (static_cast<size_t>(data[0]) << 8 | data[1]) == length - 2 &&
      SecretCommandAt(data, length, 2))
    return {7, length};
  if (length >= 5 && (data[1] & 0x80) == 0 && (data[2] == length - 4 || data[2] == length - 5) &&
      SecretCommandAt(data, length, 3))
    return {8, length};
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
