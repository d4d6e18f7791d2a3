// The entry points that work directly on the current container's buffers
// (one-byte tags, values stored as given) and the credential tag of a PKI
// applet.
#include <cstring>
#include <new>

#include "gscv2credentials.h"
#include "opmodule.h"

namespace tl::op {
namespace {

// A length byte of FF says that the real length follows in two bytes, low byte first.
constexpr uint8_t kLongLength = 0xFF;

// The common start: a current container, selected.
int32_t SelectCurrentContainer(DRXCARDContext* ctx) {
  // Length 0 means that no container has been set. The context must not be null here, so callers
  // test it before the call.
  if (ctx->currentContainerLength == 0 || ctx->currentContainerLength > kMaxAid) return DRXCARD_BADAID;
  return SelectApplet(ctx, ctx->currentContainer, ctx->currentContainerLength, false, false);
}

// Shared by create, update and delete: mode 0 writes, mode 1 removes. The tag parameter is a local
// copy whose address serves as a one-byte tag.
int32_t WriteTag(DRXCARDContext* ctx, uint8_t tag, const uint8_t* data, uint32_t length, int mode) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  if (int32_t rc = SelectCurrentContainer(ctx); rc != 0) return rc;
  // The last argument asks for the raw form, so the value is stored without a flag byte or
  // compression.
  return UpdateStaticBuffer(ctx, ctx->currentContainer, ctx->currentContainerLength, &tag, 1, data, length, mode,
                            true);
}

// The tags of a one-byte-tag buffer: entries `tag len` or `tag FF lo hi`.
int32_t ListOneByteTags(const gsc::WipedBytes& data, std::vector<uint8_t>* tags) {
  // For 10 05 20 FF 2C 01 the walk takes tag 10 and steps 2, takes tag 20 and steps 4, and ends at
  // 6. The values lie in the other buffer, so their lengths are not skipped here.
  for (size_t at = 0; at < data.size();) {
    // The length byte must be present before it can decide the entry's size; the second check then
    // covers the two extra bytes of a long entry.
    if (data.size() - at < 2) return DRXCARD_CORRUPTEDCARD;
    const size_t size = data[at + 1] == kLongLength ? 4 : 2;
    if (data.size() - at < size) return DRXCARD_CORRUPTEDCARD;
    tags->push_back(data[at]);
    at += size;
  }
  return 0;
}

}  // namespace

// Makes the same call as DRXCARDUpdateValue; neither looks here whether the tag already exists.
int32_t DRXCARDDataCreate(PDRXCARDContext ctx, uint8_t tag, const uint8_t* data, uint32_t length) {
  return WriteTag(ctx, tag, data, length, 0);
}

int32_t DRXCARDUpdateValue(PDRXCARDContext ctx, uint8_t tag, const uint8_t* data, uint32_t length) {
  return WriteTag(ctx, tag, data, length, 0);
}

// Null data is accepted because the length is 0. The raw form makes deleting an absent tag an
// error, unlike the credential form.
int32_t DRXCARDDataDelete(PDRXCARDContext ctx, uint8_t tag) { return WriteTag(ctx, tag, nullptr, 0, 1); }

int32_t DRXCARDReadValue(PDRXCARDContext ctx, uint8_t tag, uint8_t* out, uint32_t* length) {
  if (ctx == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  if (int32_t rc = SelectCurrentContainer(ctx); rc != 0) return rc;
  return ReadStaticBuffer(ctx, ctx->currentContainer, ctx->currentContainerLength, &tag, 1, out, length, true);
}

int32_t DRXCARDReadTagList(PDRXCARDContext ctx, uint8_t* tags, uint32_t* count) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  // SelectCurrentContainer repeats this test. It stands here as well so that a missing container
  // is reported before a null count.
  if (ctx->currentContainerLength == 0 || ctx->currentContainerLength > kMaxAid) return DRXCARD_BADAID;
  if (count == nullptr) return DRXCARD_BADPARAM;
  if (int32_t rc = SelectCurrentContainer(ctx); rc != 0) return rc;
  try {
    gsc::WipedBytes data;
    if (int32_t rc = ReadWholeBuffer(ctx, ctx->currentContainer, ctx->currentContainerLength, kTagBuffer, true, &data);
        rc != 0)
      return rc;
    std::vector<uint8_t> found;
    if (int32_t rc = ListOneByteTags(data, &found); rc != 0) return rc;
    const uint32_t n = static_cast<uint32_t>(found.size());
    // With null tags only the number of tags is returned, which lets a caller size its array.
    if (tags != nullptr) {
      if (*count < n) return DRXCARD_BUFFERTOOSMALL;  // the count is left as it was
      if (n > 0) std::memcpy(tags, found.data(), n);
    }
    *count = n;
    return 0;
  } catch (const std::bad_alloc&) {
    return DRXCARD_NOMEMORY;
  }
}

