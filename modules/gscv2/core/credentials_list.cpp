// The credential list of each family: built from the containers' tag
// buffers, kept as one card-data cache item per family.
#include <cstring>

#include "gscv2access.h"
#include "gscv2buffers.h"
#include "gscv2credentials.h"
#include "gscv2pin.h"
#include "gscv2rsa.h"

namespace tl::gsc {
namespace {

constexpr uint32_t kPinPresenceSub = 0x900;
constexpr int kAppTypeSki = 2;
constexpr int kAppTypePki = 4;

// Stores the identifier low byte first, so 0x01140102 becomes 02 01 14 01. A list is therefore a
// multiple of four bytes long, which GetFamilyCredentialList checks before it serves a cached one.
void Append(std::vector<uint8_t>* list, uint32_t id) {
  for (int i = 0; i < 4; ++i) list->push_back(static_cast<uint8_t>(id >> (8 * i)));
}

// Every container of an application type whose tag buffer holds `marker`
// adds (family, type, object id).
int32_t KeyFamily(DRXCARDContext* ctx, int32_t family, std::vector<uint8_t>* list) {
  const int appType = family == DRXCARD_FAMILY_PKI ? kAppTypePki : kAppTypeSki;
  const uint8_t marker = family == DRXCARD_FAMILY_PKI ? kTagPkiPresent : kTagSkiPresent;
  // The loop has no step of its own: GetNextCardURL gets the index by address to move it on.
  // DRXCARD_BADAID is the normal end of the walk, so the list gathered so far counts as complete.
  for (uint32_t index = 0;;) {
    CARD_URL url{};
    const int32_t next = GetNextCardURL(ctx, appType, &index, &url);
    if (next == DRXCARD_BADAID) return 0;
    if (next != 0) return next;
    uint32_t keyBytes = 0, skiFlag = 0;
    // A container whose key properties can't be read is passed over, whereas a failed read or walk
    // of its tag buffer further down ends the whole list with that error.
    if (ReadKeyProperties(ctx, url, &keyBytes, &skiFlag) != 0) continue;
    int32_t type = 0;
    if (family == DRXCARD_FAMILY_PKI) {
      type = PkiTypeOfKeySize(keyBytes);
      // One key size without a PKI type fails the whole family rather than leaving that container
      // out.
      if (type == 0) return DRXCARD_BADPARAM;
    } else {
      type = skiFlag != 0 ? 23 : 22;
    }
    std::vector<uint8_t> buffer;
    if (int32_t rc = ReadWholeBuffer(ctx, url, kTagBuffer, &buffer); rc != 0) return rc;
    std::vector<uint8_t> tags;
    if (int32_t rc = WalkTagBuffer(buffer.data(), static_cast<uint32_t>(buffer.size()), &tags); rc != 0) return rc;
    for (uint8_t tag : tags) {
      if (tag != marker) continue;
      uint32_t id = 0;
      // The marker tag only decides whether the container counts; the identifier carries its
      // object id. Type 20 with object id 01 02 gives 0x01140102.
      if (int32_t rc = ComputeCredentialId(family, type, url.objectId[0], url.objectId[1], &id); rc != 0) return rc;
      Append(list, id);
    }
  }
}

int32_t StaticFamily(DRXCARDContext* ctx, std::vector<uint8_t>* list) {
  // These data models get one fixed identifier, and none of their containers is read.
  if (IsCacOrPiv(ctx)) {
    Append(list, kCacPivStaticId);
    return 0;
  }
  uint8_t aca[16];
  uint32_t acaLength = sizeof aca;
  if (int32_t rc = GetACAAppletAid(ctx, aca, &acaLength); rc != 0) return rc;
  // The service order fixes the list order: GC-User entries come before those of GC-Object.
  for (int32_t service : {kServiceGcUser, kServiceGcObject}) {
    std::vector<CARD_URL> urls;
    if (int32_t rc = StaticContainers(ctx, service, &urls); rc != 0) return rc;
    for (const CARD_URL& url : urls) {
      std::vector<uint8_t> buffer;
      if (int32_t rc = ReadWholeBuffer(ctx, url, kTagBuffer, &buffer); rc != 0) return rc;
      int32_t update = 201, read = 201;
      // The two rights belong to the container, so its entries share one access byte. Read right
      // 200 and update right 206 give 0x06, and tag 0x91 of type 57 becomes 0x02390691.
      // GetCardURLFromCredential later uses this byte to find the container again.
      if (int32_t rc = GetCardURLAPDUAccessRight(ctx, aca, acaLength, url, kCommandUpdateValues, &update); rc != 0)
        return rc;
      if (int32_t rc = GetCardURLAPDUAccessRight(ctx, aca, acaLength, url, kCommandReadValues, &read); rc != 0)
        return rc;
      std::vector<uint8_t> tags;
      if (int32_t rc = WalkTagBuffer(buffer.data(), static_cast<uint32_t>(buffer.size()), &tags); rc != 0) return rc;
      for (uint8_t tag : tags) {
        const int32_t type = StaticTypeOfTag(service, tag);
        // Tags that mean nothing for this service are left out without an error.
        if (type == 0) continue;
        uint32_t id = 0;
        if (int32_t rc = ComputeCredentialId(DRXCARD_FAMILY_STATIC, type, StaticAccessByte(read, update), tag, &id);
            rc != 0)
          return rc;
        Append(list, id);
      }
    }
  }
  return 0;
}

int32_t PinFamily(DRXCARDContext* ctx, std::vector<uint8_t>* list) {
  uint8_t aca[16];
  uint32_t acaLength = sizeof aca;
  if (int32_t rc = GetACAAppletAid(ctx, aca, &acaLength); rc != 0) return rc;
  uint32_t word = 0;
  uint32_t length = sizeof word;
  // The cached word is taken only if it is exactly four bytes long; otherwise presence is worked
  // out again and stored for the next call.
  if (GetCacheAppletData(ctx, aca, acaLength, CACHE_ID_APPLET_DATA, kPinPresenceSub, kCardData,
                         reinterpret_cast<uint8_t*>(&word), &length) != 0 ||
      length != sizeof word) {
    // Every answer except DRXCARD_NOTINITIALIZED counts as present, so a PIN that exists but has
    // not been verified is still listed.
    word = IsPinVerified(ctx, nullptr) != DRXCARD_NOTINITIALIZED ? 1 : 0;
    (void)SetCacheAppletData(ctx, aca, acaLength, CACHE_ID_APPLET_DATA, kPinPresenceSub, kCardData,
                             reinterpret_cast<const uint8_t*>(&word), sizeof word);
  }
  if (word == 1) Append(list, kPinCredentialId);
  return 0;
}

}  // namespace

bool IsCacOrPiv(const DRXCARDContext* ctx) {
  const uint8_t model = ContextCcc(ctx).Header().dataModel;
  return model == 0x02 || model == 0x10;
}

int32_t ReadWholeBuffer(DRXCARDContext* ctx, const CARD_URL& url, uint8_t kind, std::vector<uint8_t>* out) {
  WipedBytes buffer(kFirstBufferTry);
  uint32_t length = kFirstBufferTry;
  int32_t rc = ReadBufferOnCard(ctx, url, kind, buffer.data(), &length, 0, false);
  // The first try reports the length it needs, and the second runs with exactly that much room. If
  // that is again too small, the error goes to the caller.
  if (rc == DRXCARD_BUFFERTOOSMALL) {
    buffer.resize(length);
    rc = ReadBufferOnCard(ctx, url, kind, buffer.data(), &length, 0, false);
  }
  if (rc != 0) return rc;
  // Checked before the copy, which would otherwise read past the end of the buffer.
  if (length > buffer.size()) return DRXCARD_CORRUPTEDCARD;
  out->assign(buffer.data(), buffer.data() + length);
  return 0;
}

int32_t StaticContainers(DRXCARDContext* ctx, int32_t service, std::vector<CARD_URL>* out) {
  CARD_URL urls[kMaxStaticContainers];
  uint32_t count = kMaxStaticContainers;
  // The rights stand in the order update tags, update values, read tags, read values. Asking 208
  // for the values admits containers read with 200 as well as with 206. More matches than
  // kMaxStaticContainers end in DRXCARD_BUFFERTOOSMALL, not in a shortened list.
  if (int32_t rc = GetStaticCardURLList(ctx, service, -1, -1, 200, 208, urls, &count); rc != 0) return rc;
  out->assign(urls, urls + count);
  return 0;
}

// Writes an empty item. GetFamilyCredentialList refuses a cached length of 0, so the next request
// builds the list anew.
void ClearFamilyList(DRXCARDContext* ctx, int32_t family) {
  (void)CacheWriteItem(ctx, kCardData, FamilyCacheId(family), nullptr, 0);
}

int32_t GetFamilyCredentialList(DRXCARDContext* ctx, int32_t family, uint8_t* out, uint32_t* length) {
  if (ctx == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  const uint32_t item = FamilyCacheId(family);
  {
    WipedBytes cached(kFirstBufferTry);
    uint32_t cachedLength = kFirstBufferTry;
    if (CacheReadItem(ctx, kCardData, item, cached.data(), &cachedLength) == 0 && cachedLength > 0 &&
        cachedLength <= kFirstBufferTry && cachedLength % 4 == 0) {
      return AnswerBytes(cached.data(), cachedLength, out, length);
    }
  }
  std::vector<uint8_t> list;
  uint8_t aca[16];
  uint32_t acaLength = sizeof aca;
  if (int32_t rc = GetACAAppletAid(ctx, aca, &acaLength); rc != 0) return rc;
  int32_t rc = 0;
  switch (family) {
    case DRXCARD_FAMILY_PKI:
    case DRXCARD_FAMILY_SKI: rc = KeyFamily(ctx, family, &list); break;
    case DRXCARD_FAMILY_STATIC: rc = StaticFamily(ctx, &list); break;
    case DRXCARD_FAMILY_PIN: rc = PinFamily(ctx, &list); break;
    // An unknown family is no error here: it yields an empty list and success.
    default: break;
  }
  if (rc != 0) return rc;
  const uint32_t built = static_cast<uint32_t>(list.size());
  // Only a call that brings a large enough buffer stores the list. A size query with a null buffer
  // builds it, answers the length in bytes and leaves the cache as it was.
  if (out != nullptr) {
    if (*length < built) {
      *length = built;
      return DRXCARD_BUFFERTOOSMALL;
    }
    if (built > 0) std::memcpy(out, list.data(), built);
    (void)CacheWriteItem(ctx, kCardData, item, list.data(), built);
  }
  *length = built;
  return 0;
}

// Type -1 keeps the list order, while a given type returns its matches last first. Identifiers
// 0x0114000A, 0x0115000B, 0x0114000C filtered by type 20 give 0x0114000C, then 0x0114000A.
// Trailing bytes short of a full identifier are ignored.
std::vector<uint32_t> GetCredentialListByType(const uint8_t* list, uint32_t length, int32_t type) {
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; list != nullptr && i < length / 4; ++i) ids.push_back(GetCredentialId(list, i));
  if (type == -1) return ids;
  std::vector<uint32_t> kept;
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    if (static_cast<int32_t>((*it >> 16) & 0xFF) == type) kept.push_back(*it);
  }
  return kept;
}

}  // namespace tl::gsc
