// The provider configuration, read once when the library is loaded.
#include <cstring>

#include "bsibridge.h"
#include "tlregistry.h"

namespace tl::bsi {

namespace {

constexpr char kRoot[] = "SOFTWARE\\GSC\\BSI\\2.1";
constexpr char kPreferred[] = "Quenhold";

// The three values in order, each into its 512-byte name; stops at the
// first that is missing. True when all three were read.
bool ReadNames(HKEY key, ProviderNames* names) {
  const std::pair<const char*, char*> kValues[] = {
      {"CryptoDLL", names->crypto}, {"StorageDLL", names->storage}, {"UtilityDLL", names->utility}};
  for (const auto& [value, name] : kValues) {
    uint32_t size = kNameSize;
    uint32_t type = 0;
    if (tlRegQueryValueEx(key, value, nullptr, &type, name, &size) != 0) return false;
    name[kNameSize - 1] = '\0';
  }
  return true;
}

ProviderNames gNames;

// Module initialiser: the configuration is in place before any native runs.
__attribute__((constructor)) void LoadConfiguration() { ReadConfiguration(&gNames); }

}  // namespace

void ReadConfiguration(ProviderNames* names) {
  HKEY key = nullptr;
  const std::string preferred = std::string(kRoot) + "\\" + kPreferred;
  if (tlRegOpenKeyEx(HKEY_LOCAL_MACHINE, preferred.c_str(), 0, KEY_READ, &key) == 0) {
    (void)ReadNames(key, names);
    (void)tlRegCloseKey(key);
    return;
  }
  HKEY root = nullptr;
  if (tlRegOpenKeyEx(HKEY_LOCAL_MACHINE, kRoot, 0, KEY_READ, &root) != 0) return;
  for (uint32_t index = 0;; ++index) {
    char subkey[kNameSize] = {};
    uint32_t size = sizeof subkey;
    if (tlRegEnumKeyEx(root, index, subkey, &size, nullptr, nullptr, nullptr, nullptr) != 0) break;
    const std::string path = std::string(kRoot) + "\\" + subkey;
    HKEY entry = nullptr;
    if (tlRegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &entry) != 0) continue;
    const bool complete = ReadNames(entry, names);
    (void)tlRegCloseKey(entry);
    if (complete) break;
  }
  (void)tlRegCloseKey(root);
}

const ProviderNames& ConfiguredNames() { return gNames; }

}  // namespace tl::bsi
