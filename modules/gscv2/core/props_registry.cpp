// Per-card registry values of the PKI attributes and the card properties:
// binary and DWORD values under the card's key, and the container name kept
// for each PKI credential.
#include <cstdio>
#include <cstring>

#include "gscv2access.h"
#include "gscv2props.h"
#include "regkey.h"

namespace tl::gsc {

// Asks for the type and size first, then fetches the bytes. A missing key, a missing value and a
// value of another type all give the same DRXCARD_UNKNOWN_ERROR, and out is untouched until the
// first query has passed.
int32_t ReadPerCardBinary(const DRXCARDContext* ctx, const char* name, std::vector<uint8_t>* out) {
  std::string path;
  if (PerCardKeyPath(ctx, &path) != 0) return DRXCARD_UNKNOWN_ERROR;
  RegKey key;
  if (!key.Open(path)) return DRXCARD_UNKNOWN_ERROR;
  uint32_t type = 0, size = 0;
  if (tlRegQueryValueEx(key.get(), name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_BINARY)
    return DRXCARD_UNKNOWN_ERROR;
  out->assign(size, 0);
  // A zero-length value is a success with an empty vector. When this second query fails, out has
  // already lost its earlier contents.
  if (size > 0 && tlRegQueryValueEx(key.get(), name, nullptr, &type, out->data(), &size) != ERROR_SUCCESS)
    return DRXCARD_UNKNOWN_ERROR;
  out->resize(size);
  return 0;
}

int32_t WritePerCardBinary(const DRXCARDContext* ctx, const char* name, const uint8_t* data, uint32_t length) {
  std::string path;
  if (PerCardKeyPath(ctx, &path) != 0) return DRXCARD_UNKNOWN_ERROR;
  RegKey key;
  if (!key.Create(path)) return DRXCARD_UNKNOWN_ERROR;
  if (tlRegSetValueEx(key.get(), name, 0, REG_BINARY, data, length) != ERROR_SUCCESS) return DRXCARD_UNKNOWN_ERROR;
  // Close is where the changed key is written back, so its result decides success; left to the
  // destructor, a failed write would go unnoticed.
  return key.Close() ? 0 : DRXCARD_UNKNOWN_ERROR;
}

int32_t ReadPerCardDword(const DRXCARDContext* ctx, const char* name, uint32_t* value) {
  std::string path;
  if (PerCardKeyPath(ctx, &path) != 0) return DRXCARD_UNKNOWN_ERROR;
  RegKey key;
  if (!key.Open(path)) return DRXCARD_UNKNOWN_ERROR;
  // size goes in as the room behind value, 4 bytes. Callers should use value only after a return
  // of 0, as the type is checked after the query.
  uint32_t type = 0, size = sizeof *value;
  if (tlRegQueryValueEx(key.get(), name, nullptr, &type, value, &size) != ERROR_SUCCESS || type != REG_DWORD)
    return DRXCARD_UNKNOWN_ERROR;
  return 0;
}

int32_t WritePerCardDword(const DRXCARDContext* ctx, const char* name, uint32_t value) {
  std::string path;
  if (PerCardKeyPath(ctx, &path) != 0) return DRXCARD_UNKNOWN_ERROR;
  RegKey key;
  if (!key.Create(path)) return DRXCARD_UNKNOWN_ERROR;
  if (tlRegSetValueEx(key.get(), name, 0, REG_DWORD, &value, sizeof value) != ERROR_SUCCESS)
    return DRXCARD_UNKNOWN_ERROR;
  return key.Close() ? 0 : DRXCARD_UNKNOWN_ERROR;
}

int32_t ReadPKIContainerInRegistry(const DRXCARDContext* ctx, uint32_t credentialId, std::vector<uint8_t>* name) {
  char valueName[9];
  // Eight hex digits and the terminating null: credential 0x01140100 is kept under the value name
  // 01140100.
  std::snprintf(valueName, sizeof valueName, "%08X", credentialId);
  return ReadPerCardBinary(ctx, valueName, name);
}

int32_t WritePKIContainerInRegistry(const DRXCARDContext* ctx, uint32_t credentialId, const uint8_t* name,
                                    uint32_t length) {
  char valueName[9];
  // Must match the format in ReadPKIContainerInRegistry, zero padding included, or the stored name
  // is not found again.
  std::snprintf(valueName, sizeof valueName, "%08X", credentialId);
  return WritePerCardBinary(ctx, valueName, name, length);
}

}  // namespace tl::gsc
