/*
 * Maps each SwitchKind to a fixed short text through one stateless switch.
 */
#include "tl/sim/switches.h"

namespace tl::sim {

const char* SwitchKindName(SwitchKind kind) {
  switch (kind) {
    case SwitchKind::kSw: return "sw";
    case SwitchKind::kForce61: return "force61";
    case SwitchKind::kForce6C: return "force6C";
    case SwitchKind::kData61: return "data61";
    case SwitchKind::kShort: return "short";
    case SwitchKind::kLong: return "long";
    case SwitchKind::kBare: return "bare";
    case SwitchKind::kRemove: return "remove";
    case SwitchKind::kReset: return "reset";
    case SwitchKind::kMute: return "mute";
    case SwitchKind::kCmLocked: return "cmLocked";
    case SwitchKind::kAbsentAid: return "absentAid";
    case SwitchKind::kDeselect: return "deselect";
  }
  // Reached only by a value outside the kinds listed above, such as a cast integer; the caller
  // still gets a printable string rather than null.
  return "?";
}

}  // namespace tl::sim
