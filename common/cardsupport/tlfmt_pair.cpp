// GSC-IS tag/value pairs: a T-buffer of tags and length fields beside a
// V-buffer of values, each behind a 2-byte little-endian length.
#include <algorithm>
#include <cstring>

#include "tlfmt.h"
#include "tlfmt_reader.h"

namespace {

using tl::fmt::FindPairEntry;
using tl::fmt::kHeader;
using tl::fmt::kMaxBuffer;
using tl::fmt::PairEntry;
using tl::fmt::Walk;

uint16_t U16(uint32_t v) { return static_cast<uint16_t>(v); }

// Cuts [offset, offset + size) out of a buffer of *length bytes.
void Cut(uint8_t* buffer, uint32_t* length, uint32_t offset, uint32_t size) {
  // Source and target overlap, hence memmove. The range must lie inside the buffer, or the
  // unsigned byte count would wrap.
  std::memmove(buffer + offset, buffer + offset + size, *length - offset - size);
  *length -= size;
}

// Output room of a lookup: unchecked (legacy) or the caller's capacity.
struct Room {
  // When false, capacity is ignored and the caller answers for the room.
  bool checked;
  uint32_t capacity;
};

// Finds the tag in T, then takes the value from V at the place that the T lengths add up to. A
// null value asks for the length alone.
int GetPairValue(const uint8_t* tag, uint16_t tagLength, uint8_t* value, uint16_t* valueLength, Room room,
                 const uint8_t* tBuffer, uint16_t tLength, const uint8_t* vBuffer, uint16_t vLength) {
  if (tBuffer == nullptr || vBuffer == nullptr || valueLength == nullptr || (tag == nullptr && tagLength != 0)) {
    return TLFMT_BAD_ARGUMENT;
  }
  PairEntry entry;
  switch (FindPairEntry(tag, tagLength, tBuffer, tLength, &entry)) {
    case Walk::kTruncated:
      return TLFMT_INCONSISTENT;
    case Walk::kAbsent:
      return TLFMT_TAG_ABSENT;
    case Walk::kFound:
      break;
  }
  // The value's place comes from T, so nothing so far ties it to the real size of V; this check
  // does, before the copy.
  if (entry.valueOffset + entry.valueLength > vLength) return TLFMT_INCONSISTENT;
  if (value != nullptr) {
    if (room.checked && entry.valueLength > room.capacity) {
      *valueLength = U16(entry.valueLength);
      return TLFMT_TOO_SMALL;
    }
    std::memcpy(value, vBuffer + entry.valueOffset, entry.valueLength);
  }
  *valueLength = U16(entry.valueLength);
  return TLFMT_OK;
}

// Checks a pair buffer's length against its header; a length of 0 starts a
// new buffer of length 2.
bool OpenPairBuffer(const uint8_t* buffer, uint32_t* length) {
  // The content is not read in this case. The header is written at the end of AppendPair.
  if (*length == 0) {
    *length = kHeader;
    return true;
  }
  // The size test comes first, so a one-byte buffer is refused before its header is read. A header
  // of 6 belongs to a length of 8.
  return *length >= kHeader && tl::fmt::ReadLe16(buffer) + kHeader == *length;
}

// Adds, replaces or removes an entry in both buffers. It checks everything, then cuts the old
// entry, then appends the new one. A replaced entry therefore moves to the end, unlike in the
// BER-TLV form, where it keeps its place.
int AppendPair(const uint8_t* tag, uint16_t tagLength, const uint8_t* value, uint16_t valueLength,
               uint8_t* tBuffer, uint16_t* tLength, uint32_t tCapacity, uint8_t* vBuffer, uint16_t* vLength,
               uint32_t vCapacity, uint16_t* entryOffset, uint16_t* valueOffset, int mode) {
  if (tBuffer == nullptr || vBuffer == nullptr) return TLFMT_OK;
  if (tLength == nullptr || vLength == nullptr || (tag == nullptr && tagLength != 0) ||
      (mode == TLFMT_MODE_WRITE && value == nullptr && valueLength != 0)) {
    return TLFMT_BAD_ARGUMENT;
  }
  // Work goes on in local copies, so a refusal leaves the caller's lengths alone unless it answers
  // a needed one.
  uint32_t tLen = *tLength;
  uint32_t vLen = *vLength;
  if (!OpenPairBuffer(tBuffer, &tLen) || !OpenPairBuffer(vBuffer, &vLen)) return TLFMT_BAD_ARGUMENT;
  uint32_t listed = 0;
  if (!tl::fmt::SumPairValues(tBuffer, tLen, tagLength, &listed)) return TLFMT_INCONSISTENT;
  // The lengths listed in T must add up to exactly the V bytes behind the header. Otherwise the
  // offsets used for cutting would point at the wrong values.
  if (listed != vLen - kHeader) return TLFMT_BAD_ARGUMENT;

  PairEntry old;
  const Walk found = FindPairEntry(tag, tagLength, tBuffer, tLen, &old);
  // The offsets are tested for an absent tag as well, so old must hold usable values after that
  // outcome too.
  if (found == Walk::kTruncated || old.entryOffset > tLen || old.valueOffset + old.valueLength > vLen) {
    return TLFMT_INCONSISTENT;
  }
  const bool present = found == Walk::kFound;
  if (!present && mode == TLFMT_MODE_REMOVE) return TLFMT_TAG_ABSENT;

  // Room for the entry as mode 0 would leave it, checked before any change.
  const uint32_t newField = tl::fmt::PairFieldSize(valueLength);
  // A replacement keeps the same tag bytes, so just the length field counts: with T at 8 bytes,
  // going from a one-byte to a three-byte field needs 10.
  const uint32_t tNeeded = present ? tLen - old.fieldSize + newField : tLen + tagLength + newField;
  const uint32_t vNeeded = vLen - (present ? old.valueLength : 0) + valueLength;
  // T is tested before V and one need is answered at a time, so a caller short in both learns of V
  // on the next try.
  if (tNeeded > tCapacity) {
    if (tNeeded > kMaxBuffer) return TLFMT_BAD_ARGUMENT;
    *tLength = U16(tNeeded);
    return TLFMT_TOO_SMALL;
  }
  if (vNeeded > vCapacity) {
    if (vNeeded > kMaxBuffer) return TLFMT_BAD_ARGUMENT;
    *vLength = U16(vNeeded);
    return TLFMT_TOO_SMALL;
  }

  // Cut also lowers tLen and vLen, so the write below appends at the new ends.
  if (present) {
    Cut(tBuffer, &tLen, old.entryOffset, tagLength + old.fieldSize);
    if (old.valueLength != 0) Cut(vBuffer, &vLen, old.valueOffset, old.valueLength);
    // These report where the cut entry stood, for a replacement as well as for a removal.
    if (entryOffset != nullptr) *entryOffset = U16(old.entryOffset);
    if (valueOffset != nullptr) *valueOffset = U16(old.valueOffset);
  } else if (mode != TLFMT_MODE_WRITE) {
    return TLFMT_OK;  // nothing to remove; buffers and lengths untouched
  }

  if (mode == TLFMT_MODE_WRITE) {
    if (!present) {
      // A new entry starts at the current ends, taken before anything is appended.
      if (entryOffset != nullptr) *entryOffset = U16(tLen);
      if (valueOffset != nullptr) *valueOffset = U16(vLen);
    }
    if (tagLength != 0) std::memcpy(tBuffer + tLen, tag, tagLength);
    tLen += tagLength;
    // Returns the size of the field it wrote, which must equal the PairFieldSize used in the room
    // check.
    tLen += tl::fmt::WritePairLength(tBuffer + tLen, valueLength);
    if (valueLength != 0) std::memcpy(vBuffer + vLen, value, valueLength);
    vLen += valueLength;
  }
  // Removals come through here too. For a buffer that began with length 0 this is the first time
  // its header is written.
  tl::fmt::WriteLe16(tBuffer, tLen - kHeader);
  tl::fmt::WriteLe16(vBuffer, vLen - kHeader);
  *tLength = U16(tLen);
  *vLength = U16(vLen);
  return TLFMT_OK;
}

}  // namespace

