// A static applet's tag buffer as the card hands it back: the credential
// walk answers 0 or DRXCARD_CORRUPTEDCARD, and every entry it reports lies
// wholly inside the buffer.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "opmodule.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFF0) return 0;
  const uint32_t length = static_cast<uint32_t>(size);
  std::vector<const uint8_t*> tags;
  const int32_t rc = tl::op::WalkCredentialTags(data, length, [&](const uint8_t* tag) { tags.push_back(tag); });
  if (rc != 0 && rc != DRXCARD_CORRUPTEDCARD) __builtin_trap();
  for (const uint8_t* tag : tags) {
    const size_t at = static_cast<size_t>(tag - data);
    if (tag < data || at + 6 > size || (tag[5] == 0xFF && at + 8 > size)) __builtin_trap();
  }
  return 0;
}
