// The monitor program over the fake PC/SC and a fake desktop: what the
// signal tests run as a process.
#include <unistd.h>

#include "program.h"

int main() {
  tl::session::FakeDesktop desktop;
  int status = tl::cardmonitor::RunProgram(desktop, nullptr);
  _exit(status);
}
