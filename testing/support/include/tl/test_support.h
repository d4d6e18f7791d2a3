// Test-only helpers shared by every test of the tree.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tl::testing {

// A short temporary root under /tmp (UNIX socket paths hold 107 bytes) with
// the layout of an install: <root>/{lib,bin,reg,run,docs}, a named-object
// folder <root>/named, a driver ini folder <root>/ini and a system config
// folder <root>/etc. While it lives the
// TOLVANE_* variables point into it; the run dir <root>/cached is set but not
// created (the cache daemon creates it). Removed, recursively, at the end.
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

 private:
  std::string root_;
};

// Runs fn in a forked child and answers its exit status (fn's return value),
// or -1 when the child died from a signal. Nothing of gtest runs in the child.
int RunInChild(const std::function<int()>& fn);

// Forks n children running fn(index) at once and answers their statuses.
std::vector<int> RunInChildren(int n, const std::function<int(int)>& fn);

// Polls done() every few milliseconds until it holds or the bound runs out;
// answers its last value. For readiness waits, never a fixed sleep.
bool PollUntil(const std::function<bool()>& done,
               std::chrono::milliseconds bound = std::chrono::seconds(30));

// Removes a folder tree without following symbolic links.
void RemoveTree(const std::string& path);

}  // namespace tl::testing
