// Fuzzes the attribute-blob walk over blobs as a card returns them: every
// record visited must lie inside the blob, and the records taken round-trip
// through AppendAttribute.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "attribute_blob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto length = static_cast<uint32_t>(size);
  TLByteArray rebuilt;
  WalkAttributeBlob(data, length, [&](uint32_t type, const uint8_t* value, uint32_t n) {
    if (value < data || value + n > data + size) __builtin_trap();
    AppendAttribute(rebuilt, type, TLByteArray(value, n));
  });
  // The whole records taken are a prefix of the input.
  if (rebuilt.GetLen() > length || (rebuilt.GetLen() > 0 && std::memcmp(rebuilt.GetValue(), data, rebuilt.GetLen()) != 0))
    __builtin_trap();
  return 0;
}
