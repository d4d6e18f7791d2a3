// One tag of a static applet's tag and value buffers: written (the stored
// value in the compressed-data form unless raw) and read back whole.
#include <algorithm>
#include <cstring>
#include <new>

#include "tlfmt.h"
#include "opmodule.h"

namespace tl::op {
namespace {

// Largest size a 16-bit length can state. It bounds the stored value, both prefixed buffers and
// the room for an item that is read.
constexpr uint32_t kMaxPrefixed = 0xFFFF;

// The data behind its 2-byte little-endian length, with spare bytes of room.
void WithPrefix(const gsc::WipedBytes& data, size_t spare, gsc::WipedBytes* out) {
  // The prefix counts the data alone, not the spare bytes, and holds just the low 16 bits of the
  // size. Callers therefore compare with kMaxPrefixed before they hand the result on. For 300
  // bytes the prefix is 2C 01.
  out->resize(data.size() + 2 + spare);
  (*out)[0] = static_cast<uint8_t>(data.size());
  (*out)[1] = static_cast<uint8_t>(data.size() >> 8);
  // The data pointer of an empty vector may be null, which memcpy does not accept even for zero
  // bytes.
  if (!data.empty()) std::memcpy(out->data() + 2, data.data(), data.size());
}

// Clamps the room instead of casting it: a plain cast would turn 0x10001 into 1.
uint16_t Cap(size_t n) { return static_cast<uint16_t>(std::min<size_t>(n, kMaxPrefixed)); }

}  // namespace

// On success out has exactly the length read, which may be zero. After an error it still has its
// working size, so its content must not be used.
int32_t ReadWholeBuffer(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, uint8_t type, bool raw,
                        gsc::WipedBytes* out) {
  try {
    out->resize(kMaxStaticBuffer);
    uint32_t length = kMaxStaticBuffer;
    int32_t rc = ReadBufferOnCard(ctx, aid, aidLength, type, out->data(), &length, 0, raw);
    // The length left by the refused call becomes the room for one second try; if that is refused
    // too, its code goes to the caller.
    if (rc == DRXCARD_BUFFERTOOSMALL) {
      out->resize(length);
      rc = ReadBufferOnCard(ctx, aid, aidLength, type, out->data(), &length, 0, raw);
    }
    if (rc != 0) return rc;
    out->resize(length);
    return 0;
  } catch (const std::bad_alloc&) {
    return DRXCARD_NOMEMORY;
  }
}

// Reads both buffers whole, edits prefixed copies of them in memory, then writes each back from
// its first changed byte, tags before values. The card is not written until the size checks have
// passed.
int32_t UpdateStaticBuffer(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, const uint8_t* tag,
                           uint32_t tagLength, const uint8_t* data, uint32_t length, int mode, bool raw) {
  if (ctx == nullptr || aid == nullptr || tag == nullptr || tagLength == 0 || tagLength > 0xFF)
    return DRXCARD_BADPARAM;
  if (length > 0 && data == nullptr) return DRXCARD_BADPARAM;
  AppletProperties props;
  const uint32_t familyNumber = raw ? kFamilyNumberContainer : kFamilyNumberStatic;
  if (int32_t rc = GetProperties(ctx, aid, aidLength, familyNumber, &props, raw); rc != 0) return rc;
  try {
    gsc::WipedBytes tags, values;
    if (int32_t rc = ReadWholeBuffer(ctx, aid, aidLength, kTagBuffer, raw, &tags); rc != 0) return rc;
    if (int32_t rc = ReadWholeBuffer(ctx, aid, aidLength, kValueBuffer, raw, &values); rc != 0) return rc;

    gsc::WipedBytes stored;
    // In a mode other than write, or with no data, nothing is encoded and the append gets a null
    // value of length 0. An empty value therefore has no flag byte, and ReadStaticBuffer returns
    // it without decoding.
    if (length > 0 && mode == TLFMT_MODE_WRITE) {
      if (raw) {
        stored.assign(data, length);
      } else if (int32_t rc = gsc::EncodeStoredValue(data, length, &stored); rc != 0) {
        return rc;
      }
    }
    // Must come before the casts to 16 bits below, which would cut a larger size.
    if (stored.size() > kMaxPrefixed) return DRXCARD_NOMORESPACE;

    gsc::WipedBytes t, v;
    // A new tag entry needs the tag and at most three length bytes: tag 20 with a 300-byte value
    // becomes 20 FF 2C 01.
    WithPrefix(tags, tagLength + 3, &t);
    WithPrefix(values, stored.size(), &v);
    uint16_t tLength = static_cast<uint16_t>(std::min<size_t>(tags.size() + 2, kMaxPrefixed));
    uint16_t vLength = static_cast<uint16_t>(std::min<size_t>(values.size() + 2, kMaxPrefixed));
    if (tags.size() + 2 > kMaxPrefixed || values.size() + 2 > kMaxPrefixed) return DRXCARD_NOMORESPACE;
    // If the append leaves these at 0xFFFF, the start computed below is capped to the end of the
    // buffer.
    uint16_t tFirst = 0xFFFF, vFirst = 0xFFFF;
    const int fmt = TLFMTAppendBufferEx(tag, static_cast<uint16_t>(tagLength), stored.empty() ? nullptr : stored.data(),
                                        static_cast<uint16_t>(stored.size()), t.data(), &tLength, Cap(t.size()),
                                        v.data(), &vLength, Cap(v.size()), &tFirst, &vFirst, mode);
    // Removing an absent tag counts as done here, with nothing written. In raw form it goes on to
    // the error translation instead.
    if (fmt == TLFMT_TAG_ABSENT && mode == TLFMT_MODE_REMOVE && !raw) return 0;
    if (fmt == TLFMT_TOO_SMALL) return DRXCARD_NOMORESPACE;
    if (fmt != TLFMT_OK) return gsc::TLVGetReturnCode(fmt);
    // The lengths include the 2-byte prefix, and so do the limits: a limit of 8 has room for one
    // 6-byte entry.
    if (tLength > props.maxTagSize || vLength > props.maxValueSize) return DRXCARD_NOMORESPACE;

    // The reported offsets count the prefix, while the card write takes offsets into the data
    // behind it: 8 becomes 6.
    const uint32_t tStart = tFirst >= 2 ? tFirst - 2u : 0u;
    const uint32_t vStart = vFirst >= 2 ? vFirst - 2u : 0u;
    // The cap keeps the start inside the new data when a removal has made the buffer shorter.
    if (int32_t rc = UpdateBufferOnCard(ctx, aid, aidLength, kTagBuffer, t.data() + 2, tLength - 2u,
                                        std::min<uint32_t>(tStart, tLength - 2u), raw);
        rc != 0)
      return rc;
    const int32_t rc = UpdateBufferOnCard(ctx, aid, aidLength, kValueBuffer, v.data() + 2, vLength - 2u,
                                          std::min<uint32_t>(vStart, vLength - 2u), raw);
    // The restoring write also begins at the first changed offset, since the failed update wrote
    // nothing before it. Its own result is ignored; the caller gets the error of the value write.
    if (rc != 0) {
      // The tag buffer would point into a value buffer that never changed:
      // put the old one back, and trust neither cached copy.
      const uint32_t oldStart = std::min<uint32_t>(tStart, static_cast<uint32_t>(tags.size()));
      (void)UpdateBufferOnCard(ctx, aid, aidLength, kTagBuffer, tags.data(), static_cast<uint32_t>(tags.size()),
                               oldStart, raw);
      DropCachedBuffers(ctx, aid, aidLength);
    }
    return rc;
  } catch (const std::bad_alloc&) {
    return DRXCARD_NOMEMORY;
  }
}

int32_t ReadStaticBuffer(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, const uint8_t* tag,
                         uint32_t tagLength, uint8_t* out, uint32_t* length, bool raw) {
  if (ctx == nullptr || aid == nullptr || tag == nullptr || length == nullptr || tagLength == 0 || tagLength > 0xFF)
    return DRXCARD_BADPARAM;
  try {
    gsc::WipedBytes tags, values;
    if (int32_t rc = ReadWholeBuffer(ctx, aid, aidLength, kTagBuffer, raw, &tags); rc != 0) return rc;
    // An empty tag buffer means the tag is not there, so the value buffer need not be read.
    if (tags.empty()) return DRXCARD_UNKNOWNCREDID;
    if (int32_t rc = ReadWholeBuffer(ctx, aid, aidLength, kValueBuffer, raw, &values); rc != 0) return rc;
    // Answered before the tag is looked up, so with no value bytes the result is a length of 0.
    if (values.empty()) {
      *length = 0;
      return 0;
    }
    gsc::WipedBytes t, v;
    WithPrefix(tags, 0, &t);
    WithPrefix(values, 0, &v);
    // A larger buffer could not be described by its prefix or by the 16-bit sizes passed below.
    if (t.size() > kMaxPrefixed || v.size() > kMaxPrefixed) return DRXCARD_CORRUPTEDCARD;
    gsc::WipedBytes item(kMaxPrefixed);
    uint16_t itemLength = static_cast<uint16_t>(item.size());
    const int fmt = TLFMTGetBufferEx(tag, static_cast<uint16_t>(tagLength), item.data(), &itemLength, t.data(),
                                     static_cast<uint16_t>(t.size()), v.data(), static_cast<uint16_t>(v.size()));
    if (fmt != TLFMT_OK) return gsc::TLVGetReturnCode(fmt);
    item.resize(itemLength);
    // An empty item has no flag byte, so it must not reach the decoder.
    if (item.empty()) {
      *length = 0;
      return 0;
    }
    // Raw items go out as stored; others are decoded into a buffer of their own first, so the
    // caller's room is compared with the decoded size.
    if (raw) return gsc::AnswerBytes(item.data(), itemLength, out, length);
    gsc::WipedBytes decoded;
    if (int32_t rc = gsc::DecodeStoredValue(item.data(), itemLength, &decoded); rc != 0) return rc;
    return gsc::AnswerBytes(decoded.data(), static_cast<uint32_t>(decoded.size()), out, length);
  } catch (const std::bad_alloc&) {
    return DRXCARD_NOMEMORY;
  }
}

}  // namespace tl::op
