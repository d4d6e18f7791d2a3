// Test helper: prints the system config folder as tl::paths sees it.
#include <cstdio>

#include "tl/paths.h"

int main() {
  std::fputs(tl::paths::SystemConfigDir().c_str(), stdout);
  std::fflush(stdout);  // before any exit-time checker of a sanitizer build
  return 0;
}
