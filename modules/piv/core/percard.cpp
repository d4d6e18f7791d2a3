// Per-card registry values of the PIV module under
// SOFTWARE\Marrowby\Tolvane\Cards\<card identifier hex>. The card file can be
// written by every user: what is read back is checked like card data.
#include <cstdio>
#include <vector>

#include "gscv2props.h"
#include "pivcore.h"
#include "regkey.h"

namespace tl::piv {
namespace {

// Bounds the index in CleanPKIContainerInRegistry. Deleting a value leaves the index alone, so
// this limits the values passed over, not the ones deleted.
constexpr uint32_t kMaxValueNames = 255;

// Eight upper-case hex digits and the terminating zero fill the nine bytes exactly: 0x1150102
// becomes "01150102".
void CredentialValueName(uint32_t credentialId, char (&name)[9]) {
  std::snprintf(name, sizeof name, "%08X", credentialId);
}

}  // namespace

// Reads a binary value in two steps, size first and then content. A null out asks for the size,
// and a buffer that is too small gets the needed size with DRXCARD_BUFFERTOOSMALL. A value of
// another type is answered like a missing one.
int32_t ReadPerCardValue(const DRXCARDContext* ctx, const char* name, uint8_t* out, uint32_t* length) {
  if (ctx == nullptr || name == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  std::string path;
  if (tl::gsc::PerCardKeyPath(ctx, &path) != 0) return DRXCARD_UNKNOWN_ERROR;
  tl::gsc::RegKey key;
  if (!key.Open(path)) return DRXCARD_UNKNOWNATT;
  uint32_t type = 0;
  uint32_t size = 0;
  if (tlRegQueryValueEx(key.get(), name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_BINARY)
    return DRXCARD_UNKNOWNATT;
  if (out == nullptr) {
    *length = size;
    return 0;
  }
  if (*length < size) {
    *length = size;
    return DRXCARD_BUFFERTOOSMALL;
  }
  // The value can change between the two queries, so type and size are checked again. A result
  // that differs from the announced size is refused instead of being returned with a length the
  // caller was not told.
  uint32_t got = *length;
  if (tlRegQueryValueEx(key.get(), name, nullptr, &type, out, &got) != ERROR_SUCCESS || type != REG_BINARY ||
      got != size)
    return DRXCARD_UNKNOWNATT;
  *length = got;
  return 0;
}

// The value name is the credential identifier in hex. Null and size-query handling come from
// ReadPerCardValue.
int32_t ReadPKIContainerInRegistry(const DRXCARDContext* ctx, uint32_t credentialId, uint8_t* out, uint32_t* length) {
  char name[9];
  CredentialValueName(credentialId, name);
  return ReadPerCardValue(ctx, name, out, length);
}

int32_t WritePKIContainerInRegistry(const DRXCARDContext* ctx, uint32_t credentialId, const uint8_t* data,
                                    uint32_t length) {
  return tl::gsc::WritePKIContainerInRegistry(ctx, credentialId, data, length);
}

// Table string 4 names the default container and string 5 the default credential.
// CleanPKIContainerInRegistry spares the same two names, so these uses must stay in step.
int32_t ReadDefaultContainerInRegistry(const DRXCARDContext* ctx, uint8_t* out, uint32_t* length) {
  return ReadPerCardValue(ctx, TableString(4).c_str(), out, length);
}

int32_t WriteDefaultContainerInRegistry(const DRXCARDContext* ctx, const uint8_t* data, uint32_t length) {
  return tl::gsc::WritePerCardBinary(ctx, TableString(4).c_str(), data, length);
}

// A null result pointer gives DRXCARD_UNKNOWN_ERROR here, not the DRXCARD_BADPARAM of
// ReadPerCardValue.
int32_t ReadDefaultPKICredentialInRegistry(const DRXCARDContext* ctx, uint32_t* credentialId) {
  if (credentialId == nullptr) return DRXCARD_UNKNOWN_ERROR;
  return tl::gsc::ReadPerCardDword(ctx, TableString(5).c_str(), credentialId);
}

int32_t WriteDefaultPKICredentialInRegistry(const DRXCARDContext* ctx, uint32_t credentialId) {
  return tl::gsc::WritePerCardDword(ctx, TableString(5).c_str(), credentialId);
}

// Drops the remembered container names of a card but keeps its two defaults. A value that cannot
// be deleted is passed over, and the result is still 0.
int32_t CleanPKIContainerInRegistry(const DRXCARDContext* ctx) {
  std::string path;
  if (tl::gsc::PerCardKeyPath(ctx, &path) != 0) return DRXCARD_UNKNOWN_ERROR;
  tl::gsc::RegKey key;
  if (!key.Create(path)) return DRXCARD_UNKNOWN_ERROR;
  const std::string keepContainer = TableString(4);
  const std::string keepCredential = TableString(5);
  for (uint32_t index = 0; index < kMaxValueNames;) {
    char name[256];
    // The size is room on input and name length on output, so it starts afresh in each round.
    uint32_t nameSize = sizeof name;
    uint32_t type = 0;
    const int32_t rc = tlRegEnumValue(key.get(), index, name, &nameSize, nullptr, &type, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    // With A, B and C where B is kept: A goes at index 0, B then sits at 0 and moves the index to
    // 1, and C goes at 1. Advancing after a deletion would skip a value.
    if (rc == ERROR_SUCCESS && type == REG_BINARY && keepContainer != name && keepCredential != name &&
        tlRegDeleteValue(key.get(), name) == ERROR_SUCCESS)
      continue;  // the next value moved to this index
    ++index;
  }
  return 0;
}

}  // namespace tl::piv
