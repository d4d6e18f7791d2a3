// Fuzzes the BER-TLV reader and writer on the input as one buffer, copied to
// an exactly sized heap block so that any access past it is caught.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tlfmt.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Aborts rather than asserts, so a broken property stops the fuzzer even in a build with NDEBUG.
void Check(bool ok) {
  if (!ok) std::abort();
}

// The cast loses nothing: the entry point rejects inputs above 0xFFFF bytes, and appended values
// have at most 200.
uint16_t Len(const Bytes& b) { return static_cast<uint16_t>(b.size()); }

// Never null, even for an empty vector: a null buffer means "missing".
const uint8_t* In(const Bytes& b) {
  // Static, so the address outlives the call; the length passed with it is 0.
  static const uint8_t kNone = 0;
  return b.empty() ? &kNone : b.data();
}
uint8_t* Out(Bytes& b) {
  static uint8_t none = 0;
  return b.empty() ? &none : b.data();
}

// Split then merge: a buffer that parses comes back with canonical lengths,
// and splitting that again gives the same pair.
void RoundTrip(const Bytes& ber) {
  uint16_t tLength = 0;
  uint16_t vLength = 0;
  // Null outputs ask for the two lengths only; input that does not parse ends the round trip here.
  if (TLFMTBERTLVSplitBuffer(In(ber), Len(ber), nullptr, &tLength, nullptr, &vLength) != TLFMT_OK) return;
  Bytes t(tLength);
  Bytes v(vLength);
  // With buffers of exactly the reported sizes the same split must now succeed.
  Check(TLFMTBERTLVSplitBuffer(In(ber), Len(ber), Out(t), &tLength, Out(v), &vLength) == TLFMT_OK);
  uint16_t mergedLength = 0;
  if (TLFMTBERTLVMergeBuffer(In(t), tLength, In(v), vLength, nullptr, &mergedLength) != TLFMT_OK) return;
  Bytes merged(mergedLength);
  Check(TLFMTBERTLVMergeBuffer(In(t), tLength, In(v), vLength, Out(merged), &mergedLength) == TLFMT_OK);
  Check(TLFMTBERTLVCheckBufferLength(In(merged), mergedLength) == TLFMT_OK);
  uint16_t t2Length = tLength;
  uint16_t v2Length = vLength;
  Bytes t2(tLength);
  Bytes v2(vLength);
  Check(TLFMTBERTLVSplitBuffer(In(merged), mergedLength, Out(t2), &t2Length, Out(v2), &v2Length) ==
        TLFMT_OK);
  // The pairs are compared, not merged with ber: a length of 5 written as 81 05 may come back as
  // 05, which changes the bytes but not the content.
  Check(t2 == t && v2 == v);
}

void Append(const Bytes& ber, uint8_t tag, const Bytes& value, int mode) {
  // Room for 40 more bytes, capped at the 16-bit limit: a 10-byte input gets 50, so a short value
  // can fit while a long one can reach the TLFMT_TOO_SMALL path.
  const uint16_t capacity = static_cast<uint16_t>(std::min<size_t>(ber.size() + 40, 0xFFFF));
  Bytes work(capacity);
  std::memcpy(Out(work), In(ber), ber.size());
  uint16_t length = Len(ber);
  const int rc = TLFMTBERTLVAppendBuffer(tag, In(value), Len(value), Out(work), &length, capacity, nullptr, mode);
  if (rc == TLFMT_OK) {
    Check(length <= capacity);
    Check(TLFMTBERTLVCheckBufferLength(Out(work), length) == TLFMT_OK);
  }
  // length goes in as the bytes in use; on this code it must come back as a size that really
  // exceeds the capacity. Other failures are accepted unchecked.
  if (rc == TLFMT_TOO_SMALL) Check(length > capacity);
}

}  // namespace

// Runs the readers first, then the split and merge round trip, then the append modes, all on the
// same unchanged copy of the input. Malformed input is not filtered out; the checks tie return
// codes to the lengths and offsets reported with them.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFF) return 0;
  const Bytes ber(data, data + size);
  const int check = TLFMTBERTLVCheckBufferLength(In(ber), Len(ber));

  // Offsets need not fall on a field boundary, and the one just past the end is tried too. The
  // bound of 64 limits the work on large inputs.
  for (uint16_t offset = 0; offset <= ber.size() && offset < 64; ++offset) {
    uint16_t valueLength = 0;
    uint16_t fieldSize = 0;
    if (TLFMTBERTLVGetValueLengthEx(In(ber), Len(ber), offset, &valueLength, &fieldSize) == TLFMT_OK) {
      Check(offset + fieldSize <= ber.size());
    }
  }

  uint16_t count = 0;
  const int listed = TLFMTBERTLVGetTagList(nullptr, &count, In(ber), Len(ber));
  // Listing tags and checking the buffer must agree on whether the input is well formed.
  Check((listed == TLFMT_OK) == (check == TLFMT_OK));
  Bytes tags(count);
  if (listed == TLFMT_OK && count > 0) {
    Check(TLFMTBERTLVGetTagList(Out(tags), &count, In(ber), Len(ber)) == TLFMT_OK);
  }
  // Adds the first input byte, or 0 for empty input, so the lookups below run at least once even
  // when no tags were listed.
  tags.push_back(size > 0 ? data[0] : 0);
  for (uint8_t tag : tags) {
    uint16_t length = 16;
    Bytes out(16);
    // length is the capacity going in and the value's size coming out: at most 16 must go with
    // success, more than 16 with TLFMT_TOO_SMALL.
    const int rc = TLFMTBERTLVGetBufferEx(tag, Out(out), &length, In(ber), Len(ber));
    if (rc == TLFMT_OK) Check(length <= 16);
    if (rc == TLFMT_TOO_SMALL) Check(length > 16);
    uint16_t valueOffset = 0;
    uint16_t valueLength = 0;
    if (TLFMTBERTLVGetValueInfo(tag, In(ber), Len(ber), &valueOffset, &valueLength) == TLFMT_OK) {
      Check(uint32_t{valueOffset} + valueLength <= ber.size());
    }
    // The results of the two calls below are not compared; they run for the memory accesses they
    // make.
    uint16_t entryOffset = 0;
    uint16_t fieldSize = 0;
    (void)TLFMTBERTLVDoesTagAlreadyExist(tag, In(ber), Len(ber), &entryOffset, &valueOffset, &valueLength,
                                         &fieldSize);
    int present = 0;
    (void)TLFMTBERTLVIsTagPresent(tag, In(ber), Len(ber), &present);
  }

  RoundTrip(ber);
  // Up to 200 bytes, so values past 127, which need a BER length of more than one byte, are
  // covered as well.
  const Bytes value(data, data + std::min<size_t>(size, 200));
  const uint8_t tag = size > 1 ? data[1] : 0;
  // Each mode starts from ber again, since Append edits its own copy.
  for (int mode : {TLFMT_MODE_WRITE, TLFMT_MODE_REMOVE, 2}) Append(ber, tag, value, mode);
  return 0;
}
