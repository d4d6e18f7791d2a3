// Card-data items in the cache daemon: card-wide items, per-applet and
// per-card-URL items keyed through the applet-index directory. Every cache
// failure is absorbed (a failed read is an item that is not cached).
#include <cstring>
#include <vector>

#include "gscv2core.h"
#include "uxcache.h"

namespace tl::gsc {

// The cache daemon shares these records among every user; every other
// card-data item is the storing user's own.
static_assert(CACHE_ID_SELECTED_APPLET == UXC_ID_SELECTED_APPLET);
static_assert(CACHE_ID_V1_SELECTED_APPLET == UXC_ID_V1_SELECTED_APPLET);

// Every kind other than kLoginData uses the data handle. The pointer leads into the context, so a
// renewed handle is seen by the next call.
uint32_t* HandleOf(DRXCARDContext* ctx, CacheKind kind) {
  return kind == kLoginData ? &ctx->loginCacheHandle : &ctx->dataCacheHandle;
}

// Looks the card up again by its CUID. A length beyond the field size counts as zero, so nothing
// past the array is read. If the lookup fails the old handle stays in place, and a later error
// triggers another attempt.
void RenewHandle(DRXCARDContext* ctx, CacheKind kind) {
  uint32_t* handle = HandleOf(ctx, kind);
  const uint32_t length = ctx->cuidLength <= DRXCARD_ID_FIELD_SIZE ? ctx->cuidLength : 0;
  uint32_t fresh = DRXCARD_NO_CACHE_HANDLE;
  if (length > 0 && CurrentPorts().cacheLookup(ctx->cuid, length, kind, &fresh) == 0) {
    *handle = fresh;
  }
}

// Fills in missing handles only; one that has gone stale is replaced through RenewOnError when a
// call fails. Without a CUID there is nothing to look up.
void EnsureHandles(DRXCARDContext* ctx) {
  if (ctx->cuidLength == 0) return;
  if (ctx->dataCacheHandle == DRXCARD_NO_CACHE_HANDLE) RenewHandle(ctx, kCardData);
  if (ctx->loginCacheHandle == DRXCARD_NO_CACHE_HANDLE) RenewHandle(ctx, kLoginData);
}

// These three codes put the handle in doubt. Others, such as an item not found or a buffer too
// small, are ordinary answers and leave it alone. The failed call is not repeated; the fresh
// handle serves the next one.
void RenewOnError(DRXCARDContext* ctx, CacheKind kind, int32_t rc) {
  if (rc == kCacheUnknownError || rc == kCacheClientError || rc == kCacheBadHandle) RenewHandle(ctx, kind);
}

// Without a handle the item counts as not found and the daemon is not called. *length is the
// capacity on entry.
int32_t CacheReadItem(DRXCARDContext* ctx, CacheKind kind, uint32_t id, uint8_t* out, uint32_t* length) {
  uint32_t* handle = HandleOf(ctx, kind);
  if (*handle == DRXCARD_NO_CACHE_HANDLE) return kCacheNotFound;
  const int32_t rc = CurrentPorts().cacheGet(id, handle, out, length);
  RenewOnError(ctx, kind, rc);
  return rc;
}

int32_t CacheWriteItem(DRXCARDContext* ctx, CacheKind kind, uint32_t id, const uint8_t* data, uint32_t length) {
  uint32_t* handle = HandleOf(ctx, kind);
  if (*handle == DRXCARD_NO_CACHE_HANDLE) return kCacheNotFound;
  const int32_t rc = CurrentPorts().cacheSet(id, handle, data, length);
  RenewOnError(ctx, kind, rc);
  return rc;
}

namespace {

// The applet-index directory: a tag/value buffer pair whose tags are keys
// padded to 16 bytes and whose values are one-byte indexes.
struct Directory {
  struct Entry {
    uint8_t key[kDirectoryKeySize];
    uint8_t index;
  };
  // Position links the two buffers: the nth key belongs to the nth index byte. SetItem appends a
  // key only after Find has missed it, which keeps keys unique.
  std::vector<Entry> entries;

