// One-byte-tag BER-TLV buffers: search, read, and in-place edit within a
// caller's capacity.
#include <cstring>

#include "tlfmt.h"
#include "tlfmt_reader.h"

namespace {

using tl::fmt::BerEntry;
using tl::fmt::BerParsesExactly;
using tl::fmt::FindBerEntry;
using tl::fmt::kMaxBuffer;
using tl::fmt::Walk;

// Drops the high bits without notice, so values must first be bounded by a 16-bit buffer length or
// a kMaxBuffer check.
uint16_t U16(uint32_t v) { return static_cast<uint16_t>(v); }

// Finds the tag in a buffer that must parse exactly: kTruncated stands for
// a buffer that does not.
Walk FindInParsedBuffer(uint8_t tag, const uint8_t* buffer, uint16_t length, BerEntry* entry) {
  // The whole buffer has to parse before the search, so damage behind the wanted entry refuses the
  // lookup too: in 01 01 AA 02, tag 01 is intact but the lone 02 gives kTruncated.
  if (!BerParsesExactly(buffer, length)) return Walk::kTruncated;
  return FindBerEntry(tag, buffer, length, entry);
}

// Shared lookup behind the two GetBuffer calls. With checked set, *valueLength is read as the room
// in value; on success it holds the value's length. It keeps its old content when the tag is
// absent or the buffer does not parse.
int GetBerValue(uint8_t tag, uint8_t* value, uint16_t* valueLength, bool checked, const uint8_t* buffer,
                uint16_t length) {
  if (buffer == nullptr || valueLength == nullptr) return TLFMT_BAD_ARGUMENT;
  BerEntry entry;
  switch (FindInParsedBuffer(tag, buffer, length, &entry)) {
    case Walk::kTruncated:
      return TLFMT_BAD_ARGUMENT;
    case Walk::kAbsent:
      return TLFMT_TAG_ABSENT;
    case Walk::kFound:
      break;
  }
  if (entry.End() > length) return TLFMT_INCONSISTENT;
  // A null value makes this a size query: nothing is copied and the room is not looked at.
  if (value != nullptr) {
    // Nothing is copied on refusal. For value BB CC with room for 1, the answer is TLFMT_TOO_SMALL
    // and *valueLength becomes 2.
    if (checked && entry.valueLength > *valueLength) {
      *valueLength = U16(entry.valueLength);
      return TLFMT_TOO_SMALL;
    }
    // With checked false the incoming *valueLength was never read, so value must have room for the
    // whole entry.
    std::memcpy(value, buffer + entry.valueOffset, entry.valueLength);
  }
  *valueLength = U16(entry.valueLength);
  return TLFMT_OK;
}

// Answers 3 with the needed length, or 2 when it cannot be a 16-bit length.
int RefuseRoom(uint32_t needed, uint16_t* length) {
  // Leaves *length alone here, because the need would not survive the cut to 16 bits: 65540 would
  // read as 4.
  if (needed > kMaxBuffer) return TLFMT_BAD_ARGUMENT;
  *length = U16(needed);
  return TLFMT_TOO_SMALL;
}

// The caller must have made room for the tag, the length field and the value. Its room calculation
// uses BerFieldSize, which has to agree with what WriteBerLength returns here.
void WriteEntry(uint8_t* at, uint8_t tag, const uint8_t* value, uint32_t valueLength) {
  at[0] = tag;
  const uint32_t field = tl::fmt::WriteBerLength(at + 1, valueLength);
  // An empty value may come with a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (valueLength != 0) std::memcpy(at + 1 + field, value, valueLength);
}

}  // namespace

