// Applet and card-URL selection, remembered in the card-data cache so that a
// selection already in place costs no command; the card manager and its
// lock state.
#include <cstring>

#include "gscv2core.h"

namespace tl::gsc {
namespace {

constexpr uint16_t kSwOk = 0x9000;
// For the card manager 62 83 is a lock state worth recording; for other applets
// SelectAppletWithoutCache turns it into an error.
constexpr uint16_t kSwLocked = 0x6283;
// Stored under kSubAppletNotFound. Readers demand a length of exactly 1 and this value, so other
// content does not count as a mark.
constexpr uint8_t kNotFoundMark = '1';

bool HasDataHandle(const DRXCARDContext* ctx) { return ctx->dataCacheHandle != DRXCARD_NO_CACHE_HANDLE; }

// The state is stored as the four bytes of the host's uint32_t, and GetCardManagerState copies
// them back the same way. A failed write is ignored, because the state can be asked from the card
// again.
void WriteState(DRXCARDContext* ctx, uint32_t state) {
  if (!HasDataHandle(ctx)) return;
  (void)CacheWriteItem(ctx, kCardData, CACHE_ID_CM_STATE, reinterpret_cast<const uint8_t*>(&state), sizeof state);
}

// Tells whether the object needs a SELECT of its own after the applet: not for the ID FF FF, and
// not when it equals the applet's own ID. With appId 02 00, objectId 02 01 gives true and 02 00
// gives false.
bool ObjectDiffers(const CARD_URL& url) {
  return !(url.objectId[0] == 0xFF && url.objectId[1] == 0xFF) && std::memcmp(url.objectId, url.appId, 2) != 0;
}

}  // namespace

// Sends the SELECT without looking at the selection record or changing it, so a caller that wants
// the selection remembered has to write that record. The lock state is worked out, cached and
// handed out only when cardManager is set; other applets return as soon as their status word is
// judged.
int32_t SelectAppletWithoutCache(DRXCARDContext* ctx, const uint8_t* aid, uint32_t length, bool cardManager,
                                 uint32_t* stateOut, ApduSender send) {
  if (ctx == nullptr || aid == nullptr || length == 0 || length > 255) return DRXCARD_BADPARAM;
  ApduBuffers b;
  if (!b.Build(kSelectApplet, static_cast<uint8_t>(length), aid, length)) return DRXCARD_BADPARAM;
  b.ansLength = kApduBufferSize;
  if (int32_t rc = TransmitRaw(ctx, b.cmd, b.cmdLength, b.ans, &b.ansLength); rc != 0) return rc;
  const uint16_t sw = b.Sw();
  uint32_t state = 0;
  if (sw == kSwOk) {
    if (!cardManager) return 0;
    state = DRXCARD_CM_STATE_OPEN;
  } else if (sw == kSwLocked) {
    if (!cardManager) return DRXCARD_CM_LOCKED;
    state = DRXCARD_CM_STATE_LOCKED;
  } else if (b.Sw1() == 0x61) {
    // 61 xx does not tell whether the card manager is locked, so only then is the announced data
    // fetched: the status word of GET RESPONSE decides. For 61 1C the request asks for 0x1C bytes.
    if (!cardManager) return 0;
    const uint8_t announced = static_cast<uint8_t>(sw & 0xFF);
    ApduBuffers r;
    (void)r.Build(kGetResponse, announced, nullptr, 0);
    r.ansLength = kApduBufferSize;
    if (int32_t rc = send(ctx, r.cmd, r.cmdLength, r.ans, &r.ansLength); rc != 0) return rc;
    if (r.Sw() == kSwLocked) {
      state = DRXCARD_CM_STATE_LOCKED;
    } else if (r.Sw() == kSwOk) {
      state = DRXCARD_CM_STATE_OPEN;
    } else {
      return DRXCARD_BADAID;
    }
  } else {
    return DRXCARD_BADAID;
  }
  WriteState(ctx, state);
  if (stateOut != nullptr) *stateOut = state;
  return 0;
}

// Answers from the data cache first, from either the selection record or a not-found mark, and
// sends a SELECT only when both miss. Without a data cache handle each call reaches the card.
int32_t SelectApplet(DRXCARDContext* ctx, const uint8_t* aid, uint32_t length, bool cardManager, bool noRefresh) {
  if (ctx == nullptr || aid == nullptr || length == 0 || length > 255) return DRXCARD_BADPARAM;
  if (HasDataHandle(ctx)) {
    uint8_t record[18];
    uint32_t recordLength = sizeof record;
    // The length is compared as well as the bytes: a 9-byte record left by SelectCardURL does not
    // match the 7-byte AID of the same applet, so the SELECT is sent again.
    if (CacheReadItem(ctx, kCardData, CACHE_ID_SELECTED_APPLET, record, &recordLength) == 0 &&
        recordLength == length && std::memcmp(record, aid, length) == 0)
      return 0;
    uint8_t mark[4];
    uint32_t markLength = sizeof mark;
    if (GetCacheAppletData(ctx, aid, length, CACHE_ID_APPLET_DATA, kSubAppletNotFound, kCardData, mark,
                           &markLength) == 0 &&
        markLength == 1 && mark[0] == kNotFoundMark)
      return DRXCARD_BADAID;
  }
  const int32_t rc = SelectAppletWithoutCache(ctx, aid, length, cardManager);
  // Only DRXCARD_BADAID leaves a mark. Other errors, such as a failed transmission, are returned
  // unmarked, so the next call tries the card again.
  if (rc == DRXCARD_BADAID) {
    if (HasDataHandle(ctx))
      (void)SetCacheAppletData(ctx, aid, length, CACHE_ID_APPLET_DATA, kSubAppletNotFound, kCardData,
                               &kNotFoundMark, 1);
    // noRefresh spares the caller the costly rebuild in RefreshCardModel. Otherwise an applet that
    // is not there is taken as a sign that the cached picture of the card is stale; the answer
    // stays DRXCARD_BADAID unless the refresh itself fails.
    if (noRefresh) return DRXCARD_BADAID;
    if (int32_t refreshed = RefreshCardModel(ctx); refreshed != 0) return refreshed;
    return DRXCARD_BADAID;
  }
  if (rc != 0) return rc;
  if (HasDataHandle(ctx)) (void)CacheWriteItem(ctx, kCardData, CACHE_ID_SELECTED_APPLET, aid, length);
  return 0;
}

// Sends up to two commands, the applet (5-byte RID plus 2-byte application ID) and then the object
// inside it. An object alone may be selected only while its applet is the current one, which
// SelectCardURL checks before it clears selectApplet.
int32_t SelectCardURLWithoutCache(DRXCARDContext* ctx, const CARD_URL& url, bool selectApplet, bool selectObject) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  if (selectApplet) {
    uint8_t aid[7];
    std::memcpy(aid, url.rid, 5);
    std::memcpy(aid + 5, url.appId, 2);
    ApduBuffers b;
    (void)b.Build(kSelectApplet, 7, aid, 7);
    b.ansLength = kApduBufferSize;
    if (int32_t rc = TransmitRaw(ctx, b.cmd, b.cmdLength, b.ans, &b.ansLength); rc != 0) return rc;
    // Container applets announce response data: only 61 xx counts.
    if (b.Sw1() != 0x61) return DRXCARD_BADAID;
  }
  if (!selectObject) return 0;
  ApduBuffers o;
  (void)o.Build(kSelectObject, 2, url.objectId, 2);
  o.ansLength = kApduBufferSize;
  if (int32_t rc = TransmitRaw(ctx, o.cmd, o.cmdLength, o.ans, &o.ansLength); rc != 0) return rc;
  return o.Sw() == kSwOk ? 0 : DRXCARD_BADAID;
}

