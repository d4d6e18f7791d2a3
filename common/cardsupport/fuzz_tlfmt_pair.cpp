// Fuzzes the tag/value pair reader and writer. Input: byte 0 picks the tag
// length (1-3), bytes 1-2 where the T-buffer ends, the rest is the T-buffer
// then the V-buffer. Each buffer is copied to an exactly sized heap block so
// that any read or write past it is caught.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tlfmt.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Aborts rather than using assert, so a broken property ends the run as a crash even in builds
// that define NDEBUG.
void Check(bool ok) {
  if (!ok) std::abort();
}

// The cast loses nothing: the entry point refuses inputs above 0x8000 bytes, and every vector
// measured here is cut from such an input or is a tag of 1 to 3 bytes.
uint16_t Len(const Bytes& b) { return static_cast<uint16_t>(b.size()); }

// Never null, even for an empty vector: a null buffer means "missing".
const uint8_t* In(const Bytes& b) {
  static const uint8_t kNone = 0;
  return b.empty() ? &kNone : b.data();
}
// Also gives memcpy a valid pointer when it copies 0 bytes.
uint8_t* Out(Bytes& b) {
  static uint8_t none = 0;
  return b.empty() ? &none : b.data();
}

// A pair that an append answered 0 for is consistent.
void CheckConsistent(const uint8_t* t, uint16_t tLength, const uint8_t* v, uint16_t vLength, uint16_t tagLength) {
  // Must come first: the next two checks read both header bytes.
  Check(tLength >= 2 && vLength >= 2);
  // Header bytes 05 01 give 5 + 256 = 261, so the length must be 263. The sum is 32-bit, so a
  // count of 0xFFFF cannot wrap round to a length of 1.
  Check(uint32_t{t[0]} + (uint32_t{t[1]} << 8) + 2 == tLength);
  Check(uint32_t{v[0]} + (uint32_t{v[1]} << 8) + 2 == vLength);
  Check(TLFMTComputeValueBufferLength(t, tLength, tagLength) == vLength - 2);
}

void Lookups(const Bytes& tag, const Bytes& t, const Bytes& v) {
  const uint16_t tagLength = Len(tag);
  // The legacy form is told no output room, so this holds the longest value a 16-bit length can
  // describe.
  std::vector<uint8_t> out(0x10000);
  uint16_t length = 0xFFFF;
  const int legacy = TLFMTGetBuffer(In(tag), tagLength, Out(out), &length, In(t), Len(t), In(v), Len(v));
  uint16_t small = 8;
  Bytes exOut(8);
  const int checked =
      TLFMTGetBufferEx(In(tag), tagLength, Out(exOut), &small, In(t), Len(t), In(v), Len(v));
  // A value of 8 bytes must fit and one of 9 must be refused, with the real length written back
  // both times.
  if (legacy == TLFMT_OK) Check(checked == (length > 8 ? TLFMT_TOO_SMALL : TLFMT_OK) && small == length);
  uint16_t valueOffset = 0;
  uint16_t valueLength = 0;
  (void)TLFMTGetValueInfo(In(tag), tagLength, In(t), Len(t), &valueOffset, &valueLength);
  int present = 0;
  (void)TLFMTIsTagPresent(In(tag), tagLength, In(t), Len(t), &present);
  uint16_t entryOffset = 0;
  uint16_t fieldSize = 0;
  (void)TLFMTDoesTagAlreadyExist(In(tag), tagLength, In(t), Len(t), &entryOffset, &valueOffset, &valueLength,
                                 &fieldSize);
}

