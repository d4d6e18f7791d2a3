/*
 * Chooses the backend of a new transport: a non-empty environment variable is split at its colons
 * into the simulated readers' socket paths, and without one libusb is used.
 */
#include <cstdlib>
#include <string_view>

#include "tl/usbreader/simwire.h"
#include "transport.h"

namespace tl::usbreader {

std::unique_ptr<UsbTransport> OpenTransport(UsbDeviceIds ids, const HeldCheck& held) {
  const char* sim = std::getenv(simwire::kEnvVariable);
  if (sim == nullptr || *sim == '\0') return OpenLibusbTransport(ids, held);
  std::vector<std::string> sockets;
  std::string_view rest(sim);
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string_view one = rest.substr(0, colon);
    // Empty parts are dropped, so "a::b" gives a and b.
    if (!one.empty()) sockets.emplace_back(one);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return OpenSimulatedTransport(sockets, ids, held);
}

}  // namespace tl::usbreader
