// Entry points of the credentials: listing, creation, deletion, properties
// and the single-sign-on user-name records.
#include "gscv2credentials.h"

using namespace tl::gsc;

extern "C" {

// Exports the credential calls with C linkage and returns each inner function's code as it is.
// Credentials are addressed by 32-bit identifiers, which the listing calls hand out and the
// delete, property and read calls take back. No argument is checked at this level.
int32_t DRXCARDEnumCredentials(PDRXCARDContext ctx, int32_t family, int32_t type, uint32_t* ids, int32_t* types,
                               int32_t* families, uint32_t* count) {
  return EnumCredentials(ctx, family, type, ids, types, families, count);
}

int32_t DRXCARDInitCredential(PDRXCARDContext ctx, int32_t family, int32_t type, int32_t* services, int32_t* rights,
                              uint32_t* count, uint32_t* credentialId) {
  return InitCredential(ctx, family, type, services, rights, count, credentialId);
}

int32_t DRXCARDCredentialDelete(PDRXCARDContext ctx, uint32_t credentialId) {
  return CredentialDelete(ctx, credentialId);
}

// The list holds whole credential identifiers although the family is also given apart: family 2
// goes with an entry such as 0x02390691, whose top byte is 02.
int32_t DRXCARDDeleteCredentialList(PDRXCARDContext ctx, int32_t family, const uint32_t* list, uint32_t count) {
  return DeleteCredentialList(ctx, family, list, count);
}

int32_t DRXCARDGetCredentialProperties(PDRXCARDContext ctx, uint32_t credentialId, int32_t* family, int32_t* type,
                                       int32_t* services, int32_t* rights, uint32_t* count, uint32_t* flag) {
  return GetCredentialProperties(ctx, credentialId, family, type, services, rights, count, flag);
}

int32_t DRXCARDEnumHalvernUsernames(PDRXCARDContext ctx, uint32_t* ids, uint32_t* count) {
  return EnumHalvernUsernames(ctx, ids, count);
}

// recordId is an identifier obtained from DRXCARDEnumHalvernUsernames, and length carries the room
// of out in and the value's length back.
int32_t DRXCARDHalvernUsernameRead(PDRXCARDContext ctx, uint32_t recordId, int32_t attribute, uint8_t* out,
                                   uint32_t* length) {
  return HalvernUsernameRead(ctx, recordId, attribute, out, length);
}

}  // extern "C"
