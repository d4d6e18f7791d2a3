// Module configuration: the string table and the discovery lists read from
// the registry when the module is loaded.
#include <cstdio>
#include <cstring>

#include "gscv2core.h"
#include "regkey.h"

namespace tl::gsc {
namespace {

// Texts by id, as the module's string table holds them.
constexpr const char* kStrings[] = {
    "Not Reported",                                  // 0 default manufacturer
    "Not Reported",                                  // 1 default model
    "Marrowby Tolvane",                              // 2
    "DisableSCardPINObfuscation",                    // 3
    "DefaultContainer",                              // 4
    "DefaultPKICredential",                          // 5
    "SOFTWARE\\Marrowby\\Tolvane\\Card Discovery",   // 6
    "SOFTWARE\\Quenhold\\Tolvane\\DRXH",             // 7
    "SOFTWARE\\Marrowby\\Tolvane\\Cards",            // 8
    "Data Model",                                    // 9
    "Card Edge\\Card Manager",                       // 10
    "Card Edge\\ACA",                                // 11
    "Card Edge\\CCC",                                // 12
    "ServiceList",                                   // 13
    "DataModelID",                                   // 14
    "GC-CCC",                                        // 15
    "GC-SEIWG",                                      // 16
    "GC-Person",                                     // 17
    "GC-Personnel",                                  // 18
    "GC-Benefits",                                   // 19
    "GC-XBenefits",                                  // 20
    "GC-Others",                                     // 21
    "GC-Login",                                      // 22
    "PKI-ID",                                        // 23
    "PKI-Enc",                                       // 24
    "PKI-Sign",                                      // 25
    "GC-Dummy",                                      // 26
    "GC-User",                                       // 27
    "GC-Object",                                     // 28
    "GC-Class",                                      // 29
    "PKI-PIV-Authentication",                        // 30
    "PKI-Digital-Signature",                         // 31
    "PKI-Key-Management",                            // 32
    "PKI-Card-Authentication",                       // 33
    "Card Edge\\AIDPIV",                             // 34
    "Value %d",                                      // 35
    "ACA",                                           // 36
    "CCC",                                           // 37
    "CCCBufferTag",                                  // 38
    "CCCBufferValue",                                // 39
    "GC-CHUID",                                      // 40
    "GC-Printed-Information",                        // 41
    "GC-Fingerprints",                               // 42
    "GC-Card-Holder-Facial-Image",                   // 43
    "GC-Security-Object",                            // 44
    "CM",                                            // 45
    "PinProperties",                                 // 46
};
constexpr uint32_t kStringCount = sizeof kStrings / sizeof kStrings[0];
// The position in the table is the id used throughout this code, so an entry added or dropped in
// the middle shifts those after it. The assertion catches a changed count, but not two swapped
// entries.
static_assert(kStringCount == 47);

// Data-model services: id and the label that names it.
struct ServiceLabel {
  int32_t id;
  const char* label;
};
// The ids here are independent of the string ids and do not follow their order: GC-Class is 14 and
// GC-Object 15, while the string table has them as 29 and 28.
constexpr ServiceLabel kServiceLabels[] = {
    {1, "GC-CCC"},         {2, "GC-SEIWG"},
    {3, "GC-Person"},      {4, "GC-Personnel"},
    {5, "GC-Benefits"},    {6, "GC-XBenefits"},
    {7, "GC-Others"},      {8, "GC-Login"},
    {9, "PKI-ID"},         {10, "PKI-Enc"},
    {11, "PKI-Sign"},      {12, "GC-Dummy"},
    {13, "GC-User"},       {14, "GC-Class"},
    {15, "GC-Object"},     {16, "PKI-PIV-Authentication"},
    {17, "PKI-Digital-Signature"}, {18, "PKI-Key-Management"},
    {19, "PKI-Card-Authentication"}, {20, "GC-CHUID"},
    {21, "GC-Fingerprints"}, {22, "GC-Printed-Information"},
    {23, "GC-Card-Holder-Facial-Image"}, {24, "GC-Security-Object"},
};

// Upper bound for the registry loops, so numbered values are tried from 0 to 254.
constexpr uint32_t kMaxIndexes = 255;
constexpr uint32_t kMaxLabel = 64;

// Held by pointer: the module finaliser frees it, and a global object would
// already have been destroyed by the process's exit handlers when the
// finaliser of a module that was never unloaded runs.
RegistryInfo* g_info = nullptr;

// Allocated once and never deleted, so a reference handed out by Config stays usable while exit
// handlers run.
const RegistryInfo& EmptyInfo() {
  static const RegistryInfo* empty = new RegistryInfo();
  return *empty;
}

// Builds a path below the discovery key; sub 9, for example, appends a backslash and "Data Model".
std::string Discovery(uint32_t sub) { return TableString(6) + "\\" + TableString(sub); }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads one data model subkey; false when its ServiceList is missing (which
// stops the reading of the models after it).
bool ReadDataModel(const std::string& path, bool* keep, DataModelInfo* model) {
  *keep = false;
  RegKey key;
  // A subkey that cannot be opened, or that has no DWORD DataModelID, is only skipped: the result
  // is true with *keep false, and the caller goes on to the next one.
  if (!key.Open(path)) return true;
  uint32_t type = 0;
  uint32_t id = 0;
  uint32_t size = sizeof id;
  if (tlRegQueryValueEx(key.get(), TableString(14).c_str(), nullptr, &type, &id, &size) != ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof id)
    return true;
  RegKey list;
  if (!list.Open(path + "\\" + TableString(13))) return false;
  // Only the low byte counts: an id of 0x0110 is stored as 0x10.
  model->number = static_cast<uint8_t>(id & 0xFF);
  model->services.clear();
  // One unusable value does not spoil the list: it is skipped, and the loop ends at the end of the
  // values or after 255 indexes.
  for (uint32_t i = 0; i < kMaxIndexes; ++i) {
    char name[80];
    uint32_t nameSize = sizeof name;
    // One byte larger than the size passed to the registry call and zeroed beforehand, so a label
    // of 64 bytes still has a terminator behind it.
    char data[kMaxLabel + 1] = {};
    uint32_t dataSize = kMaxLabel;
    uint32_t vtype = 0;
    const int32_t rc = tlRegEnumValue(list.get(), i, name, &nameSize, nullptr, &vtype, data, &dataSize);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    // The value name is the object id written as exactly four hex digits, and the data is the
    // service label.
    if (rc != ERROR_SUCCESS || vtype != REG_SZ || std::strlen(name) != 4 || dataSize > kMaxLabel) continue;
    int d[4];
    bool hex = true;
    // Once a digit fails, the && stops further assignments, so d is complete only when hex is
    // still true.
    for (int k = 0; k < 4; ++k) hex = hex && (d[k] = HexDigit(name[k])) >= 0;
    if (!hex) continue;
    ServiceInfo s;
    // The reported size may include the terminating null, so the label is cut at the first null
    // within it.
    s.label.assign(data, strnlen(data, dataSize));
    // A label missing from the table gets id 0, and the service is still kept.
    s.serviceId = ServiceIdOfLabel(s.label);
    // The name "1F2A" gives the bytes 0x1F and 0x2A.
    s.objectId[0] = static_cast<uint8_t>(d[0] << 4 | d[1]);
    s.objectId[1] = static_cast<uint8_t>(d[2] << 4 | d[3]);
    model->services.push_back(std::move(s));
  }
  *keep = true;
  return true;
}

// Appends to g_info, which must therefore exist already; LoadRegistryInfo allocates it first.
void ReadDataModels() {
  const std::string base = Discovery(9);
  RegKey key;
  if (!key.Open(base)) return;
  for (uint32_t i = 0; i < kMaxIndexes; ++i) {
    char name[130];
    if (tlRegEnumKey(key.get(), i, name, sizeof name) != ERROR_SUCCESS) break;
    DataModelInfo model{};
    bool keep = false;
    // Stops at a model without a ServiceList; the models read before it remain in the
    // configuration.
    if (!ReadDataModel(base + "\\" + name, &keep, &model)) break;
    if (keep) g_info->dataModels.push_back(std::move(model));
  }
}

}  // namespace

// Returns the number of characters copied, or 0 for a null buffer, a size below 1 or an unknown
// id.
int LoadString(void* instance, uint32_t id, char* buffer, int size) {
  (void)instance;
  if (buffer == nullptr || size < 1) return 0;
  // Cleared before the id check, so an unknown id leaves zeros in the buffer. "ACA" in a buffer of
  // 8 returns 3 and is followed by five zero bytes.
  std::memset(buffer, 0, static_cast<size_t>(size));
  if (id >= kStringCount) return 0;
  const size_t length = std::strlen(kStrings[id]);
  const size_t copy = length < static_cast<size_t>(size) ? length : static_cast<size_t>(size);
  std::memcpy(buffer, kStrings[id], copy);
  return static_cast<int>(copy);
}

std::string TableString(uint32_t id) { return id < kStringCount ? kStrings[id] : std::string(); }

// The comparison is exact, including case. Service ids start at 1, which leaves 0 free to mean no
// match.
int32_t ServiceIdOfLabel(const std::string& label) {
  for (const auto& s : kServiceLabels) {
    if (label == s.label) return s.id;
  }
  return 0;
}

// The pattern must take exactly one int: "Value %d" yields "Value 0" to "Value 254". The list is
// emptied even when the key cannot be opened, and that is the only failure reported.
int32_t GetContainerListFromRegistry(const std::string& keyPath, const char* pattern, std::vector<AidRecord>* list) {
  list->clear();
  RegKey key;
  if (!key.Open(keyPath)) return DRXCARD_UNKNOWN_ERROR;
  for (int i = 0; i < static_cast<int>(kMaxIndexes); ++i) {
    char name[80];
    std::snprintf(name, sizeof name, pattern, i);
    AidRecord rec{};
    uint32_t type = 0;
    uint32_t size = sizeof rec.aid;
    // A missing number is a gap, not the end, so later values are still found.
    if (tlRegQueryValueEx(key.get(), name, nullptr, &type, rec.aid, &size) != ERROR_SUCCESS) continue;
    // The size must stay below the array size, so a value that fills the array completely is left
    // out too.
    if (type != REG_BINARY || size >= sizeof rec.aid) continue;
    rec.length = size;
    list->push_back(rec);
  }
  return 0;
}

// Fetches one named value. Unlike the list reader, it reports a missing, empty, oversized or
// non-binary value as an error, and *record is written only on success.
int32_t GetContainerFromRegistry(const std::string& keyPath, const char* name, AidRecord* record) {
  RegKey key;
  if (!key.Open(keyPath)) return DRXCARD_UNKNOWN_ERROR;
  AidRecord rec{};
  uint32_t type = 0;
  uint32_t size = sizeof rec.aid;
  // A value of 256 bytes or more answers "more data" and is refused.
  if (tlRegQueryValueEx(key.get(), name, nullptr, &type, rec.aid, &size) != ERROR_SUCCESS) return DRXCARD_UNKNOWN_ERROR;
  if (type != REG_BINARY || size == 0 || size >= sizeof rec.aid) return DRXCARD_UNKNOWN_ERROR;
  rec.length = size;
  *record = rec;
  return 0;
}

// Discards the previous configuration, so it can be called again to reload. The new object is in
// place before anything is read, so each early return leaves a usable, partly filled
// configuration.
void LoadRegistryInfo() {
  FreeRegistryInfo();
  g_info = new RegistryInfo();
  {
    RegKey drxh;
    // Without this key nothing further is read, and the discovery lists stay as the new object has
    // them.
    if (!drxh.Open(TableString(7))) return;
    uint32_t type = 0;
    uint32_t value = 0;
    uint32_t size = sizeof value;
    // The flag is changed only by a full DWORD, where any nonzero value sets it; otherwise the
    // initial setting of RegistryInfo stands.
    if (tlRegQueryValueEx(drxh.get(), TableString(3).c_str(), nullptr, &type, &value, &size) == ERROR_SUCCESS &&
        type == REG_DWORD && size == sizeof value)
      g_info->disablePinObfuscation = value != 0;
  }
  const char* pattern = "Value %d";
  // The order matters, because a key that cannot be opened ends the loading and leaves the later
  // lists unread. A key that opens but has no matching values gives an empty list, and loading
  // goes on.
  if (GetContainerListFromRegistry(Discovery(10), pattern, &g_info->cardManagers) != 0) return;
  if (GetContainerListFromRegistry(Discovery(34), pattern, &g_info->pivAids) != 0) return;
  if (GetContainerListFromRegistry(Discovery(12), pattern, &g_info->cccAids) != 0) return;
  if (GetContainerListFromRegistry(Discovery(11), pattern, &g_info->acaAids) != 0) return;
  ReadDataModels();
}

// Resetting the pointer lets Config fall back to the empty object and makes a second call
// harmless. References and pointers obtained earlier from the loaded configuration are invalid
// afterwards.
void FreeRegistryInfo() {
  delete g_info;
  g_info = nullptr;
}

// Usable before loading and after freeing, when it answers the shared empty object. Do not keep
// the reference across a reload.
const RegistryInfo& Config() { return g_info != nullptr ? *g_info : EmptyInfo(); }

// The first match wins if two subkeys carry the same low id byte. Returns null when the number is
// not configured; otherwise the pointer is valid until the configuration is loaded again or freed.
const DataModelInfo* DataModelOf(uint8_t number) {
  for (const auto& m : Config().dataModels) {
    if (m.number == number) return &m;
  }
  return nullptr;
}

}  // namespace tl::gsc
