// Per-card registry values under SOFTWARE\Marrowby\Tolvane\Cards\<CUID hex>.
// The card file can be written by every user: values read back are checked
// as carefully as card data.
#include <cstring>

#include "gscv2core.h"
#include "regkey.h"
#include "tlcryptotools.h"

namespace tl::gsc {
namespace {

// Reads one application identifier from the card's own key. The name comes from the string table
// by number, so a read and the write that belongs to it must use the same number.
int32_t ReadAid(const DRXCARDContext* ctx, uint32_t nameId, AidRecord* rec) {
  if (ctx == nullptr || rec == nullptr) return DRXCARD_BADPARAM;
  std::string path;
  if (int32_t rc = PerCardKeyPath(ctx, &path); rc != 0) return rc;
  return GetContainerFromRegistry(path, TableString(nameId).c_str(), rec);
}

int32_t WriteAid(const DRXCARDContext* ctx, uint32_t nameId, const AidRecord& rec) {
  // The length must stay below the size of the array, so a record that fills it completely is
  // refused too.
  if (ctx == nullptr || rec.length >= sizeof rec.aid) return DRXCARD_UNKNOWN_ERROR;
  std::string path;
  if (PerCardKeyPath(ctx, &path) != 0) return DRXCARD_UNKNOWN_ERROR;
  RegKey key;
  if (!key.Create(path)) return DRXCARD_UNKNOWN_ERROR;
  if (tlRegSetValueEx(key.get(), TableString(nameId).c_str(), 0, REG_BINARY, rec.aid, rec.length) != ERROR_SUCCESS)
    return DRXCARD_UNKNOWN_ERROR;
  // Success is reported only once closing has succeeded as well, so a failure at that point is not
  // lost.
  return key.Close() ? 0 : DRXCARD_UNKNOWN_ERROR;
}

}  // namespace

int32_t PerCardKeyPath(const DRXCARDContext* ctx, std::string* path) {
  // An empty identifier is refused because the path would then end at the parent key shared by all
  // cards.
  if (ctx == nullptr || ctx->cuidLength == 0 || ctx->cuidLength > DRXCARD_ID_FIELD_SIZE)
    return DRXCARD_UNKNOWN_ERROR;
  // Two digits for each byte and a terminator: a 10-byte identifier needs 20 + 1 characters.
  char hex[2 * DRXCARD_ID_FIELD_SIZE + 1];
  int size = sizeof hex;
  if (tliToolBinToHex(ctx->cuid, static_cast<int>(ctx->cuidLength), hex, &size) != 0) return DRXCARD_UNKNOWN_ERROR;
  *path = TableString(8) + "\\" + hex;
  return 0;
}

int32_t ReadCardManagerContainerFromRegistry(const DRXCARDContext* ctx, AidRecord* rec) { return ReadAid(ctx, 45, rec); }
int32_t ReadCCCContainerFromRegistry(const DRXCARDContext* ctx, AidRecord* rec) { return ReadAid(ctx, 37, rec); }
int32_t ReadACAContainerFromRegistry(const DRXCARDContext* ctx, AidRecord* rec) { return ReadAid(ctx, 36, rec); }
int32_t WriteCardManagerContainerInRegistry(const DRXCARDContext* ctx, const AidRecord& rec) { return WriteAid(ctx, 45, rec); }
int32_t WriteCCCContainerInRegistry(const DRXCARDContext* ctx, const AidRecord& rec) { return WriteAid(ctx, 37, rec); }
int32_t WriteACAContainerInRegistry(const DRXCARDContext* ctx, const AidRecord& rec) { return WriteAid(ctx, 36, rec); }

// Reads the tag and value lists in two passes: first their types and sizes, then the contents. The
// caller's lengths go in as capacities and come back as sizes.
int32_t ReadCCCFromRegistry(DRXCARDContext* ctx, uint8_t* tags, uint32_t* tagLength, uint8_t* values,
                            uint32_t* valueLength) {
  if (ctx == nullptr || tagLength == nullptr || valueLength == nullptr) return DRXCARD_BADPARAM;
  std::string path;
  if (PerCardKeyPath(ctx, &path) != 0) return DRXCARD_UNKNOWN_ERROR;
  RegKey key;
  if (!key.Open(path)) return DRXCARD_UNKNOWNATT;
  const std::string tagName = TableString(38);
  const std::string valueName = TableString(39);
  uint32_t tagType = 0, valueType = 0, tagSize = 0, valueSize = 0;
  // An empty tag list counts as no stored copy, while an empty value list is accepted below.
  if (tlRegQueryValueEx(key.get(), tagName.c_str(), nullptr, &tagType, nullptr, &tagSize) != ERROR_SUCCESS ||
      tagType != REG_BINARY || tagSize == 0)
    return DRXCARD_UNKNOWNATT;
  if (tlRegQueryValueEx(key.get(), valueName.c_str(), nullptr, &valueType, nullptr, &valueSize) != ERROR_SUCCESS ||
      valueType != REG_BINARY)
    return DRXCARD_UNKNOWNATT;
  // The copy is as untrusted as the card: no larger than a card buffer (16-bit length).
  if (tagSize > 0xFFFF || valueSize > 0xFFFF) return DRXCARD_UNKNOWNATT;
  // Both sizes are reported whichever buffer is short, so the caller can enlarge both and needs
  // one retry instead of two.
  if (tagSize > *tagLength) {
    *tagLength = tagSize;
    *valueLength = valueSize;
    return DRXCARD_BUFFERTOOSMALL;
  }
  if (valueSize > *valueLength) {
    *tagLength = tagSize;
    *valueLength = valueSize;
    return DRXCARD_BUFFERTOOSMALL;
  }
  uint32_t gotTag = *tagLength, gotValue = *valueLength;
  // The sizes must match those of the first pass. If the value was changed in between, the result
  // is dropped instead of combining lists that may not belong together. The caller's lengths are
  // not altered on this path.
  if (tlRegQueryValueEx(key.get(), tagName.c_str(), nullptr, &tagType, tags, &gotTag) != ERROR_SUCCESS ||
      gotTag != tagSize)
    return DRXCARD_UNKNOWNATT;
  if (tlRegQueryValueEx(key.get(), valueName.c_str(), nullptr, &valueType, values, &gotValue) != ERROR_SUCCESS ||
      gotValue != valueSize)
    return DRXCARD_UNKNOWNATT;
  *tagLength = gotTag;
  *valueLength = gotValue;
  return 0;
}

int32_t WriteCCCInRegistry(DRXCARDContext* ctx, const uint8_t* tags, uint32_t tagLength, const uint8_t* values,
                           uint32_t valueLength) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  std::string path;
  if (PerCardKeyPath(ctx, &path) != 0) return DRXCARD_UNKNOWN_ERROR;
  RegKey key;
  if (!key.Create(path)) return DRXCARD_UNKNOWNATT;
  // Stands in for a null list, so that the registry call gets a valid pointer in either case. A
  // caller passing null is expected to pass length 0, since there is just one byte here.
  static const uint8_t kNothing = 0;
  if (tlRegSetValueEx(key.get(), TableString(38).c_str(), 0, REG_BINARY, tags != nullptr ? tags : &kNothing,
                      tagLength) != ERROR_SUCCESS ||
      tlRegSetValueEx(key.get(), TableString(39).c_str(), 0, REG_BINARY, values != nullptr ? values : &kNothing,
                      valueLength) != ERROR_SUCCESS)
    return DRXCARD_UNKNOWNATT;
  return key.Close() ? 0 : DRXCARD_UNKNOWNATT;
}

}  // namespace tl::gsc
