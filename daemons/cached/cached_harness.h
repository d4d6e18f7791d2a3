// Test helper: a real tlcached on the current TempRoot's run dir.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace tl::cached::testing {

// A descriptor limit (RLIMIT_NOFILE) to start the daemon with; 0s keep the
// test's own.
struct DescriptorLimit {
  rlim_t soft = 0;
  rlim_t hard = 0;
};

class DaemonProcess {
 public:
  // Starts tlcached with the arguments (default -NoDaemon -NoCardMonitor),
  // its standard error into logPath (or /dev/null), and polls its socket
  // until it answers (bounded). ready() tells whether it did. The daemon is
  // killed when the thread that started it ends (the test's main thread), so
  // a test that dies leaves none behind; a daemon that detaches itself
  // (without -NoDaemon) is not covered.
  explicit DaemonProcess(std::string logPath = "",
                         std::vector<std::string> args = {"-NoDaemon", "-NoCardMonitor"},
                         DescriptorLimit limit = {});
  ~DaemonProcess();  // SIGTERM and wait, when still running
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }
  // Sends the signal and waits for the end: the exit status, or -signal
  // when the process died from a signal, or -1000 when it did not end
  // within the bound.
  int Stop(int signal);
  // Waits for an exit that is under way (see Stop).
  int Wait();
  // The daemon's resident size in kB (VmRSS from /proc), -1 when unknown.
  long VmRssKb() const;
  bool Running() const;
  // User plus system CPU time used so far, in clock ticks; -1 when unknown.
  long CpuTicks() const;

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Polls until something accepts connections on the socket; false when the
// bound passes.
bool WaitForSocket(const std::string& path, int boundMs = 20000);

// Connects a new client socket to the daemon (UXCacheConnect); -1 on failure.
int ConnectClient();

// The PIN prompt program the daemon runs, bin/tlpinprompt under the install
// root: a script that adds a line to <install root>/prompts at each run and
// prints the PIN (cancel: exits 1, the user cancelled). PromptRuns counts
// the runs so far.
void InstallPinPrompt(const std::string& pin, bool cancel = false);
// Installs bin/tlpinprompt as a shell script with this body; false when it
// cannot be written.
bool InstallPromptScript(const std::string& body);
int PromptRuns();

}  // namespace tl::cached::testing
