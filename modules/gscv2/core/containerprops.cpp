// Properties of a container applet: GET PROPERTIES asked once per applet and
// kept whole (status word included) in the card-data cache, walked with
// bounds on every item and sub-item.
#include <cstring>

#include "gscv2rsa.h"

namespace tl::gsc {
namespace {

// Tags of the top-level items in the answer; each item is a tag byte, a length byte and the value.
constexpr uint8_t kItemAppletInfo = 0x01;
constexpr uint8_t kItemContainerId = 0x3A;
constexpr uint8_t kItemDataObject = 0x50;
constexpr uint8_t kItemPkiObject = 0x51;
constexpr uint8_t kItemSkiObject = 0x52;
// Tags of the sub-items nested in the value of a 50, 51 or 52 item, in the same tag, length, value
// form.
constexpr uint8_t kSubObjectId = 0x41;
constexpr uint8_t kSubBuffers = 0x42;
constexpr uint8_t kSubPkiKey = 0x43;
constexpr uint8_t kSubSkiKey = 0x44;

// The sub-item `tag` inside an object's value, or null.
const uint8_t* FindSub(const uint8_t* value, uint32_t length, uint8_t tag, uint32_t* subLength) {
  // The condition keeps both header bytes inside the value; a single trailing byte ends the
  // search.
  for (uint32_t pos = 0; pos + 2 <= length;) {
    const uint32_t n = value[pos + 1];
    // The loop condition guarantees pos + 2 <= length, so the subtraction cannot wrap. A sub-item
    // that claims 10 bytes with 4 left ends the search.
    if (n > length - pos - 2) return nullptr;
    if (value[pos] == tag) {
      *subLength = n;
      return value + pos + 2;
    }
    pos += 2 + n;
  }
  return nullptr;
}

// An object without a 41 sub-item, or with an identifier that is not exactly two bytes, counts as
// no match.
bool IsObjectOf(const uint8_t* value, uint32_t length, const CARD_URL& url) {
  uint32_t n = 0;
  const uint8_t* oid = FindSub(value, length, kSubObjectId, &n);
  return oid != nullptr && n == 2 && std::memcmp(oid, url.objectId, 2) == 0;
}

void Set(uint32_t* out, uint32_t value) {
  if (out != nullptr) *out = value;
}

// Takes the sub-items of the card URL's object from one 50/51/52 item.
int32_t TakeObject(uint8_t tag, const uint8_t* value, uint32_t length, const CardURLPropertyOutputs& out) {
  uint32_t n = 0;
  // One property byte, then two little-endian sizes: 00 00 04 00 08 gives property 0, tag size
  // 0x400 and value size 0x800. A shorter sub-item leaves the outputs as they were.
  if (const uint8_t* b = FindSub(value, length, kSubBuffers, &n); b != nullptr && n >= 5) {
    Set(out.firstBufferProperty, b[0]);
    Set(out.tagBufferSize, static_cast<uint32_t>(b[1] | b[2] << 8));
    Set(out.valueBufferSize, static_cast<uint32_t>(b[3] | b[4] << 8));
  }
  if (tag == kItemPkiObject) {
    if (const uint8_t* k = FindSub(value, length, kSubPkiKey, &n); k != nullptr && n >= 3) {
      // The card's byte counts in units of eight: 32 becomes 256.
      Set(out.keySize, k[1] * 8u);
      Set(out.keyPresent, k[2]);
    }
  } else if (tag == kItemSkiObject) {
    if (const uint8_t* k = FindSub(value, length, kSubSkiKey, &n); k != nullptr && n >= 3) {
      Set(out.skiFlag0, k[0] & 1u);
      Set(out.skiFlag1, (k[0] >> 1) & 1u);
      Set(out.skiFlag2, (k[0] >> 2) & 1u);
      Set(out.keySize, k[1] * 8u);
      Set(out.keyPresent, k[2]);
      // The key type is checked only for a caller that asks for it; the outputs set above stay
      // written when it is refused.
      if (out.skiKeyType != nullptr) {
        if (k[1] != 1 && k[1] != 2) return DRXCARD_BADPARAM;
        *out.skiKeyType = k[1];
      }
    }
  }
  return 0;
}

// GET PROPERTIES of the selected card URL (P1 40, else P1 01) into answer.
int32_t AskProperties(DRXCARDContext* ctx, const CARD_URL& url, uint8_t* answer, uint32_t* length) {
  if (int32_t rc = SelectCardURL(ctx, url); rc != 0) return rc;
  return GetAppletProperties(ctx, answer, length);
}

}  // namespace

// Takes the answer from the cache or, failing that, from the card, then walks its items. An output
// for which no item is found keeps the caller's value, so callers preset the ones they must tell
// apart.
int32_t GetProperties(DRXCARDContext* ctx, const CARD_URL& url, const CardURLPropertyOutputs& out) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  if (out.containerId != nullptr && out.containerIdLength == nullptr) return DRXCARD_BADPARAM;
  uint8_t answer[kApduBufferSize];
  uint32_t length = sizeof answer;
  // A cached record without room for the two status bytes counts as a miss, which keeps length - 2
  // below from wrapping for it.
  if (GetCacheCardURLData(ctx, url, false, CACHE_ID_APPLET_DATA, kSubProperties, kCardData, answer, &length) != 0 ||
      length < 2 || length > sizeof answer) {
    // The cache call may have changed the length, so the full capacity is restored before the card
    // is asked.
    length = sizeof answer;
    if (int32_t rc = AskProperties(ctx, url, answer, &length); rc != 0) return rc;
    (void)SetCacheCardURLData(ctx, url, false, CACHE_ID_APPLET_DATA, kSubProperties, kCardData, answer, length);
  }

