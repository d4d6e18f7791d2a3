// ReachableCopy copies a program with the build tree's libraries it loads,
// resolved on both sides, and fails the test, saying why, when it cannot
// list or find what the program needs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tl/test_support.h"

namespace tl::testing {
namespace {

namespace fs = std::filesystem;

struct CopyCase {
  const char* name;
  bool notAProgram;      // a file the loader cannot list, else the fixture program
  bool cwdAtLibrary;     // run from the fixture library's folder (its RUNPATH /proc/self/cwd)
  const char* failure;   // what the one failure says; nullptr: no failure
};

void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

class ReachableCopyTable : public ::testing::TestWithParam<CopyCase> {
 protected:
  void SetUp() override { home_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }
  void TearDown() override {
    if (home_ < 0) return;
    EXPECT_EQ(fchdir(home_), 0);
    close(home_);
  }
  int home_ = -1;
};

TEST_P(ReachableCopyTable, CopiesWhatTheProgramLoads_OrFailsSayingWhy) {
  const CopyCase& c = GetParam();
  TempRoot root;
  std::string program = BuiltFile(TL_REACHABLE_FIXTURE);
  if (c.notAProgram) {
    program = root.Path("bin/notaprogram");
    root.WriteFile("bin/notaprogram", "not a program\n");
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  }
  const std::string library = BuiltFile(TL_REACHABLE_FIXTURE_LIB);
  ASSERT_EQ(chdir(c.cwdAtLibrary ? fs::path(library).parent_path().c_str() : "/"), 0);

  const std::string folder = root.Path("prog");
  std::string copy;
  ::testing::TestPartResultArray failures;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    copy = ReachableCopy(program, folder);
  }
  if (c.failure != nullptr) {
    ASSERT_EQ(failures.size(), 1) << "no failure reported for a copy that lacks what the program needs";
    EXPECT_NE(std::string(failures.GetTestPartResult(0).message()).find(c.failure), std::string::npos)
        << failures.GetTestPartResult(0).message();
    EXPECT_EQ(copy, "");
    return;
  }
  ASSERT_EQ(failures.size(), 0) << failures.GetTestPartResult(0).message();
  ASSERT_EQ(copy, folder + "/reachable_fixture");
  const std::string copiedLibrary = folder + "/" + fs::path(library).filename().string();
  ASSERT_TRUE(fs::exists(copiedLibrary)) << "library reached through /proc/self/cwd not copied";
  // The copy runs without the build tree's folder, as another user where
  // the suite can switch users.
  ASSERT_EQ(chdir("/"), 0);
  const uid_t uid = CanSwitchUser() ? kOtherUid : getuid();
  EXPECT_EQ(RunAsUser(uid,
                      [&] {
                        std::string path = "LD_LIBRARY_PATH=" + folder;
                        char* envp[] = {path.data(), nullptr};
                        char* argv[] = {copy.data(), nullptr};
                        execve(argv[0], argv, envp);
                        return 126;
                      }),
            42);
}

INSTANTIATE_TEST_SUITE_P(
    ReachableCopy, ReachableCopyTable,
    ::testing::Values(CopyCase{"ListingFails", true, true, "cannot list the libraries of"},
                      CopyCase{"LibraryNotFound", false, false, "cannot find libtl_reachable_fixture_lib.so"},
                      CopyCase{"LibraryThroughLinkIntoTree", false, true, nullptr}),
    [](const ::testing::TestParamInfo<CopyCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tl::testing