int32_t SelectCardURL(DRXCARDContext* ctx, const CARD_URL& url) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  uint8_t key[9];
  (void)CardURLKey(url, true, key);
  bool selectApplet = true;
  bool selectObject = ObjectDiffers(url);
  if (HasDataHandle(ctx)) {
    uint8_t record[18];
    uint32_t recordLength = sizeof record;
    const bool have = CacheReadItem(ctx, kCardData, CACHE_ID_SELECTED_APPLET, record, &recordLength) == 0;
    // A full match of all 9 key bytes means both applet and object are in place.
    if (have && recordLength == 9 && std::memcmp(record, key, 9) == 0) return 0;
    uint8_t mark[4];
    uint32_t markLength = sizeof mark;
    if (GetCacheCardURLData(ctx, url, true, CACHE_ID_APPLET_DATA, kSubAppletNotFound, kCardData, mark,
                            &markLength) == 0 &&
        markLength == 1 && mark[0] == kNotFoundMark)
      return DRXCARD_BADAID;
    // The first 7 key bytes agree, so the applet is current but another object is selected in it.
    // The object must then be selected explicitly, even where ObjectDiffers said no, because the
    // applet's SELECT that would otherwise suffice is skipped.
    if (have && recordLength == 9 && std::memcmp(record, key, 7) == 0) {
      selectApplet = false;
      selectObject = true;
    }
  }
  const int32_t rc = SelectCardURLWithoutCache(ctx, url, selectApplet, selectObject);
  if (rc == 0) {
    if (HasDataHandle(ctx)) (void)CacheWriteItem(ctx, kCardData, CACHE_ID_SELECTED_APPLET, key, 9);
    return 0;
  }
  // As in SelectApplet, only a negative answer from the card is marked and triggers the refresh;
  // other errors pass through.
  if (rc != DRXCARD_BADAID) return rc;
  if (HasDataHandle(ctx))
    (void)SetCacheCardURLData(ctx, url, true, CACHE_ID_APPLET_DATA, kSubAppletNotFound, kCardData, &kNotFoundMark, 1);
  if (int32_t refreshed = RefreshCardModel(ctx); refreshed != 0) return refreshed;
  return DRXCARD_BADAID;
}

