// The table of card-service calls, filled once from DefaultPorts().
#include "pivapi.h"

namespace tl::pivapi {

Ports& Drxh() {
  static Ports ports = DefaultPorts();
  return ports;
}

}  // namespace tl::pivapi
