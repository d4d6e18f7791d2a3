// The monitor program over the fake PC/SC and a fake desktop: what the
// program tests (signals, options, one monitor per user) run as a process.
#include <unistd.h>

#include "program.h"

int main(int argc, char** argv) {
  if (std::optional<int> status = tl::cardmonitor::HandleArguments(argc, argv)) return *status;
  tl::session::FakeDesktop desktop;
  int status = tl::cardmonitor::RunProgram(desktop, nullptr);
  _exit(status);
}
