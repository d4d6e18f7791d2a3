// Helpers every entry point of the PIV module starts with (internal).
#pragma once

#include "gscv2core.h"
#include "pivcore.h"
#include "pivpki.h"

namespace tl::piv::entry {

// The cache handles looked up when still -1, then the parsed capability
// container made current.
[[nodiscard]] inline int32_t Prologue(DRXCARDContext* ctx) {
  tl::gsc::EnsureHandles(ctx);
  return LoadCCCFromCache(ctx);
}

// Frees the items under a handle of the context and looks it up again.
void RenewItems(DRXCARDContext* ctx, tl::gsc::CacheKind kind);

// The card URL of the context's current container; DRXCARD_BADAID when the
// context names none.
[[nodiscard]] int32_t CurrentCardURL(DRXCARDContext* ctx, CARD_URL* url);

// The key's card URL: the current container when the context names one,
// else the credential's; selected, with its key reference and algorithm.
[[nodiscard]] int32_t SelectKey(DRXCARDContext* ctx, uint32_t credentialId, CARD_URL* url, uint8_t* keyRef,
                                uint8_t* algorithm);

}  // namespace tl::piv::entry
