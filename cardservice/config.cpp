// The layer's string table (registry key and value names, default texts) and
// its registry readers: settings, reader group, per-card discovered values.
#include <algorithm>
#include <cstring>
#include <vector>

#include "layer.h"
#include "tlcryptotools.h"
#include "tlregistry.h"

namespace tl::drxh {
namespace {

// Ids 0 to 95; id 55 has no text.
const char* const kStrings[kStringCount] = {
    "IDS_MAX_LEN_PATH",                                   // 0
    "EnableSelectedAppletCaching",                        // 1
    "1", "0", "1", "0",                                   // 2-5 reader capabilities
    "Copyright (C) 2004-2007 Marrowby. All rights reserved.",  // 6 legal notice
    "Pellwick",                                           // 7 PIN-pad reader product word
    "Enter PIN code:",                                    // 8
    "Tolvane - Enter PIN",                                // 9
    "SOFTWARE\\Quenhold\\Tolvane\\DRXH\\DRXCards",        // 10
    "Dll_Name", "Card_Name", "ATR", "Card_Type", "ATR_Mask",  // 11-15
    "FFFFFFFFFFFFFFFFFF",                                 // 16
    "UpdateATR",                                          // 17
    "GroupName",                                          // 18
    "SOFTWARE\\Quenhold\\Tolvane\\DRXH\\DRXReaders",      // 19
    "MaxInstanceTableLength", "MaxCnxTableLength", "MaxLibTableLength",  // 20-22
    "MaxCardTableLength",                                 // 23
    "SOFTWARE\\Quenhold\\Tolvane\\DRXH",                  // 24
    "1", "2",                                             // 25, 26 required card version
    "Enter your PIN code on the Pellwick!",               // 27
    "Tolvane - Change PIN", "New PIN:", "Confirm New PIN:",  // 28-30
    "The second PIN differs from the first. The PIN has not been changed.",  // 31
    "You must change your PIN the first time you open a session",          // 32
    "MaxPINTries", "MaxPINUnlock", "MinimumPINLength", "MaximumPINLength",  // 33-36
    "WeakPINAllowed", "AlphaPINAllowed", "InitialPIN", "ForceChangePIN",  // 37-40
    "MaxReadSize", "MaxUpdateSize", "ManufacturerID", "CardModel",        // 41-44
    "Change your PIN code on the Pellwick!",              // 45
    "SOFTWARE\\Quenhold\\Tolvane\\Pellwick",              // 46
    "PellwickSecureReading", "PellwickSecureReadingOldPIN", "PellwickSecureReadingNewPIN",  // 47-49
    "CSPName",                                            // 50
    "SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards",  // 51
    "Crypto Provider",                                    // 52
    "MANAGER",                                            // 53
    "SOFTWARE\\Marrowby\\Tolvane\\Card Discovery\\Profiles",  // 54
    nullptr,                                              // 55
    "EnableSamePINPrevention", "AppletList", "Presence", "ContainerNameVop",  // 56-59
    "SOFTWARE\\Quenhold\\Tolvane\\DRXH\\DrxCards",        // 60
    "CARD",                                               // 61
    "Marrowby Tolvane (JavaCard #",                       // 62
    "PTS",                                                // 63
    "SOFTWARE\\Quenhold\\Tolvane\\CSP",                   // 64
    "SOFTWARE\\GSC\\Policies\\PIN\\Validation\\Admin",    // 65
    "Type", "numeric", "MaxLength", "MinLength",          // 66-69
    "LAST ATTEMPT before the card will lock. Once the card is locked, you cannot use it until unlocked "
    "with the help of your Customer Service organization.",  // 70
    "SOFTWARE\\GSC\\Policies\\PIN\\Authentication",       // 71
    "Allow", "Version",                                   // 72, 73
    "SOFTWARE\\Quenhold\\Tolvane\\GlobalConfig\\Admin",   // 74
    "AUTH_SERVER_MODE", "AUTH_SERVER_ADDRESS_0",          // 75, 76
    "Dll_Name_Chooser",                                   // 77
    "DisablePINPolicyVerificationBeforePINCheck",         // 78
    "DisableCancelChangePINatFirstUse",                   // 79
    "EnableSmallPINEntryPrevention", "EnableLargePINEntryPrevention",  // 80, 81
    "SOFTWARE\\Marrowby\\Tolvane\\Card Discovery\\Card Edge\\Card Manager",  // 82
    "SOFTWARE\\Marrowby\\Tolvane\\Cards",                 // 83
    "PIVCard", "CACCard", "WeakPIN", "MinPINLength", "MaxPINLength",  // 84-88
    "StandaloneCard", "ClearCardAllowed", "UnlockCardAllowed",        // 89-91
    "MinKeySize", "MaxKeySize", "Manufacturer", "Model",  // 92-95
};

constexpr const char* kCardsKey = "SOFTWARE\\Marrowby\\Tolvane\\Cards";

// The hex is appended as given, so a card must be spelled with the same digits on each call:
// 4090AB leads to SOFTWARE\Marrowby\Tolvane\Cards\4090AB.
std::string CardKey(const char* cardHex) { return std::string(kCardsKey) + "\\" + cardHex; }

}  // namespace

RegKey::~RegKey() {
  if (key_ != nullptr) (void)tlRegCloseKey(key_);
}

// Stores the handle after success alone, so a failed Open leaves key_ as it was. Use one Open or
// Create per object: a second success would replace key_ without closing the first handle.
bool RegKey::Open(const std::string& path) {
  HKEY key = nullptr;
  if (tlRegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  key_ = key;
  return true;
}

bool RegKey::Create(const std::string& path, uint32_t* disposition) {
  HKEY key = nullptr;
  if (tlRegCreateKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                       disposition) != ERROR_SUCCESS)
    return false;
  key_ = key;
  return true;
}

// Returns the number of characters copied, without the terminator. A text that does not fit is
// cut, and the result is then size - 1: with size 4, a text starting with SOFTWARE gives SOF and
// 3.
uint32_t LoadString(uint32_t id, char* buffer, uint32_t size) {
  if (buffer == nullptr || size < 1) return 0;
  // Zeroing the whole buffer supplies the terminator, as at most size - 1 bytes are copied
  // afterwards, and leaves an empty text for an id that has none.
  std::memset(buffer, 0, size);
  if (id >= kStringCount || kStrings[id] == nullptr) return 0;
  const size_t n = std::min<size_t>(std::strlen(kStrings[id]), size - 1);
  std::memcpy(buffer, kStrings[id], n);
  return static_cast<uint32_t>(n);
}

// An id out of range or without a text gives an empty string, as std::string cannot be built from
// a null pointer.
std::string String(uint32_t id) {
  return id < kStringCount && kStrings[id] != nullptr ? kStrings[id] : "";
}

// Queries twice: once for type and size, then for the data. *out is written last, so a caller can
// preset a default and keep it when the result is DRXH_ERROR.
int32_t ReadRegistryDWordValue(uint32_t id, uint32_t* out) {
  RegKey key;
  if (out == nullptr || !key.Open(String(kIdSettingsKey))) return DRXH_ERROR;
  uint32_t type = 0, size = 0;
  const std::string name = String(id);
  // A value stored as text, such as "300", is refused here by its type and not converted. The size
  // check guarantees the four bytes that the copy below takes.
  if (tlRegQueryValueEx(key.get(), name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      type != REG_DWORD || size < 4)
    return DRXH_ERROR;
  std::vector<uint8_t> data(size);
  if (tlRegQueryValueEx(key.get(), name.c_str(), nullptr, &type, data.data(), &size) != ERROR_SUCCESS)
    return DRXH_ERROR;
  std::memcpy(out, data.data(), 4);
  return DRXH_OK;
}

// Works in two calls: a null buffer yields the size in bytes, and a second call with a buffer of
// that size yields the text. *length is the capacity on entry and the stored size after success.
int32_t getOrvelleReaderGroup(char* buffer, uint32_t* length) {
  RegKey key;
  // This comes before the check of length, so a machine without the readers key answers DRXH_ERROR
  // even when length is null.
  if (!key.Open(String(kIdReadersKey))) return DRXH_ERROR;
  if (length == nullptr) return DRXH_BAD_PARAM;
  uint32_t type = 0, size = 0;
  const std::string name = String(kIdGroupName);
  if (tlRegQueryValueEx(key.get(), name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      type != REG_SZ)
    return DRXH_ERROR;
  if (buffer == nullptr) {
    *length = size;
    return DRXH_OK;
  }
  // Never past the caller's buffer.
  if (*length < size) {
    *length = size;
    return DRXH_INSUFFICIENT_BUFFER;
  }
  // The query overwrites its size argument, so it works on a copy; a failed query then leaves
  // *length as the caller set it.
  uint32_t room = *length;
  if (tlRegQueryValueEx(key.get(), name.c_str(), nullptr, &type, buffer, &room) != ERROR_SUCCESS)
    return DRXH_ERROR;
  *length = size;
  return DRXH_OK;
}

// Makes the text that names a card's registry key, two digits a byte: 40 90 AB becomes 4090AB. An
// empty result stands for a null or empty id, one over 256 bytes, or a failed conversion, without
// telling which.
std::string CardHex(const uint8_t* cuid, uint32_t length) {
  if (cuid == nullptr || length == 0) return "";
  char hex[2 * 256 + 1] = {};
  int size = sizeof hex;
  // The length test must stand first: it keeps the conversion within hex and the cast to int in
  // range.
  if (length > 256 || tliToolBinToHex(cuid, static_cast<int>(length), hex, &size) != 0) return "";
  return hex;
}

// Fetches in one query straight into a four-byte variable, where ReadRegistryDWordValue sizes a
// buffer first. *out changes on success alone; a card without a key and a value of another type
// both give DRXH_ERROR.
int32_t ReadDiscoveredDWordValue(const char* cardHex, uint32_t id, uint32_t* out) {
  RegKey key;
  if (out == nullptr || cardHex == nullptr || !key.Open(CardKey(cardHex))) return DRXH_ERROR;
  uint32_t type = 0, value = 0, size = sizeof value;
  if (tlRegQueryValueEx(key.get(), String(id).c_str(), nullptr, &type, &value, &size) != ERROR_SUCCESS ||
      type != REG_DWORD)
    return DRXH_ERROR;
  *out = value;
  return DRXH_OK;
}

// Create makes the card's key on the first write; the read and delete functions use Open and so
// leave no empty key behind for an unknown card.
int32_t WriteDiscoveredDWordValue(const char* cardHex, uint32_t id, uint32_t value) {
  RegKey key;
  if (cardHex == nullptr || !key.Create(CardKey(cardHex))) return DRXH_ERROR;
  return tlRegSetValueEx(key.get(), String(id).c_str(), 0, REG_DWORD, &value, sizeof value) == ERROR_SUCCESS
             ? DRXH_OK
             : DRXH_ERROR;
}

// Called in two steps like getOrvelleReaderGroup, but a short buffer also answers DRXH_ERROR. The
// sign of it is *length, raised to the size needed: 3 offered for 5 stored bytes comes back as 5.
int32_t ReadDiscoveredStringValue(const char* cardHex, uint32_t id, char* buffer, uint32_t* length) {
  RegKey key;
  if (cardHex == nullptr || length == nullptr || !key.Open(CardKey(cardHex))) return DRXH_ERROR;
  uint32_t type = 0, size = 0;
  const std::string name = String(id);
  if (tlRegQueryValueEx(key.get(), name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      type != REG_SZ)
    return DRXH_ERROR;
  if (buffer != nullptr) {
    if (*length < size) {
      *length = size;
      return DRXH_ERROR;
    }
    uint32_t room = *length;
    if (tlRegQueryValueEx(key.get(), name.c_str(), nullptr, &type, buffer, &room) != ERROR_SUCCESS)
      return DRXH_ERROR;
  }
  if (size != 0) *length = size;
  return DRXH_OK;
}

// length is the number of bytes to store and must count the terminator, since the reader hands
// back the stored bytes and their count: Acme is written with 5.
int32_t WriteDiscoveredStringValue(const char* cardHex, uint32_t id, const char* text, uint32_t length) {
  RegKey key;
  if (cardHex == nullptr || !key.Create(CardKey(cardHex))) return DRXH_ERROR;
  return tlRegSetValueEx(key.get(), String(id).c_str(), 0, REG_SZ, text, length) == ERROR_SUCCESS ? DRXH_OK
                                                                                                   : DRXH_ERROR;
}

// Removes one value and leaves the card's key in place, even when that value was the last one.
int32_t DeleteDiscoveredValue(const char* cardHex, uint32_t id) {
  RegKey key;
  if (cardHex == nullptr || !key.Open(CardKey(cardHex))) return DRXH_ERROR;
  return tlRegDeleteValue(key.get(), String(id).c_str()) == ERROR_SUCCESS ? DRXH_OK : DRXH_ERROR;
}

}  // namespace tl::drxh
