// A temporary install root for a fuzz target's whole run: made under /tmp
// on first use, with every root variable of tl::paths pointing into it, so
// that no run reads or writes the machine's own folders.
#pragma once

#include <string>
#include <string_view>

namespace tl::fuzz {

// The root (made once per process; aborts when it cannot be made).
const std::string& FuzzRoot();
// Writes `text` to <root>/<relative>, making its folders.
void WriteRootFile(std::string_view relative, std::string_view text);

}  // namespace tl::fuzz
