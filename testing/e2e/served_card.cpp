/*
 * Turns a model name into a simulated card plus whatever must stay alive for it to work. The
 * realistic models build a larger object, whose card goes into sim while the whole object is kept,
 * type-erased, in owner. The plain models need only the card, so their owner stays null.
 */
#include "served_card.h"

#include "drxh_client.h"
#include "tl/sim/gscv2_realistic.h"
#include "tl/sim/op_realistic.h"

namespace tl::e2e {

std::optional<ServedCard> MakeServedCard(const std::string& model, tl::sim::CardOptions options) {
  ServedCard out;
  if (model == "gscv2-realistic") {
    auto card = std::make_shared<tl::sim::RealisticGscCard>(tl::sim::MakeRealisticGscCard(options));
    out.sim = card->card.sim;
    out.owner = card;
  } else if (model == "piv-realistic") {
    auto card = std::make_shared<tl::drxh::client::SimulatedCard>(
        tl::drxh::client::MakeSimulatedCard(tl::drxh::client::CardKind::kPiv));
    out.sim = card->sim;
    out.owner = card;
  } else if (model == "op-realistic") {
    auto card = std::make_shared<tl::sim::RealisticOpCard>(tl::sim::MakeRealisticOpCard());
    out.sim = card->card.sim;
    out.owner = card;
  } else {
    const std::pair<const char*, tl::sim::Model> managers[] = {{"gsc", tl::sim::Model::kGsc},
                                                               {"piv", tl::sim::Model::kPiv},
                                                               {"op", tl::sim::Model::kOp},
                                                               {"auto", tl::sim::Model::kAuto}};
    for (const auto& [name, value] : managers) {
      if (model != name) continue;
      // Changes this function's own copy of the options; the name overrides any model the caller
      // had set.
      options.model = value;
      out.sim = tl::sim::MakeCardManagerCard(options);
      return out;
    }
    return std::nullopt;
  }
  return out;
}

// Written by hand, so a model added to MakeServedCard must be added here too.
const char* ServedModels() { return "gsc|piv|op|auto|gscv2-realistic|piv-realistic|op-realistic"; }

}  // namespace tl::e2e
