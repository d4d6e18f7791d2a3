// Entry points of the containers: list, selection and properties.
#include "gscv2credentials.h"

using namespace tl::gsc;

extern "C" {

// Exports container selection, listing and properties with C linkage, passing the arguments on and
// returning the inner function's code directly, without a TraceError call. Selection takes no
// container argument, so the choice has to come from the context.
int32_t DRXCARDSelectContainer(PDRXCARDContext ctx) { return SelectContainer(ctx); }

int32_t DRXCARDSelectContainerByService(PDRXCARDContext ctx, int32_t service) {
  return SelectContainerByService(ctx, service);
}

int32_t DRXCARDGetContainerList(PDRXCARDContext ctx, DRXCARD_CONTAINER_ENTRY* out, uint32_t* count) {
  return GetContainerList(ctx, out, count);
}

int32_t DRXCARDGetContainerPropertiesEx(PDRXCARDContext ctx, DRXCARD_CONTAINER_PROPERTIES* properties) {
  return GetContainerPropertiesEx(ctx, properties);
}

int32_t DRXCARDGetContainerProperties(PDRXCARDContext ctx, uint32_t* family, uint32_t* type, uint32_t* ruleIds,
                                      uint32_t* sizes, uint8_t* version, uint32_t* versionLength, uint32_t* keySize,
                                      uint32_t* counter, uint32_t* bufferKind) {
  // Gathers the caller's pointers, not values, so results land in the caller's variables. Setting
  // members by name keeps neighbours of the same type, such as keySize and counter, from being
  // swapped.
  ContainerPropertyOutputs out;
  out.family = family;
  out.type = type;
  out.ruleIds = ruleIds;
  out.sizes = sizes;
  out.version = version;
  out.versionLength = versionLength;
  out.keySize = keySize;
  out.counter = counter;
  out.bufferKind = bufferKind;
  return GetContainerProperties(ctx, out);
}

}  // extern "C"
