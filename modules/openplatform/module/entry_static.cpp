// Entry points on the buffers of the current container (one-byte tags) and
// the attribute tag of an applet, over the module's static-data code.
#include "entry.h"

using tl::op::entry::Prologue;
namespace op = tl::op;

extern "C" {

int32_t DRXCARDDataCreate(PDRXCARDContext ctx, uint8_t tag, const uint8_t* data, uint32_t length) {
  Prologue(ctx);
  return op::DRXCARDDataCreate(ctx, tag, data, length);
}

int32_t DRXCARDDataDelete(PDRXCARDContext ctx, uint8_t tag) {
  Prologue(ctx);
  return op::DRXCARDDataDelete(ctx, tag);
}

int32_t DRXCARDReadTagList(PDRXCARDContext ctx, uint8_t* tags, uint32_t* count) {
  Prologue(ctx);
  return op::DRXCARDReadTagList(ctx, tags, count);
}

int32_t DRXCARDReadValue(PDRXCARDContext ctx, uint8_t tag, uint8_t* out, uint32_t* length) {
  Prologue(ctx);
  return op::DRXCARDReadValue(ctx, tag, out, length);
}

int32_t DRXCARDUpdateValue(PDRXCARDContext ctx, uint8_t tag, const uint8_t* data, uint32_t length) {
  Prologue(ctx);
  return op::DRXCARDUpdateValue(ctx, tag, data, length);
}

int32_t DRXCARDGetStaticBuffer(PDRXCARDContext ctx, uint8_t* tags, uint32_t* tagLength, uint8_t* values,
                               uint32_t* valueLength) {
  Prologue(ctx);
  return op::DRXCARDGetStaticBuffer(ctx, tags, tagLength, values, valueLength);
}

int32_t DRXCARDSetStaticBuffer(PDRXCARDContext ctx, const uint8_t* tags, uint32_t tagLength, const uint8_t* values,
                               uint32_t valueLength) {
  Prologue(ctx);
  return op::DRXCARDSetStaticBuffer(ctx, tags, tagLength, values, valueLength);
}

// This module's own form: the 5-byte credential tag of an attribute of a PKI
// applet's key, not the GSC-IS v2 item map.
int32_t DRXCARDGetTagFromAID(PDRXCARDContext ctx, const uint8_t* aid, uint32_t aidLength, int32_t attribute,
                             uint8_t* tag, uint32_t* length) {
  Prologue(ctx);
  return op::DRXCARDGetTagFromAID(ctx, aid, aidLength, attribute, tag, length);
}

}
