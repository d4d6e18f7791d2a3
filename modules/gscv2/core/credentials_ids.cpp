// Credential identifiers: packing per family, static types and their tags,
// and the walk over a container's tag buffer.
#include <cstring>

#include "gscv2access.h"
#include "gscv2credentials.h"

namespace tl::gsc {
namespace {

// One row links a type to its container service and tag. It is searched in both directions, so
// types must be unique, and tags unique within a service.
struct StaticType {
  int32_t type;
  int32_t service;
  uint8_t tag;  // GC-User: the tag; GC-Object: the high nibble
};
// Tag ranges overlap between the services: 0x85 is type 32 in GC-User but falls under type 59 in
// GC-Object.
constexpr StaticType kStaticTypes[] = {
    {28, kServiceGcUser, 0x86},   {32, kServiceGcUser, 0x85},   {33, kServiceGcUser, 0x8D},
    {51, kServiceGcUser, 0x87},   {52, kServiceGcUser, 0x88},   {54, kServiceGcUser, 0x8A},
    {55, kServiceGcUser, 0x8C},   {56, kServiceGcUser, 0x89},   {10, kServiceGcObject, 0xA0},
    {12, kServiceGcObject, 0xB0}, {30, kServiceGcObject, 0xC0}, {31, kServiceGcObject, 0xD0},
    {49, kServiceGcObject, 0xE0}, {50, kServiceGcObject, 0xF0}, {53, kServiceGcObject, 0x70},
    {57, kServiceGcObject, 0x90}, {59, kServiceGcObject, 0x80}, {60, kServiceGcObject, 0x60},
};

}  // namespace

// Family 1, type 32, high 0x01 and low 0x85 give 0x01200185. Type -1 is the wildcard and cannot be
// packed.
int32_t ComputeCredentialId(int32_t family, int32_t type, uint8_t high, uint8_t low, uint32_t* id) {
  if (id == nullptr) return DRXCARD_BADPARAM;
  if (type == -1) return DRXCARD_UNKNOWNCREDID;
  *id = (static_cast<uint32_t>(family) & 0xFF) << 24 | (static_cast<uint32_t>(type) & 0xFF) << 16 |
        static_cast<uint32_t>(high) << 8 | low;
  return 0;
}

// The read code goes into the high nibble and the update code into the low one, so codes 6 and 0
// give 0x60.
uint8_t StaticAccessByte(int32_t readRight, int32_t updateRight) {
  const uint32_t c6 = static_cast<uint32_t>(DRXCARDToApplet_AR(readRight));
  const uint32_t c8 = static_cast<uint32_t>(DRXCARDToApplet_AR(updateRight));
  return static_cast<uint8_t>(((c6 << 4) | c8) & 0xFF);
}

int32_t RightOfAccessNibble(uint32_t nibble) {
  if (nibble <= 7) return static_cast<int32_t>(200 + nibble);
  if (nibble == 8) return 215;
  return -1;
}

// Sizes are in bytes: 128 bytes, a 1024-bit key, is type 20. An unlisted size gives 0.
int32_t PkiTypeOfKeySize(uint32_t keyBytes) {
  switch (keyBytes) {
    case 64: return 18;
    case 96: return 19;
    case 128: return 20;
    case 256: return 21;
    default: return 0;
  }
}

int32_t StaticTypeOfTag(int32_t service, uint8_t tag) {
  for (const StaticType& t : kStaticTypes) {
    if (t.service != service) continue;
    if (service == kServiceGcUser && tag == t.tag) return t.type;
    // The low nibble numbers the item and starts at 1, so 0xC3 is type 30 while 0xC0 matches
    // nothing.
    if (service == kServiceGcObject && (tag & 0xF0) == t.tag && (tag & 0x0F) != 0) return t.type;
  }
  return 0;
}

// For GC-Object types this is only the high nibble; the caller still has to obtain the item
// number.
uint8_t StaticTagOfType(int32_t type) {
  for (const StaticType& t : kStaticTypes) {
    if (t.type == type) return t.tag;
  }
  return 0;
}

int32_t WalkTagBuffer(const uint8_t* data, uint32_t length, std::vector<uint8_t>* tags) {
  if (tags == nullptr || (data == nullptr && length != 0)) return DRXCARD_BADPARAM;
  tags->clear();
  for (uint32_t pos = 0; pos < length;) {
    if (length - pos < 2) return DRXCARD_CORRUPTEDCARD;
    // A second byte of 0xFF marks a four-byte entry. The bytes 85 10 A1 FF 00 01 yield the tags 85
    // and A1.
    const uint32_t step = data[pos + 1] == 0xFF ? 4 : 2;
    // Subtracting from the length avoids overflow. On a truncated entry, the tags found so far
    // stay in the output.
    if (length - pos < step) return DRXCARD_CORRUPTEDCARD;
    tags->push_back(data[pos]);
    pos += step;
  }
  return 0;
}

uint32_t FamilyCacheId(int32_t family) {
  switch (family) {
    case DRXCARD_FAMILY_PIN: return CACHE_ID_PIN_CREDENTIALS;
    case DRXCARD_FAMILY_PKI: return CACHE_ID_PKI_CREDENTIALS;
    case DRXCARD_FAMILY_SKI: return CACHE_ID_SKI_CREDENTIALS;
    case DRXCARD_FAMILY_STATIC: return CACHE_ID_STATIC_CREDENTIALS;
    default: return CACHE_ID_FAMILY_OTHER;
  }
}

uint32_t GetCredentialId(const uint8_t* list, uint32_t index) {
  const uint8_t* p = list + static_cast<size_t>(index) * 4;
  // Low byte first. The top byte is widened before the shift, so values from 0x80 do not reach the
  // sign bit of an int.
  return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<uint32_t>(p[3]) << 24;
}

void GetCredentialIdTab(const std::vector<uint32_t>& ids, uint32_t* out) {
  for (size_t i = 0; i < ids.size(); ++i) out[i] = ids[i];
}

void GetFamilyTab(const std::vector<uint32_t>& ids, int32_t* out) {
  for (size_t i = 0; i < ids.size(); ++i) out[i] = static_cast<int32_t>(ids[i] >> 24);
}

void GetTypeTab(const std::vector<uint32_t>& ids, int32_t* out) {
  for (size_t i = 0; i < ids.size(); ++i) out[i] = static_cast<int32_t>((ids[i] >> 16) & 0xFF);
}

int32_t AnswerCredentialTabs(const std::vector<uint32_t>& ids, uint32_t* idsOut, int32_t* types, int32_t* families,
                             uint32_t* count) {
  if (count == nullptr) return DRXCARD_BADPARAM;
  const uint32_t total = static_cast<uint32_t>(ids.size());
  // Checked once for all tables before writing, so a short buffer leaves them untouched. Without
  // tables, only the count is returned.
  if ((idsOut != nullptr || types != nullptr || families != nullptr) && *count < total) {
    *count = total;
    return DRXCARD_BUFFERTOOSMALL;
  }
  if (idsOut != nullptr) GetCredentialIdTab(ids, idsOut);
  if (families != nullptr) GetFamilyTab(ids, families);
  if (types != nullptr) GetTypeTab(ids, types);
  *count = total;
  return 0;
}

}  // namespace tl::gsc
