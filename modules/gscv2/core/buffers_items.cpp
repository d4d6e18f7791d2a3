// The data items of the current container (raw values), behind the
// DRXCARDData*, ReadValue, UpdateValue, ReadTagList, CheckDataPresence,
// Get/SetStaticBuffer and GetTagFromAID entry points.
#include <cstring>
#include <new>

#include "gscv2access.h"
#include "gscv2buffers.h"
#include "gscv2items.h"

namespace tl::gsc {
namespace {

// Context and current container, the CCC, the container's card URL, selected.
int32_t CurrentCardURL(DRXCARDContext* ctx, CARD_URL* url) {
  // ctx is used without a test here, so Precheck must have passed first. The CCC is loaded before
  // the applet id is looked up, and the selection comes last because it needs the resulting URL.
  if (int32_t rc = LoadCCCFromCache(ctx, false); rc != 0) return rc;
  if (int32_t rc = GetCardURLFromAppletAid(ctx, ctx->currentContainer, ctx->currentContainerLength, url); rc != 0) {
    return rc;
  }
  return SelectCardURL(ctx, *url);
}

// Each item function that reaches the card runs this before CurrentCardURL. A length of 0 means
// that no container is current, and one above DRXCARD_ID_FIELD_SIZE is refused with the same code.
int32_t Precheck(DRXCARDContext* ctx) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  if (ctx->currentContainerLength == 0 || ctx->currentContainerLength > DRXCARD_ID_FIELD_SIZE) return DRXCARD_BADAID;
  return 0;
}

// A whole buffer (unchecked), retried once with the reported size.
int32_t WholeBuffer(DRXCARDContext* ctx, const CARD_URL& url, uint8_t kind, WipedBytes* out) {
  out->resize(kMaxBufferData);
  uint32_t length = kMaxBufferData;
  int32_t rc = ReadBufferOnCard(ctx, url, kind, out->data(), &length, 0, true);
  // *length now holds the size reported by the failed read, so the buffer is resized to it and the
  // read repeated. A second failure goes back to the caller as it is.
  if (rc == DRXCARD_BUFFERTOOSMALL) {
    out->resize(length);
    rc = ReadBufferOnCard(ctx, url, kind, out->data(), &length, 0, true);
  }
  // The buffer was sized for the largest content, so it is cut to the bytes really read. ListTags
  // would otherwise take the zeros behind them for entries.
  if (rc == 0) out->resize(length);
  return rc;
}

// The buffers and tag lists used in the bodies allocate memory. Turning bad_alloc into a return
// code here keeps it from leaving the entry points, and unwinding still runs the destructors of
// the buffers. The return type of each lambda is deduced, so its return statements must all have
// the type int32_t.
template <typename F>
int32_t Guarded(F&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return DRXCARD_NOMEMORY;
  }
}

}  // namespace

// data may be null only when length is 0. As raw is true, the bytes are stored exactly as given,
// with no flag byte and no compression.
int32_t ItemWrite(DRXCARDContext* ctx, uint8_t tag, const uint8_t* data, uint32_t length) {
  return Guarded([&] {
    if (int32_t rc = Precheck(ctx); rc != 0) return rc;
    if (data == nullptr && length > 0) return DRXCARD_BADPARAM;
    CARD_URL url{};
    if (int32_t rc = CurrentCardURL(ctx, &url); rc != 0) return rc;
    return UpdateStaticBuffer(ctx, url, tag, data, length, 0, true);
  });
}

// Mode 1 with no data asks for removal. Because raw is true, UpdateStaticBuffer answers
// DRXCARD_UNKNOWNCREDID for a tag that is not there, where a call that is not raw can return 0.
int32_t ItemDelete(DRXCARDContext* ctx, uint8_t tag) {
  return Guarded([&] {
    if (int32_t rc = Precheck(ctx); rc != 0) return rc;
    CARD_URL url{};
    if (int32_t rc = CurrentCardURL(ctx, &url); rc != 0) return rc;
    return UpdateStaticBuffer(ctx, url, tag, nullptr, 0, 1, true);
  });
}

