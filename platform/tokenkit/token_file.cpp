/*
 * Writes and reads the small text form of a token file: a reader line followed by a socket line.
 * Formatting escapes backslashes and control characters so that a value stays on its own line, and
 * parsing takes the two lines in that fixed order and reverses the escapes. Parsing is strict: a
 * malformed escape, a raw control character, a missing final newline or extra text gives nullopt.
 */
#include "tokend/token_file.h"

namespace Tokend {
namespace {

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the line "<key>=<value>\n" at the start of text; text moves
// past the line.
std::optional<std::string> TakeLine(std::string_view& text, std::string_view key) {
  // The size test comes first so that text[key.size()] is in bounds.
  if (text.size() <= key.size() || text.compare(0, key.size(), key) != 0 || text[key.size()] != '=')
    return std::nullopt;
  // The first newline is the true end of the line, since escaped values hold none. For
  // "reader=R\n" the key has 6 characters and end is 8, so the value is the one character at 7.
  const size_t end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  std::optional<std::string> value = UnescapeTokenFileValue(text.substr(key.size() + 1, end - key.size() - 1));
  text.remove_prefix(end + 1);
  return value;
}

}  // namespace

std::string EscapeTokenFileValue(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass the test for
    // values below 0x20, so it is converted first.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (IsControl(byte)) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> UnescapeTokenFileValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (IsControl(static_cast<unsigned char>(c))) return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '\\') {
      out += '\\';
      i += 1;
      continue;
    }
    // An escape needs four characters from the backslash on. A value ending in \x4 has three and
    // is refused before the digits are read.
    if (text.size() - i < 4 || text[i + 1] != 'x') return std::nullopt;
    const int high = HexValue(text[i + 2]), low = HexValue(text[i + 3]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high << 4 | low);
    i += 3;
  }
  return out;
}

std::string FormatTokenFile(const TokenFile& file) {
  return "reader=" + EscapeTokenFileValue(file.reader) + "\nsocket=" + EscapeTokenFileValue(file.socket) + "\n";
}

std::optional<TokenFile> ParseTokenFile(std::string_view text) {
  TokenFile file;
  std::optional<std::string> reader = TakeLine(text, "reader");
  if (!reader) return std::nullopt;
  std::optional<std::string> socket = TakeLine(text, "socket");
  // After both lines text must be used up, so a second socket line is refused.
  if (!socket || !text.empty()) return std::nullopt;
  file.reader = std::move(*reader);
  file.socket = std::move(*socket);
  return file;
}

}  // namespace Tokend
