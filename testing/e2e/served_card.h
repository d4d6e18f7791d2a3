// The simulated cards that tlsimvpcd serves, by the name its --model takes.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "tl/sim/models.h"
#include "tl/sim/sim_card.h"

namespace tl::e2e {

struct ServedCard {
  std::shared_ptr<tl::sim::SimCard> sim;
  std::shared_ptr<void> owner;  // keys and applets the card uses
};

// gsc, piv, op, auto: the card manager only (options: T=0, serial);
// gscv2-realistic: the GSC-IS v2 card of the module's tests and the
// demonstration (options apply); piv-realistic: the PIV card of the
// card-service layer's tests; op-realistic: the Open Platform card of the
// module's end-to-end test. Keys are made now. nullopt for another name.
std::optional<ServedCard> MakeServedCard(const std::string& model, tl::sim::CardOptions options);

// "gsc|piv|op|auto|gscv2-realistic|piv-realistic|op-realistic"
const char* ServedModels();

}  // namespace tl::e2e
