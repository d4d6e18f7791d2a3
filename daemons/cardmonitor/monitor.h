// The card-removal monitor: the card loop on the first PC/SC reader, the
// session-watch thread (session and PIN-change markers, screen saver and
// keychain), the power-notification thread and the PIN-change threads, over
// one shared state. PC/SC through pcsc-lite's SCard* ABI (the real library in
// the program, the fake one in tests); the session through tl::session.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "markers.h"
#include "monitor_lock.h"
#include "removal_behavior.h"
#include "tl/session.h"

namespace tl::cardmonitor {

using std::chrono::milliseconds;

struct Timing {
  milliseconds changeWait{5000};     // one blocking wait for a reader change
  milliseconds failurePause{5000};   // after a PC/SC failure (status 1)
  milliseconds noReaderPause{2000};  // after "no reader" (status 2)
  milliseconds retryPause{500};      // before the reader is listed again
  milliseconds watchPeriod{1000};    // between two session-watch passes
};

// Results of GetCardStatus.
enum CardStatus : int {
  kCardPresent = 0,
  kCardFailure = 1,  // PC/SC error, or the reader list could not be read
  kNoReader = 2,
  kNoCard = 3,
  kStopping = 4,     // Stop() was called
};

// The five monitor flags, as read under the state mutex.
struct Flags {
  bool authenticationWithCard = false;
  bool systemSleep = false;
  bool screenSaverActivated = false;
  bool askForPassword = false;
  bool changePinRunning = false;
};

// Exit status of a monitor that finds another monitor of its user running.
inline constexpr int kExitAlreadyRunning = 3;

using PowerFactory = std::function<std::unique_ptr<session::PowerNotifications>()>;

class Monitor {
 public:
  Monitor(session::Desktop& desktop, Timing timing = {});
  // Stops and waits for every thread the monitor started.
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // One monitor per user: takes the lock in the user's folder. False, with a
  // message, when another monitor holds it. A folder that is refused (or a
  // lock file that cannot be made in it) is said once and does not stop the
  // monitor: the session watch takes the lock once the folder can be used,
  // and ends the monitor (exitStatus() kExitAlreadyRunning) when another
  // one took it first.
  bool TakeLock();
  // Once the card loop has returned: deletes the lock file while still
  // holding its lock, then lets the lock go.
  void ReleaseLock() { lock_.Release(); }
  // The program's exit status once the card loop has returned.
  int exitStatus() const { return exitStatus_.load(); }

  // Reads the password setting (and says once when there is no session to
  // lock or end), arms the start barrier and starts the power
  // thread (which registers through `power`; nullptr from it means no power
  // messages) and the session-watch thread.
  void Start(PowerFactory power);
  // The card loop; returns when the program is to end: the PC/SC context
  // cannot be established at start, a log-out request was sent, or Stop().
  void RunCardLoop();
  // Ends the card loop and every thread; safe from any thread.
  void Stop();

  // --- for tests ---
  Flags flags() const;
  // Session-watch passes completed.
  int watchPasses() const { return watchPasses_.load(); }
  // Removal actions completed (ActOnCardRemoval calls).
  int removalActions() const { return removalActions_.load(); }
  // Card-loop statuses handled.
  int loopRounds() const { return loopRounds_.load(); }
  // The card loop has seen a card since its last action.
  bool armed() const { return armed_.load(); }
  // The one pass of the session-watch thread and the power callback, so a
  // test can drive them without the threads.
  void SessionWatchPass();
  void OnPowerMessage(session::PowerMessage message);
  [[nodiscard]] bool ActOnCardRemoval();

 private:
  CardStatus GetCardStatus(bool wait);
  bool EnsureContext();
  // Releases the context and establishes a new one when rc tells that the
  // service went away; true when it did.
  bool RenewIfStale(long rc);
  void ReleaseContext();
  bool WaitForStartBarrier();
  // Sleeps unless stopped; false when stopped.
  bool Pause(milliseconds duration);
  bool stopping() const { return stopping_.load(); }
  void TakePendingLock(const MarkerFolder& folder);

  void SessionWatchThread();
  void PowerThread(PowerFactory factory);
  void ReadSessionMarker(const MarkerFolder& folder);
  void WatchScreenSaver();
  void LockSessionKeychain();
  void StartChangePin(const MarkerFolder& folder);
  void ChangePinThread(bool justLoggedOn);

  session::Desktop& desktop_;
  Timing timing_;

  // mutexState and the flags it guards.
  mutable std::mutex stateMutex_;
  Flags flags_;

  // The start barrier and the stop signal.
  std::mutex barrierMutex_;
  std::condition_variable barrierChanged_;
  bool barrierReleased_ = false;
  std::atomic<bool> stopping_{false};

  // Card loop (main thread): the PC/SC context and the status memory.
  std::atomic<intptr_t> context_{0};
  std::atomic<bool> haveContext_{false};
  std::atomic<bool> inCardLoop_{false};
  int previousStatus_ = kCardFailure;
  RemovalBehavior behavior_;

  // The one-per-user lock; taken by TakeLock, else by the session watch.
  MonitorLock lock_;
  std::atomic<bool> lockPending_{false};
  std::atomic<int> exitStatus_{0};

  // Session-watch thread only.
  std::string tokenName_;
  bool justLoggedOn_ = false;
  SpentMarker spentSession_;  // the session marker acted on and left behind

  // The PIN-change marker acted on and left behind (the session watch
  // checks it, a PIN-change thread reads and removes it).
  std::mutex markerMutex_;
  SpentMarker spentChangePin_;

  std::thread watchThread_;
  std::thread powerThread_;
  std::mutex powerMutex_;
  session::PowerNotifications* power_ = nullptr;  // guarded by powerMutex_
  std::mutex pinMutex_;
  std::condition_variable pinDone_;
  int pinThreads_ = 0;  // guarded by pinMutex_

  std::atomic<int> watchPasses_{0};
  std::atomic<int> removalActions_{0};
  std::atomic<int> loopRounds_{0};
  std::atomic<bool> armed_{false};
};

}  // namespace tl::cardmonitor
