// Ready-made simulated cards. Card models (GSC-IS v2, PIV, Open Platform)
// add their applets to a card made here.
#pragma once

#include <cstdint>
#include <memory>

#include "tl/sim/atr.h"
#include "tl/sim/sim_card.h"

namespace tl::sim {

struct CardOptions {
  Model model = Model::kGsc;   // picks the default ATR
  bool t0_only = false;        // the T=0-only ATR variant
  uint32_t serial = 0x11223344;
};

// A card that holds only its card manager.
std::unique_ptr<SimCard> MakeCardManagerCard(const CardOptions& options = {});

}  // namespace tl::sim
