// Data items of the current container.
#include "gscv2core.h"
#include "gscv2items.h"

using namespace tl::gsc;

extern "C" {

// Exports the data-item calls with C linkage. Each hands its arguments unchanged to one Item
// function and returns what TraceError gives for the resulting code under the exported name.
// Nothing is checked here, so a null context or output pointer reaches the Item function as it
// came.
int32_t DRXCARDDataCreate(PDRXCARDContext ctx, uint8_t tag, const uint8_t* data, uint32_t length) {
  return TraceError("DRXCARDDataCreate", ItemWrite(ctx, tag, data, length));
}

int32_t DRXCARDDataDelete(PDRXCARDContext ctx, uint8_t tag) {
  return TraceError("DRXCARDDataDelete", ItemDelete(ctx, tag));
}

int32_t DRXCARDReadTagList(PDRXCARDContext ctx, uint8_t* tags, uint32_t* count) {
  return TraceError("DRXCARDReadTagList", ItemTagList(ctx, tags, count));
}

int32_t DRXCARDReadValue(PDRXCARDContext ctx, uint8_t tag, uint8_t* out, uint32_t* length) {
  return TraceError("DRXCARDReadValue", ItemRead(ctx, tag, out, length));
}

// Ends in the same ItemWrite call as DRXCARDDataCreate; the two differ only in the name given to
// TraceError, so a change to ItemWrite alters creation and update alike.
int32_t DRXCARDUpdateValue(PDRXCARDContext ctx, uint8_t tag, const uint8_t* data, uint32_t length) {
  return TraceError("DRXCARDUpdateValue", ItemWrite(ctx, tag, data, length));
}

int32_t DRXCARDGetStaticBuffer(PDRXCARDContext ctx, uint8_t* tags, uint32_t* tagLength, uint8_t* values,
                               uint32_t* valueLength) {
  return TraceError("DRXCARDGetStaticBuffer", ItemGetBuffers(ctx, tags, tagLength, values, valueLength));
}

int32_t DRXCARDSetStaticBuffer(PDRXCARDContext ctx, const uint8_t* tags, uint32_t tagLength, const uint8_t* values,
                               uint32_t valueLength) {
  return TraceError("DRXCARDSetStaticBuffer", ItemSetBuffers(ctx, tags, tagLength, values, valueLength));
}

int32_t DRXCARDCheckDataPresence(PDRXCARDContext ctx, uint8_t tag, uint32_t* present, uint32_t* cached) {
  return TraceError("DRXCARDCheckDataPresence", ItemPresence(ctx, tag, present, cached));
}

}