void Appends(const Bytes& tag, const Bytes& value, const Bytes& t, const Bytes& v) {
  const uint16_t tagLength = Len(tag);
  // 2 stands for the modes that remove and answer 0 for an absent tag.
  for (int mode : {TLFMT_MODE_WRITE, TLFMT_MODE_REMOVE, 2}) {
    // Legacy form: exactly the room its callers must leave.
    Bytes tWork(t.size() + (t.size() < 2 ? 2 : 0) + tagLength + 3);
    Bytes vWork(v.size() + (v.size() < 2 ? 2 : 0) + value.size());
    std::memcpy(Out(tWork), In(t), t.size());
    std::memcpy(Out(vWork), In(v), v.size());
    uint16_t tLength = Len(t);
    uint16_t vLength = Len(v);
    if (TLFMTAppendBuffer(In(tag), tagLength, In(value), Len(value), Out(tWork), &tLength, Out(vWork),
                          &vLength, nullptr, nullptr, mode) == TLFMT_OK &&
        (tLength != t.size() || vLength != v.size() || mode == TLFMT_MODE_WRITE)) {
      // Not reached when a removal answers 0 and leaves both lengths alone: the pair may still be
      // empty, and the header check would abort on it.
      CheckConsistent(Out(tWork), tLength, Out(vWork), vLength, tagLength);
    }
    // Checked form with a tight capacity.
    const uint16_t tCapacity = static_cast<uint16_t>(t.size() + 2);
    // With the T room above, a new one-byte tag with a 4-byte value just fits existing buffers; a
    // 5-byte value or a two-byte tag does not.
    const uint16_t vCapacity = static_cast<uint16_t>(v.size() + 4);
    Bytes tEx(tCapacity);
    Bytes vEx(vCapacity);
    std::memcpy(Out(tEx), In(t), t.size());
    std::memcpy(Out(vEx), In(v), v.size());
    // The legacy call may have changed both lengths, so they start again from the input.
    tLength = Len(t);
    vLength = Len(v);
    const int rc = TLFMTAppendBufferEx(In(tag), tagLength, In(value), Len(value), Out(tEx), &tLength,
                                       tCapacity, Out(vEx), &vLength, vCapacity, nullptr, nullptr, mode);
    if (rc == TLFMT_TOO_SMALL) Check(tLength > tCapacity || vLength > vCapacity);
    if (rc == TLFMT_OK) Check(tLength <= tCapacity && vLength <= vCapacity);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > 0x8000) return 0;
  const uint16_t tagLength = static_cast<uint16_t>(1 + data[0] % 3);
  const size_t body = size - 3;
  // The modulus body + 1 is never zero and lets either buffer be empty. With a body of 10, a raw
  // value of 12 gives 1: one T byte and nine V bytes.
  const size_t split = (data[1] | (size_t{data[2]} << 8)) % (body + 1);
  const Bytes t(data + 3, data + 3 + split);
  const Bytes v(data + 3 + split, data + size);

  // Includes the offset just past the end, where no length field can lie.
  for (uint16_t offset = 0; offset <= t.size() && offset < 64; ++offset) {
    uint16_t valueLength = 0;
    uint16_t fieldSize = 0;
    if (TLFMTGetValueLengthEx(In(t), Len(t), offset, &valueLength, &fieldSize) == TLFMT_OK) {
      Check(offset + fieldSize <= t.size());
    }
  }
  (void)TLFMTComputeValueBufferLength(In(t), Len(t), tagLength);

  Bytes firstTag(tagLength, 0);  // the first entry's tag, when there is one
  // Skips the 2-byte header; tag bytes that a short T-buffer lacks stay 0.
  for (size_t i = 0; i < tagLength && 2 + i < t.size(); ++i) firstTag[i] = t[2 + i];
  Bytes otherTag(tagLength, 0x5A);
  for (const Bytes* tag : {&firstTag, &otherTag}) {
    Lookups(*tag, t, v);
    // Up to 300 value bytes reaches both length field forms, which change at 255.
    Appends(*tag, Bytes(v.begin(), v.begin() + std::min<size_t>(v.size(), 300)), t, v);
  }

  if (tagLength == 1) {
    uint16_t berLength = 0;
    if (TLFMTBERTLVMergeBuffer(In(t), Len(t), In(v), Len(v), nullptr, &berLength) == TLFMT_OK) {
      Bytes ber(berLength);
      // The size just answered must be enough. Out is non-null even for size 0, so this is not
      // taken as another size query.
      Check(TLFMTBERTLVMergeBuffer(In(t), Len(t), In(v), Len(v), Out(ber), &berLength) == TLFMT_OK);
      Check(TLFMTBERTLVCheckBufferLength(In(ber), berLength) == TLFMT_OK);
    }
  }
  return 0;
}
