/*
 * Keeps card types as registry keys and answers the card-type calls from them. Introducing and
 * forgetting a type turn its name into a subkey through SubkeyFor, while listing walks the root's
 * subkeys, strips the prefix and, when an ATR is given, filters through ReadType and Matches.
 * These three calls hold g_databaseMutex during their registry work, and ReadType relies on that.
 * Their results mix registry codes with PC/SC codes, so callers have to map both.
 */
#include "card_types.h"

#include <strings.h>

#include <cstring>
#include <mutex>
#include <string>

#include "tlregistry.h"

namespace tl::drxcom {
namespace {

constexpr size_t kMaxKeyPath = 128;   // the registry's limit for a full path
constexpr uint32_t kNameBuffer = 256;

// The registry does not serialise changes to one file between threads.
std::mutex g_databaseMutex;

// The limit counts the root's name and a separator as well as the subkey. *subkey may already be
// filled when the answer is false because the path is too long.
bool SubkeyFor(const char* cardName, std::string* subkey) {
  if (cardName == nullptr || cardName[0] == '\0' || std::strchr(cardName, '\\') != nullptr) return false;
  *subkey = std::string(kCardTypePrefix) + cardName;
  return std::strlen(HKEY_LOCAL_MACHINE) + 1 + subkey->size() <= kMaxKeyPath;
}

// The arrays start uninitialised: only the first atrLength and maskLength bytes mean anything, and
// only when the matching flag is set.
struct StoredType {
  uint8_t atr[kMaxStoredAtr];
  uint32_t atrLength = 0;
  uint8_t mask[kMaxStoredAtr];
  uint32_t maskLength = 0;
  bool hasAtr = false;
  bool hasMask = false;
};

// Reads one card type's values; a registry result when its key cannot be opened.
int32_t ReadType(HKEY root, const std::string& subkey, StoredType* t) {
  HKEY key = nullptr;
  int32_t rc = tlRegOpenKeyEx(root, subkey.c_str(), 0, KEY_READ, &key);
  if (rc != ERROR_SUCCESS) return rc;
  uint32_t size = kMaxStoredAtr;
  // A failed query is not an error for the caller: the flag stays false and the length 0, so
  // Matches refuses the type.
  t->hasAtr = tlRegQueryValueEx(key, "ATR", nullptr, nullptr, t->atr, &size) == ERROR_SUCCESS;
  t->atrLength = t->hasAtr ? size : 0;
  // The ATR query wrote its own length into size, so the capacity is set again for the mask.
  size = kMaxStoredAtr;
  t->hasMask = tlRegQueryValueEx(key, "ATRMask", nullptr, nullptr, t->mask, &size) == ERROR_SUCCESS;
  t->maskLength = t->hasMask ? size : 0;
  tlRegCloseKey(key);
  return ERROR_SUCCESS;
}

// Compares only the stored length, so extra bytes in the given ATR are ignored. With stored 50 and
// mask F0, a given 5F becomes 50 and matches, while 60 stays 60 and does not. Bytes beyond the
// mask's end are compared in full.
bool Matches(const StoredType& t, const uint8_t* atr, uint32_t atrLength) {
  if (!t.hasAtr || t.atrLength < 1 || t.atrLength > kMaxStoredAtr) return false;
  if (atrLength != 0 && atrLength < t.atrLength) return false;  // never read past the caller's ATR
  for (uint32_t i = 0; i < t.atrLength; ++i) {
    // The given ATR is masked; the stored one is compared as stored.
    uint8_t mask = t.hasMask && i < t.maskLength ? t.mask[i] : 0xFF;
    if ((atr[i] & mask) != t.atr[i]) return false;
  }
  return true;
}

}  // namespace

LONG SCardIntroduceCardType(SCARDCONTEXT, const char* cardName, const void*, const void*, DWORD, const uint8_t* atr,
                            const uint8_t* atrMask, DWORD length) {
  std::string subkey;
  // DWORD can be wider than the registry's 32-bit length, so a larger value is refused here
  // instead of being cut by the casts below.
  if (!SubkeyFor(cardName, &subkey) || length > UINT32_MAX) return TLREG_FAILURE;
  std::lock_guard lock(g_databaseMutex);
  HKEY key = nullptr;
  int32_t rc = tlRegCreateKeyEx(HKEY_LOCAL_MACHINE, subkey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  rc = tlRegSetValueEx(key, "ATR", 0, REG_BINARY, atr, static_cast<uint32_t>(length));
  if (rc == ERROR_SUCCESS) {
    // A mask left from an earlier type of this name would still be applied to the new ATR, so it
    // has to go.
    if (atrMask != nullptr)
      rc = tlRegSetValueEx(key, "ATRMask", 0, REG_BINARY, atrMask, static_cast<uint32_t>(length));
    else
      tlRegDeleteValue(key, "ATRMask");  // absent already is fine
  }
  int32_t closed = tlRegCloseKey(key);
  // A write failure wins over the close result, which counts only when the writes succeeded.
  return rc != ERROR_SUCCESS ? rc : closed;
}

LONG SCardForgetCardType(SCARDCONTEXT, const char* cardName) {
  std::string subkey;
  if (!SubkeyFor(cardName, &subkey)) return TLREG_FAILURE;
  std::lock_guard lock(g_databaseMutex);
  HKEY key = nullptr;
  if (tlRegOpenKeyEx(HKEY_LOCAL_MACHINE, subkey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return ERROR_SUCCESS;  // nothing of that name
  tlRegCloseKey(key);
  return tlRegDeleteKey(HKEY_LOCAL_MACHINE, subkey.c_str());
}

LONG SCardListCards(SCARDCONTEXT, const uint8_t* atr, uint32_t atrLength, const void*, DWORD, char* cards,
                    uint32_t* length) {
  if (length == nullptr) return SCARD_E_INVALID_PARAMETER;
  std::lock_guard lock(g_databaseMutex);
  HKEY root = nullptr;
  int32_t rc = tlRegOpenKeyEx(HKEY_LOCAL_MACHINE, nullptr, 0, KEY_READ, &root);
  if (rc != ERROR_SUCCESS) return rc;
  const size_t prefixLength = std::strlen(kCardTypePrefix);
  // running is the full list size so far, final zero included, so the next name goes to running -
  // 1. "Alpha" is copied to offset 0 and makes it 7; "Beta" goes to offset 6 and makes it 12.
  uint32_t running = 1;  // the final zero
  for (uint32_t index = 0;; ++index) {
    char name[kNameBuffer];
    rc = tlRegEnumKey(root, index, name, kNameBuffer);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) return rc;
    // name[prefixLength] is read only after the prefix matched, so it lies within the string. A
    // key with nothing after the prefix is skipped.
    if (strncasecmp(name, kCardTypePrefix, prefixLength) != 0 || name[prefixLength] == '\0') continue;
    if (atr != nullptr) {
      StoredType stored;
      rc = ReadType(root, name, &stored);
      if (rc != ERROR_SUCCESS) return rc;
      if (!Matches(stored, atr, atrLength)) continue;
    }
    const char* typeName = name + prefixLength;
    uint32_t size = static_cast<uint32_t>(std::strlen(typeName)) + 1;
    // Names copied before this point stay in cards, but *length is not touched until the whole
    // list fits.
    if (cards != nullptr && running + size > *length) return SCARD_E_INSUFFICIENT_BUFFER;
    if (cards != nullptr) std::memcpy(cards + running - 1, typeName, size);
    running += size;
  }
  if (cards != nullptr) {
    // With no names the loop never checked the space, yet the final zero still needs one byte.
    if (*length < 1) return SCARD_E_INSUFFICIENT_BUFFER;
    cards[running - 1] = '\0';
  }
  *length = running;
  return SCARD_S_SUCCESS;
}

LONG SCardAddReaderToGroup(SCARDCONTEXT, const char*, const char*) { return SCARD_S_SUCCESS; }
LONG SCardRemoveReaderFromGroup(SCARDCONTEXT, const char*, const char*) { return SCARD_S_SUCCESS; }

}  // namespace tl::drxcom
