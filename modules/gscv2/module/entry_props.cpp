// Entry points of the card properties and identity, card clearing, the
// default certificate and the attribute read and write of a credential.
#include "gscv2props.h"

using namespace tl::gsc;

extern "C" {

// The binding passes the record pointers as void*, and the casts here are unchecked: strings must
// be a DRXCARD_CARD_STRINGS, properties a DRXCARD_CARD_PROPERTIES, and the two extras uint32_t.
// The extras receive the smallest and the largest key size in bits.
int32_t DRXCARDGetCardProperties(PDRXCARDContext ctx, uint8_t* cuid, uint32_t* cuidLength, void* strings,
                                 void* properties, void* extra1, void* extra2) {
  // Only the handle set-up is skipped for a null context. The null still goes on to
  // GetCardProperties, whose result code the caller gets; the other entry points of this group
  // follow the same pattern.
  if (ctx != nullptr) EnsureHandles(ctx);
  return GetCardProperties(ctx, cuid, cuidLength, static_cast<DRXCARD_CARD_STRINGS*>(strings),
                           static_cast<DRXCARD_CARD_PROPERTIES*>(properties), static_cast<uint32_t*>(extra1),
                           static_cast<uint32_t*>(extra2));
}

int32_t DRXCARDGetCardUIDData(PDRXCARDContext ctx, void* a1, void* a2, void* a3, void* a4, void* a5) {
  if (ctx != nullptr) EnsureHandles(ctx);
  // The position in the array is what identifies a field to GetCardUIDDataFields, so the order a1
  // to a5 must stay as it is.
  DRXCARD_BUFFER* fields[5] = {static_cast<DRXCARD_BUFFER*>(a1), static_cast<DRXCARD_BUFFER*>(a2),
                               static_cast<DRXCARD_BUFFER*>(a3), static_cast<DRXCARD_BUFFER*>(a4),
                               static_cast<DRXCARD_BUFFER*>(a5)};
  return GetCardUIDDataFields(ctx, fields);
}

int32_t DRXCARDGetCardProfileUID(PDRXCARDContext ctx, uint8_t* out, uint32_t* length) {
  if (ctx != nullptr) EnsureHandles(ctx);
  return GetCardProfileUID(ctx, out, length);
}

// Shares IsCardOfModel with DRXCARDIsPIVCard; the bool alone picks the model, false here and true
// there.
int32_t DRXCARDIsCACCard(PDRXCARDContext ctx, uint32_t* flag) {
  if (ctx != nullptr) EnsureHandles(ctx);
  return IsCardOfModel(ctx, false, flag);
}

int32_t DRXCARDIsPIVCard(PDRXCARDContext ctx, uint32_t* flag) {
  if (ctx != nullptr) EnsureHandles(ctx);
  return IsCardOfModel(ctx, true, flag);
}

int32_t DRXCARDGetDataModel(PDRXCARDContext ctx, char* out, uint32_t* length) {
  if (ctx != nullptr) EnsureHandles(ctx);
  return GetDataModelText(ctx, out, length);
}

// Callers use it in two passes: a null list yields the number of entries in count, then a second
// call fills an array of that size.
int32_t DRXCARDGetDemographicAppletList(PDRXCARDContext ctx, void* list, uint32_t* count) {
  if (ctx != nullptr) EnsureHandles(ctx);
  return GetDemographicAppletList(ctx, static_cast<DRXCARD_DEMOGRAPHIC_APPLET*>(list), count);
}

int32_t DRXCARDClearCard(PDRXCARDContext ctx) {
  if (ctx != nullptr) EnsureHandles(ctx);
  return ClearCard(ctx);
}

int32_t DRXCARDGetDefaultCertCredential(PDRXCARDContext ctx, uint32_t* credentialId) {
  if (ctx != nullptr) EnsureHandles(ctx);
  return GetDefaultCertCredential(ctx, credentialId);
}

int32_t DRXCARDDataTypeRead(PDRXCARDContext ctx, uint32_t credentialId, int32_t attribute, uint8_t* out,
                            uint32_t* length) {
  if (ctx != nullptr) EnsureHandles(ctx);
  return DataTypeRead(ctx, credentialId, attribute, out, length);
}

// The extra byte is widened to an int, so 0x00 to 0xFE arrive as 0 to 254 and 0xFF as -1. A real
// extra byte of 0xFF therefore cannot be expressed through this entry point.
int32_t DRXCARDDataTypeUpdate(PDRXCARDContext ctx, uint32_t credentialId, int32_t attribute, uint8_t extra,
                              const uint8_t* data, uint32_t length) {
  if (ctx != nullptr) EnsureHandles(ctx);
  // The extra byte 0xFF stands for none (-1).
  return DataTypeUpdate(ctx, credentialId, attribute, extra == 0xFF ? -1 : extra, data, length);
}

}  // extern "C"