// Returns the stored bytes as they are: an item written with a flag byte or compressed comes back
// in that form. A null out gives the size alone.
int32_t ItemRead(DRXCARDContext* ctx, uint8_t tag, uint8_t* out, uint32_t* length) {
  return Guarded([&] {
    if (int32_t rc = Precheck(ctx); rc != 0) return rc;
    if (length == nullptr) return DRXCARD_BADPARAM;
    CARD_URL url{};
    if (int32_t rc = CurrentCardURL(ctx, &url); rc != 0) return rc;
    return ReadStaticBuffer(ctx, url, tag, out, length, true);
  });
}

// Needs only the tag buffer, so no value is read. *count is the room in tags on entry and the
// number of tags on success; with tags null only the number is returned. A tag listed twice counts
// twice.
int32_t ItemTagList(DRXCARDContext* ctx, uint8_t* tags, uint32_t* count) {
  return Guarded([&] {
    if (int32_t rc = Precheck(ctx); rc != 0) return rc;
    if (count == nullptr) return DRXCARD_BADPARAM;
    CARD_URL url{};
    if (int32_t rc = CurrentCardURL(ctx, &url); rc != 0) return rc;
    WipedBytes buffer;
    if (int32_t rc = WholeBuffer(ctx, url, kTagBuffer, &buffer); rc != 0) return rc;
    std::vector<uint8_t> listed;
    (void)ListTags(buffer.data(), static_cast<uint32_t>(buffer.size()), &listed);
    if (tags != nullptr) {
      if (listed.size() > *count) return DRXCARD_BUFFERTOOSMALL;
      if (!listed.empty()) std::memcpy(tags, listed.data(), listed.size());
    }
    *count = static_cast<uint32_t>(listed.size());
    return 0;
  });
}

// present tells whether the tag is listed; cached tells whether the whole value buffer is in the
// cache, not this one item. *cached is written only when the tag is present, so the caller should
// set it beforehand.
int32_t ItemPresence(DRXCARDContext* ctx, uint8_t tag, uint32_t* present, uint32_t* cached) {
  return Guarded([&] {
    if (int32_t rc = Precheck(ctx); rc != 0) return rc;
    if (present == nullptr) return DRXCARD_BADPARAM;
    *present = 0;
    CARD_URL url{};
    if (int32_t rc = CurrentCardURL(ctx, &url); rc != 0) return rc;
    WipedBytes buffer;
    if (int32_t rc = WholeBuffer(ctx, url, kTagBuffer, &buffer); rc != 0) return rc;
    std::vector<uint8_t> listed;
    (void)ListTags(buffer.data(), static_cast<uint32_t>(buffer.size()), &listed);
    for (uint8_t t : listed) {
      if (t == tag) *present = 1;
    }
    if (*present == 1 && cached != nullptr) {
      uint8_t aca[16];
      uint32_t acaLength = sizeof aca;
      if (int32_t rc = GetACAAppletAid(ctx, aca, &acaLength); rc != 0) return rc;
      int32_t right = 201;
      if (int32_t rc = GetCardURLAPDUAccessRight(ctx, aca, acaLength, url, kCommandReadValues, &right); rc != 0) {
        return rc;
      }
      // Must follow the same rule as BufferCacheKind, or the lookup would search a different cache
      // from the one ReadBufferOnCard filled.
      const CacheKind kind = right == 200 ? kCardData : kLoginData;
      *cached = IsCacheCardURLDataPresent(ctx, url, true, CACHE_ID_APPLET_DATA, kSubValueBuffer, kind) == 0 ? 1 : 0;
    }
    return 0;
  });
}

