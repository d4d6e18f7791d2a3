// The applet list: the applets probed on the card and their presence,
// packed in the profile area (field 11 on) and kept as cache item 0x800000.
// Entries are read with bounds: an entry that runs past the area or names
// an AID of 0 or over 16 bytes ends the list.
#include <cstring>

#include "opmodule.h"

namespace tl::op {
namespace {

// Keeps a list of variable-length entries behind a count byte in the profile bytes of the context.
// EntryPositions walks the entries, and the count, length, lookup and append functions build on
// that walk, so they agree on where the usable list ends. The two cache functions copy the same
// bytes to and from a cache item, so lookups see what was last read or appended in the profile,
// not the cache itself.
constexpr uint32_t kEntryOverhead = 4;  // length, InitCred, Family, present
// The count is stored in one byte and cannot go higher.
constexpr uint32_t kMaxEntries = 255;

// Position of each usable entry (its length byte), at most the stored count.
std::vector<uint32_t> EntryPositions(const DRXCARDContext* ctx) {
  std::vector<uint32_t> positions;
  const uint32_t countAt = GetIndexOfDrxcardContext(ctx, kFieldAppletCount);
  const uint32_t count = ctx->profile[countAt];
  uint32_t pos = countAt + 1;
  for (uint32_t i = 0; i < count; ++i) {
    if (pos >= DRXCARD_PROFILE_SIZE) break;
    const uint32_t l = ctx->profile[pos];
    // An entry takes l + 4 bytes, so a 7-byte AID fills 11 and the next length byte follows
    // directly. The whole entry is tested here, which lets callers read up to pos + l + 3 without
    // a test of their own.
    if (l == 0 || l > kMaxAid || pos + l + kEntryOverhead > DRXCARD_PROFILE_SIZE) break;
    positions.push_back(pos);
    pos += l + kEntryOverhead;
  }
  return positions;
}

// Cache results after which the read and write loops try once more; another error ends them at
// once.
bool IsFacadeRenewal(int32_t rc) {
  return rc == gsc::kCacheUnknownError || rc == gsc::kCacheClientError || rc == gsc::kCacheBadHandle;
}

}  // namespace

// May be lower than the stored count byte when the walk stops early.
uint32_t AppletCount(const DRXCARDContext* ctx) { return static_cast<uint32_t>(EntryPositions(ctx).size()); }

// Starts at 1 for the count byte: two entries with 7-byte AIDs give 1 + 11 + 11 = 23.
uint32_t GetAppletListLen(const DRXCARDContext* ctx) {
  uint32_t length = 1;
  for (uint32_t pos : EntryPositions(ctx)) length += ctx->profile[pos] + kEntryOverhead;
  return length;
}

// Walks the list anew on each call, and leaves the entry unchanged when it returns false.
bool GetContainerInfo(const DRXCARDContext* ctx, uint32_t index, AppletListEntry* entry) {
  const std::vector<uint32_t> positions = EntryPositions(ctx);
  if (entry == nullptr || index >= positions.size()) return false;
  const uint8_t* p = ctx->profile + positions[index];
  *entry = AppletListEntry{};
  entry->aidLength = p[0];
  std::memcpy(entry->aid, p + 1, p[0]);
  entry->initCred = p[1 + p[0]];
  entry->family = p[2 + p[0]];
  entry->present = p[3 + p[0]];
  return true;
}

bool AppendAppletListEntry(DRXCARDContext* ctx, const AppletListEntry& entry) {
  if (entry.aidLength == 0 || entry.aidLength > kMaxAid) return false;
  const uint32_t countAt = GetIndexOfDrxcardContext(ctx, kFieldAppletCount);
  const uint32_t count = AppletCount(ctx);
  if (count >= kMaxEntries) return false;
  // The new entry goes right behind the last usable one, over any unusable tail. The count is
  // stored last and from the walk, so it covers the usable entries plus this one.
  const uint32_t end = countAt + GetAppletListLen(ctx);
  if (end + entry.aidLength + kEntryOverhead > DRXCARD_PROFILE_SIZE) return false;
  uint8_t* p = ctx->profile + end;
  p[0] = entry.aidLength;
  std::memcpy(p + 1, entry.aid, entry.aidLength);
  p[1 + entry.aidLength] = entry.initCred;
  p[2 + entry.aidLength] = entry.family;
  p[3 + entry.aidLength] = entry.present;
  ctx->profile[countAt] = static_cast<uint8_t>(count + 1);
  return true;
}

void ClearAppletList(DRXCARDContext* ctx) {
  const uint32_t countAt = GetIndexOfDrxcardContext(ctx, kFieldAppletCount);
  // Clears to the end of the profile, so nothing of a longer earlier list stays behind the count.
  std::memset(ctx->profile + countAt, 0, DRXCARD_PROFILE_SIZE - countAt);
}

bool FirstAppletOfFamily(const DRXCARDContext* ctx, uint8_t family, AppletListEntry* entry) {
  AppletListEntry e{};
  for (uint32_t i = 0; GetContainerInfo(ctx, i, &e); ++i) {
    // Entries recorded as not present are passed over, unlike in FindAppletInList, which reports
    // them too.
    if (e.family == family && e.present != 0) {
      *entry = e;
      return true;
    }
  }
  return false;
}

int32_t FindAppletInList(const DRXCARDContext* ctx, const uint8_t* aid, uint32_t length) {
  if (aid == nullptr) return -1;
  AppletListEntry e{};
  for (uint32_t i = 0; GetContainerInfo(ctx, i, &e); ++i) {
    if (e.aidLength == length && std::memcmp(e.aid, aid, length) == 0) return static_cast<int32_t>(i);
  }
  return -1;
}

int32_t ReadAppletListInCache(DRXCARDContext* ctx) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  // With a cuidLength of 0 the cache is left alone and the list in the profile stays as it is.
  if (ctx->cuidLength == 0) return 0;
  const uint32_t countAt = GetIndexOfDrxcardContext(ctx, kFieldAppletCount);
  int32_t rc = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Set again for each attempt, because the call receives it by address.
    uint32_t length = DRXCARD_PROFILE_SIZE - countAt;
    rc = gsc::CacheReadItem(ctx, kCardData, CACHE_ID_V1_APPLET_LIST, ctx->profile + countAt, &length);
    if (rc == 0) return 0;
    if (!IsFacadeRenewal(rc)) break;
  }
  // A failed read may have touched the area, so it is emptied rather than taken for a list.
  ClearAppletList(ctx);
  return DRXCARD_UNKNOWNATT;
}

int32_t WriteAppletListInCache(DRXCARDContext* ctx) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  if (ctx->cuidLength == 0) return 0;
  const uint8_t* list = ctx->profile + GetIndexOfDrxcardContext(ctx, kFieldAppletCount);
  const uint32_t length = GetAppletListLen(ctx);
  int32_t rc = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    rc = gsc::CacheWriteItem(ctx, kCardData, CACHE_ID_V1_APPLET_LIST, list, length);
    if (rc == 0) return 0;
    if (!IsFacadeRenewal(rc)) break;
  }
  return DRXCARD_UNKNOWN_ERROR;
}

}  // namespace tl::op
