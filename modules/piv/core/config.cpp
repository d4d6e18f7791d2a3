// Module configuration of the PIV module: the string table and the PIN
// switches read at load; the discovery lists and data models are read by the
// shared configuration reader.
#include <cstring>

#include "pivcore.h"
#include "regkey.h"

namespace tl::piv {
namespace {

constexpr const char* kStrings[] = {
    "Not Reported",                                 // 0 default manufacturer
    "Not Reported",                                 // 1 default model
    "Marrowby Tolvane",                             // 2 product text
    "DisableSCardPINObfuscation",                   // 3
    "DefaultContainer",                             // 4
    "DefaultPKICredential",                         // 5
    "SOFTWARE\\Marrowby\\Tolvane\\Card Discovery",  // 6
    "SOFTWARE\\Quenhold\\Tolvane\\DRXH",            // 7
    "SOFTWARE\\Marrowby\\Tolvane\\Cards",           // 8
    "Data Model",                                   // 9
    "Card Edge\\Card Manager",                      // 10
    "ServiceList",                                  // 11
    "DataModelID",                                  // 12
    "GC-CCC",                                       // 13
    "PKI-PIV-Authentication",                       // 14
    "PKI-Digital-Signature",                        // 15
    "PKI-Key-Management",                           // 16
    "PKI-Card-Authentication",                      // 17
    "GC-CHUID",                                     // 18
    "GC-Fingerprints",                              // 19
    "GC-Printed-Information",                       // 20
    "GC-Card-Holder-Facial-Image",                  // 21
    "GC-Security-Object",                           // 22
    "Card Edge\\ACA",                               // 23
    "Card Edge\\CCC",                               // 24
    "Card Edge\\AIDPIV",                            // 25
    "Value %d",                                     // 26
    "CM",                                           // 27
    "PIVEPMinPinLen",                               // 28
    "PIVEPWeakPinFlag",                             // 29
    "CCCBuffer",                                    // 30
};
constexpr uint32_t kStringCount = sizeof kStrings / sizeof kStrings[0];
static_assert(kStringCount == 31);

// Written by the initialiser and the finaliser only.
PinSettings g_pin;

void ReadDword(const tl::gsc::RegKey& key, uint32_t nameId, uint32_t* value) {
  uint32_t type = 0;
  uint32_t data = 0;
  uint32_t size = sizeof data;
  if (tlRegQueryValueEx(key.get(), TableString(nameId).c_str(), nullptr, &type, &data, &size) == ERROR_SUCCESS &&
      type == REG_DWORD && size == sizeof data)
    *value = data;
}

}  // namespace

int LoadString(void* instance, uint32_t id, char* buffer, int size) {
  (void)instance;
  if (buffer == nullptr || size < 1) return 0;
  std::memset(buffer, 0, static_cast<size_t>(size));
  if (id >= kStringCount) return 0;
  size_t length = std::strlen(kStrings[id]);
  if (length > static_cast<size_t>(size) - 1) length = static_cast<size_t>(size) - 1;
  std::memcpy(buffer, kStrings[id], length);
  return static_cast<int>(length);
}

std::string TableString(uint32_t id) { return id < kStringCount ? kStrings[id] : std::string(); }

void LoadRegistryInfo() {
  g_pin = PinSettings{};
  {
    tl::gsc::RegKey drxh;
    if (drxh.Open(TableString(7))) {
      ReadDword(drxh, 3, &g_pin.disablePinObfuscation);
      ReadDword(drxh, 28, &g_pin.minPinLength);
      ReadDword(drxh, 29, &g_pin.weakPinFlag);
    }
  }
  // Same keys and stopping rules: nothing more without the DRXH key, then
  // card managers, PIV, CCC and access-control AIDs, then the data models.
  tl::gsc::LoadRegistryInfo();
}

void FreeRegistryInfo() {
  tl::gsc::FreeRegistryInfo();
  g_pin = PinSettings{};
}

const PinSettings& PinConfig() { return g_pin; }

}  // namespace tl::piv
