// The byte dump of the trace log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tl::log {

// The part of a command that carries a secret (PIN, new PIN, key) and must
// not reach a log: [begin, end) of the bytes, empty when there is none. For
// VERIFY, CHANGE REFERENCE DATA, RESET RETRY COUNTER and PUT KEY, as a bare
// APDU, a vpcd frame or a T=1 block, every byte after the command's header
// is hidden.
struct Hidden {
  size_t begin = 0;
  size_t end = 0;
};
Hidden SecretField(const uint8_t* data, size_t length);

// Rows of 20 bytes: "%04d " offset, hex upper case in groups of two bytes,
// " [" the bytes as characters ("." when not printable) "]" and "\n"; a
// short last row is padded so its brackets line up. Bytes inside `hidden`
// show as "**" and "*".
std::string FormatDump(const uint8_t* data, size_t length, Hidden hidden = {});

}  // namespace tl::log
