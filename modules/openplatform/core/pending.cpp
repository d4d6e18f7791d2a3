// Operations of the static-data and credential areas that the applet lookup
// calls. Until those areas land they report that they are not built.
#include "opmodule.h"

namespace tl::op {

int32_t GetStaticAppletAid(DRXCARDContext*, int32_t, int32_t, int32_t, uint8_t*, uint32_t*) {
  return DRXCARD_NOTIMPLEMENTED;
}

int32_t GetStaticAppletList(DRXCARDContext*, int32_t, int32_t, int32_t, std::vector<StaticAppletEntry>*) {
  return DRXCARD_NOTIMPLEMENTED;
}

int32_t ReadStaticValue(DRXCARDContext*, const uint8_t*, uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*,
                        bool) {
  return DRXCARD_NOTIMPLEMENTED;
}

int32_t UpdateStaticValue(DRXCARDContext*, const uint8_t*, uint32_t, const uint8_t*, uint32_t, const uint8_t*,
                          uint32_t, int, bool) {
  return DRXCARD_NOTIMPLEMENTED;
}

int PKIIsAccessConditionSatisfied(const int32_t*, int32_t*, int32_t, int32_t) { return 0; }

int SKIIsAccessConditionSatisfied(const int32_t*, int32_t*, int32_t, int32_t, int32_t) { return 0; }

}  // namespace tl::op
