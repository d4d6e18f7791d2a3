// The module card-data cache: per-applet values in the cache daemon, item
// family | sub-id | applet index, the index kept in the module's AID
// directory (items 0x609000 / 0x709000) by the shared directory code.
#include "opmodule.h"

namespace tl::op {

int32_t SetCacheData(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, uint32_t family, uint32_t subId,
                     CacheKind kind, const uint8_t* data, uint32_t length) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  return gsc::SetDirectoryItem(ctx, kAidDirectory, aid, aidLength, family | subId, kind, data, length);
}

int32_t GetCacheData(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, uint32_t family, uint32_t subId,
                     CacheKind kind, uint8_t* out, uint32_t* length) {
  if (ctx == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  return gsc::GetDirectoryItem(ctx, kAidDirectory, aid, aidLength, family | subId, kind, out, length);
}

}  // namespace tl::op
