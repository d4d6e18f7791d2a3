// Test helper: a real tlcached on the current TempRoot's run dir.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tl::cached::testing {

class DaemonProcess {
 public:
  // Starts tlcached with the arguments (default -NoDaemon -NoCardMonitor),
  // its standard error into logPath (or /dev/null), and polls its socket
  // until it answers (bounded). ready() tells whether it did.
  explicit DaemonProcess(std::string logPath = "",
                         std::vector<std::string> args = {"-NoDaemon", "-NoCardMonitor"});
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

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Polls until something accepts connections on the socket; false when the
// bound passes.
bool WaitForSocket(const std::string& path, int boundMs = 20000);

// Connects a new client socket to the daemon (UXCacheConnect); -1 on failure.
int ConnectClient();

}  // namespace tl::cached::testing
