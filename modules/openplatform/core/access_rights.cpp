// Interface access rights to applet rule codes, this module's way: a right
// outside the table is -1, not the GSC-IS v2 module's 1.
#include "gscv2access.h"
#include "opmodule.h"

namespace tl::op {

int32_t DRXCARDToApplet_AR(int32_t right) {
  const bool known = right == -1 || (right >= 200 && right <= 208) || right == 215;
  return known ? gsc::DRXCARDToApplet_AR(right) : -1;
}

}  // namespace tl::op
