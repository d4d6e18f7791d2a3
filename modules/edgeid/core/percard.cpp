// Per-card registry values: the card edge, the card manager lock flag and
// the AIDs that answered, under "...\Cards\<CUID hex>"; the card-discovery
// value DefaultCardEdge.
#include <strings.h>

#include <cstring>
#include <vector>

#include "edgeid.h"
#include "regkey.h"
#include "tlcryptotools.h"

namespace tl::edge {
namespace {

using tl::gsc::RegKey;

// The first two names are also the literals percard_test.cpp writes and reads back, so renaming
// one here also cuts off records already stored under it.
constexpr char kCardEdgeValue[] = "CardEdge";
constexpr char kCmLockedValue[] = "CMLocked";
constexpr char kProfileNameValue[] = "ProfileName";

struct EdgeText {
  uint32_t edge;
  const char* text;
};
// Stored with its terminating zero; read without regard to case.
constexpr EdgeText kEdgeTexts[] = {{kEdgeV1, "v1"}, {kEdgeV2, "v2"}, {kEdgePiv, "piv"}};

// Per-card value name of an applet kind.
const char* ValueName(AppletType kind, CString* name) {
  switch (kind) {
    case kAca: name->LoadString(kIdAca); break;
    case kCcc: name->LoadString(kIdCcc); break;
    case kPiv: name->LoadString(kIdAidPiv); break;
    case kCccTagBuffer: name->LoadString(kIdCccBufferTag); break;
    case kCccValueBuffer: name->LoadString(kIdCccBufferValue); break;
    // kCardManager has no case of its own: it lands here together with any kind the switch does
    // not list.
    default: name->LoadString(kIdCm); break;
  }
  // The pointer belongs to name, so the caller's CString must outlive every use of the result.
  return name->Text();
}

// The two buffer kinds are left out because they hold container content of any length, which the
// AID length check would reject.
bool IsAidKind(AppletType kind) { return kind == kAca || kind == kCcc || kind == kCardManager || kind == kPiv; }

// Opens an existing key and never creates one, so a card without a record makes the lookups below
// fail.
bool OpenCardKey(const uint8_t* cuid, uint32_t length, RegKey* key) {
  CString path;
  return GetCardRegistryPath(cuid, length, &path) && key->Open(path.Text());
}

}  // namespace

// Writes path only on success. The bytes 0A FF 01 end the path in 0AFF01, so every caller must
// pass a card's CUID with the same bytes in the same order to reach the same key.
bool GetCardRegistryPath(const uint8_t* cuid, uint32_t length, CString* path) {
  if (cuid == nullptr || path == nullptr || length == 0 || length > DRXCARD_ID_FIELD_SIZE) return false;
  int size = 0;
  // The call without a buffer only asks for the size. Results 0 and 4 both count as an answer,
  // provided the size came back positive.
  const int asked = tliToolBinToHex(cuid, static_cast<int>(length), nullptr, &size);
  if ((asked != 0 && asked != 4) || size <= 0) return false;
  std::vector<char> hex(static_cast<size_t>(size));
  if (tliToolBinToHex(cuid, static_cast<int>(length), hex.data(), &size) != 0) return false;
  CString prefix;
  // The loaded text is still the format, so its length includes the two-character placeholder. The
  // check below takes that off and adds the hex digits, six for a CUID of three bytes.
  prefix.LoadString(kIdCardKey);
  // The whole path must fit: a cut path would name another card's key.
  if (prefix.GetLength() - 2 + static_cast<int>(std::strlen(hex.data())) > CString::kMaxLength) return false;
  path->Format(kIdCardKey, CString(hex.data()));
  return true;
}

// The whole text must match, in either case. With no match edge is left untouched, so a caller's
// preset value survives.
int32_t GetAppletVersionFromString(const char* text, uint32_t* edge) {
  if (text == nullptr || edge == nullptr) return DRXCARD_UNKNOWN_ERROR;
  for (const auto& row : kEdgeTexts) {
    if (strcasecmp(text, row.text) == 0) {
      *edge = row.edge;
      return 0;
    }
  }
  return DRXCARD_UNKNOWN_ERROR;
}

// Needs a readable, known CardEdge; the other two values are optional, and their outputs may be
// null. The outputs are written only after the last check that can fail, so false leaves them as
// they were.
bool FindVersionInRegistry(const uint8_t* cuid, uint32_t length, uint32_t* edge, uint32_t* cmLocked,
                           uint32_t* profilePresent) {
  RegKey key;
  if (edge == nullptr || !OpenCardKey(cuid, length, &key)) return false;
  char text[64] = {};
  // One byte of the buffer is held back for the terminator written below.
  uint32_t size = sizeof text - 1;
  uint32_t type = 0;
  if (tlRegQueryValueEx(key.get(), kCardEdgeValue, nullptr, &type, text, &size) != ERROR_SUCCESS) return false;
  // The stored value may lack its zero. "v2" stored with one gives size 3, and the index is capped
  // at 63, the last byte of text.
  text[size < sizeof text ? size : sizeof text - 1] = '\0';
  uint32_t found = 0;
  if (GetAppletVersionFromString(text, &found) != 0) return false;
  if (cmLocked != nullptr) {
    // A missing CMLocked, or one that is not four bytes long, reads as 0. Another value is passed
    // on as stored, not reduced to 0 or 1.
    uint32_t value = 0;
    uint32_t valueSize = sizeof value;
    *cmLocked = tlRegQueryValueEx(key.get(), kCmLockedValue, nullptr, nullptr, &value, &valueSize) == ERROR_SUCCESS &&
                        valueSize == sizeof value
                    ? value
                    : 0;
  }
  if (profilePresent != nullptr) {
    // Only the size is asked for: a ProfileName that exists with at least one byte counts as
    // present, whatever it says.
    uint32_t profileSize = 0;
    *profilePresent =
        tlRegQueryValueEx(key.get(), kProfileNameValue, nullptr, nullptr, nullptr, &profileSize) == ERROR_SUCCESS &&
        profileSize != 0;
  }
  *edge = found;
  return true;
}

// Takes a finished path, not a CUID, and creates the key if needed. An edge other than kEdgeV2 or
// kEdgePiv is stored as "v1".
int32_t SetCardEdgeValueInReg(const CString& path, uint32_t edge) {
  const char* text = edge == kEdgeV2 ? "v2" : edge == kEdgePiv ? "piv" : "v1";
  RegKey key;
  if (!key.Create(path.Text())) return DRXCARD_UNKNOWN_ERROR;
  if (tlRegSetValueEx(key.get(), kCardEdgeValue, 0, REG_SZ, text, static_cast<uint32_t>(std::strlen(text) + 1)) !=
      ERROR_SUCCESS)
    return DRXCARD_UNKNOWN_ERROR;
  // A failed close is an error too, so 0 means that both the write and the close succeeded.
  return key.Close() ? 0 : DRXCARD_UNKNOWN_ERROR;
}

// Stores value as given in four bytes, the size FindVersionInRegistry insists on, and creates the
// card's key when it is missing.
int32_t UpdateBooleanValueInRegistry(const uint8_t* cuid, uint32_t length, const char* name, uint32_t value) {
  CString path;
  RegKey key;
  if (!GetCardRegistryPath(cuid, length, &path) || !key.Create(path.Text())) return DRXCARD_UNKNOWN_ERROR;
  if (tlRegSetValueEx(key.get(), name, 0, REG_DWORD, &value, sizeof value) != ERROR_SUCCESS)
    return DRXCARD_UNKNOWN_ERROR;
  return key.Close() ? 0 : DRXCARD_UNKNOWN_ERROR;
}

// Returns registry codes. A value that is not REG_BINARY gives 0 with aid untouched, so 0 alone
// does not mean that an AID was read.
int32_t ReadAid(HKEY key, const char* name, CAid* aid) {
  uint32_t type = 0;
  uint32_t size = 0;
  if (int32_t rc = tlRegQueryValueEx(key, name, nullptr, &type, nullptr, &size); rc != ERROR_SUCCESS) return rc;
  if (type != REG_BINARY) return 0;
  std::vector<uint8_t> bytes(size);
  uint32_t got = size;
  if (int32_t rc = tlRegQueryValueEx(key, name, nullptr, &type, bytes.data(), &got); rc != ERROR_SUCCESS) return rc;
  // The value can change between the two queries, so the length is held to what was allocated.
  aid->Copy(bytes.data(), got <= size ? got : size);
  return 0;
}

// An error means a null aid, an unusable CUID or no key for the card. A missing, empty or rejected
// value still returns 0 and leaves aid unchanged, so callers must look at aid itself.
int32_t GetCardAidFromRegistry(const uint8_t* cuid, uint32_t length, CAid* aid, AppletType kind) {
  RegKey key;
  if (aid == nullptr || !OpenCardKey(cuid, length, &key)) return DRXCARD_UNKNOWN_ERROR;
  CString name;
  CAid read;
  if (ReadAid(key.get(), ValueName(kind, &name), &read) == 0 && !read.Empty()) {
    // Any local user can write the card file: an AID is taken only with a
    // length a card can have.
    if (!IsAidKind(kind) || PlausibleAid(read.Length())) aid->Copy(read.Bytes(), read.Length());
  }
  return 0;
}

// Opens the key without creating it, so SetCardEdgeValueInReg or UpdateBooleanValueInRegistry has
// to run first for a new card. Registry error codes are returned as they are.
int32_t SetCardAidFromRegistry(const uint8_t* cuid, uint32_t length, const CAid& aid, AppletType kind) {
  CString path;
  if (!GetCardRegistryPath(cuid, length, &path)) return DRXCARD_UNKNOWN_ERROR;
  HKEY key = nullptr;
  if (int32_t rc = tlRegOpenKeyEx(HKEY_LOCAL_MACHINE, path.Text(), 0, KEY_ALL_ACCESS, &key); rc != ERROR_SUCCESS)
    return rc;
  CString name;
  // An empty buffer is written as an empty value. A value too large for the
  // registry's line limit is refused here and nothing else changes.
  static const uint8_t kNothing = 0;
  // kNothing only supplies an address that is not null; the length stays 0 and no byte of it is
  // stored.
  int32_t rc = tlRegSetValueEx(key, ValueName(kind, &name), 0, REG_BINARY, aid.Empty() ? &kNothing : aid.Bytes(),
                               aid.Length());
  // The key is closed whether or not the write worked, and a write error takes precedence over a
  // close error.
  const int32_t closed = tlRegCloseKey(key);
  return rc != ERROR_SUCCESS ? rc : closed;
}

// Removes the key together with its subkeys, unlike SetUnknownCard.
int32_t DeleteCardKey(const uint8_t* cuid, uint32_t length) {
  CString path;
  if (!GetCardRegistryPath(cuid, length, &path)) return DRXCARD_UNKNOWN_ERROR;
  return tlRegSHDeleteKey(HKEY_LOCAL_MACHINE, path.Text());
}

// Drops the card's key if it has no subkeys. The result is the same error whatever happened to the
// key, so a caller can return it directly.
int32_t SetUnknownCard(const uint8_t* cuid, uint32_t length) {
  CString path;
  if (GetCardRegistryPath(cuid, length, &path)) (void)tlRegDeleteKey(HKEY_LOCAL_MACHINE, path.Text());
  return DRXCARD_UNKNOWN_ERROR;
}

// A missing key or value gives 0, the number "v1" also maps to, so callers cannot tell it from a
// stored 0.
uint32_t GetDefaultCardEdgeFromRegistry() {
  CString path;
  path.LoadString(kIdCardEdgeKey);
  RegKey key;
  if (!key.Open(path.Text())) return 0;
  CString name;
  name.LoadString(kIdDefaultCardEdge);
  uint32_t value = 0;
  uint32_t size = sizeof value;
  if (tlRegQueryValueEx(key.get(), name.Text(), nullptr, nullptr, &value, &size) != ERROR_SUCCESS) return 0;
  return value;
}

}  // namespace tl::edge
