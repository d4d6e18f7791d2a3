// Attribute and card-clearing entry points of the Open Platform module: one
// attribute of a credential through the module's attribute switch, a
// credential's properties, and the clearing of the card.
#include "entry.h"

using tl::op::entry::Prologue;
namespace op = tl::op;

namespace {

// The interface's access-right byte: 0xFF names none.
constexpr uint8_t kNoAccessRight = 0xFF;

}  // namespace

extern "C" {

int32_t DRXCARDGetCredentialProperties(PDRXCARDContext ctx, uint32_t credentialId, int32_t* family, int32_t* type,
                                       int32_t* services, int32_t* rights, uint32_t* count, uint32_t* flag) {
  Prologue(ctx);
  return op::DRXCARDGetCredentialProperties(ctx, credentialId, family, type, services, rights, count, flag);
}

int32_t DRXCARDDataTypeUpdate(PDRXCARDContext ctx, uint32_t credentialId, int32_t attribute, uint8_t extra,
                              const uint8_t* data, uint32_t length) {
  Prologue(ctx);
  const int32_t accessRight = extra == kNoAccessRight ? -1 : extra;
  return op::DRXCARDDataTypeUpdate(ctx, credentialId, attribute, accessRight, data, length);
}

int32_t DRXCARDDataTypeRead(PDRXCARDContext ctx, uint32_t credentialId, int32_t attribute, uint8_t* out,
                            uint32_t* length) {
  Prologue(ctx);
  return op::DRXCARDDataTypeRead(ctx, credentialId, attribute, out, length);
}

int32_t DRXCARDClearCard(PDRXCARDContext ctx) {
  Prologue(ctx);
  return op::DRXCARDClearCard(ctx);
}

}