  // Parses both buffers (each with its 2-byte little-endian prefix); false for
  // anything malformed.
  bool Parse(const uint8_t* tags, uint32_t tagLength, const uint8_t* values, uint32_t valueLength) {
    // After a false return, entries may hold what was parsed before the error, so callers must
    // discard it.
    entries.clear();
    if (tagLength < 2 || valueLength < 2) return false;
    const uint32_t tagCount = tags[0] | tags[1] << 8;
    const uint32_t valueCount = values[0] | values[1] << 8;
    // Each prefix must count exactly the bytes behind it. One entry gives 19 tag bytes with prefix
    // 17 and 3 value bytes with prefix 1.
    if (tagCount != tagLength - 2 || valueCount != valueLength - 2) return false;
    uint32_t pos = 2;
    uint32_t vpos = 2;
    while (pos < tagLength) {
      // Checks that a whole key and its length byte remain before either is read.
      if (tagLength - pos < kDirectoryKeySize + 1) return false;
      Entry e{};
      std::memcpy(e.key, tags + pos, kDirectoryKeySize);
      // The byte after the key is the value's length, which has to be 1 because an index is one
      // byte.
      if (tags[pos + kDirectoryKeySize] != 1 || vpos >= valueLength) return false;
      e.index = values[vpos++];
      entries.push_back(e);
      pos += kDirectoryKeySize + 1;
    }
    // Index bytes left over without a key make the pair malformed.
    return vpos == valueLength;
  }

  // Serialises; false when a buffer would pass 1024 bytes.
  bool Serialise(std::vector<uint8_t>* tags, std::vector<uint8_t>* values) const {
    const size_t tagBytes = entries.size() * (kDirectoryKeySize + 1);
    // The tag buffer fills first: at 17 bytes an entry, 60 entries take 1020 + 2 bytes and a 61st
    // would pass 1024.
    if (tagBytes + 2 > kDirectoryMaxBytes || entries.size() + 2 > kDirectoryMaxBytes) return false;
    tags->assign(2, 0);
    values->assign(2, 0);
    for (const auto& e : entries) {
      tags->insert(tags->end(), e.key, e.key + kDirectoryKeySize);
      tags->push_back(1);
      values->push_back(e.index);
    }
    (*tags)[0] = static_cast<uint8_t>(tagBytes);
    (*tags)[1] = static_cast<uint8_t>(tagBytes >> 8);
    (*values)[0] = static_cast<uint8_t>(entries.size());
    (*values)[1] = static_cast<uint8_t>(entries.size() >> 8);
    return true;
  }

