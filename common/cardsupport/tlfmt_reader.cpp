/*
 * Reads and writes the length fields of two tag formats and walks their entries. In pair form the
 * values lie in a separate buffer, so a value's offset is the running sum of the lengths before
 * it; in BER form each value follows its own length. The walks use the bounded length readers and
 * tell an absent tag from a truncated buffer.
 */
#include "tlfmt_reader.h"

#include <cstring>

namespace tl::fmt {

uint32_t WritePairLength(uint8_t* p, uint32_t valueLength) {
  if (valueLength < 0xFF) {
    p[0] = static_cast<uint8_t>(valueLength);
    return 1;
  }
  p[0] = 0xFF;
  WriteLe16(p + 1, valueLength);
  return 3;
}

// Skips the 81 form: 200 becomes 82 00 C8. Only 16 bits are stored, so larger lengths must be kept
// out by the caller.
uint32_t WriteBerLength(uint8_t* p, uint32_t valueLength) {
  if (valueLength < 0x80) {
    p[0] = static_cast<uint8_t>(valueLength);
    return 1;
  }
  p[0] = 0x82;
  p[1] = static_cast<uint8_t>(valueLength >> 8);
  p[2] = static_cast<uint8_t>(valueLength);
  return 3;
}

bool ReadPairLength(const uint8_t* buffer, uint32_t length, uint32_t offset, uint32_t* value,
                    uint32_t* fieldSize) {
  if (offset >= length) return false;
  if (buffer[offset] != 0xFF) {
    *value = buffer[offset];
    *fieldSize = 1;
    return true;
  }
  // The check above guarantees offset < length, so this subtraction cannot wrap.
  if (length - offset < 3) return false;
  *value = ReadLe16(buffer + offset + 1);
  *fieldSize = 3;
  return true;
}

bool ReadBerLength(const uint8_t* buffer, uint32_t length, uint32_t offset, uint32_t* value,
                   uint32_t* fieldSize) {
  if (offset >= length) return false;
  const uint8_t first = buffer[offset];
  if (first < 0x80) {
    *value = first;
    *fieldSize = 1;
    return true;
  }
  // A first byte of 80 gives n = 0 and reads as an empty value with a one-byte field.
  const uint32_t n = first & 0x7F;
  if (length - offset - 1 < n) return false;
  uint32_t v = 0;
  bool tooLong = false;
  // Stops once v exceeds kMaxBuffer. The function still returns true, with kMaxBuffer + 1 as the
  // value, so the caller's bounds check has to reject it.
  for (uint32_t i = 0; i < n && !tooLong; ++i) {
    v = (v << 8) | buffer[offset + 1 + i];
    tooLong = v > kMaxBuffer;
  }
  *value = tooLong ? kMaxBuffer + 1 : v;
  *fieldSize = n + 1;
  return true;
}

Walk FindPairEntry(const uint8_t* tag, uint32_t tagLength, const uint8_t* tBuffer, uint32_t tLength,
                   PairEntry* entry) {
  uint32_t offset = kHeader;
  uint32_t valueOffset = kHeader;
  while (offset < tLength) {
    // Stored before the entry is read, so a truncated result still tells where its value would
    // start.
    entry->valueOffset = valueOffset;
    uint32_t valueLength = 0;
    uint32_t fieldSize = 0;
    if (tLength - offset < tagLength ||
        !ReadPairLength(tBuffer, tLength, offset + tagLength, &valueLength, &fieldSize)) {
      // One past the end, whereas a clean walk over the entries stops at tLength itself.
      entry->entryOffset = tLength + 1;
      return Walk::kTruncated;
    }
    // A tag length of 0 matches the first entry and skips memcmp.
    if (tagLength == 0 || std::memcmp(tBuffer + offset, tag, tagLength) == 0) {
      entry->entryOffset = offset;
      entry->valueLength = valueLength;
      entry->fieldSize = fieldSize;
      return Walk::kFound;
    }
    offset += tagLength + fieldSize;
    valueOffset += valueLength;
  }
  entry->entryOffset = offset;
  entry->valueOffset = valueOffset;
  entry->valueLength = 0;
  entry->fieldSize = 0;
  return Walk::kAbsent;
}

bool SumPairValues(const uint8_t* tBuffer, uint32_t tLength, uint32_t tagLength, uint32_t* sum) {
  uint32_t offset = kHeader;
  uint32_t total = 0;
  while (offset < tLength) {
    uint32_t valueLength = 0;
    uint32_t fieldSize = 0;
    // On truncation the sum covers just the complete entries before the cut.
    if (tLength - offset < tagLength ||
        !ReadPairLength(tBuffer, tLength, offset + tagLength, &valueLength, &fieldSize)) {
      *sum = total;
      return false;
    }
    total += valueLength;
    offset += tagLength + fieldSize;
  }
  *sum = total;
  return true;
}

Walk BerWalker::Next(BerEntry* entry) {
  if (truncated_) return Walk::kTruncated;
  if (offset_ >= length_) return Walk::kAbsent;
  uint32_t valueLength = 0;
  uint32_t fieldSize = 0;
  // ReadBerLength has made sure that the field fits, so the subtraction cannot wrap; entry stays
  // untouched on failure.
  if (!ReadBerLength(buffer_, length_, offset_ + 1, &valueLength, &fieldSize) ||
      length_ - (offset_ + 1 + fieldSize) < valueLength) {
    truncated_ = true;
    return Walk::kTruncated;
  }
  entry->tag = buffer_[offset_];
  entry->entryOffset = offset_;
  entry->fieldSize = fieldSize;
  entry->valueOffset = offset_ + 1 + fieldSize;
  entry->valueLength = valueLength;
  offset_ = entry->End();
  return Walk::kFound;
}

// An empty buffer parses exactly, with 0 entries. On failure count still receives the entries read
// before the cut.
bool BerParsesExactly(const uint8_t* buffer, uint32_t length, uint32_t* count) {
  BerWalker walker(buffer, length);
  BerEntry entry;
  uint32_t entries = 0;
  Walk step;
  while ((step = walker.Next(&entry)) == Walk::kFound) ++entries;
  if (count != nullptr) *count = entries;
  return step == Walk::kAbsent;
}

// The first match ends the walk, so kFound says nothing about the bytes behind it.
Walk FindBerEntry(uint8_t tag, const uint8_t* buffer, uint32_t length, BerEntry* entry) {
  BerWalker walker(buffer, length);
  BerEntry current;
  Walk step;
  while ((step = walker.Next(&current)) == Walk::kFound) {
    if (current.tag == tag) {
      *entry = current;
      return Walk::kFound;
    }
  }
  return step;
}

}  // namespace tl::fmt