// Tries the sources from cheapest to dearest: the context's profile, the data cache, the registry,
// and last a SELECT of each configured candidate. What a later source finds is stored in the
// earlier ones, so the probing need not be repeated.
int32_t GetCardManagerAid(DRXCARDContext* ctx, uint8_t* aid, uint32_t* length) {
  if (ctx == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  uint8_t found[kMaxCardManagerAid];
  uint32_t foundLength = 0;
  const uint8_t* p = ctx->profile;
  const uint32_t k = p[GetIndexOfDrxcardContext(ctx, kCardManagerAidLength)];
  if (k != 0 && k <= kMaxCardManagerAid) {
    foundLength = k;
    std::memcpy(found, p + GetIndexOfDrxcardContext(ctx, kCardManagerAid), k);
  }
  if (foundLength == 0 && HasDataHandle(ctx)) {
    // Read into a bounded local buffer first; store only what fits.
    for (int attempt = 0; attempt < 2 && foundLength == 0; ++attempt) {
      uint8_t item[kMaxCardManagerAid];
      uint32_t itemLength = sizeof item;
      const int32_t rc = CacheReadItem(ctx, kCardData, CACHE_ID_CARD_MANAGER_AID, item, &itemLength);
      if (rc == 0 && itemLength > 0 && itemLength <= kMaxCardManagerAid && StoreCardManagerAid(ctx, item, itemLength)) {
        foundLength = itemLength;
        std::memcpy(found, item, itemLength);
      }
      // Only these three cache errors earn the second attempt. A successful read ends the loop
      // even when its content was unusable, and the next source is tried.
      if (rc != kCacheUnknownError && rc != kCacheClientError && rc != kCacheBadHandle) break;
    }
  }
  if (foundLength == 0) {
    AidRecord rec{};
    if (ReadCardManagerContainerFromRegistry(ctx, &rec) == 0 && rec.length <= kMaxCardManagerAid &&
        StoreCardManagerAid(ctx, rec.aid, rec.length)) {
      foundLength = rec.length;
      std::memcpy(found, rec.aid, rec.length);
      (void)CacheWriteItem(ctx, kCardData, CACHE_ID_CARD_MANAGER_AID, found, foundLength);
    }
  }
  if (foundLength == 0) {
    for (const AidRecord& rec : Config().cardManagers) {
      if (rec.length == 0 || rec.length > kMaxCardManagerAid) continue;
      // Candidates are tried in configuration order and the first one that the card accepts and
      // the profile can store wins. The call also caches the lock state as a side effect.
      const int32_t rc = SelectAppletWithoutCache(ctx, rec.aid, rec.length, true);
      if (rc != 0 && rc != DRXCARD_CM_LOCKED) continue;
      if (!StoreCardManagerAid(ctx, rec.aid, rec.length)) continue;
      foundLength = rec.length;
      std::memcpy(found, rec.aid, rec.length);
      (void)CacheWriteItem(ctx, kCardData, CACHE_ID_CARD_MANAGER_AID, found, foundLength);
      (void)WriteCardManagerContainerInRegistry(ctx, rec);
      break;
    }
  }
  if (foundLength == 0) return DRXCARD_BADAID;
  return AnswerBytes(found, foundLength, aid, length);
}

// Uses the cached state if it has exactly four bytes; otherwise it selects the card manager, since
// its lock state shows in the answer to that SELECT.
int32_t GetCardManagerState(DRXCARDContext* ctx, uint32_t* state) {
  if (ctx == nullptr || state == nullptr) return DRXCARD_BADPARAM;
  uint8_t item[4];
  uint32_t itemLength = sizeof item;
  if (CacheReadItem(ctx, kCardData, CACHE_ID_CM_STATE, item, &itemLength) == 0 && itemLength == sizeof item) {
    std::memcpy(state, item, sizeof item);
    return 0;
  }
  uint8_t aid[kMaxCardManagerAid];
  uint32_t aidLength = sizeof aid;
  if (int32_t rc = GetCardManagerAid(ctx, aid, &aidLength); rc != 0) return rc;
  uint32_t found = DRXCARD_CM_STATE_OPEN;
  const int32_t rc = SelectAppletWithoutCache(ctx, aid, aidLength, true, &found);
  if (rc != 0 && rc != DRXCARD_CM_LOCKED) return rc;
  // SelectAppletWithoutCache leaves the selection record alone, so it is brought up to date here.
  // Otherwise a later SelectApplet could trust a record of the applet selected before.
  if (HasDataHandle(ctx)) (void)CacheWriteItem(ctx, kCardData, CACHE_ID_SELECTED_APPLET, aid, aidLength);
  *state = found;
  return 0;
}

// Forgets what is known about the card and loads it anew: the registry entries are overwritten
// with empty values, both caches are freed and their handles renewed, and only then is the model
// loaded. Failures while clearing are ignored; the result is that of the load.
int32_t RefreshCardModel(DRXCARDContext* ctx) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  (void)WriteCCCInRegistry(ctx, nullptr, 0, nullptr, 0);
  AidRecord empty{};
  (void)WriteACAContainerInRegistry(ctx, empty);
  (void)WriteCCCContainerInRegistry(ctx, empty);
  // Freeing needs the present handles, so it comes before RenewHandle. Login data is dropped along
  // with the card data.
  if (ctx->loginCacheHandle != DRXCARD_NO_CACHE_HANDLE) (void)CurrentPorts().cacheFree(&ctx->loginCacheHandle);
  if (ctx->dataCacheHandle != DRXCARD_NO_CACHE_HANDLE) (void)CurrentPorts().cacheFree(&ctx->dataCacheHandle);
  RenewHandle(ctx, kLoginData);
  RenewHandle(ctx, kCardData);
  return LoadCCCFromCache(ctx, true);
}

}  // namespace tl::gsc
