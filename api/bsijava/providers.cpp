// The three providers, opened once per process at the first native call
// (lazy binding; a bare name from the install root's lib folder first) and
// kept loaded until the process ends.
#include <mutex>

#include "bsibridge.h"
#include "tl/libload.h"

namespace tl::bsi {

namespace {

std::once_flag gLoaded;
// Library::Symbol notes a failed lookup in the Library: one lookup at a time.
std::mutex gLookup;
tl::Library gCrypto;
tl::Library gStorage;
tl::Library gUtility;

void LoadProviders() {
  const ProviderNames& names = ConfiguredNames();
  gCrypto = tl::Library::Open(names.crypto);
  gStorage = tl::Library::Open(names.storage);
  gUtility = tl::Library::Open(names.utility);
}

}  // namespace

void* ProviderSymbol(Provider provider, const char* name) {
  std::call_once(gLoaded, LoadProviders);
  tl::Library& library = provider == Provider::kCrypto    ? gCrypto
                         : provider == Provider::kStorage ? gStorage
                                                          : gUtility;
  if (!library) return nullptr;
  std::lock_guard<std::mutex> lock(gLookup);
  return library.Symbol(name);
}

}  // namespace tl::bsi
