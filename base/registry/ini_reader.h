// A small INI reader: the value of a key inside a [section] of INI text.
#pragma once

#include <optional>
#include <string_view>

namespace tl::registry {

// The section starts after the first non-comment line holding "[section]"
// (lines are read in pieces of at most 4095 characters; names over 4093
// characters are never found). From there each stripped line is read:
// comments are skipped, a header or a line without "=" ends the search, and
// the name before "=" must equal `key` exactly. The value is stripped and
// loses surrounding double quotes. nullopt when not found.
std::optional<std::string_view> IniFindValue(std::string_view text, std::string_view section,
                                             std::string_view key);

}  // namespace tl::registry
