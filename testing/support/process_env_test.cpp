// The environment of a test program: its roots move with each TempRoot
// while other threads read the environment, and a change beside a thread
// stops the program.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tl/paths.h"
#include "tl/test_support.h"

namespace {

// Threads that read the environment and the roots until told to stop, as a
// console's pool and Qt's threads do.
class Readers {
 public:
  explicit Readers(int n) {
    for (int i = 0; i < n; ++i)
      threads_.emplace_back([this] {
        size_t seen = 0;
        while (!stop_.load(std::memory_order_relaxed)) {
          const char* home = getenv("HOME");
          seen += home != nullptr ? 1 : 0;
          seen += tl::paths::InstallRoot().size() + tl::paths::UserDir().size() + tl::paths::RunDir().size();
        }
        seen_ += seen;
      });
  }
  ~Readers() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  size_t seen() const { return seen_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<size_t> seen_{0};
  std::vector<std::thread> threads_;
};

// A thousand roots, one after another, while four threads read: every
// root is the one base/paths answers, and nothing reads freed memory.
TEST(TempRoot, RootsMoveEveryTimeWhileThreadsReadTheEnvironment) {
  Readers readers(4);
  for (int round = 0; round < 1000; ++round) {
    tl::testing::TempRoot root;
    ASSERT_EQ(tl::paths::InstallRoot(), root.path()) << round;
    ASSERT_EQ(tl::paths::UserDir(), root.Path("user")) << round;
    ASSERT_EQ(tl::paths::RunDir(), root.Path("cached")) << round;
    root.WriteFile("reg/round", std::to_string(round));
    ASSERT_EQ(root.ReadFile("reg/round"), std::to_string(round));
  }
}

// TempRoots made while the test runs alone each get a folder of their own,
// and the roots come back when the inner one goes.
TEST(TempRoot, NestedRootsEachHaveTheirOwnFolderWhileAlone) {
  tl::testing::TempRoot outer;
  {
    tl::testing::TempRoot inner;
    EXPECT_NE(inner.path(), outer.path());
    EXPECT_EQ(tl::paths::InstallRoot(), inner.path());
  }
  EXPECT_EQ(tl::paths::InstallRoot(), outer.path());
}

// setenv, unsetenv and putenv beside another thread stop the program with
// the variable's name; alone they work.
TEST(Environment, ChangeBesideAThreadStopsTheProgram) {
  const struct {
    const char* name;
    void (*change)();
  } cases[] = {
      {"setenv", [] { setenv("TL_GUARD_PROBE", "1", 1); }},
      {"unsetenv", [] { unsetenv("TL_GUARD_PROBE"); }},
      {"putenv", [] { putenv(const_cast<char*>("TL_GUARD_PROBE=2")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tl::testing::RunInChild([&] {
                c.change();
                return getenv("TL_GUARD_PROBE") != nullptr || std::string(c.name) == "unsetenv" ? 0 : 1;
              }),
              0);
    EXPECT_EQ(tl::testing::RunInChild([&] {
                std::atomic<bool> stop{false};
                std::thread reader([&] {
                  while (!stop) (void)getenv("HOME");
                });
                c.change();  // stops the program here
                stop = true;
                reader.join();
                return 0;
              }),
              -1);
  }
}

}  // namespace
