// The program around the monitor: signals, banner, threads, card loop.
#pragma once

#include "monitor.h"

namespace tl::cardmonitor {

// SIGPIPE is survived; SIGHUP, SIGINT, SIGQUIT and SIGTERM only write to a
// pipe, and a watcher thread then stops the monitor (further signals are
// ignored). Writes the start banner to standard error, starts the monitor's
// threads and runs the card loop. Answers the exit status, 0; the caller
// ends the process with _exit so that no thread outlives what it uses.
int RunProgram(session::Desktop& desktop, PowerFactory power, Timing timing = {});

}  // namespace tl::cardmonitor
