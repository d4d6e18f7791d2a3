// TempRoot keeps the root of a failed test and removes a passing test's.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tl/test_support.h"

namespace {

namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The child run: a root with a file in it; with TL_TEMP_ROOT_CHILD=fail the
// test fails. Skipped without the switch.
TEST(TempRootChild, WritesEvidenceAndFailsOnPurpose) {
  const char* mode = std::getenv("TL_TEMP_ROOT_CHILD");
  if (mode == nullptr) GTEST_SKIP() << "a child run of TempRoot.FailedTestIsKeptOnFailure";
  tl::testing::TempRoot root;
  root.WriteFile("evidence.txt", root.path());
  if (std::strcmp(mode, "fail") == 0) ADD_FAILURE() << "failing on purpose";
}

// This program's child test with the mode, its roots kept in kept.
tl::testing::ChildTestRun RunChild(const std::string& mode, const std::string& kept, const std::string& outputFile) {
  return tl::testing::RunChildTest("TempRootChild.WritesEvidenceAndFailsOnPurpose",
                                   {"TL_TEMP_ROOT_CHILD=" + mode, "TL_KEPT_ROOTS=" + kept}, outputFile);
}

// A failed test's root is kept where the output says, whole (files and the
// user's own folder) and gone from /tmp; a passing test leaves nothing.
TEST(TempRoot, FailedTestIsKeptOnFailure_PassingTestLeavesNothing) {
  tl::testing::TempRoot here;
  const std::string kept = here.Path("kept");
  const tl::testing::ChildTestRun failed = RunChild("fail", kept, here.Path("fail.out"));
  EXPECT_NE(failed.status, 0) << failed.output;
  const std::string folder = tl::testing::KeptRootNamedIn(failed.output);
  ASSERT_NE(folder, "") << failed.output;
  EXPECT_EQ(fs::path(folder).parent_path(), fs::path(kept));
  EXPECT_NE(fs::path(folder).filename().string().find("TempRootChild.WritesEvidenceAndFailsOnPurpose"),
            std::string::npos);
  const std::string original = ReadAll(folder + "/evidence.txt");
  EXPECT_EQ(original.rfind("/tmp/", 0), 0u) << original;
  EXPECT_FALSE(fs::exists(original));
  EXPECT_TRUE(fs::is_directory(folder + "/user"));
  tl::testing::RemoveTree(kept);

  const tl::testing::ChildTestRun passed = RunChild("pass", kept, here.Path("pass.out"));
  EXPECT_EQ(passed.status, 0) << passed.output;
  EXPECT_EQ(tl::testing::KeptRootNamedIn(passed.output), "") << passed.output;
  EXPECT_FALSE(fs::exists(kept));
}

// A tree on another file system (no rename across them) is copied: files
// with their content, folders and links; a pipe is left out; the original
// goes.
TEST(KeepTree, CopiesATreeFromAnotherFileSystemAndRemovesIt) {
  tl::testing::TempRoot here;
  struct stat shm {}, build {};
  if (stat("/dev/shm", &shm) != 0 || stat(here.path().c_str(), &build) != 0 || shm.st_dev == build.st_dev)
    GTEST_SKIP() << "needs /dev/shm on a file system of its own";
  char pattern[] = "/dev/shm/tlkeepXXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string tree = pattern;
  fs::create_directories(tree + "/trace");
  std::ofstream(tree + "/trace/tolvane.log") << "a trace line\n";
  fs::create_symlink("trace/tolvane.log", tree + "/link");
  ASSERT_EQ(mkfifo((tree + "/pipe").c_str(), 0600), 0);

  setenv("TL_KEPT_ROOTS", here.Path("kept").c_str(), 1);
  const std::string kept = tl::testing::KeepTree(tree, "Suite.Name/with odd*chars");
  unsetenv("TL_KEPT_ROOTS");
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(fs::path(kept).parent_path(), fs::path(here.Path("kept")));
  EXPECT_EQ(fs::path(kept).filename().string().rfind("Suite.Name_with_odd_chars.", 0), 0u) << kept;
  EXPECT_EQ(ReadAll(kept + "/trace/tolvane.log"), "a trace line\n");
  EXPECT_EQ(fs::read_symlink(kept + "/link"), fs::path("trace/tolvane.log"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(kept + "/pipe")));
  EXPECT_FALSE(fs::exists(tree));
  if (fs::exists(tree)) tl::testing::RemoveTree(tree);
}

}  // namespace
