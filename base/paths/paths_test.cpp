#include "tl/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tl/test_support.h"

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

// What the helper prints when run with TOLVANE_ETC_DIR set by its caller.
std::string RunPrint(const std::string& program) {
  int out[2];
  if (pipe(out) != 0) return "<pipe>";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    char env0[] = "TOLVANE_ETC_DIR=/tmp/chosen-by-caller";
    char* envp[] = {env0, nullptr};
    execve(program.c_str(), argv, envp);
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buffer[256];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return text;
}

// A set-id program takes no root from its caller's environment.
TEST(Paths_Roots, SetIdProgramIgnoresTheCallersRoots) {
  if (!tl::testing::CanSwitchUser()) GTEST_SKIP() << "needs root";
  tl::testing::TempRoot root;
  const std::string copy = root.Path("bin/paths_print");
  {
    std::ifstream in(TL_PATHS_PRINT, std::ios::binary);
    std::ofstream out(copy, std::ios::binary);
    out << in.rdbuf();
  }
  ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
  EXPECT_EQ(RunPrint(copy), "/tmp/chosen-by-caller");
  ASSERT_EQ(chown(copy.c_str(), tl::testing::kOtherUid, tl::testing::kOtherUid), 0);
  ASSERT_EQ(chmod(copy.c_str(), 04755), 0);
  EXPECT_EQ(RunPrint(copy), "/etc");
}

}  // namespace
