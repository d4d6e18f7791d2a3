// tlcardmonitor: the card-removal monitor of the user's session. Takes no
// arguments but --help.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "program.h"
#include "tl/session.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::printf(
          "usage: tlcardmonitor\n"
          "The card-removal monitor of the user's session: locks the screen or logs\n"
          "the user out when the card the session was opened with leaves the first\n"
          "reader (registry value CardRemovalBehavior), and starts the PIN change\n"
          "when the token daemon asks for one. Run in each user's session, e.g. by\n"
          "its systemd user unit (lib/systemd/user/tlcardmonitor.service).\n");
      return 0;
    }
  }
  std::unique_ptr<tl::session::Desktop> desktop = tl::session::MakeLinuxDesktop();
  int status = tl::cardmonitor::RunProgram(*desktop, [] { return tl::session::MakeLogindPowerNotifications(); });
  _exit(status);
}
