// The card manager AID (profile fields, cache, else the configured list)
// and the card unique identifier from the card manager's CPLC data.
#include <cstring>

#include "edgeid.h"

namespace tl::edge {
namespace {

using namespace tl::gsc;

bool HasDataHandle(const DRXCARDContext* ctx) { return ctx->dataCacheHandle != DRXCARD_NO_CACHE_HANDLE; }

// Fields 8 and 9 of the profile area, when they hold a plausible AID.
bool FromProfile(const DRXCARDContext* ctx, uint8_t* aid, uint32_t* length) {
  const uint32_t k = ctx->profile[GetIndexOfDrxcardContext(ctx, kCardManagerAidLength)];
  if (!PlausibleAid(k)) return false;
  std::memcpy(aid, ctx->profile + GetIndexOfDrxcardContext(ctx, kCardManagerAid), k);
  *length = k;
  return true;
}

// The cache item, read once more after a handle problem.
bool FromCache(DRXCARDContext* ctx, uint8_t* aid, uint32_t* length) {
  for (int attempt = 0; attempt < 2 && HasDataHandle(ctx); ++attempt) {
    uint32_t got = kMaxAid;
    const int32_t rc = CacheReadItem(ctx, kCardData, CACHE_ID_CARD_MANAGER_AID, aid, &got);
    if (rc == 0) {
      if (!PlausibleAid(got)) return false;
      *length = got;
      return true;
    }
    if (rc != kCacheUnknownError && rc != kCacheClientError && rc != kCacheBadHandle) return false;
  }
  return false;
}

// The first AID of the card manager list that answers SELECT (with the lock
// check, so that a locked card manager is found too).
bool FromList(DRXCARDContext* ctx, uint8_t* aid, uint32_t* length, int32_t* error) {
  const CPtrArray& list = CardManagerList();
  for (int i = 0; i < list.GetSize(); ++i) {
    const auto* entry = static_cast<const CAid*>(list.GetAt(i));
    if (entry == nullptr || entry->Empty()) continue;
    if (SelectAppletWithoutCache(ctx, entry->Bytes(), entry->Length(), true) != 0) continue;
    if (entry->Length() > kMaxCardManagerAid) {
      *error = DRXCARD_BUFFERTOOSMALL;
      return false;
    }
    std::memcpy(aid, entry->Bytes(), entry->Length());
    *length = entry->Length();
    return true;
  }
  return false;
}

}  // namespace

int32_t GetCardManagerAid(DRXCARDContext* ctx, uint8_t* aid, uint32_t* length) {
  if (ctx == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  uint8_t found[kMaxAid];
  uint32_t foundLength = 0;
  if (!FromProfile(ctx, found, &foundLength)) {
    if (FromCache(ctx, found, &foundLength)) {
      (void)StoreCardManagerAid(ctx, found, foundLength);
    } else {
      int32_t error = DRXCARD_BADAID;
      if (!FromList(ctx, found, &foundLength, &error)) return error;
      (void)StoreCardManagerAid(ctx, found, foundLength);
      if (HasDataHandle(ctx)) (void)CacheWriteItem(ctx, kCardData, CACHE_ID_CARD_MANAGER_AID, found, foundLength);
    }
  }
  return AnswerBytes(found, foundLength, aid, length);
}

int32_t GetCardUIDData(DRXCARDContext* ctx, uint8_t* out, uint32_t* length) {
  if (ctx == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  uint8_t cm[kMaxCardManagerAid];
  uint32_t cmLength = sizeof cm;
  if (int32_t rc = GetCardManagerAid(ctx, cm, &cmLength); rc != 0) return rc;
  // A new context: GET DATA goes to the card manager just found by
  // selection.
  if (ctx->cuidLength != 0) {
    if (int32_t rc = SelectApplet(ctx, cm, cmLength, true); rc != 0) return rc;
  }
  return ReadCplcData(ctx, out, length, SendApdu, STATUSGetReturnCode);
}

int32_t GetCUID(DRXCARDContext* ctx, uint8_t* out, uint32_t* length) {
  if (out == nullptr) {
    if (length != nullptr) *length = kCuidLength;
    return 0;
  }
  if (length == nullptr || ctx == nullptr) return DRXCARD_BADPARAM;
  if (*length < kCuidLength) {
    *length = kCuidLength;
    return DRXCARD_BUFFERTOOSMALL;
  }
  if (ctx->cuidLength != 0) {
    if (ctx->cuidLength > DRXCARD_ID_FIELD_SIZE) return DRXCARD_BADPARAM;
    return AnswerBytes(ctx->cuid, ctx->cuidLength, out, length);
  }
  uint8_t cplc[kApduBufferSize];
  uint32_t cplcLength = sizeof cplc;
  if (int32_t rc = GetCardUIDData(ctx, cplc, &cplcLength); rc != 0) return rc;
  // Only the whole CPLC data makes an identifier.
  if (cplcLength < kCplcLength) return DRXCARD_NOSN;
  CuidFromCplc(cplc, ctx->cuid);
  ctx->cuidLength = kCuidLength;
  std::memcpy(out, ctx->cuid, kCuidLength);
  *length = kCuidLength;
  RenewHandle(ctx, kCardData);
  return 0;
}

}  // namespace tl::edge
