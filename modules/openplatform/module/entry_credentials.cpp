// Credential entry points of the Open Platform module: allocation, listing,
// deletion, static labels, single-sign-on names and the default
// certificate, over the module's credential directory.
#include "entry.h"

using tl::op::entry::Prologue;
namespace op = tl::op;

extern "C" {

// Exposes the credential directory through C entry points that run Prologue on the context and
// then hand their arguments, unchanged, to the function of the same name in tl::op. The result
// goes straight back to the caller, and no argument is checked at this level. No state is kept
// here; what the calls share lies in the context.
int32_t DRXCARDInitCredential(PDRXCARDContext ctx, int32_t family, int32_t type, int32_t* services, int32_t* rights,
                              uint32_t* count, uint32_t* credentialId) {
  Prologue(ctx);
  // The op:: qualifier is essential: a plain DRXCARDInitCredential would name this entry point
  // itself and call it again without end. The same holds for the other forwards.
  return op::DRXCARDInitCredential(ctx, family, type, services, rights, count, credentialId);
}

int32_t DRXCARDEnumCredentials(PDRXCARDContext ctx, int32_t family, int32_t type, uint32_t* ids, int32_t* types,
                               int32_t* families, uint32_t* count) {
  Prologue(ctx);
  return op::DRXCARDEnumCredentials(ctx, family, type, ids, types, families, count);
}

int32_t DRXCARDCredentialDelete(PDRXCARDContext ctx, uint32_t credentialId) {
  Prologue(ctx);
  return op::DRXCARDCredentialDelete(ctx, credentialId);
}

int32_t DRXCARDDeleteCredentialList(PDRXCARDContext ctx, int32_t family, const uint32_t* list, uint32_t count) {
  Prologue(ctx);
  return op::DRXCARDDeleteCredentialList(ctx, family, list, count);
}

int32_t DRXCARDGetStaticLabels(PDRXCARDContext ctx, int32_t type, DRXCARD_STATIC_LABEL_LIST* list,
                               uint32_t reserved) {
  Prologue(ctx);
  return op::DRXCARDGetStaticLabels(ctx, type, list, reserved);
}

int32_t DRXCARDEnumHalvernUsernames(PDRXCARDContext ctx, uint32_t* ids, uint32_t* count) {
  Prologue(ctx);
  return op::DRXCARDEnumHalvernUsernames(ctx, ids, count);
}

int32_t DRXCARDHalvernUsernameRead(PDRXCARDContext ctx, uint32_t recordId, int32_t attribute, uint8_t* out,
                                   uint32_t* length) {
  Prologue(ctx);
  return op::DRXCARDHalvernUsernameRead(ctx, recordId, attribute, out, length);
}

int32_t DRXCARDGetDefaultCertCredential(PDRXCARDContext ctx, uint32_t* credentialId) {
  Prologue(ctx);
  return op::DRXCARDGetDefaultCertCredential(ctx, credentialId);
}

}
