// The card capability container: read from the CCC applet or the per-card
// registry copy, kept parsed in the profile area, searched by object id,
// container AID, service and application type.
#include <cstring>
#include <new>
#include <vector>

#include "gscv2core.h"

namespace tl::gsc {
namespace {

constexpr uint8_t kTagBuffer = 1;
constexpr uint8_t kValueBuffer = 2;
// The largest size that the two-byte length in front of a card buffer can express; lengths
// reported by the registry are held to the same limit.
constexpr uint32_t kMaxBufferLength = 0xFFFF;

// Tries the AID remembered for this card first, and any failure there just leads on to the
// configured list. In the list, DRXCARD_BADAID moves on to the next entry while another error ends
// the search. The AID that works is remembered for the next call, and a failed registry write does
// not matter.
int32_t SelectCccApplet(DRXCARDContext* ctx) {
  AidRecord rec{};
  if (ReadCCCContainerFromRegistry(ctx, &rec) == 0 && rec.length <= kMaxCardManagerAid &&
      SelectApplet(ctx, rec.aid, rec.length, false, true) == 0)
    return 0;
  const auto& list = Config().cccAids;
  if (list.empty()) return 0;  // read from the applet that is selected
  for (const AidRecord& aid : list) {
    const int32_t rc = SelectApplet(ctx, aid.aid, aid.length, false, true);
    if (rc == DRXCARD_BADAID) continue;
    if (rc != 0) return rc;
    (void)WriteCCCContainerInRegistry(ctx, aid);
    return 0;
  }
  return DRXCARD_WRONGCARDEDGE;
}

}  // namespace

// Each of the two card buffers starts with its length in two bytes, low byte first, and the
// contents follow from offset 2. A null tags or values pointer skips that buffer's contents, but
// both lengths are still reported and checked against the given capacities.
int32_t ReadCCCOnCard(DRXCARDContext* ctx, uint8_t* tags, uint32_t* tagLength, uint8_t* values,
                      uint32_t* valueLength) {
  if (ctx == nullptr || tagLength == nullptr || valueLength == nullptr) return DRXCARD_BADPARAM;
  if (int32_t rc = SelectCccApplet(ctx); rc != 0) return rc;
  uint8_t prefix[2];
  if (int32_t rc = ReadBufferBlock(ctx, kTagBuffer, 0, 2, prefix); rc != 0) return rc;
  // For example, the bytes FA 00 give 250.
  const uint32_t tagSize = static_cast<uint32_t>(prefix[0] | prefix[1] << 8);
  if (int32_t rc = ReadBufferBlock(ctx, kValueBuffer, 0, 2, prefix); rc != 0) return rc;
  const uint32_t valueSize = static_cast<uint32_t>(prefix[0] | prefix[1] << 8);
  // Both needed lengths are reported even if only one buffer is too small, so a caller can enlarge
  // both and succeed on the second call.
  if (tagSize > *tagLength) {
    *tagLength = tagSize;
    *valueLength = valueSize;
    return DRXCARD_BUFFERTOOSMALL;
  }
  if (valueSize > *valueLength) {
    *tagLength = tagSize;
    *valueLength = valueSize;
    return DRXCARD_BUFFERTOOSMALL;
  }
  *tagLength = tagSize;
  *valueLength = valueSize;
  if (tags != nullptr) {
    if (int32_t rc = ReadBufferBlocks(ctx, kTagBuffer, 2, tagSize, tags); rc != 0) return rc;
  }
  if (values != nullptr) {
    if (int32_t rc = ReadBufferBlocks(ctx, kValueBuffer, 2, valueSize, values); rc != 0) return rc;
  }
  return 0;
}

// Takes the container from the registry copy, or from the card when the load is forced or the copy
// cannot be read, and parses it into the profile area. Data read from the card is written back to
// the registry for later loads. Without a card identifier it returns 0 and leaves the area
// untouched.
int32_t LoadCCCFromCache(DRXCARDContext* ctx, bool force) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  if (ctx->cuidLength == 0) return 0;
  // Cleared before anything can fail, so a failed load does not leave an earlier card's container
  // behind.
  std::memset(CccArea(ctx), 0, CccRoom(ctx));
  std::vector<uint8_t> tags, values;
  try {
    tags.resize(kMaxCccBuffer);
    values.resize(kMaxCccBuffer);
  } catch (const std::bad_alloc&) {
    return DRXCARD_NOMEMORY;
  }
  uint32_t tagLength = static_cast<uint32_t>(tags.size());
  uint32_t valueLength = static_cast<uint32_t>(values.size());
  bool loaded = false;
  if (!force) {
    int32_t rc = ReadCCCFromRegistry(ctx, tags.data(), &tagLength, values.data(), &valueLength);
    // These lengths come from the registry, so they are limited before memory is sized by them. A
    // larger claim falls through to the card.
    if (rc == DRXCARD_BUFFERTOOSMALL && tagLength <= kMaxBufferLength && valueLength <= kMaxBufferLength) {
      tags.resize(tagLength);
      values.resize(valueLength);
      rc = ReadCCCFromRegistry(ctx, tags.data(), &tagLength, values.data(), &valueLength);
    }
    loaded = rc == 0;
  }
  if (!loaded) {
    // The registry attempt may have overwritten the lengths; they must state the real capacities
    // again before the card read.
    tagLength = static_cast<uint32_t>(tags.size());
    valueLength = static_cast<uint32_t>(values.size());
    int32_t rc = ReadCCCOnCard(ctx, tags.data(), &tagLength, values.data(), &valueLength);
    // No limit is needed here, because the lengths come from two-byte fields and cannot exceed
    // 65535.
    if (rc == DRXCARD_BUFFERTOOSMALL) {
      tags.resize(tagLength);
      values.resize(valueLength);
      rc = ReadCCCOnCard(ctx, tags.data(), &tagLength, values.data(), &valueLength);
    }
    if (rc != 0) return rc;
    (void)WriteCCCInRegistry(ctx, tags.data(), tagLength, values.data(), valueLength);
  }
  uint32_t room = CccRoom(ctx);
  // A failed parse may leave part of its result, so the area is wiped again. This also applies to
  // a registry copy that was readable but malformed: the load ends here without trying the card.
  if (LoadCCCFromGSC_ISBuffer(tags.data(), tagLength, values.data(), valueLength, CccArea(ctx), &room) != 0) {
    std::memset(CccArea(ctx), 0, CccRoom(ctx));
    return DRXCARD_WRONGCARDEDGE;
  }
  return 0;
}

