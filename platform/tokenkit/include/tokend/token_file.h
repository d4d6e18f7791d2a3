// The text of a token file in tokens/: "reader=<name>\nsocket=<path>\n".
// Each value is escaped so that it stays on its own line whatever it holds:
// a backslash is written "\\", a control character (below 0x20, and 0x7F)
// "\xHH". A reader that takes the first "socket=" line therefore always
// finds the daemon's own socket, whatever the reader's name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Tokend {

struct TokenFile {
  std::string reader;
  std::string socket;
};

std::string EscapeTokenFileValue(std::string_view value);
// nullopt for an unknown or cut escape and for a raw control character.
std::optional<std::string> UnescapeTokenFileValue(std::string_view text);

std::string FormatTokenFile(const TokenFile& file);
// nullopt unless the text is exactly the two lines, in order, each value
// well escaped.
std::optional<TokenFile> ParseTokenFile(std::string_view text);

}  // namespace Tokend
