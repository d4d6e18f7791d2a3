// The environment of a test process: its TOLVANE_* roots, set once before
// any thread starts, and a guard on every change of the environment.
//
// glibc's setenv, unsetenv and putenv may move or free the array that getenv
// walks; a thread reading the environment meanwhile (Qt's threads, a card
// task, the layer's paths) then reads freed memory. So the roots never
// change while a test process runs: TempRoot makes its tree at the path
// they already name. The functions below stand in front of glibc's for the
// whole program, its libraries and Qt's qputenv included: a change while
// another thread exists stops the program with a message naming the
// variable, so a new test cannot bring the race back.
//
// A TempRoot made while its thread is the process's only one gets a tree
// of its own and points the roots at it for its life: nothing can read the
// environment then. One made while other threads run takes the process
// root's tree, which the roots already name.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "process_env.h"
#include "tl/test_support.h"

namespace tl::testing {
namespace {

// Threads of this process, from /proc/self/stat (field 20); 0 when it
// cannot be read. No allocation: a guard may run anywhere.
long ThreadCount() {
  const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[1024];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  const char* at = std::strrchr(text, ')');  // the name may hold spaces
  if (at == nullptr) return 0;
  // Fields after the name start with the state, field 3.
  for (int field = 2; field < 20 && at != nullptr; ++field) at = std::strchr(at + 1, ' ');
  return at == nullptr ? 0 : std::strtol(at + 1, nullptr, 10);
}

// True once this thread is the process's only one, waiting up to bound: a
// thread that was just joined may still be counted for a moment (the
// kernel wakes the joiner before it takes the thread out of the process).
bool AloneWithin(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (ThreadCount() == 1) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::usleep(1000);
  }
}

// Stops the program when another thread could be reading the environment.
void GuardChange(const char* call, const char* name) {
  if (AloneWithin(std::chrono::seconds(2))) return;
  char line[512];
  const int n = std::snprintf(line, sizeof line,
                              "%s(%s) while %ld threads run: another thread may be reading the environment. "
                              "Change it before any thread starts, or in a forked child.\n",
                              call, name != nullptr ? name : "", ThreadCount());
  if (n > 0) (void)!::write(STDERR_FILENO, line, static_cast<size_t>(n) < sizeof line ? n : sizeof line - 1);
  std::abort();
}

template <typename Fn>
Fn Next(const char* symbol) {
  void* found = dlsym(RTLD_NEXT, symbol);
  if (found == nullptr) std::abort();
  return reinterpret_cast<Fn>(found);
}

struct RootNames {
  const char* variable;
  const char* below;  // "" for the root itself
};

// What each root names below the process root (the run dir is made by the
// cache daemon, not by TempRoot).
constexpr RootNames kRoots[] = {
    {"TOLVANE_ROOT", ""},          {"TOLVANE_RUN_DIR", "/cached"}, {"TOLVANE_NAMED_DIR", "/named"},
    {"TOLVANE_DRIVER_INI_DIR", "/ini"}, {"TOLVANE_ETC_DIR", "/etc"}, {"TOLVANE_USER_DIR", "/user"},
};

// Set beside the roots: a test program started by another (RunChildTest, a
// peer it runs) finds its parent's roots and keeps them.
constexpr char kMarker[] = "TL_PROCESS_ROOT";

struct ProcessRoot {
  std::string path;   // empty: the roots came from the parent test program
  pid_t owner = -1;   // the process that chose; a forked child chooses anew
  bool taken = false; // a TempRoot of this process has the tree now
};

ProcessRoot& Root() {
  static ProcessRoot* root = new ProcessRoot;  // outlives every static destructor
  return *root;
}

void RemoveEmptyRoot() {
  const ProcessRoot& root = Root();
  if (root.owner == getpid() && !root.path.empty()) (void)::rmdir(root.path.c_str());
}

}  // namespace

void SetProcessRoots() {
  ProcessRoot& root = Root();
  if (root.owner == getpid()) return;
  const bool first = root.owner == -1;
  root = ProcessRoot{};
  root.owner = getpid();
  const char* marker = getenv(kMarker);
  const char* named = getenv("TOLVANE_ROOT");
  if (marker != nullptr && named != nullptr && *marker != '\0' && *named != '\0') return;
  char pattern[] = "/tmp/tlXXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
  root.path = pattern;
  PutBackProcessRoots();
  setenv(kMarker, root.path.c_str(), 1);
  if (first) std::atexit(RemoveEmptyRoot);
}

bool AloneInProcess(std::chrono::milliseconds settle) { return AloneWithin(settle); }

bool TakeProcessRoot(std::string* path) {
  SetProcessRoots();
  ProcessRoot& root = Root();
  if (root.path.empty() || root.taken) return false;
  for (const RootNames& r : kRoots) {
    const char* now = getenv(r.variable);
    if (now == nullptr || root.path + r.below != now) return false;
  }
  root.taken = true;
  *path = root.path;
  return true;
}

void GiveBackProcessRoot() {
  PutBackProcessRoots();
  Root().taken = false;
}

SavedRoots SwitchRoots(const std::string& path) {
  SavedRoots before;
  for (const RootNames& r : kRoots) {
    const char* now = getenv(r.variable);
    before.emplace_back(r.variable, now != nullptr ? std::optional<std::string>(now) : std::nullopt);
    setenv(r.variable, (path + r.below).c_str(), 1);
  }
  return before;
}

void RestoreRoots(const SavedRoots& before) {
  for (const auto& [name, value] : before) {
    const char* now = getenv(name.c_str());
    if (!value) {
      if (now != nullptr) unsetenv(name.c_str());
    } else if (now == nullptr || *value != now) {
      setenv(name.c_str(), value->c_str(), 1);
    }
  }
}

void PutBackProcessRoots() {
  const ProcessRoot& root = Root();
  if (root.owner != getpid() || root.path.empty()) return;
  for (const RootNames& r : kRoots) {
    const std::string value = root.path + r.below;
    const char* now = getenv(r.variable);
    if (now == nullptr || value != now) setenv(r.variable, value.c_str(), 1);
  }
}

}  // namespace tl::testing

// The program's own setenv, unsetenv, putenv and clearenv (see above).
extern "C" {

__attribute__((visibility("default"))) int setenv(const char* name, const char* value, int replace) noexcept {
  tl::testing::GuardChange("setenv", name);
  static const auto real = tl::testing::Next<int (*)(const char*, const char*, int)>("setenv");
  return real(name, value, replace);
}

__attribute__((visibility("default"))) int unsetenv(const char* name) noexcept {
  tl::testing::GuardChange("unsetenv", name);
  static const auto real = tl::testing::Next<int (*)(const char*)>("unsetenv");
  return real(name);
}

__attribute__((visibility("default"))) int putenv(char* entry) noexcept {
  tl::testing::GuardChange("putenv", entry);
  static const auto real = tl::testing::Next<int (*)(char*)>("putenv");
  return real(entry);
}

__attribute__((visibility("default"))) int clearenv() noexcept {
  tl::testing::GuardChange("clearenv", nullptr);
  static const auto real = tl::testing::Next<int (*)()>("clearenv");
  return real();
}

}  // extern "C"
