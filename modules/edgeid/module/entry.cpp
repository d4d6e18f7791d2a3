// The chooser's two entry points.
#include "edgeid.h"
#include "tljscrfs.h"

// Hands the two C calls on to the C++ code and frees the card manager list when the library is
// unloaded or the process exits.
int32_t DRXCARDCardEdgeIdentifier(PDRXCARDContext ctx, int32_t dropCache, int32_t forceProbe, uint32_t* edge,
                                  uint32_t, uint32_t) {
  return tl::edge::CardEdgeIdentifier(ctx, dropCache != 0, forceProbe != 0, edge);
}

int32_t DRXCARDCacheEnd(void) {
  (void)tl::gsc::CurrentPorts().cacheEnd();
  return 0;
}

__attribute__((destructor)) static void tljscrfs_fini() { tl::edge::FreeCardManagerList(); }