  // The caller's room, before the access-control applet's AID fills it.
  const uint32_t room = out.containerIdLength != nullptr ? *out.containerIdLength : 0;
  // The access-control applet's AID is the default; a container id item found later in the walk
  // replaces it.
  if (out.containerId != nullptr) {
    if (int32_t rc = GetACAAppletAid(ctx, out.containerId, out.containerIdLength); rc != 0) return rc;
  }
  const uint32_t items = length - 2;
  for (uint32_t pos = 0; pos + 2 <= items;) {
    const uint8_t tag = answer[pos];
    const uint32_t n = answer[pos + 1];
    if (n > items - pos - 2) break;  // an item past the status word ends the walk
    const uint8_t* value = answer + pos + 2;
    switch (tag) {
      case kItemAppletInfo:
        // Byte 0 is skipped and bytes 1 to 4 are little-endian. The last one is widened before its
        // shift because 0x80 << 24 does not fit an int.
        if (n >= 5) {
          Set(out.appletVersion,
              static_cast<uint32_t>(value[1] | value[2] << 8 | value[3] << 16) | static_cast<uint32_t>(value[4]) << 24);
        }
        break;
      case kItemContainerId:
        if (out.containerIdLength != nullptr) {
          if (out.containerId != nullptr) {
            // The length output now holds the AID's length, so the check uses the saved room: with
            // room 32 and an 8-byte AID, a 16-byte identifier still fits.
            if (room < n) {
              *out.containerIdLength = n;
              return DRXCARD_BUFFERTOOSMALL;
            }
            std::memcpy(out.containerId, value, n);
          }
          *out.containerIdLength = n;
        }
        break;
      case kItemDataObject:
      case kItemPkiObject:
      case kItemSkiObject:
        // The answer covers the whole applet, so objects belonging to other card URLs are passed
        // over.
        if (IsObjectOf(value, n, url)) {
          if (int32_t rc = TakeObject(tag, value, n, out); rc != 0) return rc;
        }
        break;
      default:
        break;
    }
    pos += 2 + n;
  }
  return 0;
}

}  // namespace tl::gsc
