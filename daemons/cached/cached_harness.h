// Test harness: a real tlcached on the current TempRoot's run dir, the PIN
// prompt program it runs, and the signature checks of the simulated cards.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stdint.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tl::cached::testing {

// A descriptor limit (RLIMIT_NOFILE) to start the daemon with; 0s keep the
// test's own.
struct DescriptorLimit {
  rlim_t soft = 0;
  rlim_t hard = 0;
};

// The daemon to run: tlcached, or its test build tlcached_fewplaces with
// kFewPromptPlaces prompt places for the machine instead of 256.
enum class Daemon { kTlcached, kFewPlaces };
inline constexpr int kFewPromptPlaces = TL_CACHED_FEW_PLACES;

class DaemonProcess {
 public:
  // Starts the daemon with the arguments (default -NoDaemon -NoCardMonitor),
  // its standard error into logPath (or /dev/null), and polls its socket
  // until it answers (bounded). ready() tells whether it did. The daemon is
  // killed when the thread that started it ends (the test's main thread), so
  // a test that dies leaves none behind; a daemon that detaches itself
  // (without -NoDaemon) is not covered.
  // With subordinateUids, the daemon runs in a mount namespace of its own
  // in which that file lies over /etc/subuid, so that the test gives uid
  // ranges to its users (written in place, they reach the running daemon).
  explicit DaemonProcess(std::string logPath = "",
                         std::vector<std::string> args = {"-NoDaemon", "-NoCardMonitor"},
                         DescriptorLimit limit = {}, Daemon daemon = Daemon::kTlcached,
                         std::string subordinateUids = "");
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
// root, for the test's own user alone (it holds the test PIN): a script
// that adds the requesting process's id (TOLVANE_PROMPT_PID) as a line to
// <install root>/prompts at each run and prints the PIN (cancel: exits 1,
// the user cancelled). False when it cannot be written.
bool InstallPinPrompt(const std::string& pin, bool cancel = false);
// Installs bin/tlpinprompt as a shell script with this body and mode; false
// when it cannot be written.
bool InstallPromptScript(const std::string& body, mode_t mode = 0755);
// The runs of the InstallPinPrompt script so far: every one, or those for
// one requesting process.
int PromptRuns(pid_t requester = 0);
// Installs the built tlpinprompt as the prompt program, with a pinentry of
// the test's own first on its PATH: a shell script with this body at
// <install root>/pinentry/pinentry. False when it cannot be installed.
bool InstallPinentry(const std::string& body);
// Copies the test program cached_prompt_requester to <install root>/built
// (tl::testing::ReachableCopy), so that any uid can run it (see
// prompt_requester.cpp); its path, or empty when it cannot be copied.
std::string InstallPromptRequester();

// One hostile user's flood: processes of uid, each in a session of its own
// with DISPLAY=display and nothing else of this process's environment but the
// roots of tl/paths, run the test program cached_flood_client (a copy under
// <install root>/built that any uid can run), which asks the daemon for a PIN
// prompt and hangs up within 3 ms, again and again. They are killed when the
// Flood goes, or when the thread that made it ends.
class Flood {
 public:
  Flood(uid_t uid, int processes, const std::string& display);
  ~Flood();
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  // Every process was started and runs the flood program (bounded wait).
  bool started() const { return started_; }

 private:
  std::vector<pid_t> pids_;
  bool started_ = false;
};

// A process of uid at exactly the pid given, which must be free (its last
// process reaped), in a user namespace of its own (uid its owner) when
// ownNamespace; it waits until the object goes (killed then), or the thread
// that made it ends. pid() is -1 when it could not be made; why() then says
// why ("no user namespaces here" when only the namespace was refused).
class ProcessAtPid {
 public:
  ProcessAtPid(pid_t pid, uid_t uid, bool ownNamespace);
  ~ProcessAtPid();
  ProcessAtPid(const ProcessAtPid&) = delete;
  ProcessAtPid& operator=(const ProcessAtPid&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& why() const { return why_; }

 private:
  pid_t pid_ = -1;
  std::string why_;
};

// ---- signatures of the simulated cards -------------------------------------------
struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
// The DER certificate; null when the bytes are not one.
X509Ptr ParseCertificate(const std::vector<uint8_t>& der);
// True when signature is an RSA PKCS#1 v1.5 signature with SHA-256 of text
// under the key, the certificate's key or the DER certificate's key.
bool VerifiesUnder(EVP_PKEY* key, std::string_view text, const std::vector<uint8_t>& signature);
bool VerifiesUnder(X509* certificate, std::string_view text, const std::vector<uint8_t>& signature);
bool VerifiesUnder(const std::vector<uint8_t>& certificate, std::string_view text,
                   const std::vector<uint8_t>& signature);

}  // namespace tl::cached::testing