  // The pointer leads into entries and becomes invalid once an entry is added.
  const Entry* Find(const uint8_t* key) const {
    for (const auto& e : entries) {
      if (std::memcmp(e.key, key, kDirectoryKeySize) == 0) return &e;
    }
    return nullptr;
  }
};

// Zero padding makes keys comparable at a fixed size, so keys that differ only in trailing zeros
// share one entry. An empty or oversized key is refused.
bool PadKey(const uint8_t* key, uint32_t keyLength, uint8_t padded[kDirectoryKeySize]) {
  if (key == nullptr || keyLength == 0 || keyLength > kDirectoryKeySize) return false;
  std::memset(padded, 0, kDirectoryKeySize);
  std::memcpy(padded, key, keyLength);
  return true;
}

// Reads the directory; false (handle renewed) when it cannot be read.
bool ReadDirectory(DRXCARDContext* ctx, const DirectoryItems& items, Directory* dir) {
  uint8_t tags[kDirectoryMaxBytes];
  uint8_t values[kDirectoryMaxBytes];
  uint32_t tagLength = sizeof tags;
  uint32_t valueLength = sizeof values;
  // Tags and values are separate records and may stem from different writes. Parse rejects a pair
  // whose entry counts differ.
  if (CacheReadItem(ctx, kCardData, items.tags, tags, &tagLength) != 0) return false;
  if (CacheReadItem(ctx, kCardData, items.values, values, &valueLength) != 0) return false;
  return dir->Parse(tags, tagLength, values, valueLength);
}

// An item larger than *length is a miss (DRXCARD_BADAID), or with
// reportTooSmall DRXCARD_BUFFERTOOSMALL with its length.
int32_t GetItem(DRXCARDContext* ctx, const DirectoryItems& items, const uint8_t* key, uint32_t keyLength,
                uint32_t base, uint32_t subId, CacheKind kind, uint8_t* out, uint32_t* length, bool reportTooSmall) {
  if (ctx == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  // The process-local cache is asked first, with the unpadded key, so a hit needs neither a handle
  // nor the directory.
  LocalCache* local = CurrentLocalCache();
  if (local != nullptr) {
    if (const auto* item = GetLocalCacheItem(local, key, keyLength, base, subId, kind)) {
      if (item->size() > *length) {
        if (!reportTooSmall) return DRXCARD_BADAID;
        *length = static_cast<uint32_t>(item->size());
        return DRXCARD_BUFFERTOOSMALL;
      }
      if (!item->empty() && out != nullptr) std::memcpy(out, item->data(), item->size());
      *length = static_cast<uint32_t>(item->size());
      return 0;
    }
  }
  uint8_t padded[kDirectoryKeySize];
  if (!PadKey(key, keyLength, padded)) return DRXCARD_BADAID;
  Directory dir;
  if (!ReadDirectory(ctx, items, &dir)) return DRXCARD_BADAID;
  const Directory::Entry* e = dir.Find(padded);
  if (e == nullptr) return DRXCARD_BADAID;
  // Works on a copy of the capacity, so a plain miss leaves the caller's *length unchanged.
  uint32_t got = *length;
  // The directory's index is the last part of the item ID: index 3 means base + subId + 3. ID
  // ranges therefore need room for the indexes.
  const int32_t rc = CacheReadItem(ctx, kind, base + subId + e->index, out, &got);
  if (rc == kCacheTooSmall && reportTooSmall) {
    *length = got;
    return DRXCARD_BUFFERTOOSMALL;
  }
  if (rc != 0) return DRXCARD_BADAID;
  if (got > *length) return DRXCARD_BADAID;
  *length = got;
  // Keeps a copy so that the next read stays local. A failure here does not matter, as the caller
  // already has the data.
  if (local != nullptr) (void)SetLocalCacheItem(local, key, keyLength, base, subId, kind, out, got);
  return 0;
}

// Finds or assigns the key's index, then writes the item to the daemon and to the local cache.
// Daemon write errors are dropped, so 0 does not prove that the daemon holds the item. Errors come
// from bad arguments or keys, a full directory or the local cache.
int32_t SetItem(DRXCARDContext* ctx, const DirectoryItems& items, const uint8_t* key, uint32_t keyLength,
                uint32_t base, uint32_t subId, CacheKind kind, const uint8_t* data, uint32_t length) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  uint8_t padded[kDirectoryKeySize];
  if (!PadKey(key, keyLength, padded)) return DRXCARD_BADAID;
  Directory dir;
  // A directory that is absent or malformed counts as empty, so the first key gets index 0.
  // Clearing also removes entries left by a failed Parse.
  if (!ReadDirectory(ctx, items, &dir)) dir.entries.clear();
  const Directory::Entry* e = dir.Find(padded);
  uint8_t index = 0;
  if (e != nullptr) {
    index = e->index;
  } else {
    // Takes the lowest index not in use: with 0, 1 and 3 taken, the new key gets 2.
    bool used[256] = {};
    for (const auto& d : dir.entries) used[d.index] = true;
    int free = 0;
    while (free < 256 && used[free]) ++free;
    if (free == 256) return DRXCARD_BADAID;
    Directory::Entry added{};
    std::memcpy(added.key, padded, kDirectoryKeySize);
    added.index = static_cast<uint8_t>(free);
    dir.entries.push_back(added);
    std::vector<uint8_t> tags, values;
    // A full directory ends the call before anything is written, so no item is stored under an
    // index that the directory lacks.
    if (!dir.Serialise(&tags, &values)) return DRXCARD_BADAID;
    (void)CacheWriteItem(ctx, kCardData, items.tags, tags.data(), static_cast<uint32_t>(tags.size()));
    (void)CacheWriteItem(ctx, kCardData, items.values, values.data(), static_cast<uint32_t>(values.size()));
    index = added.index;
  }
  (void)CacheWriteItem(ctx, kind, base + subId + index, data, length);
  // Runs even if the daemon refused the write, so later reads through the local cache still see
  // the new data.
  if (LocalCache* local = CurrentLocalCache()) {
    if (SetLocalCacheItem(local, key, keyLength, base, subId, kind, data, length) != 0) return DRXCARD_NOMEMORY;
  }
  return 0;
}

}  // namespace

// Lays out five RID bytes, two applet ID bytes and, if asked, two object ID bytes. The seven-byte
// form equals an AID built from the same RID and applet ID, so both find the same directory entry.
// Without the object the last two bytes of key stay unset; use only the returned length.
uint32_t CardURLKey(const CARD_URL& url, bool withObject, uint8_t key[9]) {
  std::memcpy(key, url.rid, 5);
  std::memcpy(key + 5, url.appId, 2);
  if (!withObject) return 7;
  std::memcpy(key + 7, url.objectId, 2);
  return 9;
}

// An item larger than the caller's buffer is reported as a miss, not as a buffer that is too
// small.
int32_t GetCacheAppletData(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, uint32_t base,
                           uint32_t subId, CacheKind kind, uint8_t* out, uint32_t* length) {
  return GetItem(ctx, kAppletIndexDirectory, aid, aidLength, base, subId, kind, out, length, false);
}

int32_t SetCacheAppletData(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, uint32_t base,
                           uint32_t subId, CacheKind kind, const uint8_t* data, uint32_t length) {
  return SetItem(ctx, kAppletIndexDirectory, aid, aidLength, base, subId, kind, data, length);
}

int32_t GetCacheCardURLData(DRXCARDContext* ctx, const CARD_URL& url, bool withObject, uint32_t base,
                            uint32_t subId, CacheKind kind, uint8_t* out, uint32_t* length) {
  uint8_t key[9];
  const uint32_t keyLength = CardURLKey(url, withObject, key);
  return GetItem(ctx, kAppletIndexDirectory, key, keyLength, base, subId, kind, out, length, false);
}

int32_t SetCacheCardURLData(DRXCARDContext* ctx, const CARD_URL& url, bool withObject, uint32_t base,
                            uint32_t subId, CacheKind kind, const uint8_t* data, uint32_t length) {
  uint8_t key[9];
  const uint32_t keyLength = CardURLKey(url, withObject, key);
  return SetItem(ctx, kAppletIndexDirectory, key, keyLength, base, subId, kind, data, length);
}

// Asks the daemon only, without fetching the data or looking in the local cache. A daemon error
// counts as absent.
int32_t IsCacheCardURLDataPresent(DRXCARDContext* ctx, const CARD_URL& url, bool withObject, uint32_t base,
                                  uint32_t subId, CacheKind kind) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  uint8_t key[9];
  uint8_t padded[kDirectoryKeySize];
  const uint32_t keyLength = CardURLKey(url, withObject, key);
  if (!PadKey(key, keyLength, padded)) return DRXCARD_BADAID;
  Directory dir;
  if (!ReadDirectory(ctx, kAppletIndexDirectory, &dir)) return DRXCARD_BADAID;
  const Directory::Entry* e = dir.Find(padded);
  if (e == nullptr) return DRXCARD_BADAID;
  uint32_t* handle = HandleOf(ctx, kind);
  if (*handle == DRXCARD_NO_CACHE_HANDLE) return DRXCARD_BADAID;
  const int32_t rc = CurrentPorts().cachePresent(base + subId + e->index, handle);
  RenewOnError(ctx, kind, rc);
  return rc == 0 ? 0 : DRXCARD_BADAID;
}

