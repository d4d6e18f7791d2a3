// Load and unload of libtljavasc: the card-discovery profiles and the
// PIN-obfuscation switch are read once when the module is loaded; unload
// closes the module's cache-daemon connection and frees the profiles.
#include "opmodule.h"

extern "C" {

__attribute__((constructor)) static void tljavasc_init() { (void)tl::op::LoadProfiles(); }

__attribute__((destructor)) static void tljavasc_fini() {
  (void)tl::gsc::CurrentPorts().cacheEnd();
  tl::op::FreeProfiles();
}

}
