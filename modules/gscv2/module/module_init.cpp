// Load and unload of libtljvscv2: the configuration is read once when the
// module is loaded and freed, with the cache-daemon connection, at unload.
#include "gscv2core.h"

extern "C" {

__attribute__((constructor)) static void tljvscv2_init() { tl::gsc::LoadRegistryInfo(); }

__attribute__((destructor)) static void tljvscv2_fini() {
  tl::gsc::FreeRegistryInfo();
  (void)tl::gsc::CurrentPorts().cacheEnd();
}

}