// The first entry in container order wins if several share the object id.
int32_t GetCardURLFromOID(const DRXCARDContext* ctx, const uint8_t oid[2], CARD_URL* out) {
  if (ctx == nullptr || out == nullptr || oid == nullptr) return DRXCARD_BADPARAM;
  CccView view = ContextCcc(ctx);
  for (uint32_t i = 0; i < view.Count(); ++i) {
    CARD_URL url = view.Url(i);
    if (std::memcmp(url.objectId, oid, 2) == 0) {
      *out = url;
      return 0;
    }
  }
  return DRXCARD_BADAID;
}

// A container AID is the 5-byte RID followed by the 2-byte object id: A0 00 00 00 79 02 01 matches
// RID A000000079 and object 0201. The application id takes no part, and other lengths are refused.
int32_t GetCardURLFromAppletAid(const DRXCARDContext* ctx, const uint8_t* aid, uint32_t length, CARD_URL* out) {
  if (ctx == nullptr || out == nullptr) return DRXCARD_BADPARAM;
  if (length != 7 || aid == nullptr) return DRXCARD_BADAID;
  CccView view = ContextCcc(ctx);
  for (uint32_t i = 0; i < view.Count(); ++i) {
    CARD_URL url = view.Url(i);
    if (std::memcmp(url.rid, aid, 5) == 0 && std::memcmp(url.objectId, aid + 5, 2) == 0) {
      *out = url;
      return 0;
    }
  }
  return DRXCARD_BADAID;
}

