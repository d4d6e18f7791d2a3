/*
 * Tests the path functions against real folders, links and owners in a temporary root. The root
 * and join tests set variables and compare the resulting text. The fixture clears the two
 * variables that steer the user folder, so each test starts from the run/user fallback and adds
 * what it needs. Tests that need a second user switch to one and are skipped, or drop those cases,
 * when that is not possible. The last test runs a small helper program, since set-id behaviour
 * shows only across an exec.
 */
#include "tl/paths.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tl/test_support.h"

namespace {

// Pairs a variable with the getter that reads it and the default expected without it, so one loop
// covers all the roots.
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
    // Set but empty must act like unset, which a plain null check would miss.
    setenv(c.variable, "", 1);
    EXPECT_EQ(c.get(), c.fallback);
    setenv(c.variable, "/tmp/x//", 1);
    EXPECT_EQ(c.get(), "/tmp/x");
    unsetenv(c.variable);
  }
}

TEST(Paths_Join, InstallAndRunPaths) {
  // One root has a trailing slash and the other has none; both must join with exactly one slash.
  setenv("TOLVANE_ROOT", "/tmp/r", 1);
  setenv("TOLVANE_RUN_DIR", "/tmp/run/", 1);
  EXPECT_EQ(tl::paths::InstallPath("reg/tlregdef.reg"), "/tmp/r/reg/tlregdef.reg");
  EXPECT_EQ(tl::paths::InstallPath("/lib/x.so"), "/tmp/r/lib/x.so");
  EXPECT_EQ(tl::paths::RunPath("TLCache.sock"), "/tmp/run/TLCache.sock");
  unsetenv("TOLVANE_ROOT");
  unsetenv("TOLVANE_RUN_DIR");
}

// Environment for one test of the user's folder: every variable that steers
// the choice set (or unset) here and restored at the end.
class UserDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"TOLVANE_USER_DIR", "XDG_RUNTIME_DIR"}) {
      const char* value = getenv(v);
      // nullopt records that the variable was unset, so TearDown can tell that from one that was
      // set to an empty text.
      saved_.emplace_back(v, value ? std::optional<std::string>(value) : std::nullopt);
    }
    unsetenv("TOLVANE_USER_DIR");
    unsetenv("XDG_RUNTIME_DIR");
  }
  void TearDown() override {
    for (auto& [name, value] : saved_)
      value ? (void)setenv(name.c_str(), value->c_str(), 1) : (void)unsetenv(name.c_str());
  }
  // run/user as the install makes it: root's, 0755.
  void MakeSharedUserRoot(mode_t mode = 0755) {
    // mkdir's mode is cut by the umask, so chmod sets the wanted bits exactly; 0777 under a umask
    // of 022 would otherwise become 0755.
    ASSERT_EQ(mkdir(root_.Path("run/user").c_str(), 0700), 0);
    ASSERT_EQ(chmod(root_.Path("run/user").c_str(), mode), 0);
  }
  // The expected run/user paths rely on the install root being this temporary folder while the
  // fixture lives.
  tl::testing::TempRoot root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(UserDirTest, UserDir_ChoiceInOrder) {
  const std::string shared = root_.Path("run/user/" + std::to_string(geteuid()));
  EXPECT_EQ(tl::paths::UserDir(), shared);
  // XDG_RUNTIME_DIR counts only as a real folder of the caller's.
  const std::string runtime = root_.Path("xdg");
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  // The variable names a folder that does not exist yet, so lstat fails and the choice falls
  // through to run/user.
  EXPECT_EQ(tl::paths::UserDir(), shared);
  ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
  EXPECT_EQ(tl::paths::UserDir(), runtime + "/tolvane");
  EXPECT_EQ(tl::paths::UserPath("tlregcard.reg"), runtime + "/tolvane/tlregcard.reg");
  // The link leads to the folder accepted just above, so the only reason left to refuse it is that
  // it is a link.
  ASSERT_EQ(symlink(runtime.c_str(), root_.Path("xdglink").c_str()), 0);
  setenv("XDG_RUNTIME_DIR", root_.Path("xdglink").c_str(), 1);
  EXPECT_EQ(tl::paths::UserDir(), shared);
  // Back to the real folder, so that the next refusal can come from the changed owner alone.
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  if (tl::testing::CanSwitchUser()) {
    ASSERT_EQ(chown(runtime.c_str(), tl::testing::kOtherUid, tl::testing::kOtherUid), 0);
    EXPECT_EQ(tl::paths::UserDir(), shared);
  }
  // Set while XDG_RUNTIME_DIR is still set, which shows that this variable does not depend on it.
  // The folder need not exist, since UserDir only chooses.
  setenv("TOLVANE_USER_DIR", "/tmp/chosen//", 1);
  EXPECT_EQ(tl::paths::UserDir(), "/tmp/chosen");
}

