// Helpers of the Open Platform module's entry points (internal): the start
// of every call and the card-level steps that several entry points share.
#pragma once

#include <cstdint>
#include <functional>

#include "opmodule.h"

namespace tl::op::entry {

// The cache handles the card-service layer hands over unset (-1) are looked
// up from the card identifier.
inline void Prologue(DRXCARDContext* ctx) {
  if (ctx != nullptr) gsc::EnsureHandles(ctx);
}

// Walks the card's applets of a family (-1 every family) with the module's
// walk, probing the ones the applet list does not hold yet (Presence-2
// containers too when onDemand); visit answers 0 to go on. 0 when the walk
// ends normally (DRXCARD_BADAID), else the walk's or visit's code.
[[nodiscard]] int32_t ForEachApplet(DRXCARDContext* ctx, int32_t family, bool onDemand,
                                    const std::function<int32_t(const AppletListEntry&)>& visit);

// The card manager: the first applet of family 6 the walk finds;
// DRXCARD_BADAID when there is none.
[[nodiscard]] int32_t FindCardManager(DRXCARDContext* ctx, AppletListEntry* cardManager);

// The CPLC data (the 42 bytes after the 9F 7F header) of the card manager,
// selected first; a locked card manager still answers.
[[nodiscard]] int32_t GetCardUIDData(DRXCARDContext* ctx, uint8_t* out, uint32_t* length);

}  // namespace tl::op::entry
