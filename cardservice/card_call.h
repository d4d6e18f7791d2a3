// One module call of a card operation with the card-edge recovery: a call
// answered DRXCARD_WRONGCARDEDGE identifies the card edge again and runs once
// more (with the module the connection is bound to then).
#pragma once

#include "layer.h"

namespace tl::drxh {

// call(const DRXCARDFunc&) answers a module code; a connection without a
// bound module answers DRXH_ERROR, a failed refresh its code.
template <typename Call>
int32_t CallWithEdgeRecovery(int32_t cnx, DRXCARDContext* dc, Call call) {
  const DRXCARDFunc* module = ModuleOf(cnx);
  if (module == nullptr) return DRXH_ERROR;
  int32_t rc = call(*module);
  if (rc == DRXCARD_WRONGCARDEDGE) {
    if (int32_t refresh = RefreshCardEdge(cnx, dc, 0); refresh != 0) return refresh;
    module = ModuleOf(cnx);
    if (module == nullptr) return DRXH_ERROR;
    rc = call(*module);
  }
  return rc;
}

}  // namespace tl::drxh
