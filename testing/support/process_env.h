// TempRoot's side of the process roots (process_env.cpp).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tl::testing {

// The roots' values before a switch, to put back.
using SavedRoots = std::vector<std::pair<std::string, std::optional<std::string>>>;

// True when this thread is the process's only one (nothing else can read
// the environment while it changes), waiting up to settle for threads just
// joined to leave.
bool AloneInProcess(std::chrono::milliseconds settle);

// The process root for a TempRoot: true, with its path, when this process
// chose one, the roots name it and no TempRoot has it now.
bool TakeProcessRoot(std::string* path);
// The tree is free again; any root a test changed is put back.
void GiveBackProcessRoot();

// Points every root at path (a change of the environment) and answers what
// they were; RestoreRoots puts that back.
SavedRoots SwitchRoots(const std::string& path);
void RestoreRoots(const SavedRoots& before);

}  // namespace tl::testing
