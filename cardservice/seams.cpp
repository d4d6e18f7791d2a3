// Calls of the connect flow into parts of the layer built on top of it: the
// PIN cache's card-removal notice. It answers success until its part fills it.
#include "layer.h"

namespace tl::drxh {

int32_t AuthCardRemovalNotify(int32_t cnx) {
  (void)cnx;
  return DRXH_OK;
}

}  // namespace tl::drxh
