// Module configuration read at load: the PIN-obfuscation switch, the
// card-discovery profiles (one subkey per profile, one per container) and
// the module's string table of registry names.
#include <cstring>
#include <memory>

#include "opmodule.h"
#include "regkey.h"

namespace tl::op {
namespace {

// The position is the id used by LoadString and TableString, so inserting or moving an entry
// changes which registry name a caller reads.
constexpr const char* kStrings[] = {
    "Not Reported",                                         // 0 default manufacturer
    "Not Reported",                                         // 1 default model
    "Marrowby Tolvane",                                     // 2
    "SOFTWARE\\Quenhold\\Tolvane\\DRXH",                    // 3
    "DisableSCardPINObfuscation",                           // 4
    "ContainerNameVop",                                     // 5
    "InitCred",                                             // 6
    "Family",                                               // 7
    "SOFTWARE\\Marrowby\\Tolvane\\Card Discovery\\Profiles",  // 8
    "Presence",                                             // 9
    "SOFTWARE\\Marrowby\\Tolvane\\Cards",                   // 10
    "ProfileName",                                          // 11
    "ContainerFriendlyName",                                // 12
    "DEMOGRAPHIC",                                          // 13
    "DefaultContainer",                                     // 14
    "DefaultPKICredential",                                 // 15
    "PinProperties",                                        // 16
    "CACProfile",                                           // 17
};
constexpr uint32_t kStringCount = sizeof kStrings / sizeof kStrings[0];
// Catches an added or removed entry, but not two that changed places.
static_assert(kStringCount == 18);

constexpr uint32_t kMaxSubkeys = 255;
// Compared with the size the registry reports; a longer friendly name is ignored and the container
// kept.
constexpr uint32_t kMaxFriendlyName = 255;
constexpr uint32_t kNameBuffer = 1024;  // a subkey's full path must fit while enumerating

// Held by pointer: the module finaliser frees it after the process's exit
// handlers may already have run.
std::vector<CardDiscoveryProfile>* g_profiles = nullptr;
bool g_disablePinObfuscation = false;

// Allocated once and never deleted, so the reference stays valid even while the process exits.
const std::vector<CardDiscoveryProfile>& NoProfiles() {
  static const auto* none = new std::vector<CardDiscoveryProfile>();
  return *none;
}

// LoadProfiles tells the first two apart: a missing CACProfile counts as 0, a malformed one drops
// the whole profile.
enum class Value { kMissing, kWrongType, kRead };

// A REG_DWORD value.
Value ReadDword(HKEY key, const std::string& name, uint32_t* out) {
  uint32_t type = 0;
  uint32_t size = 0;
  // Asks for type and size only, with no data pointer, so a value of the wrong kind is never
  // written to out.
  if (tlRegQueryValueEx(key, name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return Value::kMissing;
  if (type != REG_DWORD || size != sizeof(uint32_t)) return Value::kWrongType;
  uint32_t got = sizeof *out;
  if (tlRegQueryValueEx(key, name.c_str(), nullptr, &type, out, &got) != ERROR_SUCCESS || got != sizeof *out)
    return Value::kWrongType;
  return Value::kRead;
}

// Subkey names 0..254 of a key; indexes that fail are skipped.
std::vector<std::string> SubkeyNames(HKEY key) {
  std::vector<std::string> names;
  for (uint32_t i = 0; i < kMaxSubkeys; ++i) {
    char name[kNameBuffer];
    uint32_t size = sizeof name;
    const int32_t rc = tlRegEnumKeyEx(key, i, name, &size, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) continue;
    names.emplace_back(name, strnlen(name, sizeof name));
  }
  return names;
}

// One container; false when a required value is missing or malformed.
bool ReadContainer(const std::string& path, const std::string& name, ProfileContainer* c) {
  gsc::RegKey key;
  if (!key.Open(path)) return false;
  c->name = name;
  const std::string aidName = TableString(5);
  uint32_t type = 0;
  uint32_t size = 0;
  // Rejecting an AID longer than kMaxAid here keeps the read below within the container's array.
  if (tlRegQueryValueEx(key.get(), aidName.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      type != REG_BINARY || size == 0 || size > kMaxAid)
    return false;
  uint32_t got = sizeof c->aid;
  // The second read must return the size seen by the first; a value that changed in between is
  // refused.
  if (tlRegQueryValueEx(key.get(), aidName.c_str(), nullptr, &type, c->aid, &got) != ERROR_SUCCESS || got != size)
    return false;
  c->aidLength = got;
  const std::string friendly = TableString(12);
  if (tlRegQueryValueEx(key.get(), friendly.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      type == REG_SZ && size <= kMaxFriendlyName) {
    // The array starts zeroed and its last byte is held back from the read, so the text is
    // terminated even if the stored string is not.
    char text[kMaxFriendlyName + 2] = {};
    uint32_t textSize = sizeof text - 1;
    if (tlRegQueryValueEx(key.get(), friendly.c_str(), nullptr, &type, text, &textSize) == ERROR_SUCCESS)
      c->friendlyName = text;
  }
  // All three numbers are required; the first failure ends the chain and the caller discards the
  // container.
  return ReadDword(key.get(), TableString(7), &c->family) == Value::kRead &&
         ReadDword(key.get(), TableString(6), &c->initCred) == Value::kRead &&
         ReadDword(key.get(), TableString(9), &c->presence) == Value::kRead;
}

}  // namespace

// Returns the number of characters copied, 0 for an unknown id. The terminator is added only if
// room is left: "Not Reported" has 12 characters, so a size of 12 copies them all without one, and
// 13 adds it.
int LoadString(void*, uint32_t id, char* buffer, int size) {
  if (id >= kStringCount || buffer == nullptr || size < 1) return 0;
  const size_t length = std::strlen(kStrings[id]);
  const size_t copied = length < static_cast<size_t>(size) ? length : static_cast<size_t>(size);
  std::memcpy(buffer, kStrings[id], copied);
  if (copied < static_cast<size_t>(size)) buffer[copied] = '\0';
  return static_cast<int>(copied);
}

// Offers 127 of the 128 bytes and builds the string from the returned count; an unknown id gives
// an empty string.
std::string TableString(uint32_t id) {
  char text[128] = {};
  const int n = LoadString(nullptr, id, text, sizeof text - 1);
  return std::string(text, static_cast<size_t>(n));
}

// The reference holds only until the next LoadProfiles or FreeProfiles, which delete the list.
const std::vector<CardDiscoveryProfile>& Profiles() { return g_profiles != nullptr ? *g_profiles : NoProfiles(); }

bool PinObfuscationDisabled() { return g_disablePinObfuscation; }

// Clearing the pointer makes repeated calls harmless and lets Profiles fall back to the empty
// list.
void FreeProfiles() {
  delete g_profiles;
  g_profiles = nullptr;
}

// Old state is cleared first, so a load that fails or stops early leaves no profiles from an
// earlier one.
int32_t LoadProfiles() {
  FreeProfiles();
  g_disablePinObfuscation = false;
  {
    gsc::RegKey drxh;
    // Without this key the load counts as successful with no profiles, and the profile root is not
    // even tried. A missing root further down is an error.
    if (!drxh.Open(TableString(3))) return 0;
    uint32_t flag = 0;
    if (ReadDword(drxh.get(), TableString(4), &flag) == Value::kRead) g_disablePinObfuscation = flag != 0;
  }
  const std::string root = TableString(8);
  gsc::RegKey profilesKey;
  if (!profilesKey.Open(root)) return DRXCARD_UNKNOWN_ERROR;
  try {
    // The list is built privately and published only when complete; if memory runs out, the
    // unique_ptr frees it and g_profiles stays null.
    auto profiles = std::make_unique<std::vector<CardDiscoveryProfile>>();
    for (const std::string& name : SubkeyNames(profilesKey.get())) {
      const std::string path = root + "\\" + name;
      gsc::RegKey profileKey;
      if (!profileKey.Open(path)) continue;
      CardDiscoveryProfile profile;
      profile.name = name;
      const Value cac = ReadDword(profileKey.get(), TableString(17), &profile.cacProfile);
      if (cac == Value::kWrongType) continue;
      if (cac == Value::kMissing) profile.cacProfile = 0;
      for (const std::string& containerName : SubkeyNames(profileKey.get())) {
        ProfileContainer c;
        // A container that cannot be read is left out, but its profile is kept, even with no
        // containers at all.
        if (ReadContainer(path + "\\" + containerName, containerName, &c)) profile.containers.push_back(std::move(c));
      }
      profiles->push_back(std::move(profile));
    }
    g_profiles = profiles.release();
  } catch (const std::bad_alloc&) {
    return DRXCARD_NOMEMORY;
  }
  return 0;
}

}  // namespace tl::op
