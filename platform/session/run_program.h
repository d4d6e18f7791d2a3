// Programs run directly with posix_spawn: fixed argument vectors, no shell.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tl::session {

struct SpawnResult {
  int status = -1;       // the wait status (see WIFEXITED)
  std::string output;    // the first bytes of standard output, when captured
};

// Runs program with argv {program, args...} and the caller's environment
// and waits for it. With captureBytes > 0 its standard output is read (at
// most that many bytes kept, the rest drained) and its standard error goes
// to /dev/null; otherwise both are inherited. Standard input is /dev/null.
// nullopt when it could not be started.
std::optional<SpawnResult> SpawnAndWait(const std::string& program,
                                        const std::vector<std::string>& args,
                                        size_t captureBytes = 0);

// True when the program started and exited with status 0.
bool ExitedWithZero(const std::optional<SpawnResult>& result);

}  // namespace tl::session
