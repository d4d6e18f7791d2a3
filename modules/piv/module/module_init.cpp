// Load and unload of libtljscpiv: the configuration is read once when the
// module is loaded and freed, with the cache-daemon connection, at unload.
#include "pivcore.h"

extern "C" {

__attribute__((constructor)) static void tljscpiv_init() { tl::piv::LoadRegistryInfo(); }

__attribute__((destructor)) static void tljscpiv_fini() {
  tl::piv::FreeRegistryInfo();
  (void)tl::gsc::CurrentPorts().cacheEnd();
}

}
