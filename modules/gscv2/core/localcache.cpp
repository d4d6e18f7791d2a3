// The local copy of cache items that lives for one entry-point call, one per
// thread, so that repeated reads within the call go to the daemon once.
#include <openssl/crypto.h>

#include <cstring>
#include <new>
#include <vector>

#include "gscv2core.h"

namespace tl::gsc {

// An item is identified by key, base, subId and kind together; the same key may occur several
// times with different values of the others.
struct LocalCache {
  struct Item {
    std::vector<uint8_t> key;
    uint32_t base;
    uint32_t subId;
    CacheKind kind;
    std::vector<uint8_t> data;
  };
  std::vector<Item> items;
  // Items may hold values a PIN guards: overwritten before they go.
  ~LocalCache() {
    for (auto& item : items) Wipe(&item.data);
  }
  // Must run before a vector is freed or replaced, because releasing its memory would leave the
  // old bytes in it.
  static void Wipe(std::vector<uint8_t>* data) {
    if (data->empty()) return;
    OPENSSL_cleanse(data->data(), data->size());
    std::memset(data->data(), 0xFF, data->size());
  }
};

namespace {
// Null outside a scope. Reads then simply miss, while SetLocalCacheItem answers DRXCARD_BADPARAM.
thread_local LocalCache* t_local = nullptr;

LocalCache::Item* Find(LocalCache* cache, const uint8_t* key, uint32_t keyLength, uint32_t base, uint32_t subId,
                       CacheKind kind) {
  if (cache == nullptr || key == nullptr || keyLength == 0) return nullptr;
  for (auto& item : cache->items) {
    if (item.base == base && item.subId == subId && item.kind == kind && item.key.size() == keyLength &&
        std::memcmp(item.key.data(), key, keyLength) == 0)
      return &item;
  }
  return nullptr;
}
}  // namespace

LocalCache* InitLocalCache() { return new (std::nothrow) LocalCache(); }
void FreeLocalCache(LocalCache* cache) { delete cache; }
LocalCache* CurrentLocalCache() { return t_local; }
void SetCurrentLocalCache(LocalCache* cache) { t_local = cache; }

// The pointer leads into the cache itself. Storing another item may move or overwrite it, so it
// must not be kept across a SetLocalCacheItem call.
const std::vector<uint8_t>* GetLocalCacheItem(LocalCache* cache, const uint8_t* key, uint32_t keyLength,
                                              uint32_t base, uint32_t subId, CacheKind kind) {
  LocalCache::Item* item = Find(cache, key, keyLength, base, subId, kind);
  return item != nullptr ? &item->data : nullptr;
}

int32_t SetLocalCacheItem(LocalCache* cache, const uint8_t* key, uint32_t keyLength, uint32_t base,
                          uint32_t subId, CacheKind kind, const uint8_t* data, uint32_t length) {
  if (cache == nullptr || key == nullptr || keyLength == 0 || (length > 0 && data == nullptr))
    return DRXCARD_BADPARAM;
  try {
    // Copied before anything is touched: if memory runs out, the old value stays intact, and data
    // may even point into the item being replaced.
    std::vector<uint8_t> copy(data, data + length);
    if (LocalCache::Item* item = Find(cache, key, keyLength, base, subId, kind)) {
      LocalCache::Wipe(&item->data);
      item->data = std::move(copy);
    } else {
      cache->items.push_back({std::vector<uint8_t>(key, key + keyLength), base, subId, kind, std::move(copy)});
    }
  } catch (const std::bad_alloc&) {
    return DRXCARD_NOMEMORY;
  }
  return 0;
}

// Scopes can nest: an inner one starts with an empty cache and gives the outer one back at its
// end. If the allocation fails, the scope runs without a cache.
LocalCacheScope::LocalCacheScope() : previous_(t_local) { t_local = InitLocalCache(); }
LocalCacheScope::~LocalCacheScope() {
  FreeLocalCache(t_local);
  t_local = previous_;
}

}  // namespace tl::gsc
