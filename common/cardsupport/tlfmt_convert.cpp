// Conversion between a pair with one-byte tags and BER-TLV.
#include <cstring>

#include "tlfmt.h"
#include "tlfmt_reader.h"

namespace {

using tl::fmt::kHeader;
using tl::fmt::kMaxBuffer;

uint16_t U16(uint32_t v) { return static_cast<uint16_t>(v); }

// The BER side has one tag byte per entry, so only pairs with tags of this length can be
// converted.
constexpr uint32_t kTagLength = 1;

// Calls fn(tag, value, valueLength) for each entry of a pair whose listed
// lengths have been checked against the V-buffer.
template <typename Fn>
void ForEachPairItem(const uint8_t* tBuffer, uint32_t tLength, const uint8_t* vBuffer, Fn fn) {
  // Both offsets start behind the 2-byte headers and advance together. V carries no marks of its
  // own, so a value's place is the sum of the lengths listed before it.
  uint32_t offset = kHeader;
  uint32_t valueOffset = kHeader;
  while (offset < tLength) {
    uint32_t valueLength = 0;
    uint32_t fieldSize = 0;
    // Ends the walk without reporting anything, so the caller must have run SumPairValues on the
    // T-buffer first.
    if (!tl::fmt::ReadPairLength(tBuffer, tLength, offset + kTagLength, &valueLength, &fieldSize)) return;
    fn(tBuffer[offset], vBuffer + valueOffset, valueLength);
    offset += kTagLength + fieldSize;
    valueOffset += valueLength;
  }
}

}  // namespace

extern "C" {

// The names are string literals and must not be freed. A code outside the list still gets a usable
// string, not null.
const char* TLFMTResultName(int result) {
  switch (result) {
    case TLFMT_OK:
      return "TLFMT_OK";
    case TLFMT_TAG_ABSENT:
      return "TLFMT_TAG_ABSENT";
    case TLFMT_BAD_ARGUMENT:
      return "TLFMT_BAD_ARGUMENT";
    case TLFMT_TOO_SMALL:
      return "TLFMT_TOO_SMALL";
    case TLFMT_INCONSISTENT:
      return "TLFMT_INCONSISTENT";
    default:
      return "TLFMT_UNKNOWN";
  }
}

int TLFMTBERTLVMergeBuffer(const uint8_t* tBuffer, uint16_t tLength, const uint8_t* vBuffer, uint16_t vLength,
                           uint8_t* out, uint16_t* outLength) {
  if (tBuffer == nullptr || vBuffer == nullptr || outLength == nullptr) return TLFMT_BAD_ARGUMENT;
  uint32_t listed = 0;
  if (!tl::fmt::SumPairValues(tBuffer, tLength, kTagLength, &listed)) return TLFMT_INCONSISTENT;
  // Length 0 stands for an empty V-buffer. Length 1 is refused first because subtracting the
  // 2-byte header from it would wrap to a huge number.
  if (vLength == 1 || listed != (vLength == 0 ? 0u : vLength - kHeader)) return TLFMT_BAD_ARGUMENT;

  // Every value lies inside the V-buffer now; empty ones are kept as well.
  uint32_t size = 0;
  ForEachPairItem(tBuffer, tLength, vBuffer, [&](uint8_t, const uint8_t*, uint32_t valueLength) {
    // Has to match what the second pass writes; a 300-byte value counts 1 + 3 + 300 = 304.
    size += 1 + tl::fmt::BerFieldSize(valueLength) + valueLength;
  });
  if (size > kMaxBuffer) return TLFMT_BAD_ARGUMENT;
  if (out == nullptr) {
    *outLength = U16(size);
    return TLFMT_OK;
  }
  if (*outLength < size) {
    *outLength = U16(size);
    return TLFMT_TOO_SMALL;
  }
  uint32_t at = 0;
  ForEachPairItem(tBuffer, tLength, vBuffer, [&](uint8_t tag, const uint8_t* value, uint32_t valueLength) {
    out[at++] = tag;
    at += tl::fmt::WriteBerLength(out + at, valueLength);
    if (valueLength != 0) std::memcpy(out + at, value, valueLength);
    at += valueLength;
  });
  *outLength = U16(size);
  return TLFMT_OK;
}

// Walks the input twice, to size and then to write. Either destination may be null, and then just
// its length is answered.
int TLFMTBERTLVSplitBuffer(const uint8_t* ber, uint16_t length, uint8_t* tBuffer, uint16_t* tLength,
                           uint8_t* vBuffer, uint16_t* vLength) {
  if (ber == nullptr || tLength == nullptr || vLength == nullptr) return TLFMT_BAD_ARGUMENT;
  tl::fmt::BerEntry entry;
  tl::fmt::Walk step;
  uint32_t tSize = kHeader;
  uint32_t vSize = kHeader;
  tl::fmt::BerWalker sizer(ber, length);
  // The sizing walk is also the check of the input: it must end with kAbsent, which is why step is
  // kept after the loop.
  while ((step = sizer.Next(&entry)) == tl::fmt::Walk::kFound) {
    tSize += kTagLength + tl::fmt::PairFieldSize(entry.valueLength);
    vSize += entry.valueLength;
  }
  if (step != tl::fmt::Walk::kAbsent || tSize > kMaxBuffer || vSize > kMaxBuffer) return TLFMT_BAD_ARGUMENT;

  // The rooms are saved before the two lengths are overwritten with the needs, so a caller who is
  // short learns both at once.
  const uint32_t tRoom = *tLength;
  const uint32_t vRoom = *vLength;
  *tLength = U16(tSize);
  *vLength = U16(vSize);
  if ((tBuffer != nullptr && tRoom < tSize) || (vBuffer != nullptr && vRoom < vSize)) return TLFMT_TOO_SMALL;

  uint32_t tAt = kHeader;
  uint32_t vAt = kHeader;
  tl::fmt::BerWalker writer(ber, length);
  while (writer.Next(&entry) == tl::fmt::Walk::kFound) {
    if (tBuffer != nullptr) {
      tBuffer[tAt] = entry.tag;
      // The length goes directly behind the tag. For 300 that is FF 2C 01, and tAt moves on by 4.
      tAt += kTagLength + tl::fmt::WritePairLength(tBuffer + tAt + kTagLength, entry.valueLength);
    }
    if (vBuffer != nullptr && entry.valueLength != 0) {
      std::memcpy(vBuffer + vAt, ber + entry.valueOffset, entry.valueLength);
    }
    vAt += entry.valueLength;
  }
  // The headers count the bytes behind them, not themselves: a T-buffer of 8 bytes stores 6.
  if (tBuffer != nullptr) tl::fmt::WriteLe16(tBuffer, tSize - kHeader);
  if (vBuffer != nullptr) tl::fmt::WriteLe16(vBuffer, vSize - kHeader);
  return TLFMT_OK;
}

}  // extern "C"