// Hands out both buffers in the form ItemSetBuffers takes, each with its 2-byte length in front.
// Either pointer may be null to get the size alone.
int32_t ItemGetBuffers(DRXCARDContext* ctx, uint8_t* tags, uint32_t* tagLength, uint8_t* values,
                       uint32_t* valueLength) {
  return Guarded([&] {
    if (int32_t rc = Precheck(ctx); rc != 0) return rc;
    if (tagLength == nullptr || valueLength == nullptr) return DRXCARD_BADPARAM;
    CARD_URL url{};
    if (int32_t rc = CurrentCardURL(ctx, &url); rc != 0) return rc;
    WipedBytes t, v;
    // Puts the little-endian length before the data. For 300 data bytes needed is 302 and the
    // output starts with 2C 01. If the room is too small, *length is set to needed so that the
    // caller can try again.
    auto put = [](const WipedBytes& data, uint8_t* out, uint32_t* length) {
      const uint32_t needed = static_cast<uint32_t>(data.size()) + 2;
      if (out != nullptr) {
        if (*length < needed) {
          *length = needed;
          return DRXCARD_BUFFERTOOSMALL;
        }
        out[0] = static_cast<uint8_t>(data.size());
        out[1] = static_cast<uint8_t>(data.size() >> 8);
        if (!data.empty()) std::memcpy(out + 2, data.data(), data.size());
      }
      *length = needed;
      return 0;
    };
    // The tag buffer's room is checked before the value buffer is read.
    if (int32_t rc = WholeBuffer(ctx, url, kTagBuffer, &t); rc != 0) return rc;
    if (int32_t rc = put(t, tags, tagLength); rc != 0) return rc;
    if (int32_t rc = WholeBuffer(ctx, url, kValueBuffer, &v); rc != 0) return rc;
    return put(v, values, valueLength);
  });
}

// A length of 0 empties the buffer. A length of 1 is refused because it cannot hold the 2-byte
// prefix, and the lengths below are found by subtracting 2.
int32_t ItemSetBuffers(DRXCARDContext* ctx, const uint8_t* tags, uint32_t tagLength, const uint8_t* values,
                       uint32_t valueLength) {
  return Guarded([&] {
    if (ctx == nullptr) return DRXCARD_BADPARAM;
    if ((tags == nullptr && tagLength != 0) || (values == nullptr && valueLength != 0) || tagLength == 1 ||
        valueLength == 1) {
      return DRXCARD_BADPARAM;
    }
    if (int32_t rc = Precheck(ctx); rc != 0) return rc;
    CARD_URL url{};
    if (int32_t rc = CurrentCardURL(ctx, &url); rc != 0) return rc;
    // The caller's prefix is skipped, not read: UpdateBufferOnCard builds its own from the data
    // length. A tagLength of 10 gives 8 data bytes, and 2 gives an empty buffer just as 0 does.
    const uint8_t* tagData = tagLength > 0 ? tags + 2 : nullptr;
    const uint32_t tagDataLength = tagLength > 0 ? tagLength - 2 : 0;
    // The value buffer is written only over a tag buffer that was.
    if (int32_t rc = UpdateBufferOnCard(ctx, url, kTagBuffer, tagData, tagDataLength, 0, true); rc != 0) return rc;
    const uint8_t* valueData = valueLength > 0 ? values + 2 : nullptr;
    const uint32_t valueDataLength = valueLength > 0 ? valueLength - 2 : 0;
    return UpdateBufferOnCard(ctx, url, kValueBuffer, valueData, valueDataLength, 0, true);
  });
}

// Works without the card: the tag follows from the attribute alone, and aid is only checked to be
// there. A null tag asks for the size, which is 1; a *length of 0 is answered with 1 and
// DRXCARD_BUFFERTOOSMALL.
int32_t ItemTagOfAttribute(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, int32_t attribute,
                           uint8_t* tag, uint32_t* length) {
  if (ctx == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  if (aid == nullptr || aidLength == 0) return DRXCARD_BADAID;
  if (tag == nullptr) {
    *length = 1;
    return 0;
  }
  if (*length == 0) {
    *length = 1;
    return DRXCARD_BUFFERTOOSMALL;
  }
  *tag = GetV2TagFromV1Attribute(attribute);
  return 0;
}

}  // namespace tl::gsc
