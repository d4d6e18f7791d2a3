// ATRs of the simulated cards (historical bytes "TLSIM-...").
#pragma once

#include "tl/sim/card.h"

namespace tl::sim {

enum class Model { kGsc, kPiv, kOp, kAuto };

// The T=1-only ATR of a model (3B 8A 01 || 10 historical bytes || TCK).
Bytes DefaultAtr(Model model);

// The T=0-only variant of a T=1 ATR above: 3B 0A || the same historical
// bytes, no TCK.
Bytes T0Atr(Model model);

// Mask-matching ATRs: 3B 02 14 5F matches 3B 02 14 50 / FF FF FF F0,
// 3B 02 14 60 matches nothing.
extern const Bytes kAtrMaskMatch;
extern const Bytes kAtrMaskMiss;

// Protocol a reader negotiates for an ATR: 0 when it offers T=0 only.
int ProtocolOfAtr(const Bytes& atr);

}  // namespace tl::sim
