// The data-item entry points of the current container, as the module's
// DRXCARD* functions call them (raw values: no flag byte, no compression).
#pragma once

#include <cstdint>

#include "drxcard.h"

namespace tl::gsc {

[[nodiscard]] int32_t ItemWrite(DRXCARDContext* ctx, uint8_t tag, const uint8_t* data, uint32_t length);
[[nodiscard]] int32_t ItemDelete(DRXCARDContext* ctx, uint8_t tag);
[[nodiscard]] int32_t ItemRead(DRXCARDContext* ctx, uint8_t tag, uint8_t* out, uint32_t* length);
[[nodiscard]] int32_t ItemTagList(DRXCARDContext* ctx, uint8_t* tags, uint32_t* count);
[[nodiscard]] int32_t ItemPresence(DRXCARDContext* ctx, uint8_t tag, uint32_t* present, uint32_t* cached);
[[nodiscard]] int32_t ItemGetBuffers(DRXCARDContext* ctx, uint8_t* tags, uint32_t* tagLength, uint8_t* values,
                                     uint32_t* valueLength);
[[nodiscard]] int32_t ItemSetBuffers(DRXCARDContext* ctx, const uint8_t* tags, uint32_t tagLength,
                                     const uint8_t* values, uint32_t valueLength);
[[nodiscard]] int32_t ItemTagOfAttribute(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength,
                                         int32_t attribute, uint8_t* tag, uint32_t* length);

}  // namespace tl::gsc