TEST_F(UserDirTest, PrepareUserDir_CreatesThePrivateFolder) {
  MakeSharedUserRoot();
  // With no umask, the 0700 found below must come from the code and not from the test's
  // environment.
  const mode_t old = umask(0);
  auto result = tl::paths::PrepareUserDir();
  umask(old);
  ASSERT_EQ(result.status, tl::paths::UserDirStatus::kOk) << tl::paths::UserDirStatusName(result.status);
  struct stat info;
  ASSERT_EQ(lstat(result.path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(info.st_uid, geteuid());
  EXPECT_EQ(tl::paths::PrepareUserDir().status, tl::paths::UserDirStatus::kOk);  // once more, as it is
}

// mode counts only when make is set. link puts a link in the place of run/user, and other_owner
// gives the folder away after it is made.
struct ParentCase {
  const char* name;
  bool make;
  mode_t mode;
  bool link;
  bool other_owner;
};

TEST_F(UserDirTest, PrepareUserDir_RefusesAnUnsafeSharedRoot) {
  const ParentCase cases[] = {
      {"missing", false, 0, false, false},
      {"open to all", true, 0777, false, false},
      {"open to all, sticky", true, 01777, false, false},
      {"group may write", true, 0775, false, false},
      {"a link", false, 0, true, false},
      {"another user's", true, 0755, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.other_owner && !tl::testing::CanSwitchUser()) continue;
    // Each case starts without run/user; a leftover from the case before would make the next mkdir
    // or symlink fail.
    tl::testing::RemoveTree(root_.Path("run/user"));
    tl::testing::RemoveTree(root_.Path("elsewhere"));
    if (c.make) MakeSharedUserRoot(c.mode);
    if (c.link) {
      ASSERT_EQ(mkdir(root_.Path("elsewhere").c_str(), 0700), 0);
      // The target gets the mode a good run/user has, so that its permission bits cannot be the
      // cause of the refusal.
      ASSERT_EQ(chmod(root_.Path("elsewhere").c_str(), 0755), 0);
      ASSERT_EQ(symlink(root_.Path("elsewhere").c_str(), root_.Path("run/user").c_str()), 0);
    }
    if (c.other_owner) {
      ASSERT_EQ(chown(root_.Path("run/user").c_str(), tl::testing::kOtherUid, 0), 0);
    }
    auto result = tl::paths::PrepareUserDir();
    EXPECT_EQ(result.status, tl::paths::UserDirStatus::kUnsafeParent);
    struct stat info;
    // The path is filled in even when the folder is refused, so it can be used to look for a stray
    // folder.
    EXPECT_NE(lstat(result.path.c_str(), &info), 0) << "nothing is created";
  }
}

TEST_F(UserDirTest, PrepareUserDir_RefusesAFolderNotPrivate) {
  const std::string dir = root_.Path("mine");
  setenv("TOLVANE_USER_DIR", dir.c_str(), 1);
  struct Case {
    const char* name;
    std::function<void()> make;
    tl::paths::UserDirStatus expected;
  };
  // Without the right to switch users, chown is left out of the last owner case. The folder then
  // stays the caller's, and kOk is expected instead of kWrongOwner.
  const bool root = tl::testing::CanSwitchUser();
  const Case cases[] = {
      {"group may read", [&] { mkdir(dir.c_str(), 0700); chmod(dir.c_str(), 0750); },
       tl::paths::UserDirStatus::kOpenToOthers},
      {"others may enter", [&] { mkdir(dir.c_str(), 0700); chmod(dir.c_str(), 0701); },
       tl::paths::UserDirStatus::kOpenToOthers},
      {"a link to a private folder",
       [&] {
         // The target alone would be accepted, being 0700 and the caller's. The open stops at the
         // link with ENOTDIR, which becomes kNotFolder.
         mkdir(root_.Path("target").c_str(), 0700);
         symlink(root_.Path("target").c_str(), dir.c_str());
       },
       tl::paths::UserDirStatus::kNotFolder},
      {"a file", [&] { root_.WriteFile("mine", ""); }, tl::paths::UserDirStatus::kNotFolder},
      {"another user's",
       [&] {
         mkdir(dir.c_str(), 0700);
         if (root) (void)!chown(dir.c_str(), tl::testing::kOtherUid, tl::testing::kOtherUid);
       },
       root ? tl::paths::UserDirStatus::kWrongOwner : tl::paths::UserDirStatus::kOk},
      {"parent missing", [&] { setenv("TOLVANE_USER_DIR", root_.Path("none/mine").c_str(), 1); },
       tl::paths::UserDirStatus::kCannotCreate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tl::testing::RemoveTree(dir);
    tl::testing::RemoveTree(root_.Path("target"));
    // A case may point the variable elsewhere, as "parent missing" does, so it is set anew before
    // each make. In that case mkdir fails because only the last folder of a path is made.
    setenv("TOLVANE_USER_DIR", dir.c_str(), 1);
    c.make();
    auto result = tl::paths::PrepareUserDir();
    EXPECT_EQ(result.status, c.expected) << tl::paths::UserDirStatusName(result.status);
  }
}

// Another user tries to take the victim's fallback folder name before the
// victim's first use, as a folder, a link and a file: run/user takes no name
// but root's, and the folder that root makes for the victim works.
TEST_F(UserDirTest, PrepareUserDir_FallbackCannotBeClaimedByAnotherUser) {
  if (!tl::testing::CanSwitchUser()) GTEST_SKIP() << "needs root";
  MakeSharedUserRoot();
  const uid_t victim = tl::testing::kUserUid;
  const std::string dir = tl::paths::SharedUserDir(victim);
  // The return value names the step that failed: 1 for the folder, 2 for the link, 3 for the file.
  // EACCES is required, so that a failure for another reason, such as a missing parent, does not
  // pass.
  EXPECT_EQ(tl::testing::RunAsUser(tl::testing::kOtherUid, [&] {
              if (mkdir(dir.c_str(), 0700) == 0 || errno != EACCES) return 1;
              if (symlink("/tmp", dir.c_str()) == 0 || errno != EACCES) return 2;
              if (open(dir.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600) >= 0 || errno != EACCES) return 3;
              return 0;
            }),
            0);
  // Not made yet: the victim neither makes it nor gets a folder.
  EXPECT_EQ(tl::testing::RunAsUser(victim, [] {
              auto result = tl::paths::PrepareUserDir();
              // Adding 10 keeps an unexpected status apart from success: kOk must not come back as
              // 0 here.
              return result.status == tl::paths::UserDirStatus::kNotMade ? 0 : 10 + static_cast<int>(result.status);
            }),
            0);
  struct stat info;
  EXPECT_NE(lstat(dir.c_str(), &info), 0);
  // Back in the test's own process, which may create names in run/user and give the folder to the
  // victim.
  ASSERT_EQ(tl::paths::MakeSharedUserDir(victim, victim), tl::paths::UserDirStatus::kOk);
  ASSERT_EQ(lstat(dir.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, victim);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(tl::testing::RunAsUser(victim, [&] {
              tl::paths::UserDirResult result;
              int fd = tl::paths::OpenUserDir(&result);
              if (fd < 0 || result.path != dir) return 1;
              // The file is made through the descriptor, which shows that an O_PATH descriptor is
              // enough as a base for openat.
              int file = openat(fd, "tlregcard.reg", O_WRONLY | O_CREAT | O_NOFOLLOW, 0600);
              close(fd);
              if (file < 0) return 2;
              close(file);
              return 0;
            }),
            0);
  EXPECT_EQ(tl::paths::MakeSharedUserDir(victim, victim), tl::paths::UserDirStatus::kOk);  // as it is
}

TEST_F(UserDirTest, MakeSharedUserDir_ChecksWhatIsThere) {
  if (!tl::testing::CanSwitchUser()) GTEST_SKIP() << "needs root";
  const uid_t uid = tl::testing::kUserUid;
  const std::string dir = tl::paths::SharedUserDir(uid);
  // run/user does not exist yet, so the parent check fails before anything is made.
  EXPECT_EQ(tl::paths::MakeSharedUserDir(uid, uid), tl::paths::UserDirStatus::kUnsafeParent);
  MakeSharedUserRoot();
  struct Case {
    const char* name;
    std::function<void()> make;
    tl::paths::UserDirStatus expected;
  };
  // In every case the name is taken, so mkdirat answers EEXIST and the function must report what
  // it finds without repairing it.
  const Case cases[] = {
      {"a link", [&] { (void)!symlink(root_.Path("user").c_str(), dir.c_str()); },
       tl::paths::UserDirStatus::kNotFolder},
      {"a file", [&] { root_.WriteFile("run/user/" + std::to_string(uid), ""); },
       tl::paths::UserDirStatus::kNotFolder},
      {"another user's folder",
       [&] {
         mkdir(dir.c_str(), 0700);
         (void)!chown(dir.c_str(), tl::testing::kOtherUid, tl::testing::kOtherUid);
       },
       tl::paths::UserDirStatus::kWrongOwner},
      {"the user's, open to others",
       [&] {
         mkdir(dir.c_str(), 0755);
         // chmod makes the mode 0755 whatever the umask, so that the group and other bits are
         // surely there to be refused.
         chmod(dir.c_str(), 0755);
         (void)!chown(dir.c_str(), uid, uid);
       },
       tl::paths::UserDirStatus::kOpenToOthers},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tl::testing::RemoveTree(dir);
    c.make();
    EXPECT_EQ(tl::paths::MakeSharedUserDir(uid, uid), c.expected);
  }
  struct stat info;
  // The link case pointed at this folder. Had the link been followed and its target handed over,
  // the owner would now be uid.
  ASSERT_EQ(lstat(root_.Path("user").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, geteuid()) << "no link followed";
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
    // The new environment holds this one variable, so nothing set in the test process reaches the
    // helper.
    execve(program.c_str(), argv, envp);
    // Reached only when execve fails. _exit skips the exit handlers and buffered output copied
    // from the parent.
    _exit(127);
  }
  // The parent must close its write end, or read would never see the end of the output and the
  // loop would hang.
  close(out[1]);
  std::string text;
  char buffer[256];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  // Reaps the child. Its status is not examined: a failed exec shows up as an empty text.
  waitpid(pid, &status, 0);
  return text;
}

// A set-id program takes no root from its caller's environment.
TEST(Paths_Roots, SetIdProgramIgnoresTheCallersRoots) {
  if (!tl::testing::CanSwitchUser()) GTEST_SKIP() << "needs root";
  tl::testing::TempRoot root;
  // The test works on a copy, so the built helper keeps its owner and mode.
  const std::string copy = root.Path("bin/paths_print");
  {
    std::ifstream in(tl::testing::BuiltFile(TL_PATHS_PRINT), std::ios::binary);
    std::ofstream out(copy, std::ios::binary);
    out << in.rdbuf();
  }
  // Both streams are closed by now; running a file still open for writing fails with ETXTBSY.
  ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
  // The run without the set-id bit shows that the helper does read the variable, so the later
  // "/etc" has only one cause.
  EXPECT_EQ(RunPrint(copy), "/tmp/chosen-by-caller");
  // chown comes before chmod because changing the owner can clear the set-id bit.
  ASSERT_EQ(chown(copy.c_str(), tl::testing::kOtherUid, tl::testing::kOtherUid), 0);
  ASSERT_EQ(chmod(copy.c_str(), 04755), 0);
  // The effective uid now differs from the real one, so secure_getenv answers null and the default
  // is used.
  EXPECT_EQ(RunPrint(copy), "/etc");
}

}  // namespace
