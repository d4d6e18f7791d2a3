// Per-card registry values of this module under
// SOFTWARE\Marrowby\Tolvane\Cards\<card identifier in hex>: the chosen
// profile's name and the PIN applet's properties answer. The card file can
// be written by every user: what is read back is checked like card data.
#include <vector>

#include "gscv2pin.h"
#include "opmodule.h"
#include "regkey.h"

namespace tl::op {
namespace {

constexpr uint32_t kMaxProfileName = 510;  // the 511-byte buffer less its NUL
constexpr uint32_t kMaxPinProperties = kPropertiesAnswerSize;

}  // namespace

int32_t ReadPinPropertiesInRegistry(const DRXCARDContext* ctx, uint8_t* out, uint32_t* length) {
  if (ctx == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  std::string path;
  if (gsc::PerCardKeyPath(ctx, &path) != 0) return DRXCARD_UNKNOWN_ERROR;
  gsc::RegKey key;
  if (!key.Open(path)) return DRXCARD_UNKNOWNATT;
  const std::string name = TableString(16);
  uint32_t type = 0;
  uint32_t size = 0;
  if (tlRegQueryValueEx(key.get(), name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      type != REG_BINARY || size == 0 || size > kMaxPinProperties)
    return DRXCARD_UNKNOWNATT;
  uint8_t value[kMaxPinProperties];
  uint32_t got = sizeof value;
  if (tlRegQueryValueEx(key.get(), name.c_str(), nullptr, &type, value, &got) != ERROR_SUCCESS || got != size)
    return DRXCARD_UNKNOWNATT;
  // Every user may write this key: a copy that is not a PIN applet's answer
  // (type, status word, length, effective PIN length 0 to 16) is not used,
  // and the callers ask the card instead.
  PinFields fields;
  uint8_t version[4];
  if (got < 2 || value[0] != kTypePin || value[got - 2] != 0x90 || value[got - 1] != 0x00 ||
      DecodePinFields(value, got, version, &fields) != 0 || fields.effectiveLength > gsc::kMaxPinField)
    return DRXCARD_UNKNOWNATT;
  return gsc::AnswerBytes(value, got, out, length);
}

int32_t WritePinPropertiesInRegistry(const DRXCARDContext* ctx, const uint8_t* data, uint32_t length) {
  if (ctx == nullptr || length > kMaxPinProperties || (length > 0 && data == nullptr)) return DRXCARD_UNKNOWN_ERROR;
  std::string path;
  if (gsc::PerCardKeyPath(ctx, &path) != 0) return DRXCARD_UNKNOWN_ERROR;
  gsc::RegKey key;
  if (!key.Create(path)) return DRXCARD_UNKNOWN_ERROR;
  const std::string name = TableString(16);
  if (length == 0) {
    (void)tlRegDeleteValue(key.get(), name.c_str());
  } else if (tlRegSetValueEx(key.get(), name.c_str(), 0, REG_BINARY, data, length) != ERROR_SUCCESS) {
    return DRXCARD_UNKNOWN_ERROR;
  }
  return key.Close() ? 0 : DRXCARD_UNKNOWN_ERROR;
}

int32_t ReadProfileNameInRegistry(const DRXCARDContext* ctx, std::string* name) {
  if (ctx == nullptr || name == nullptr) return DRXCARD_BADPARAM;
  std::string path;
  if (gsc::PerCardKeyPath(ctx, &path) != 0) return DRXCARD_UNKNOWN_ERROR;
  gsc::RegKey key;
  if (!key.Open(path)) return 0;
  const std::string valueName = TableString(11);
  uint32_t type = 0;
  uint32_t size = 0;
  if (tlRegQueryValueEx(key.get(), valueName.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      type != REG_SZ || size == 0 || size > kMaxProfileName + 1)
    return 0;
  std::vector<char> text(size + 1, '\0');
  uint32_t got = size;
  if (tlRegQueryValueEx(key.get(), valueName.c_str(), nullptr, &type, text.data(), &got) != ERROR_SUCCESS) return 0;
  *name = std::string(text.data());
  return 0;
}

int32_t WriteProfileNameInRegistry(const DRXCARDContext* ctx, const std::string& name) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  std::string path;
  if (gsc::PerCardKeyPath(ctx, &path) != 0) return DRXCARD_UNKNOWN_ERROR;
  gsc::RegKey key;
  if (!key.Create(path)) return DRXCARD_UNKNOWN_ERROR;
  const std::string valueName = TableString(11);
  (void)tlRegDeleteValue(key.get(), valueName.c_str());
  if (tlRegSetValueEx(key.get(), valueName.c_str(), 0, REG_SZ, name.c_str(),
                      static_cast<uint32_t>(name.size() + 1)) != ERROR_SUCCESS)
    return DRXCARD_UNKNOWN_ERROR;
  return key.Close() ? 0 : DRXCARD_UNKNOWN_ERROR;
}

}  // namespace tl::op