int32_t DRXCARDSetStaticBuffer(PDRXCARDContext ctx, const uint8_t* tags, uint32_t tagLength, const uint8_t* values,
                               uint32_t valueLength) {
  // A length of 1 cannot hold the 2-byte prefix. Length 0 stands for an empty buffer without a
  // prefix, and length 2 also writes no data. These checks come first, so bad arguments cause no
  // card command.
  if ((tags == nullptr && tagLength != 0) || (values == nullptr && valueLength != 0) || tagLength == 1 ||
      valueLength == 1)
    return DRXCARD_BADPARAM;
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  if (int32_t rc = SelectCurrentContainer(ctx); rc != 0) return rc;
  // A given buffer carries its 2-byte length first; the rest is written.
  const uint8_t* t = tagLength == 0 ? nullptr : tags + 2;
  // For 02 00 10 03 the length is 4, so the 2 bytes 10 03 are written.
  const uint32_t tn = tagLength == 0 ? 0 : tagLength - 2;
  const uint8_t* v = valueLength == 0 ? nullptr : values + 2;
  const uint32_t vn = valueLength == 0 ? 0 : valueLength - 2;
  const uint8_t* aid = ctx->currentContainer;
  const uint32_t aidLength = ctx->currentContainerLength;
  // Both buffers are replaced from offset 0, and the values are not touched if the tag write
  // fails.
  if (int32_t rc = UpdateBufferOnCard(ctx, aid, aidLength, kTagBuffer, t, tn, 0, true); rc != 0) return rc;
  return UpdateBufferOnCard(ctx, aid, aidLength, kValueBuffer, v, vn, 0, true);
}

int32_t DRXCARDGetStaticBuffer(PDRXCARDContext ctx, uint8_t* tags, uint32_t* tagLength, uint8_t* values,
                               uint32_t* valueLength) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  if (ctx->currentContainerLength == 0 || ctx->currentContainerLength > kMaxAid) return DRXCARD_BADAID;
  if (tagLength == nullptr || valueLength == nullptr) return DRXCARD_BADPARAM;
  if (int32_t rc = SelectCurrentContainer(ctx); rc != 0) return rc;
  try {
    gsc::WipedBytes t, v;
    const uint8_t* aid = ctx->currentContainer;
    const uint32_t aidLength = ctx->currentContainerLength;
    if (int32_t rc = ReadWholeBuffer(ctx, aid, aidLength, kTagBuffer, true, &t); rc != 0) return rc;
    if (int32_t rc = ReadWholeBuffer(ctx, aid, aidLength, kValueBuffer, true, &v); rc != 0) return rc;
    // The prefix is part of the needed room, so an empty buffer still needs 2 bytes.
    const uint32_t tNeeded = static_cast<uint32_t>(t.size()) + 2, vNeeded = static_cast<uint32_t>(v.size()) + 2;
    // Both rooms are tested before anything is copied. When one is short, only its length is
    // updated, the tag buffer's first, so a caller short on both learns the sizes one call at a
    // time.
    if (tags != nullptr && *tagLength < tNeeded) {
      *tagLength = tNeeded;
      return DRXCARD_BUFFERTOOSMALL;
    }
    if (values != nullptr && *valueLength < vNeeded) {
      *valueLength = vNeeded;
      return DRXCARD_BUFFERTOOSMALL;
    }
    auto give = [](const gsc::WipedBytes& data, uint8_t* out) {
      out[0] = static_cast<uint8_t>(data.size());
      out[1] = static_cast<uint8_t>(data.size() >> 8);
      if (!data.empty()) std::memcpy(out + 2, data.data(), data.size());
    };
    // A null pointer skips the copy, yet both lengths are set below. Passing two null pointers is
    // thus the way to ask for the sizes.
    if (tags != nullptr) give(t, tags);
    if (values != nullptr) give(v, values);
    *tagLength = tNeeded;
    *valueLength = vNeeded;
    return 0;
  } catch (const std::bad_alloc&) {
    return DRXCARD_NOMEMORY;
  }
}

// Builds the credential tag of a PKI applet from what the card reports: the counter and the key
// size give the credential id, and the attribute completes the tag.
int32_t DRXCARDGetTagFromAID(PDRXCARDContext ctx, const uint8_t* aid, uint32_t aidLength, int32_t attribute,
                             uint8_t* tag, uint32_t* length) {
  if (ctx == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  // From here on the branches set rc instead of returning, so that they all reach the selection at
  // the end.
  int32_t rc = 0;
  if (tag == nullptr) {
    *length = kCredentialTagSize;
  } else if (*length < kCredentialTagSize) {
    *length = kCredentialTagSize;
    rc = DRXCARD_BUFFERTOOSMALL;
  } else if (aid == nullptr || aidLength == 0) {
    rc = DRXCARD_BADAID;
  } else if ((rc = SelectApplet(ctx, aid, aidLength, false, false)) == 0) {
    uint32_t counter = 0;
    AppletProperties props;
    // Each step assigns rc inside the condition, so the first failure skips the rest and is the
    // code returned.
    if ((rc = ReadPkiCounter(ctx, aid, aidLength, &counter)) == 0 &&
        (rc = GetProperties(ctx, aid, aidLength, kFamilyNumberPki, &props, true)) == 0) {
      // Type 0 means that the key size has no PKI type, so no id can be formed.
      const int32_t type = gsc::PkiTypeOfKeySize(props.byte28);
      uint32_t id = 0;
      if (type == 0) {
        rc = DRXCARD_UNKNOWN_ERROR;
      } else if ((rc = gsc::ComputeCredentialId(1, type, 0, static_cast<uint8_t>(counter), &id)) == 0) {
        MakeCredentialTag(id, static_cast<uint8_t>(attribute), tag);
        *length = kCredentialTagSize;
      }
    }
  }
  // The current container stays the selected applet.
  if (ctx->currentContainerLength != 0 && ctx->currentContainerLength <= kMaxAid)
    (void)SelectApplet(ctx, ctx->currentContainer, ctx->currentContainerLength, false, false);
  // The result of selecting the container again is ignored; the caller gets the code of the tag
  // lookup.
  return rc;
}

}  // namespace tl::op
