// The program around the monitor: signals, banner, threads, card loop.
#pragma once

#include <optional>

#include "monitor.h"

namespace tl::cardmonitor {

// The command line: none, or --help (-h), which prints the usage on standard
// output and answers 0. Anything else prints the usage on standard error and
// answers 2. nullopt: no argument, the monitor is to run.
std::optional<int> HandleArguments(int argc, char** argv);

// One monitor per user (Monitor::TakeLock): a second one answers
// kExitAlreadyRunning before anything starts. SIGPIPE is survived; SIGHUP,
// SIGINT, SIGQUIT and SIGTERM only write to a pipe, and a watcher thread then
// stops the monitor (further signals are ignored). Writes the start banner to
// standard error, starts the monitor's threads and runs the card loop.
// Answers the exit status (0, or kExitAlreadyRunning when the session watch
// found another monitor); the caller ends the process with _exit so that no
// thread outlives what it uses.
int RunProgram(session::Desktop& desktop, PowerFactory power, Timing timing = {});

}  // namespace tl::cardmonitor
