/*
 * Reads and writes records made of an 8-byte header and a value. Both lookup and walking go
 * through one bounds-checked loop, and appending writes the same byte order that the loop reads.
 */
#include "attribute_blob.h"

namespace {

uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

void WalkAttributeBlob(const uint8_t* blob, uint32_t length,
                       const std::function<void(uint32_t, const uint8_t*, uint32_t)>& visit) {
  if (blob == nullptr) return;
  // Kept in 64 bits so that a size near 0xFFFFFFFF cannot wrap the bounds checks. With length 20
  // and a first size of 4, the next header is at 12 and only an empty value still fits.
  uint64_t offset = 0;
  while (offset + 8 <= length) {
    const uint32_t type = Le32(blob + offset);
    const uint32_t size = Le32(blob + offset + 4);
    if (offset + 8 + size > length) return;
    visit(type, blob + offset + 8, size);
    offset += 8 + uint64_t{size};
  }
}

TLByteArray LastAttribute(const TLByteArray* blob, uint32_t type) {
  TLByteArray value;
  WalkAttributeBlob(blob, [&](uint32_t t, const uint8_t* v, uint32_t n) {
    // Later matches overwrite earlier ones, so the walk runs to the end.
    if (t == type) value.SetValue(v, n);
  });
  return value;
}

void AppendAttribute(TLByteArray& blob, uint32_t type, const TLByteArray& value) {
  const uint32_t n = value.GetLen();
  const uint8_t header[8] = {static_cast<uint8_t>(type),      static_cast<uint8_t>(type >> 8),
                             static_cast<uint8_t>(type >> 16), static_cast<uint8_t>(type >> 24),
                             static_cast<uint8_t>(n),          static_cast<uint8_t>(n >> 8),
                             static_cast<uint8_t>(n >> 16),    static_cast<uint8_t>(n >> 24)};
  blob.AddValue(header, sizeof header);
  blob.AddValue(value.GetValue(), n);
}
