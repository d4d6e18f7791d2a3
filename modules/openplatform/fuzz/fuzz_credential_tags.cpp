// A static applet's tag buffer as the card hands it back: every entry the
// credential walk reports lies inside the buffer, and the value each names
// is found inside a value buffer of the listed lengths.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "opmodule.h"
#include "tlfmt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFF0) return 0;
  const uint32_t length = static_cast<uint32_t>(size);
  std::vector<const uint8_t*> tags;
  const int32_t rc = tl::op::WalkCredentialTags(data, length, [&](const uint8_t* tag) { tags.push_back(tag); });
  if (rc != 0 && rc != DRXCARD_CORRUPTEDCARD) __builtin_trap();
  for (const uint8_t* tag : tags) {
    if (tag < data || tag + 6 > data + size) __builtin_trap();
  }
  if (rc != 0) return 0;
  // The T-buffer with its prefix, and a V-buffer as long as the entries say.
  std::vector<uint8_t> t(size + 2);
  t[0] = static_cast<uint8_t>(size);
  t[1] = static_cast<uint8_t>(size >> 8);
  std::copy(data, data + size, t.begin() + 2);
  const uint16_t values = TLFMTComputeValueBufferLength(t.data(), static_cast<uint16_t>(t.size()), 5);
  for (const uint8_t* tag : tags) {
    uint16_t offset = 0, valueLength = 0;
    if (TLFMTGetValueInfo(tag, 5, t.data(), static_cast<uint16_t>(t.size()), &offset, &valueLength) == TLFMT_OK &&
        uint32_t{offset} + valueLength > uint32_t{values} + 2)
      __builtin_trap();
  }
  return 0;
}
