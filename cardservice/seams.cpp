// Calls into the authentication and logout drivers, which are built on top of
// the connect flow. Until they are filled the notice answers success and the
// drivers answer "not implemented".
#include "layer.h"

namespace tl::drxh {

int32_t AuthCardRemovalNotify(int32_t cnx) {
  (void)cnx;
  return DRXH_OK;
}

int32_t AuthAuthenticate(int32_t, int32_t, int32_t, const uint8_t*, uint32_t, int32_t, int32_t, int32_t, int32_t) {
  return DRXH_NOT_IMPLEMENTED;
}
int32_t AuthFlushCache(int32_t, int32_t) { return DRXH_NOT_IMPLEMENTED; }
int32_t AuthUpdatePinCache(int32_t, int32_t, const uint8_t*, uint32_t) { return DRXH_NOT_IMPLEMENTED; }
int32_t AuthIsCached(int32_t, int32_t, int32_t, int32_t* cached) {
  if (cached != nullptr) *cached = 0;
  return DRXH_NOT_IMPLEMENTED;
}
int32_t AuthLogout(int32_t, int32_t, int32_t, int32_t) { return DRXH_NOT_IMPLEMENTED; }
int32_t Logout(int32_t, int32_t, int32_t) { return DRXH_NOT_IMPLEMENTED; }

}  // namespace tl::drxh
