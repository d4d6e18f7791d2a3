// Card URLs of credentials and services, and the item writes that creating
// and deleting credentials make.
#include <cstring>

#include "gscv2access.h"
#include "gscv2buffers.h"
#include "gscv2credentials.h"
#include "gscv2rsa.h"

namespace tl::gsc {
namespace {

// Sets the length to the buffer size itself, so callers may pass in any value.
int32_t AcaOf(DRXCARDContext* ctx, uint8_t aca[16], uint32_t* acaLength) {
  *acaLength = 16;
  return GetACAAppletAid(ctx, aca, acaLength);
}

}  // namespace

// Collects the containers of a service that support all four rights. r1 to r4 apply to update
// tags, update values, read tags and read values, in that order. With a null array it only counts.
int32_t GetStaticCardURLList(DRXCARDContext* ctx, int32_t service, int32_t r1, int32_t r2, int32_t r3, int32_t r4,
                             CARD_URL* array, uint32_t* count) {
  if (ctx == nullptr || count == nullptr) return DRXCARD_BADPARAM;
  // The room is saved before the count is cleared, so that an early error reports 0 entries.
  const uint32_t capacity = array != nullptr ? *count : 0;
  *count = 0;
  uint8_t aca[16];
  uint32_t acaLength = 0;
  if (int32_t rc = AcaOf(ctx, aca, &acaLength); rc != 0) return rc;
  const DataModelInfo* model = DataModelOf(ContextCcc(ctx).Header().dataModel);
  if (model == nullptr) return DRXCARD_NOTSUPPORTED;
  const struct {
    uint32_t command;
    int32_t right;
  } checks[] = {{kCommandUpdateTags, r1}, {kCommandUpdateValues, r2}, {kCommandReadTags, r3}, {kCommandReadValues, r4}};
  uint32_t found = 0;
  for (const ServiceInfo& s : model->services) {
    if (s.serviceId != service) continue;
    CARD_URL url{};
    // A container of the data model for which no URL is found is left out, while a failed rights
    // check below ends the call.
    if (GetCardURLFromOID(ctx, s.objectId, &url) != 0) continue;
    bool admitted = true;
    for (const auto& c : checks) {
      uint32_t flag = 0;
      if (int32_t rc = IsAccessRightSupportedByCardURLAPDU(ctx, aca, acaLength, url, c.command, c.right, &flag);
          rc != 0)
        return rc;
      if (flag == 0) {
        admitted = false;
        break;
      }
    }
    if (!admitted) continue;
    if (array != nullptr) {
      // The count answered here is the number of entries filled, not the total. With room for one
      // and two matches it returns 1 with the first in place, which GetStaticCardURL depends on.
      if (found >= capacity) {
        *count = found;
        return DRXCARD_BUFFERTOOSMALL;
      }
      array[found] = url;
    }
    ++found;
  }
  *count = found;
  return 0;
}

int32_t GetStaticCardURL(DRXCARDContext* ctx, int32_t service, int32_t r1, int32_t r2, int32_t r3, int32_t r4,
                         CARD_URL* out) {
  if (ctx == nullptr || out == nullptr) return DRXCARD_BADPARAM;
  CARD_URL first{};
  uint32_t count = 1;
  const int32_t rc = GetStaticCardURLList(ctx, service, r1, r2, r3, r4, &first, &count);
  // With room for one entry, too small a buffer just means that several containers match.
  if (rc == DRXCARD_BUFFERTOOSMALL && count >= 1) {
    *out = first;  // more than one: the first
    return 0;
  }
  if (rc != 0) return rc;
  if (count == 0) {
    *out = CARD_URL{};
    return DRXCARD_BADAID;
  }
  *out = first;
  return 0;
}

// Attribute -1 asks for the URL alone, and only then may the tag pointer be null.
int32_t GetCardURLFromCredential(DRXCARDContext* ctx, uint32_t credentialId, int32_t attribute, CARD_URL* out,
                                 uint8_t* tag) {
  if (ctx == nullptr || out == nullptr) return DRXCARD_BADPARAM;
  if (attribute != -1 && tag == nullptr) return DRXCARD_BADPARAM;
  const uint32_t family = credentialId >> 24;
  if (family == DRXCARD_FAMILY_SKI || family == DRXCARD_FAMILY_PKI) {
    // The low two bytes are the object id in card order: 0x01140102 gives 01 02.
    const uint8_t oid[2] = {static_cast<uint8_t>(credentialId >> 8), static_cast<uint8_t>(credentialId)};
    if (int32_t rc = GetCardURLFromOID(ctx, oid, out); rc != 0) return rc;
    if (attribute != -1) *tag = GetV2TagFromV1Attribute(attribute);
    return 0;
  }
  if (family == DRXCARD_FAMILY_STATIC) {
    // Reverses the packing of the access byte, update code in the low nibble and read code in the
    // high one. 0x02396691 gives 6 for both, 0x02390691 gives read 0 and update 6.
    const uint32_t access = (credentialId >> 8) & 0xFF;
    const int32_t service = GetV2ServiceFromType((credentialId >> 16) & 0xFF);
    const int32_t update = RightOfAccessNibble(access & 0x0F);
    const int32_t read = RightOfAccessNibble(access >> 4);
    // Only the rights on values are matched, as the identifier holds no others. They tell apart
    // two containers of one service that both hold tag 0x91.
    if (int32_t rc = GetStaticCardURL(ctx, service, -1, update, -1, read, out); rc != 0) return rc;
    if (attribute != -1) {
      // The URL is already filled in when this attribute is refused.
      if (attribute == 201) {
        *tag = 0;
        return DRXCARD_UNKNOWNCREDID;
      }
      *tag = static_cast<uint8_t>(credentialId);
    }
    return 0;
  }
  return 0;
}

int32_t UpdateStaticValue(DRXCARDContext* ctx, const CARD_URL& url, uint8_t tag, const uint8_t* value,
                          uint32_t length, bool del) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  uint8_t aca[16];
  uint32_t acaLength = 0;
  if (int32_t rc = AcaOf(ctx, aca, &acaLength); rc != 0) return rc;
  int32_t readRight = 201;
  if (int32_t rc = GetCardURLAPDUAccessRight(ctx, aca, acaLength, url, kCommandReadValues, &readRight); rc != 0)
    return rc;
  // Stops before anything is written, for deletions as well as updates.
  if (readRight == 201) return DRXCARD_UNKNOWNATT;
  // The buffer write drops the item's decoded copy from both caches, so the
  // next read takes the value from the card.
  return UpdateStaticBuffer(ctx, url, tag, del ? nullptr : value, del ? 0 : length, del ? 1 : 0, false);
}