// Services are not stored in the container. They come from the table of the data model named in
// its header, joined to each card URL by object id.
int32_t GetCardURLFromService(const DRXCARDContext* ctx, int32_t service, CARD_URL* out) {
  if (ctx == nullptr || out == nullptr) return DRXCARD_BADPARAM;
  CccView view = ContextCcc(ctx);
  const DataModelInfo* model = DataModelOf(view.Header().dataModel);
  if (model == nullptr) return DRXCARD_NOTSUPPORTED;
  for (uint32_t i = 0; i < view.Count(); ++i) {
    CARD_URL url = view.Url(i);
    for (const ServiceInfo& s : model->services) {
      if (std::memcmp(s.objectId, url.objectId, 2) != 0) continue;
      if (s.serviceId == service) {
        *out = url;
        return 0;
      }
      break;  // only the first service of this object id counts
    }
  }
  return DRXCARD_BADAID;
}

// The index is the caller's cursor: start it at 0 and pass it back unchanged until the call fails.
// It moves on before the type test, so skipped entries are not seen again, and it ends equal to
// the entry count. Type -1 accepts each entry.
int32_t GetNextCardURL(const DRXCARDContext* ctx, int32_t type, uint32_t* index, CARD_URL* out) {
  if (ctx == nullptr || index == nullptr || out == nullptr) return DRXCARD_BADPARAM;
  CccView view = ContextCcc(ctx);
  while (*index < view.Count()) {
    CARD_URL url = view.Url(*index);
    ++*index;
    if (type == -1 || url.appType == type) {
      *out = url;
      return 0;
    }
  }
  return DRXCARD_BADAID;
}

// Only the object id of the URL is used, and the first service listed for it decides. A service
// without a label gives DRXCARD_NOTSUPPORTED.
int32_t GetPKILabelFromOID(const DRXCARDContext* ctx, const CARD_URL& url, char* text, size_t textSize) {
  if (ctx == nullptr || text == nullptr) return DRXCARD_BADPARAM;
  const DataModelInfo* model = DataModelOf(ContextCcc(ctx).Header().dataModel);
  if (model == nullptr) return DRXCARD_NOTSUPPORTED;
  for (const ServiceInfo& s : model->services) {
    if (std::memcmp(s.objectId, url.objectId, 2) != 0) continue;
    const char* label = nullptr;
    switch (s.serviceId) {
      case 9:
      case 17: label = "ID Certificate"; break;
      case 10:
      case 18: label = "Encryption Certificate"; break;
      case 11:
      case 16: label = "Signature Certificate"; break;
      default: return DRXCARD_NOTSUPPORTED;
    }
    // The terminating zero counts: "Signature Certificate" has 21 characters and needs 22 bytes.
    if (std::strlen(label) + 1 > textSize) return DRXCARD_BUFFERTOOSMALL;
    std::memcpy(text, label, std::strlen(label) + 1);
    return 0;
  }
  return DRXCARD_NOTSUPPORTED;
}

// A table is needed because the mapping is not a plain conversion: 100 is 0x64 and stays so, but
// 102 (0x66) becomes 0x70 and 154 (0x9A) becomes 0x95. An attribute outside the table gives 0.
uint8_t GetV2TagFromV1Attribute(int32_t attribute) {
  struct Row {
    int32_t attribute;
    uint8_t tag;
  };
  static constexpr Row kTags[] = {
      {100, 0x64}, {102, 0x70}, {103, 0x67}, {104, 0x68}, {105, 0x69}, {114, 0x72},
      {152, 0x92}, {153, 0x93}, {154, 0x95}, {157, 0x96}, {158, 0x94},
  };
  for (const auto& row : kTags) {
    if (row.attribute == attribute) return row.tag;
  }
  return 0;
}

}  // namespace tl::gsc