// Works on a directory pair chosen by the caller and, unlike the applet and URL getters, reports
// the needed length when the buffer is too small.
int32_t GetDirectoryItem(DRXCARDContext* ctx, const DirectoryItems& items, const uint8_t* key, uint32_t keyLength,
                         uint32_t item, CacheKind kind, uint8_t* out, uint32_t* length) {
  return GetItem(ctx, items, key, keyLength, item, 0, kind, out, length, true);
}

int32_t SetDirectoryItem(DRXCARDContext* ctx, const DirectoryItems& items, const uint8_t* key, uint32_t keyLength,
                         uint32_t item, CacheKind kind, const uint8_t* data, uint32_t length) {
  return SetItem(ctx, items, key, keyLength, item, 0, kind, data, length);
}

// Walks the directory in stored order and returns the first item that can be read and is not
// empty. The local cache is not consulted.
int32_t SearchCacheAppletData(DRXCARDContext* ctx, uint32_t base, uint32_t subId, CacheKind kind, uint8_t* key,
                              uint32_t* keyLength, uint8_t* data, uint32_t* dataLength) {
  if (ctx == nullptr || dataLength == nullptr) return DRXCARD_BADPARAM;
  Directory dir;
  if (!ReadDirectory(ctx, kAppletIndexDirectory, &dir)) return DRXCARD_BADAID;
  for (const auto& e : dir.entries) {
    // Reset for each entry because the read overwrites it. An item too large for the buffer fails
    // to read and is skipped.
    uint32_t got = *dataLength;
    if (CacheReadItem(ctx, kind, base + subId + e.index, data, &got) != 0 || got == 0) continue;
    if (key != nullptr) {
      if (keyLength == nullptr) return DRXCARD_BADPARAM;
      // At this point data is already filled, but *dataLength is not yet set, so a caller must
      // repeat the call with room for seven key bytes.
      if (*keyLength < 7) {
        *keyLength = 7;
        return DRXCARD_BUFFERTOOSMALL;
      }
      // Only RID and applet ID are returned; the object ID of a nine-byte key is cut off.
      std::memcpy(key, e.key, 7);
      *keyLength = 7;
    }
    *dataLength = got;
    return 0;
  }
  return DRXCARD_BADAID;
}

}  // namespace tl::gsc
