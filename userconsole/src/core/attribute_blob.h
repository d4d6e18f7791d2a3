// Attribute blobs: records of {u32 little-endian type, u32 little-endian
// length, value} one after the other, kept on the card beside certificates
// and keys.
#pragma once

#include <cstdint>
#include <functional>

#include "byte_array.h"

// Record types.
constexpr uint32_t kAttrLabel = 0x03;
constexpr uint32_t kAttrValue = 0x11;
constexpr uint32_t kAttrIssuer = 0x81;
constexpr uint32_t kAttrSerialNumber = 0x82;
constexpr uint32_t kAttrSubject = 0x101;
constexpr uint32_t kAttrIdentifier = 0x102;
constexpr uint32_t kAttrModulus = 0x120;
constexpr uint32_t kAttrPublicExponent = 0x122;
constexpr uint32_t kAttrPrivateKeyFlag = 0x80000100;

// Calls visit for every whole record from offset 0 while an 8-byte header
// remains; a record whose length runs past the end ends the walk untaken.
void WalkAttributeBlob(const uint8_t* blob, uint32_t length,
                       const std::function<void(uint32_t type, const uint8_t* value, uint32_t length)>& visit);
inline void WalkAttributeBlob(const TLByteArray* blob,
                              const std::function<void(uint32_t, const uint8_t*, uint32_t)>& visit) {
  if (blob != nullptr) WalkAttributeBlob(blob->GetValue(), blob->GetLen(), visit);
}

// The value of the last record of the type, empty when there is none.
TLByteArray LastAttribute(const TLByteArray* blob, uint32_t type);

// Appends one record (also with an empty value).
void AppendAttribute(TLByteArray& blob, uint32_t type, const TLByteArray& value);
