// tlcardmonitor: the card-removal monitor of the user's session. Takes no
// arguments.
#include <unistd.h>

#include "program.h"
#include "tl/session.h"

int main() {
  std::unique_ptr<tl::session::Desktop> desktop = tl::session::MakeLinuxDesktop();
  int status = tl::cardmonitor::RunProgram(*desktop, [] { return tl::session::MakeLogindPowerNotifications(); });
  _exit(status);
}
