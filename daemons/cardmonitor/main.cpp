// tlcardmonitor: the card-removal monitor of the user's session. Takes no
// arguments but --help.
#include <unistd.h>

#include "program.h"
#include "tl/session.h"

int main(int argc, char** argv) {
  if (std::optional<int> status = tl::cardmonitor::HandleArguments(argc, argv)) return *status;
  std::unique_ptr<tl::session::Desktop> desktop = tl::session::MakeLinuxDesktop();
  int status = tl::cardmonitor::RunProgram(*desktop, [] { return tl::session::MakeLogindPowerNotifications(); });
  _exit(status);
}
