// The text of a token file in tokens/: "reader=<name>\nsocket=<path>\n".
// Each value is escaped so that it stays on its own line whatever it holds:
// a backslash is written "\\", a control character (below 0x20, and 0x7F)
// "\xHH". A reader that takes the first "socket=" line therefore always
// finds the daemon's own socket, whatever the reader's name.
#pragma once

#include <cstddef>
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

// The largest token file read; a longer one is malformed.
inline constexpr size_t kMaxTokenFile = 4096;

// The token file at path, read without following a link: nullopt when it is
// missing, not a regular file, longer than kMaxTokenFile or malformed.
std::optional<TokenFile> ReadTokenFile(const std::string& path);
// The same for the file name in the folder open as dir.
std::optional<TokenFile> ReadTokenFileAt(int dir, const char* name);

// Whether a token daemon still serves the token file at path: its socket
// takes a connection (one that waits in a full backlog counts). The files a
// daemon leaves when it is killed or crashes are not live: nobody listens on
// the socket, so a connection is refused. A missing or malformed file is not
// live either. The connection is closed at once, sending nothing.
bool TokenPublicationLive(const std::string& path);

}  // namespace Tokend
