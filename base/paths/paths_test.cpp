#include "tl/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace {

struct RootCase {
  const char* variable;
  std::string (*get)();
  const char* fallback;
};

const RootCase kRoots[] = {
    {"TOLVANE_ROOT", tl::paths::InstallRoot, "/usr/local/Tolvane"},
    {"TOLVANE_RUN_DIR", tl::paths::RunDir, "/var/run/Tolvane"},
    {"TOLVANE_NAMED_DIR", tl::paths::NamedObjectDir, "/var/tmp"},
    {"TOLVANE_DRIVER_INI_DIR", tl::paths::DriverIniDir, "/usr/local/marrowby/ini"},
    {"TOLVANE_ETC_DIR", tl::paths::SystemConfigDir, "/etc"},
};

TEST(Paths_Roots, DefaultOverrideAndEmpty) {
  for (const auto& c : kRoots) {
    SCOPED_TRACE(c.variable);
    unsetenv(c.variable);
    EXPECT_EQ(c.get(), c.fallback);
    setenv(c.variable, "", 1);
    EXPECT_EQ(c.get(), c.fallback);
    setenv(c.variable, "/tmp/x//", 1);
    EXPECT_EQ(c.get(), "/tmp/x");
    unsetenv(c.variable);
  }
}

TEST(Paths_Join, InstallAndRunPaths) {
  setenv("TOLVANE_ROOT", "/tmp/r", 1);
  setenv("TOLVANE_RUN_DIR", "/tmp/run/", 1);
  EXPECT_EQ(tl::paths::InstallPath("reg/tlregdef.reg"), "/tmp/r/reg/tlregdef.reg");
  EXPECT_EQ(tl::paths::InstallPath("/lib/x.so"), "/tmp/r/lib/x.so");
  EXPECT_EQ(tl::paths::RunPath("TLCache.sock"), "/tmp/run/TLCache.sock");
  unsetenv("TOLVANE_ROOT");
  unsetenv("TOLVANE_RUN_DIR");
}

}  // namespace
