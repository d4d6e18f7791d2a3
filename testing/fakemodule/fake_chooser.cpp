// A card-edge chooser for the card-service layer's tests: answers the
// scripted edge (or code) and records the flags it was called with.
#include "tl/fake_module.h"

using tl::fakemodule::ChooserScript;

extern "C" {

DRXCARD_EXPORT ChooserScript* TlFakeChooserScript() {
  static ChooserScript* script = new ChooserScript();
  return script;
}

// The chooser's signature (tljscrfs.h): the two flags are int.
DRXCARD_EXPORT int32_t DRXCARDCardEdgeIdentifier(PDRXCARDContext, int32_t drop, int32_t force, uint32_t* edge,
                                                 uint32_t, uint32_t) {
  ChooserScript& s = *TlFakeChooserScript();
  std::lock_guard lock(s.mu);
  s.flags.emplace_back(static_cast<uint32_t>(drop), static_cast<uint32_t>(force));
  int32_t code = 0;
  if (!s.answers.empty()) {
    code = s.answers.front();
    s.answers.pop_front();
  }
  if (code == 0 && edge != nullptr) *edge = s.edge;
  return code;
}

DRXCARD_EXPORT int32_t DRXCARDCacheEnd(void) { return 0; }

}
