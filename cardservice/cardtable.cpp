// The card table: the layer's copy of the registry key ...\DRXH\DRXCards, one
// record per card library (Card_Type, module names per card edge, chooser)
// with its cards (name, ATR and mask, block sizes, manufacturer and model),
// and the registration of its cards with the PC/SC card database.
#include <cstdio>
#include <cstring>
#include <string>

#include "layer.h"
#include "tlregistry.h"

namespace tl::drxh {
namespace {


std::string LibraryPath(const char* library) { return String(kIdCardTableKey) + "\\" + library; }
std::string CardPath(const char* library, const char* card) { return LibraryPath(library) + "\\" + card; }

// Reads one value of the given type into buffer (capacity in, size of the
// first answer out). A value larger than the capacity counts as missing.
int32_t ReadValue(const std::string& path, uint32_t nameId, uint32_t type, void* buffer, uint32_t* size) {
  RegKey key;
  if (!key.Open(path)) return DRXH_ERROR;
  const std::string name = String(nameId);
  uint32_t actual = 0, needed = 0;
  if (tlRegQueryValueEx(key.get(), name.c_str(), nullptr, &actual, nullptr, &needed) != ERROR_SUCCESS ||
      actual != type || needed > *size)
    return DRXH_ERROR;
  uint32_t room = *size;
  if (tlRegQueryValueEx(key.get(), name.c_str(), nullptr, &actual, buffer, &room) != ERROR_SUCCESS)
    return DRXH_ERROR;
  *size = needed;
  return DRXH_OK;
}

// Reads a REG_SZ into a terminated field of kNameField bytes.
int32_t ReadText(const std::string& path, uint32_t nameId, char* field, uint32_t* length) {
  char text[kNameField] = {};
  uint32_t size = kNameField - 1;
  if (int32_t rc = ReadValue(path, nameId, REG_SZ, text, &size); rc != 0) return rc;
  std::memcpy(field, text, kNameField);
  if (length != nullptr) *length = size;
  return DRXH_OK;
}

int32_t ReadCardType(const char* library, uint32_t* cardType) {
  uint32_t size = sizeof *cardType;
  return ReadValue(LibraryPath(library), kIdCardType, REG_DWORD, cardType, &size);
}

// Dll_Name for n = 0, else "Dll_Name_<n>".
int32_t ReadCardLibrary(const char* library, uint32_t n, char* name) {
  RegKey key;
  if (!key.Open(LibraryPath(library))) return DRXH_ERROR;
  // "%s_%d" of "Dll_Name" and the edge for edges 1 to 9.
  char valueName[64];
  if (n == 0)
    std::snprintf(valueName, sizeof valueName, "%s", String(kIdDllName).c_str());
  else
    std::snprintf(valueName, sizeof valueName, "%s_%u", String(kIdDllName).c_str(), n);
  uint32_t type = 0, size = 0;
  if (tlRegQueryValueEx(key.get(), valueName, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      type != REG_SZ || size > kNameField - 1)
    return DRXH_ERROR;
  char text[kNameField] = {};
  uint32_t room = kNameField - 1;
  if (tlRegQueryValueEx(key.get(), valueName, nullptr, &type, text, &room) != ERROR_SUCCESS)
    return DRXH_ERROR;
  std::memcpy(name, text, kNameField);
  return DRXH_OK;
}

// Counts the subkeys of a key; DRXH_ERROR unless the walk ends at no-more-items.
int32_t CountSubkeys(const std::string& path, uint32_t* count) {
  *count = 0;
  RegKey key;
  if (!key.Open(path)) return DRXH_ERROR;
  char name[kNameField];
  for (uint32_t i = 0;; ++i) {
    const int32_t rc = tlRegEnumKey(key.get(), i, name, sizeof name);
    if (rc == ERROR_NO_MORE_ITEMS) {
      *count = i;
      return DRXH_OK;
    }
    if (rc != ERROR_SUCCESS) return DRXH_ERROR;
  }
}

// The subkey names of a key in enumeration order (a failing index skipped).
std::vector<std::string> Subkeys(const std::string& path, uint32_t count) {
  std::vector<std::string> names;
  RegKey key;
  if (!key.Open(path)) return names;
  for (uint32_t i = 0; i < count; ++i) {
    char name[kNameField] = {};
    if (tlRegEnumKey(key.get(), i, name, sizeof name) == ERROR_SUCCESS) names.emplace_back(name);
  }
  return names;
}

void ListCards(CardLibStruct& lib, uint32_t count) {
  for (const std::string& cardKey : Subkeys(LibraryPath(lib.keyName), count)) {
    CardStruct card;
    const std::string path = CardPath(lib.keyName, cardKey.c_str());
    if (cardKey.size() >= kNameField || ReadText(path, kIdCardName, card.cardName, nullptr) != 0) continue;
    // ATR and mask: an entry over the 33-byte fields is left out.
    uint8_t atr[511], mask[511];
    uint32_t atrLength = sizeof atr, maskLength = sizeof mask;
    if (ReadValue(path, kIdAtr, REG_BINARY, atr, &atrLength) != 0 ||
        ReadValue(path, kIdAtrMask, REG_BINARY, mask, &maskLength) != 0 || atrLength != maskLength ||
        atrLength > kAtrField)
      continue;
    std::memcpy(card.keyName, cardKey.c_str(), cardKey.size());
    card.atrLength = atrLength;
    std::memcpy(card.atr, atr, atrLength);
    std::memcpy(card.atrMask, mask, atrLength);
    // Block sizes: at most one byte each; MaxUpdateSize only after MaxReadSize.
    uint8_t block[511] = {};
    uint32_t size = sizeof block;
    if (ReadValue(path, kIdMaxReadSize, REG_BINARY, block, &size) == 0 && size <= 1) {
      card.maxReadSize = size == 1 ? block[0] : 0;
      size = sizeof block;
      if (ReadValue(path, kIdMaxUpdateSize, REG_BINARY, block, &size) == 0 && size <= 1)
        card.maxUpdateSize = size == 1 ? block[0] : 0;
    }
    // Manufacturer and model: longer than the field counts as missing.
    if (ReadText(path, kIdManufacturerId, card.manufacturer, &card.manufacturerLength) != 0)
      card.manufacturerLength = 0;
    if (ReadText(path, kIdCardModel, card.model, &card.modelLength) != 0) card.modelLength = 0;
    lib.cards.push_back(card);
  }
}

}  // namespace

std::vector<CardLibStruct>& CardLibraries() {
  // Made on first use (the initialiser may run before static initialisation)
  // and never destroyed (the finaliser may run after static destructors).
  static auto* libraries = new std::vector<CardLibStruct>();
  return *libraries;
}

int32_t InitCardStruct() {
  CardLibraries().clear();
  const std::string tableKey = String(kIdCardTableKey);
  uint32_t count = 0;
  if (int32_t rc = CountSubkeys(tableKey, &count); rc != 0) return rc;
  try {
    for (const std::string& name : Subkeys(tableKey, count)) {
      CardLibStruct lib;
      if (name.size() >= kNameField || ReadCardType(name.c_str(), &lib.cardType) != 0) continue;
      std::memcpy(lib.keyName, name.c_str(), name.size());
      if (ReadText(LibraryPath(name.c_str()), kIdChooserName, lib.chooserName, nullptr) != 0)
        std::memset(lib.chooserName, 0, kNameField);
      // Names packed from edge 0: a missing Dll_Name, or the first missing
      // Dll_Name_<n>, ends the list.
      for (uint32_t n = 0; n < kModuleNames; ++n) {
        if (ReadCardLibrary(name.c_str(), n, lib.moduleNames[n]) != 0) break;
        lib.moduleCount = n + 1;
      }
      uint32_t cards = 0;
      if (int32_t rc = CountSubkeys(LibraryPath(name.c_str()), &cards); rc != 0) return rc;
      ListCards(lib, cards);
      CardLibraries().push_back(std::move(lib));
    }
  } catch (const std::bad_alloc&) {
    return DRXH_NO_MEMORY;
  }
  return DRXH_OK;
}

int32_t ReleaseCardStruct() {
  std::vector<CardLibStruct>().swap(CardLibraries());
  return DRXH_OK;
}

const CardStruct* MatchCard(const uint8_t* atr, uint32_t length, const CardLibStruct** library) {
  if (atr == nullptr || length > kAtrField) return nullptr;
  // Table order: libraries as enumerated, cards within each as enumerated;
  // the first match wins.
  for (const CardLibStruct& lib : CardLibraries()) {
    for (const CardStruct& card : lib.cards) {
      if (card.atrLength != length) continue;
      bool equal = true;
      for (uint32_t i = 0; i < length && equal; ++i)
        equal = (atr[i] & card.atrMask[i]) == (card.atr[i] & card.atrMask[i]);
      if (!equal) continue;
      if (library != nullptr) *library = &lib;
      return &card;
    }
  }
  return nullptr;
}

int32_t IntroduceCard(DRXCOMCONTEXT context, char* buffer, uint32_t* length) {
  if (buffer == nullptr || length == nullptr || *length == 0) return DRXH_BAD_PARAM;
  const uint32_t capacity = *length;
  std::memset(buffer, 0, capacity);
  uint32_t used = 0;
  auto append = [&](const char* name) {
    const size_t n = std::strlen(name) + 1;
    if (used + n + 1 > capacity) return false;  // room for the final NUL too
    std::memcpy(buffer + used, name, n);
    used += static_cast<uint32_t>(n);
    return true;
  };
  for (const CardLibStruct& lib : CardLibraries()) {
    for (const CardStruct& card : lib.cards) {
      uint32_t size = 256;
      if (uint32_t rc = drxcomListCards(context, card.atr, card.atrLength, nullptr, &size); rc != 0)
        return DRXCodeRet(rc);
      if (size < 3) {
        if (drxcomAddCardType(context, card.cardName, card.atr, card.atrMask,
                              static_cast<int32_t>(card.atrLength)) != 0)
          continue;
        if (int32_t rc = AddCspProvider(context, card.cardName); rc != 0) return rc;
        if (!append(card.cardName)) return DRXH_INSUFFICIENT_BUFFER;
        continue;
      }
      std::vector<char> names(size + 1, 0);
      if (uint32_t rc = drxcomListCards(context, card.atr, card.atrLength, names.data(), &size); rc != 0)
        return DRXCodeRet(rc);
      if (!append(names.data())) return DRXH_INSUFFICIENT_BUFFER;
    }
  }
  *length = used + 1;
  return DRXH_OK;
}

}  // namespace tl::drxh
