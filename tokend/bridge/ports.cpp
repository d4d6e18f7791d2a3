// The table of card-service calls, filled once from DefaultPorts().
#include "bridge.h"

namespace tl::tokend {

Ports& Drxh() {
  static Ports ports = DefaultPorts();
  return ports;
}

}  // namespace tl::tokend
