// The PIN cache client. Filled in later; until then every operation fails.
#include "pincache.h"

namespace tl::drxh {

int32_t ZNVAuthCreatePreferenceObject(uint32_t* object) { return object == nullptr ? kZnvNullPointer : kZnvNoMemory; }
int32_t ZNVAuthDestroyPreferenceObject(uint32_t) { return kZnvFailure; }
int32_t ZNVAuthSetPreferenceDWORD(uint32_t, uint32_t, uint32_t) { return kZnvFailure; }
int32_t ZNVAuthSetPreferenceBOOL(uint32_t, uint32_t, int32_t) { return kZnvFailure; }
int32_t ZNVAuthSetPreferencePVOID(uint32_t, uint32_t, void*) { return kZnvFailure; }
int32_t ZNVAuthSetPreferenceSTR(uint32_t, uint32_t, const uint8_t*, uint32_t) { return kZnvFailure; }
int32_t ZNVAuthGetPreferenceDWORD(uint32_t, uint32_t, uint32_t*) { return kZnvFailure; }
int32_t ZNVAuthGetPreferenceBOOL(uint32_t, uint32_t, int32_t*) { return kZnvFailure; }
int32_t ZNVAuthGetPreferencePVOID(uint32_t, uint32_t, void**) { return kZnvFailure; }
int32_t ZNVAuthGetPreferenceSTR(uint32_t, uint32_t, uint8_t*, uint32_t*) { return kZnvFailure; }
int32_t ZNVAuthIsCached(uint32_t, int32_t* cached) {
  if (cached == nullptr) return kZnvNullPointer;
  *cached = 0;
  return kZnvOk;
}
int32_t ZNVAuthAuthenticate(uint32_t) { return kZnvFailure; }
int32_t ZNVChangePIN(uint32_t) { return kZnvFailure; }
int32_t ZNVAuthUpdateCache(uint32_t) { return kZnvFailure; }
int32_t ZNVAuthFlushCache(uint32_t) { return kZnvFailure; }
int32_t ZNVAuthSystemEvent(uint32_t) { return kZnvFailure; }
void SetPinCacheClock(PinCacheClock) {}
void ResetPinCacheState() {}

}  // namespace tl::drxh
