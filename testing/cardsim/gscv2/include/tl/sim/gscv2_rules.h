// Access rules of the simulated GSC-IS v2 card's containers, as the
// access-control applet's standard tables state them.
//
//   auto card = tl::sim::MakeGscV2Card();
//   tl::sim::AddGscPin(card);
//   tl::sim::EnforceAccessRules(card);   // 80 42 before VERIFY: 69 82
//
// Once enforced, the RSA compute command (80 42) and UPDATE BUFFER (80 58) of
// every container answer 69 82 unless the rule of that command is satisfied
// by the card's security state: the PIN verified (method 1E) or the unlock
// key's external authentication done (1D). The rule of a command comes from
// the standard applet (21), object (10) and rule (00) tables, read afresh on
// every command: the applet's security id, the selected object's entry, the
// command entry matching INS (and P1, P2 or the first data byte where the
// mask asks), then the rule's methods. A command without an entry is not
// guarded; a rule missing from the rule table, "never" or a method the
// simulator does not hold (plug-ins) refuses.
#pragma once

#include <cstdint>
#include <optional>

#include "tl/sim/gscv2_aca.h"
#include "tl/sim/gscv2_card.h"

namespace tl::sim {

// The rule number the tables give the command on the container's selected
// object; nullopt when the tables do not guard it.
std::optional<uint8_t> GscCommandRule(AcaApplet& aca, const ContainerApplet& applet, const Apdu& apdu);

// Whether the card's current security state (the applet's PIN) satisfies
// the rule.
bool GscRuleSatisfied(AcaApplet& aca, uint8_t rule);

// Guards 80 42 and 80 58 of every container of the card.
void EnforceAccessRules(const GscV2Card& card);

}  // namespace tl::sim
