// Test-only helpers shared by every test of the tree.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tl::testing {

// A short temporary root under /tmp (UNIX socket paths hold 107 bytes) with
// the layout of an install: <root>/{lib,bin,reg,run,docs}, a named-object
// folder <root>/named, a driver ini folder <root>/ini, a system config
// folder <root>/etc and the user's own folder <root>/user (mode 0700; run/
// is 01777 as installed). The TOLVANE_* variables name it while it lives;
// the run dir <root>/cached is named but not created (the cache daemon
// creates it). The environment changes only while no other thread runs: a
// TempRoot made while its thread is the process's only one gets a folder
// of its own and points the variables at it, and puts them back at its
// end; one made while other threads run takes the process root that the
// variables already name (SetProcessRoots), emptied. Removed, recursively, at
// the end;
// when the running test has failed by then, the root is kept instead, moved
// under the build tree to <build>/failed-roots/<suite>.<test>.<suffix>, and
// the test's output names that folder (KeptRootsFolder).
class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& path() const { return root_; }
  std::string Path(const std::string& relative) const { return root_ + "/" + relative; }

  // Writes a file under the root (parents created), replacing it.
  void WriteFile(const std::string& relative, const std::string& content) const;
  std::string ReadFile(const std::string& relative) const;

  // Turns the trace log on for every process of the root: etc/morvatrace.cfg
  // with every line of every module going to trace/tolvane.log (a process
  // that finds the file held by another writes <pid>-tolvane.log beside it).
  void EnableTrace() const;

 private:
  std::string root_;
  bool process_root_ = false;  // the process root, the roots unchanged
  std::vector<std::pair<std::string, std::optional<std::string>>> switched_;  // else the roots before
};

// The roots of this process, set once, before any thread starts: a fresh
// folder name under /tmp, with TOLVANE_ROOT, TOLVANE_RUN_DIR,
// TOLVANE_NAMED_DIR, TOLVANE_DRIVER_INI_DIR, TOLVANE_ETC_DIR and
// TOLVANE_USER_DIR naming it and the folders below it. A test program that
// another started (RunChildTest, a peer it runs) keeps the roots it was
// given. Every test program's main calls it first; TempRoot calls it too.
// Every change of the environment in a test program is checked: one made
// while another thread exists stops the program with a message (glibc's
// setenv may free what a getenv of another thread is reading).
void SetProcessRoots();

// Sets again every TOLVANE_* root that no longer names the process root
// (a test changed one while it ran alone). Nothing changes otherwise.
void PutBackProcessRoots();

// Where TempRoot keeps the roots of failed tests: <build>/failed-roots, or
// /tmp/failed-roots for a program outside a build tree.
std::string KeptRootsFolder();

// Moves a folder tree to a new folder under KeptRootsFolder() named from
// name (made unique), across file systems too: regular files, folders and
// links are copied, sockets and pipes left out. Answers the new path, empty
// when nothing could be kept.
std::string KeepTree(const std::string& path, const std::string& name);

// The folder a test's output names as a kept root (TempRoot's line); empty
// when it names none.
std::string KeptRootNamedIn(const std::string& output);

// This test program run again as a child process, only the tests that
// filter (a --gtest_filter pattern) matches, with the "NAME=value" entries
// of env in place of those names' values: its exit status (-1 when it did
// not exit) and its standard output and error, written to outputFile.
struct ChildTestRun {
  int status = -1;
  std::string output;
};
ChildTestRun RunChildTest(const std::string& filter, const std::vector<std::string>& env,
                          const std::string& outputFile);

// The absolute path of a file or folder the build made, from its path
// relative to the build tree (the folder holding CMakeCache.txt above this
// program). CMake gives a test such relative paths (tl_built_files), so no
// clone's own folder is compiled in and a fresh clone builds from the
// compiler cache. The answer lives as long as the program; a program outside
// a build tree stops with a message.
const char* BuiltFile(const char* relative);

// A copy of a built program that any uid can run, for a test that runs it as
// another user: the build tree may lie in a folder only its owner can enter.
// Copies the program and the build tree's shared libraries it loads (paths
// resolved, so one reached through a link counts) into folder (made mode
// 0755 if missing; its parents must be open to the user) and answers the
// copy's path; run it with LD_LIBRARY_PATH=folder. When the libraries cannot
// be listed (the listing run fails or names one not found) or a file cannot
// be copied, the test fails with a message saying which, and the answer is
// empty.
std::string ReachableCopy(const std::string& program, const std::string& folder);

// Runs fn in a forked child and answers its exit status (fn's return value),
// or -1 when the child died from a signal. Nothing of gtest runs in the child.
int RunInChild(const std::function<int()>& fn);

// Two unprivileged uids for tests of one local user against another (they
// need no account). Switching to them needs root; tests skip without it.
inline constexpr uid_t kUserUid = 60123;
inline constexpr uid_t kOtherUid = 65534;  // nobody
bool CanSwitchUser();

// Drops this process to uid for good: the same number as gid, no
// supplementary groups, setresuid. False when it cannot.
bool DropToUser(uid_t uid);

// Runs fn as RunInChild does, in a child that has first dropped to uid
// (DropToUser); the child answers 125 when it cannot drop.
int RunAsUser(uid_t uid, const std::function<int()>& fn);

// A child that runs as uid (as RunAsUser): setup() runs first, then the
// child stays, holding whatever setup took, until Finish(). For a hostile
// user holding a lock, a socket or a resource while the test goes on.
class UserChild {
 public:
  UserChild(uid_t uid, const std::function<int()>& setup);
  ~UserChild();
  UserChild(const UserChild&) = delete;
  UserChild& operator=(const UserChild&) = delete;

  // setup() answered 0 and the child now waits.
  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }
  // Lets the child end; answers its status (setup's answer), -1 on a signal.
  int Finish();

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  bool ready_ = false;
  int status_ = -1;
};

// Forks n children running fn(index) at once and answers their statuses.
std::vector<int> RunInChildren(int n, const std::function<int(int)>& fn);

// Polls done() every few milliseconds until it holds or the bound runs out;
// answers its last value. For readiness waits, never a fixed sleep.
bool PollUntil(const std::function<bool()>& done,
               std::chrono::milliseconds bound = std::chrono::seconds(30));

// Removes a folder tree without following symbolic links.
void RemoveTree(const std::string& path);

// Writes text to a file of /proc (a uid map, a login uid) in one write;
// true when all of it was taken.
bool WriteProcFile(const std::string& path, const std::string& text);

}  // namespace tl::testing
