// Selection of the PIV application, the card manager and the card
// identifier, and the profile area filled when the module is bound.
#include <cstring>

#include "gather.h"
#include "opexchange.h"
#include "regkey.h"

namespace tl::piv {
namespace {

using tl::gsc::AidRecord;

constexpr char kAidPivValue[] = "AIDPIV";
// More room than an AID needs, so that a value which is too long is read and then refused by its
// length.
constexpr uint32_t kAidPivRoom = 2048;
// Goes into the kPinFieldLength entry of the profile area once a card manager AID is found.
constexpr uint8_t kCardManagerFound = 8;

// Bytes of CPLC data that make up the identifier: IC fabricator, IC type,
// IC batch identifier, IC serial number.
constexpr uint8_t kCuidFromCplc[tl::gsc::kCuidLength] = {0, 1, 2, 3, 16, 17, 12, 13, 14, 15};

// An empty start matches anything; a start longer than the whole never does, and the length test
// keeps memcmp inside both buffers.
bool StartsWith(const uint8_t* whole, uint32_t wholeLength, const uint8_t* start, uint32_t startLength) {
  return startLength <= wholeLength && std::memcmp(whole, start, startLength) == 0;
}

// The current container may be longer than the AID it is compared with. A recorded length beyond
// the field counts as 0, so the comparison stays inside the field.
bool IsCurrentContainer(const DRXCARDContext* ctx, const uint8_t* aid, uint32_t length) {
  const uint32_t current = ctx->currentContainerLength <= DRXCARD_ID_FIELD_SIZE ? ctx->currentContainerLength : 0;
  return StartsWith(ctx->currentContainer, current, aid, length);
}

// "AIDPIV" of the card's key, whatever its type; only an AID of 1 to 16
// bytes is taken.
bool ReadStoredPivAid(const tl::gsc::RegKey& key, AidRecord* rec) {
  // Without a key there is simply no stored AID, and the caller goes on with the configured list.
  if (key.get() == nullptr) return false;
  uint8_t buffer[kAidPivRoom];
  uint32_t size = sizeof buffer;
  uint32_t type = 0;
  if (tlRegQueryValueEx(key.get(), kAidPivValue, nullptr, &type, buffer, &size) != ERROR_SUCCESS) return false;
  if (size == 0 || size > kMaxAidLength) return false;
  std::memcpy(rec->aid, buffer, size);
  rec->length = size;
  return true;
}

// The profile area holds the AID as one length byte followed by the bytes themselves.
int32_t AnswerCardManager(DRXCARDContext* ctx, uint8_t* out, uint32_t* length) {
  const uint32_t at = tl::gsc::GetIndexOfDrxcardContext(ctx, tl::gsc::kCardManagerAidLength);
  const uint32_t aidLength = ctx->profile[at];
  return tl::gsc::AnswerBytes(ctx->profile + at + 1, aidLength, out, length);
}

}  // namespace

// Without check, the AID stored for this card is tried first, then the configured ones in list
// order until one selects. The aid argument is a prefix that the selected AID must start with, and
// null accepts any PIV AID. With check, the result tells whether the current container starts with
// the AID found.
int32_t GetPIVAidAndSelectIt(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, bool check) {
  if (ctx == nullptr || (aid == nullptr && aidLength > 0)) return DRXCARD_BADPARAM;
  tl::gsc::RegKey key;
  std::string path;
  // The key is optional: if it can't be made, nothing is remembered and selection goes on without
  // it.
  if (tl::gsc::PerCardKeyPath(ctx, &path) == 0) (void)key.Create(path);
  int32_t result = 0;
  bool selected = false;
  AidRecord stored{};
  if (ReadStoredPivAid(key, &stored)) {
    if (check) {
      result = IsCurrentContainer(ctx, stored.aid, stored.length) ? 0 : DRXCARD_UNKNOWN_ERROR;
    } else {
      // Refused before any select. With A000000308 asked for, a stored A000000308000010000100
      // passes, while a stored A000000151000000 gives DRXCARD_BADAID.
      if (aid != nullptr && !StartsWith(stored.aid, stored.length, aid, aidLength)) return DRXCARD_BADAID;
      result = SelectApplet(ctx, stored.aid, stored.length, nullptr, nullptr);
      if (result == 0) return 0;
    }
  }
  for (const AidRecord& rec : tl::gsc::Config().pivAids) {
    if (rec.length == 0 || rec.length > kMaxAidLength) continue;
    if (SelectApplet(ctx, rec.aid, rec.length, nullptr, nullptr) != 0) continue;
    selected = true;
    // Remembered for the card, so the next call tries this AID before walking the list.
    if (key.get() != nullptr) (void)tlRegSetValueEx(key.get(), kAidPivValue, 0, REG_BINARY, rec.aid, rec.length);
    if (check) {
      result = IsCurrentContainer(ctx, rec.aid, rec.length) ? 0 : DRXCARD_UNKNOWN_ERROR;
    } else if (aid != nullptr) {
      result = StartsWith(rec.aid, rec.length, aid, aidLength) ? 0 : DRXCARD_BADAID;
    } else {
      result = 0;
    }
    break;
  }
  if (!selected && !check) {
    // Nothing selected is never success: an AID asked for is not there, and
    // without one the card does not carry this card edge.
    if (aid != nullptr) {
      // A nonzero result here is the failed select of the stored AID and is kept as the answer.
      if (result == 0) result = DRXCARD_BADAID;
    } else {
      result = DRXCARD_WRONGCARDEDGE;
    }
  }
  return result;
}

// Asks four sources in turn: the profile area, the card-data cache, the registry, and last the
// card itself by selecting the configured card managers. A find is copied back into the sources
// before it, so later calls stop sooner.
int32_t GetCardManagerAid(DRXCARDContext* ctx, uint8_t* out, uint32_t* length) {
  if (ctx == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  const uint32_t at = tl::gsc::GetIndexOfDrxcardContext(ctx, tl::gsc::kCardManagerAidLength);
  if (ctx->profile[at] != 0) return AnswerCardManager(ctx, out, length);
  // The cache is asked only once the card has an identifier.
  if (ctx->cuidLength != 0) {
    uint8_t aid[kMaxAidLength];
    uint32_t aidLength = sizeof aid;
    int32_t rc = tl::gsc::CacheReadItem(ctx, tl::gsc::kCardData, tl::gsc::CACHE_ID_CARD_MANAGER_AID, aid, &aidLength);
    // These three errors get one more try. The length is set again because the first call may have
    // changed it.
    if (rc == tl::gsc::kCacheBadHandle || rc == tl::gsc::kCacheClientError || rc == tl::gsc::kCacheUnknownError) {
      aidLength = sizeof aid;
      rc = tl::gsc::CacheReadItem(ctx, tl::gsc::kCardData, tl::gsc::CACHE_ID_CARD_MANAGER_AID, aid, &aidLength);
    }
    if (rc == 0 && aidLength > 0 && tl::gsc::StoreCardManagerAid(ctx, aid, aidLength))
      return AnswerCardManager(ctx, out, length);
  }
  AidRecord rec{};
  if (tl::gsc::ReadCardManagerContainerFromRegistry(ctx, &rec) == 0 && rec.length > 0 &&
      tl::gsc::StoreCardManagerAid(ctx, rec.aid, rec.length)) {
    (void)tl::gsc::CacheWriteItem(ctx, tl::gsc::kCardData, tl::gsc::CACHE_ID_CARD_MANAGER_AID, rec.aid, rec.length);
    return AnswerCardManager(ctx, out, length);
  }
  for (const AidRecord& cm : tl::gsc::Config().cardManagers) {
    if (cm.length == 0 || cm.length > kMaxAidLength) continue;
    const int32_t rc = SelectAppletWithoutCache(ctx, cm.aid, cm.length, nullptr, nullptr);
    // A locked card manager still answered to its AID, so it counts as found.
    if (rc != 0 && rc != DRXCARD_CM_LOCKED) continue;
    (void)tl::gsc::StoreCardManagerAid(ctx, cm.aid, cm.length);
    (void)tl::gsc::CacheWriteItem(ctx, tl::gsc::kCardData, tl::gsc::CACHE_ID_CARD_MANAGER_AID, cm.aid, cm.length);
    (void)tl::gsc::WriteCardManagerContainerInRegistry(ctx, cm);
    return AnswerCardManager(ctx, out, length);
  }
  return DRXCARD_BADAID;
}

int32_t InitializeDRXCardContext(DRXCARDContext* ctx, uint8_t readBlock, uint8_t updateBlock,
                                 const char* manufacturer, uint32_t manufacturerLength, const char* model,
                                 uint32_t modelLength) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  // Must come before the card manager lookup, which reads and fills the profile area. A lookup
  // that finds nothing does not fail the initialization.
  tl::gsc::InitializeProfileCommon(ctx, readBlock, updateBlock, manufacturer, manufacturerLength, model, modelLength);
  uint8_t cm[kMaxAidLength];
  uint32_t cmLength = sizeof cm;
  if (GetCardManagerAid(ctx, cm, &cmLength) == 0)
    ctx->profile[tl::gsc::GetIndexOfDrxcardContext(ctx, tl::gsc::kPinFieldLength)] = kCardManagerFound;
  return 0;
}

int32_t GetCardUIDData(DRXCARDContext* ctx, uint8_t* out, uint32_t* length) {
  if (ctx == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  if (ctx->cuidLength == 0) {
    // Whatever applet is selected, the identifier comes from the card manager.
    // Without an identifier, a card manager not yet in the profile area is
    // found by selecting it: it is then the selected applet already.
    const bool known = ctx->profile[tl::gsc::GetIndexOfDrxcardContext(ctx, tl::gsc::kCardManagerAidLength)] != 0;
    uint8_t cm[kMaxAidLength];
    uint32_t cmLength = sizeof cm;
    // This call fills the entry that known was read from, so known has to be taken first.
    if (int32_t rc = GetCardManagerAid(ctx, cm, &cmLength); rc != 0) return rc;
    if (known) {
      const int32_t rc = SelectApplet(ctx, cm, cmLength, nullptr, nullptr);
      if (rc != 0 && rc != DRXCARD_CM_LOCKED) return rc;
    }
  }
  return tl::gsc::ReadCplcData(ctx, out, length, tl::op::SendApdu);
}

// Answers from the context when it can, otherwise builds the identifier from CPLC data and keeps
// it there. A null out is a size query and needs no context.
int32_t GetCUID(DRXCARDContext* ctx, uint8_t* out, uint32_t* length) {
  if (out == nullptr) {
    if (length != nullptr) *length = tl::gsc::kCuidLength;
    return 0;
  }
  if (ctx == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  if (*length < tl::gsc::kCuidLength) {
    *length = tl::gsc::kCuidLength;
    return DRXCARD_BUFFERTOOSMALL;
  }
  if (ctx->cuidLength != 0 && ctx->cuidLength <= DRXCARD_ID_FIELD_SIZE)
    return tl::gsc::AnswerBytes(ctx->cuid, ctx->cuidLength, out, length);
  uint8_t cplc[tl::gsc::kApduBufferSize];
  uint32_t cplcLength = sizeof cplc;
  // Any failure, or an answer too short to hold the picked bytes, is reported as a card without a
  // serial number, with length 0.
  if (GetCardUIDData(ctx, cplc, &cplcLength) != 0 || cplcLength < tl::gsc::kCplcLength) {
    *length = 0;
    return DRXCARD_NOSN;
  }
  uint8_t cuid[tl::gsc::kCuidLength];
  // Bytes 0 to 3 are taken as they stand, then 16 and 17, then 12 to 15, so the batch identifier
  // ends up ahead of the serial number.
  for (uint32_t i = 0; i < tl::gsc::kCuidLength; ++i) cuid[i] = cplc[kCuidFromCplc[i]];
  std::memcpy(out, cuid, sizeof cuid);
  *length = sizeof cuid;
  // The identifier has to be in the context before RenewHandle, which gets nothing but the context
  // and the cache kind. From here on GetCUID answers without the card.
  std::memcpy(ctx->cuid, cuid, sizeof cuid);
  ctx->cuidLength = sizeof cuid;
  tl::gsc::RenewHandle(ctx, tl::gsc::kCardData);
  return 0;
}

}  // namespace tl::piv
