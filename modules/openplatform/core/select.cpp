// Applet selection with the module's selection cache: the applet last
// selected and the applets that refused their SELECT live in the card-data
// cache, shared by every process that serves the card.
#include <cstring>

#include "opmodule.h"

namespace tl::op {
namespace {

constexpr uint8_t kAbsentMark = '1';

// Without a handle nothing is remembered, so each SelectApplet call with valid arguments sends its
// SELECT to the card.
bool HasDataHandle(const DRXCARDContext* ctx) { return ctx->dataCacheHandle != DRXCARD_NO_CACHE_HANDLE; }

// The state is stored as the raw bytes of a uint32_t. A failed write is ignored, as the selection
// itself has already been decided.
void WriteCardManagerState(DRXCARDContext* ctx, uint32_t state) {
  if (!HasDataHandle(ctx)) return;
  (void)gsc::CacheWriteItem(ctx, kCardData, CACHE_ID_CM_STATE, reinterpret_cast<const uint8_t*>(&state),
                            sizeof state);
}

// Marks are filed under the static family for applets of any type, so reading and writing must use
// the same key. Anything but a single mark byte counts as not marked.
bool MarkedAbsent(DRXCARDContext* ctx, const uint8_t* aid, uint32_t length) {
  uint8_t mark[4];
  uint32_t markLength = sizeof mark;
  return GetCacheData(ctx, aid, length, kFamilyStatic, kSubAbsentApplet, kCardData, mark, &markLength) == 0 &&
         markLength == 1 && mark[0] == kAbsentMark;
}

}  // namespace

// Talks to the card without looking at the selected applet or the absent marks. The length is
// limited to 255 because it is sent as one byte.
int32_t SelectAppletWithoutCache(DRXCARDContext* ctx, const uint8_t* aid, uint32_t length, bool cardManager) {
  if (ctx == nullptr || aid == nullptr || length == 0 || length > 255) return DRXCARD_BADPARAM;
  gsc::ApduBuffers b;
  if (!b.Build(kSelectApplet, static_cast<uint8_t>(length), aid, length)) return DRXCARD_BADPARAM;
  if (int32_t rc = Send(ctx, &b); rc != 0) return rc;
  if (b.ansLength < 2) return DRXCARD_COMMUNICATIONERROR;
  int32_t result = DRXCARD_BADAID;
  if (b.Sw() == STR_STATUS_OK) {
    result = 0;
  } else if (b.Sw() == STR_CM_LOCKED) {
    result = DRXCARD_CM_LOCKED;
  } else if (b.Sw1() == 0x61) {
    // Status 61 xx means xx bytes are waiting. For an ordinary applet that is success. For the
    // card manager the data is fetched, because the status that follows tells whether it is
    // locked: after 61 1C, GET RESPONSE asks for 28 bytes.
    if (!cardManager) return 0;  // the waiting data is not fetched
    (void)b.Build(kGetResponse, b.ans[b.ansLength - 1], nullptr, 0);
    if (int32_t rc = Send(ctx, &b); rc != 0) return rc;
    if (b.ansLength < 2) return DRXCARD_COMMUNICATIONERROR;
    result = b.Sw() == STR_CM_LOCKED ? DRXCARD_CM_LOCKED : b.Sw() == STR_STATUS_OK ? 0 : DRXCARD_BADAID;
  } else {
    return DRXCARD_BADAID;
  }
  // Only a clear result is recorded; a refused SELECT returns without changing the stored state.
  if (cardManager && (result == 0 || result == DRXCARD_CM_LOCKED))
    WriteCardManagerState(ctx, result == 0 ? DRXCARD_CM_STATE_OPEN : DRXCARD_CM_STATE_LOCKED);
  return result;
}

int32_t SelectApplet(DRXCARDContext* ctx, const uint8_t* aid, uint32_t length, bool cardManager, bool noRefresh) {
  if (ctx == nullptr || aid == nullptr || length == 0 || length > 255) return DRXCARD_BADPARAM;
  // The SELECT is skipped only if length and bytes both match, so an AID that merely begins like
  // the selected one is not mistaken for it.
  if (HasDataHandle(ctx)) {
    uint8_t selected[kMaxAid];
    uint32_t selectedLength = sizeof selected;
    if (gsc::CacheReadItem(ctx, kCardData, CACHE_ID_V1_SELECTED_APPLET, selected, &selectedLength) == 0 &&
        selectedLength == length && std::memcmp(selected, aid, length) == 0)
      return 0;
  }
  if (HasDataHandle(ctx) && MarkedAbsent(ctx, aid, length)) return DRXCARD_BADAID;

  const int32_t rc = SelectAppletWithoutCache(ctx, aid, length, cardManager);
  if (rc == DRXCARD_BADAID) {
    // The refresh drops every card-data item: the mark goes in after it, or
    // the next use would select, refresh and drop everything again.
    int32_t refreshed = 0;
    if (!noRefresh) refreshed = RefreshCardModel(ctx);
    if (HasDataHandle(ctx)) {
      (void)SetCacheData(ctx, aid, length, kFamilyStatic, kSubAbsentApplet, kCardData, &kAbsentMark, 1);
    }
    // A failed refresh outranks the refusal, so callers learn that the card model could not be
    // renewed.
    return refreshed != 0 ? refreshed : DRXCARD_BADAID;
  }
  if (rc != 0) return rc;
  if (HasDataHandle(ctx)) {
    // The item is read back into a buffer of kMaxAid bytes. A longer AID is not stored, and the
    // old item must go, or the previous applet would still pass for the selected one.
    if (length <= kMaxAid) {
      (void)gsc::CacheWriteItem(ctx, kCardData, CACHE_ID_V1_SELECTED_APPLET, aid, length);
    } else {
      ForgetSelectedApplet(ctx);
    }
  }
  return 0;
}

// An applet listed as absent is refused without asking the card. New applets are added to the list
// with the outcome of their SELECT, and the list is then saved if the context has a card
// identifier.
int32_t SelectAppletForContext(DRXCARDContext* ctx, uint8_t family, uint8_t initCred, const uint8_t* aid,
                               uint32_t length, bool cardManager) {
  if (ctx == nullptr || aid == nullptr || length == 0) return DRXCARD_BADPARAM;
  const int32_t index = FindAppletInList(ctx, aid, length);
  if (index >= 0) {
    AppletListEntry known{};
    if (GetContainerInfo(ctx, static_cast<uint32_t>(index), &known) && known.present == 0) return DRXCARD_BADAID;
  }
  const int32_t rc = SelectApplet(ctx, aid, length, cardManager, true);
  // Other errors, such as a failed transmission, say nothing about the applet, so they return
  // before it could be listed as absent. A locked card manager did answer and counts as present.
  if (rc != 0 && rc != DRXCARD_CM_LOCKED && rc != DRXCARD_BADAID) return rc;
  if (index < 0) {
    AppletListEntry entry{};
    if (length <= kMaxAid) {
      entry.aidLength = static_cast<uint8_t>(length);
      std::memcpy(entry.aid, aid, length);
      entry.initCred = initCred;
      entry.family = family;
      entry.present = rc == DRXCARD_BADAID ? 0 : 1;
      (void)AppendAppletListEntry(ctx, entry);
    }
  }
  if (ctx->cuidLength != 0) (void)WriteAppletListInCache(ctx);
  return rc;
}

}  // namespace tl::op
