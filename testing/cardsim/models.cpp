/*
 * Builds a card whose ATR and protocol agree, since t0_only picks both, then puts the serial into
 * the card manager's CPLC data.
 */
#include "tl/sim/models.h"

#include "tl/sim/card_manager.h"

namespace tl::sim {

std::unique_ptr<SimCard> MakeCardManagerCard(const CardOptions& options) {
  auto card = std::make_unique<SimCard>(options.t0_only ? T0Atr(options.model)
                                                        : DefaultAtr(options.model));
  card->SetProtocol(options.t0_only ? 0 : 1);
  card->Manager().SetCplc(Cplc::WithSerial(options.serial));
  return card;
}

}  // namespace tl::sim
