// Calls of the connect flow into parts of the layer built on top of it: the
// PIN cache's card-removal notice and the PIN-pad reader's mode switch and
// clock synchronisation. Each answers success until its part fills it.
#include "layer.h"

namespace tl::drxh {

int32_t AuthCardRemovalNotify(int32_t cnx) {
  (void)cnx;
  return DRXH_OK;
}

int32_t DRXHSwitchReaderMode(DRXCOMCONTEXT context, int32_t card, uint32_t unused, uint32_t mode) {
  (void)context;
  (void)card;
  (void)unused;
  return mode == 4 || mode == 5 ? DRXH_OK : DRXH_BAD_PARAM;
}

int32_t DRXHSynchReader(DRXCOMCONTEXT context, int32_t card) {
  (void)context;
  (void)card;
  return DRXH_OK;
}

}  // namespace tl::drxh