int32_t RemovePKIObject(DRXCARDContext* ctx, const CARD_URL& url, int32_t type) {
  // The key goes first; if that fails, the items that belong to it stay untouched.
  if (int32_t rc = UpdateRSABlob(ctx, url, static_cast<uint32_t>(type), nullptr, 0, false); rc != 0) return rc;
  for (uint8_t tag : {0x70, 0x71, 0x72, 0xFE, 0x67, 0x64, 0x68, 0x69, 0xDC}) {
    const int32_t rc = UpdateStaticValue(ctx, url, tag, nullptr, 0, true);
    // DRXCARD_UNKNOWNCREDID doesn't stop the loop, so one missing item can't keep the later tags
    // from being removed. Other errors end it and leave the remaining tags in place.
    if (rc != 0 && rc != DRXCARD_UNKNOWNCREDID) return rc;
  }
  return 0;
}

int32_t RemoveSKIObject(DRXCARDContext* ctx, const CARD_URL& url) {
  // Key before items, as in RemovePKIObject; the null pointer and zero length stand for a key
  // without content.
  if (int32_t rc = UpdateKey(ctx, 0x83, 0x01, url, nullptr, 0, false); rc != 0) return rc;
  for (uint8_t tag : {0x92, 0x93, 0x94, 0x95, 0x96}) {
    const int32_t rc = UpdateStaticValue(ctx, url, tag, nullptr, 0, true);
    if (rc != 0 && rc != DRXCARD_UNKNOWNCREDID) return rc;
  }
  return 0;
}

}  // namespace tl::gsc