extern "C" {

// Ignores both pointers. The buffers are the caller's own memory, and a first append with length 0
// sets up the header.
int TLFMTInitBuffer(uint8_t*, uint8_t*) { return TLFMT_OK; }
int TLFMTFreeBuffer(uint8_t*, uint8_t*) { return TLFMT_OK; }

// Reads without a buffer length, so the caller must know the field is complete. FF marks the wide
// form: FF 2C 01 gives 300 with a field of 3.
uint16_t TLFMTGetValueLength(const uint8_t* buffer, uint16_t offset, uint16_t* fieldSize) {
  const uint8_t* p = buffer + offset;
  const bool wide = p[0] == 0xFF;
  if (fieldSize != nullptr) *fieldSize = wide ? 3 : 1;
  return wide ? U16(tl::fmt::ReadLe16(p + 1)) : p[0];
}

int TLFMTGetValueLengthEx(const uint8_t* buffer, uint16_t length, uint16_t offset, uint16_t* valueLength,
                          uint16_t* fieldSize) {
  if (buffer == nullptr) return TLFMT_BAD_ARGUMENT;
  uint32_t value = 0;
  uint32_t field = 0;
  if (!tl::fmt::ReadPairLength(buffer, length, offset, &value, &field)) return TLFMT_INCONSISTENT;
  if (valueLength != nullptr) *valueLength = U16(value);
  if (fieldSize != nullptr) *fieldSize = U16(field);
  return TLFMT_OK;
}

// Answers TLFMT_OK with 0 for a cut T-buffer as well as for an absent tag, whereas the BER-TLV
// form refuses a buffer that does not parse.
int TLFMTIsTagPresent(const uint8_t* tag, uint16_t tagLength, const uint8_t* tBuffer, uint16_t tLength,
                      int* present) {
  if (tBuffer == nullptr || present == nullptr || (tag == nullptr && tagLength != 0)) return TLFMT_BAD_ARGUMENT;
  PairEntry entry;
  *present = FindPairEntry(tag, tagLength, tBuffer, tLength, &entry) == Walk::kFound ? 1 : 0;
  return TLFMT_OK;
}

// Overwrites the tag where it stands. The new tag must have the old length because no other bytes
// are moved, and the V-buffer is not involved.
int TLFMTChangeTag(const uint8_t* tag, uint16_t tagLength, const uint8_t* newTag, uint16_t newTagLength,
                   uint8_t* tBuffer, uint16_t tLength) {
  if (tBuffer == nullptr || (tag == nullptr && tagLength != 0) || (newTag == nullptr && newTagLength != 0) ||
      newTagLength != tagLength) {
    return TLFMT_BAD_ARGUMENT;
  }
  PairEntry entry;
  // A cut T-buffer is reported as an absent tag here, not as inconsistent.
  if (FindPairEntry(tag, tagLength, tBuffer, tLength, &entry) != Walk::kFound) return TLFMT_TAG_ABSENT;
  if (tagLength != 0) std::memcpy(tBuffer + entry.entryOffset, newTag, tagLength);
  return TLFMT_OK;
}

int TLFMTDoesTagAlreadyExist(const uint8_t* tag, uint16_t tagLength, const uint8_t* tBuffer, uint16_t tLength,
                             uint16_t* entryOffset, uint16_t* valueOffset, uint16_t* valueLength,
                             uint16_t* fieldSize) {
  if (tBuffer == nullptr || (tag == nullptr && tagLength != 0)) return 0;
  PairEntry entry;
  const bool found = FindPairEntry(tag, tagLength, tBuffer, tLength, &entry) == Walk::kFound;
  // Outputs are written even when the tag is not found, unlike in the BER-TLV form. Offsets are
  // capped because listed lengths can add up to more than 16 bits hold, and a plain cut would wrap
  // to a small offset.
  if (entryOffset != nullptr) *entryOffset = U16(std::min(entry.entryOffset, kMaxBuffer));
  if (valueOffset != nullptr) *valueOffset = U16(std::min(entry.valueOffset, kMaxBuffer));
  if (valueLength != nullptr) *valueLength = U16(entry.valueLength);
  if (fieldSize != nullptr) *fieldSize = U16(entry.fieldSize);
  return found ? 1 : 0;
}

// Sees no V-buffer, so the caller must check that the offset and length fit the one it holds.
int TLFMTGetValueInfo(const uint8_t* tag, uint16_t tagLength, const uint8_t* tBuffer, uint16_t tLength,
                      uint16_t* valueOffset, uint16_t* valueLength) {
  if (tBuffer == nullptr || valueOffset == nullptr || valueLength == nullptr ||
      (tag == nullptr && tagLength != 0)) {
    return TLFMT_BAD_ARGUMENT;
  }
  PairEntry entry;
  switch (FindPairEntry(tag, tagLength, tBuffer, tLength, &entry)) {
    case Walk::kTruncated:
      return TLFMT_INCONSISTENT;
    case Walk::kAbsent:
      return TLFMT_TAG_ABSENT;
    case Walk::kFound:
      break;
  }
  *valueOffset = U16(std::min(entry.valueOffset, kMaxBuffer));
  *valueLength = U16(entry.valueLength);
  return TLFMT_OK;
}

int TLFMTGetBuffer(const uint8_t* tag, uint16_t tagLength, uint8_t* value, uint16_t* valueLength,
                   const uint8_t* tBuffer, uint16_t tLength, const uint8_t* vBuffer, uint16_t vLength) {
  return GetPairValue(tag, tagLength, value, valueLength, Room{false, 0}, tBuffer, tLength, vBuffer, vLength);
}

int TLFMTGetBufferEx(const uint8_t* tag, uint16_t tagLength, uint8_t* value, uint16_t* valueLength,
                     const uint8_t* tBuffer, uint16_t tLength, const uint8_t* vBuffer, uint16_t vLength) {
  // Read behind a null check because GetPairValue refuses a null valueLength only later.
  const uint32_t capacity = valueLength != nullptr ? *valueLength : 0;
  return GetPairValue(tag, tagLength, value, valueLength, Room{true, capacity}, tBuffer, tLength, vBuffer,
                      vLength);
}

// Gives the sum of the listed lengths without the 2-byte header of V. A cut T-buffer is not
// reported, and larger sums are capped at kMaxBuffer.
uint16_t TLFMTComputeValueBufferLength(const uint8_t* tBuffer, uint16_t tLength, uint16_t tagLength) {
  if (tBuffer == nullptr) return 0;
  uint32_t sum = 0;
  (void)tl::fmt::SumPairValues(tBuffer, tLength, tagLength, &sum);
  return U16(std::min(sum, kMaxBuffer));
}

// Trusts the given places and does no search; the tag parameter is unused. entrySize covers the
// tag and its length field.
int TLFMTDeleteBuffer(const uint8_t*, uint16_t entryOffset, uint16_t entrySize, uint16_t valueLength,
                      uint16_t valueOffset, uint8_t* tBuffer, uint16_t* tLength, uint8_t* vBuffer,
                      uint16_t* vLength) {
  if (tBuffer == nullptr || vBuffer == nullptr || tLength == nullptr || vLength == nullptr) {
    return TLFMT_BAD_ARGUMENT;
  }
  uint32_t tLen = *tLength;
  uint32_t vLen = *vLength;
  // An offset below the header would cut into the stored length. Both ranges are checked before
  // the first cut, so a refusal changes nothing.
  if (entryOffset < kHeader || uint32_t{entryOffset} + entrySize > tLen) return TLFMT_INCONSISTENT;
  if (valueLength != 0 && (valueOffset < kHeader || uint32_t{valueOffset} + valueLength > vLen)) {
    return TLFMT_INCONSISTENT;
  }
  Cut(tBuffer, &tLen, entryOffset, entrySize);
  tl::fmt::WriteLe16(tBuffer, tLen - kHeader);
  // For an empty value valueOffset is not even checked, and V stays as it is, header included.
  if (valueLength != 0) {
    Cut(vBuffer, &vLen, valueOffset, valueLength);
    tl::fmt::WriteLe16(vBuffer, vLen - kHeader);
  }
  *tLength = U16(tLen);
  *vLength = U16(vLen);
  return TLFMT_OK;
}

int TLFMTAppendBuffer(const uint8_t* tag, uint16_t tagLength, const uint8_t* value, uint16_t valueLength,
                      uint8_t* tBuffer, uint16_t* tLength, uint8_t* vBuffer, uint16_t* vLength,
                      uint16_t* entryOffset, uint16_t* valueOffset, int mode) {
  // The room callers leave: one more entry (tag + widest length field) in
  // the T-buffer, the value in the V-buffer.
  uint32_t tCapacity = kMaxBuffer;
  uint32_t vCapacity = kMaxBuffer;
  // A length of 0 counts as 2, since the append will add the header: a one-byte tag then gets 2 +
  // 1 + 3 = 6. With room assumed for any single entry, only the kMaxBuffer limit can refuse it.
  if (tLength != nullptr) tCapacity = std::min(kMaxBuffer, std::max<uint32_t>(*tLength, kHeader) + tagLength + 3);
  if (vLength != nullptr) vCapacity = std::min(kMaxBuffer, std::max<uint32_t>(*vLength, kHeader) + valueLength);
  return AppendPair(tag, tagLength, value, valueLength, tBuffer, tLength, tCapacity, vBuffer, vLength, vCapacity,
                    entryOffset, valueOffset, mode);
}

// Here the capacities are the caller's real buffer sizes, headers included, so a short buffer is
// answered with the needed length.
int TLFMTAppendBufferEx(const uint8_t* tag, uint16_t tagLength, const uint8_t* value, uint16_t valueLength,
                        uint8_t* tBuffer, uint16_t* tLength, uint16_t tCapacity, uint8_t* vBuffer,
                        uint16_t* vLength, uint16_t vCapacity, uint16_t* entryOffset, uint16_t* valueOffset,
                        int mode) {
  return AppendPair(tag, tagLength, value, valueLength, tBuffer, tLength, tCapacity, vBuffer, vLength, vCapacity,
                    entryOffset, valueOffset, mode);
}

}  // extern "C"
