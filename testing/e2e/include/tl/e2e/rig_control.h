// Stops and starts the rig's pcscd from inside a test. Needs the rig to run
// with --restartable (pcscd-rig.sh); pcscd comes back on the same
// reader.conf and vpcd port, and a start or restart returns once it is
// ready. A VpcdBridge loses its connection when pcscd stops: Insert() it
// again afterwards.
#pragma once

#include <string>

namespace tl::e2e {

// Each answers true once done; false with a reason in *error (when given)
// if the rig cannot do it (not --restartable, no rig, pcscd did not start).
bool StopRigPcscd(std::string* error = nullptr);
bool StartRigPcscd(std::string* error = nullptr);
bool RestartRigPcscd(std::string* error = nullptr);

}  // namespace tl::e2e