extern "C" {

// Takes no buffer length, so the caller must know that the complete length field lies inside the
// buffer.
uint16_t TLFMTBERTLVGetValueLength(const uint8_t* buffer, uint16_t offset, uint16_t* fieldSize) {
  const uint8_t* p = buffer + offset;
  if (p[0] < 0x80) {
    if (fieldSize != nullptr) *fieldSize = 1;
    return p[0];
  }
  // The low seven bits count the big-endian length bytes that follow. 0x80 announces none and so
  // reads as length 0 with a field of 1.
  const uint32_t n = p[0] & 0x7F;
  uint32_t value = 0;
  // Keeps the low 16 bits at each step: 84 00 00 01 00 gives 256, while 83 01 00 05 gives 5, a
  // length that the Ex form refuses.
  for (uint32_t i = 0; i < n; ++i) value = ((value << 8) | p[1 + i]) & 0xFFFF;
  if (fieldSize != nullptr) *fieldSize = U16(n + 1);
  return U16(value);
}

int TLFMTBERTLVGetValueLengthEx(const uint8_t* buffer, uint16_t length, uint16_t offset, uint16_t* valueLength,
                                uint16_t* fieldSize) {
  if (buffer == nullptr) return TLFMT_BAD_ARGUMENT;
  uint32_t value = 0;
  uint32_t field = 0;
  // Only the length field has to lie inside the buffer, not the value it announces: a buffer
  // holding just 05 answers 5. On refusal neither output is written.
  if (!tl::fmt::ReadBerLength(buffer, length, offset, &value, &field) || value > kMaxBuffer) {
    return TLFMT_INCONSISTENT;
  }
  if (valueLength != nullptr) *valueLength = U16(value);
  if (fieldSize != nullptr) *fieldSize = U16(field);
  return TLFMT_OK;
}

int TLFMTBERTLVCheckBufferLength(const uint8_t* buffer, uint16_t length) {
  // A null pointer with length 0 counts as an empty buffer, which is valid.
  if (buffer == nullptr) return length == 0 ? TLFMT_OK : TLFMT_BAD_ARGUMENT;
  return BerParsesExactly(buffer, length) ? TLFMT_OK : TLFMT_INCONSISTENT;
}

// Searches without the exact-parse check of the other lookups. A cut entry and an absent tag both
// answer 0, and the outputs are written only on a hit.
int TLFMTBERTLVDoesTagAlreadyExist(uint8_t tag, const uint8_t* buffer, uint16_t length, uint16_t* entryOffset,
                                   uint16_t* valueOffset, uint16_t* valueLength, uint16_t* fieldSize) {
  if (buffer == nullptr) return 0;
  BerEntry entry;
  if (FindBerEntry(tag, buffer, length, &entry) != Walk::kFound) return 0;
  if (entryOffset != nullptr) *entryOffset = U16(entry.entryOffset);
  if (valueOffset != nullptr) *valueOffset = U16(entry.valueOffset);
  if (valueLength != nullptr) *valueLength = U16(entry.valueLength);
  if (fieldSize != nullptr) *fieldSize = U16(entry.fieldSize);
  return 1;
}

int TLFMTBERTLVGetValueInfo(uint8_t tag, const uint8_t* buffer, uint16_t length, uint16_t* valueOffset,
                            uint16_t* valueLength) {
  if (buffer == nullptr || valueOffset == nullptr || valueLength == nullptr) return TLFMT_BAD_ARGUMENT;
  BerEntry entry;
  switch (FindInParsedBuffer(tag, buffer, length, &entry)) {
    case Walk::kTruncated:
      return TLFMT_BAD_ARGUMENT;
    case Walk::kAbsent:
      return TLFMT_TAG_ABSENT;
    case Walk::kFound:
      break;
  }
  *valueOffset = U16(entry.valueOffset);
  *valueLength = U16(entry.valueLength);
  return TLFMT_OK;
}

// An absent tag is a success with *present 0; *present stays unwritten when the buffer does not
// parse.
int TLFMTBERTLVIsTagPresent(uint8_t tag, const uint8_t* buffer, uint16_t length, int* present) {
  if (buffer == nullptr || present == nullptr) return TLFMT_BAD_ARGUMENT;
  BerEntry entry;
  const Walk found = FindInParsedBuffer(tag, buffer, length, &entry);
  if (found == Walk::kTruncated) return TLFMT_BAD_ARGUMENT;
  *present = found == Walk::kFound ? 1 : 0;
  return TLFMT_OK;
}

int TLFMTBERTLVGetBuffer(uint8_t tag, uint8_t* value, uint16_t* valueLength, const uint8_t* buffer,
                         uint16_t length) {
  return GetBerValue(tag, value, valueLength, false, buffer, length);
}

int TLFMTBERTLVGetBufferEx(uint8_t tag, uint8_t* value, uint16_t* valueLength, const uint8_t* buffer,
                           uint16_t length) {
  return GetBerValue(tag, value, valueLength, true, buffer, length);
}

// Counts the entries first, then fills tags in buffer order. A null tags asks for the count alone,
// and a tag that occurs twice is listed twice.
int TLFMTBERTLVGetTagList(uint8_t* tags, uint16_t* count, const uint8_t* buffer, uint16_t length) {
  if (buffer == nullptr || count == nullptr) return TLFMT_BAD_ARGUMENT;
  uint32_t entries = 0;
  if (!BerParsesExactly(buffer, length, &entries)) return TLFMT_BAD_ARGUMENT;
  if (tags == nullptr) {
    *count = U16(entries);
    return TLFMT_OK;
  }
  if (*count < entries) {
    *count = U16(entries);
    return TLFMT_TOO_SMALL;
  }
  // The parse above counted the entries of this same buffer, so the walk ends within the room just
  // checked.
  tl::fmt::BerWalker walker(buffer, length);
  BerEntry entry;
  for (uint32_t i = 0; walker.Next(&entry) == Walk::kFound; ++i) tags[i] = entry.tag;
  *count = U16(entries);
  return TLFMT_OK;
}

// Write mode adds or replaces; other modes remove. They differ when the tag is absent:
// TLFMT_MODE_REMOVE reports that, another mode answers TLFMT_OK.
int TLFMTBERTLVAppendBuffer(uint8_t tag, const uint8_t* value, uint16_t valueLength, uint8_t* buffer,
                            uint16_t* length, uint16_t capacity, uint16_t* entryOffset, int mode) {
  if (buffer == nullptr) return TLFMT_OK;
  if (length == nullptr || (mode == TLFMT_MODE_WRITE && value == nullptr && valueLength != 0)) {
    return TLFMT_BAD_ARGUMENT;
  }
  const uint32_t len = *length;
  if (!BerParsesExactly(buffer, len)) return TLFMT_BAD_ARGUMENT;
  BerEntry old;
  const Walk found = FindBerEntry(tag, buffer, len, &old);
  if (found == Walk::kTruncated) return TLFMT_INCONSISTENT;
  if (found == Walk::kAbsent && mode == TLFMT_MODE_REMOVE) return TLFMT_TAG_ABSENT;

  // Tag byte, length field and value: 2 value bytes take 1 + 1 + 2 = 4, and 128 take 1 + 3 + 128 =
  // 132.
  const uint32_t newEntry = 1 + tl::fmt::BerFieldSize(valueLength) + valueLength;
  if (found == Walk::kFound) {
    const uint32_t oldEntry = old.End() - old.entryOffset;
    // Replacing a 5-byte entry in a 10-byte buffer by a one-byte value needs 10 - 5 + 3 = 8.
    const uint32_t needed = len - oldEntry + newEntry;
    if (needed > capacity) return RefuseRoom(needed, length);
    const uint32_t tail = len - old.End();
    if (mode != TLFMT_MODE_WRITE) {
      std::memmove(buffer + old.entryOffset, buffer + old.End(), tail);
      *length = U16(len - oldEntry);
      return TLFMT_OK;
    }
    // A replaced entry keeps its place: the bytes behind it follow the new one.
    std::memmove(buffer + old.entryOffset + newEntry, buffer + old.End(), tail);
    // Written only after the tail has moved, since a longer new entry would otherwise overwrite
    // the bytes behind the old one.
    WriteEntry(buffer + old.entryOffset, tag, value, valueLength);
    *length = U16(needed);
    if (entryOffset != nullptr) *entryOffset = U16(old.entryOffset);
    return TLFMT_OK;
  }

  const uint32_t needed = len + newEntry;
  if (needed > capacity) return RefuseRoom(needed, length);
  if (mode != TLFMT_MODE_WRITE) return TLFMT_OK;
  WriteEntry(buffer + len, tag, value, valueLength);
  *length = U16(needed);
  if (entryOffset != nullptr) *entryOffset = U16(len);
  return TLFMT_OK;
}

}  // extern "C"
