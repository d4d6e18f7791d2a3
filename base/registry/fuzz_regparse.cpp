// Feeds arbitrary bytes to the .reg parser. Whatever parses must respect the
// name limits, and what the writer makes of it must parse again; from the
// second rewrite on the text no longer changes (the first rewrite may drop
// what the reader cannot keep, such as spaces around bare typed data).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "reg_text.h"

namespace {

std::string Rewrite(std::string_view text) {
  using namespace tl::registry;
  Profile profile;
  if (ParseRegText(text, profile) != Status::kOk) std::abort();
  return FormatRegText(profile);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tl::registry;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Profile profile;
  if (ParseRegText(text, profile) != Status::kOk) {
    if (!profile.sections.empty()) std::abort();
    return 0;
  }
  for (const Section& section : profile.sections) {
    if (section.name.empty() || section.name.size() > kMaxSectionName) std::abort();
    for (const ValueSlot& value : section.values)
      if (value.name.empty() || value.name.size() > kMaxValueName) std::abort();
  }
  std::string first = FormatRegText(profile);
  std::string second = Rewrite(first);
  if (Rewrite(second) != second) std::abort();
  return 0;
}
