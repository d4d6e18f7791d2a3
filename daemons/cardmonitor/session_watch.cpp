// The monitor's threads besides the card loop: the session watch (a pass a
// second), the power notifications and the PIN-change runs; and the
// monitor's start and stop.
#include <unistd.h>
#include <winscard.h>

#include "markers.h"
#include "monitor.h"
#include "tl/paths.h"

namespace tl::cardmonitor {

namespace {

std::string ChangePinProgram() { return paths::InstallPath("bin/changepin.app/Contents/MacOS/changepin"); }

void Say(const std::string& text) {
  const std::string line = "tlcardmonitor: " + text + "\n";
  (void)!write(STDERR_FILENO, line.data(), line.size());
}

std::string HolderText(pid_t holder) {
  return holder > 0 ? " (process " + std::to_string(holder) + ")" : std::string();
}

}  // namespace

Monitor::Monitor(session::Desktop& desktop, Timing timing) : desktop_(desktop), timing_(timing) {}

Monitor::~Monitor() {
  Stop();
  if (watchThread_.joinable()) watchThread_.join();
  if (powerThread_.joinable()) powerThread_.join();
  std::unique_lock lock(pinMutex_);
  pinDone_.wait(lock, [this] { return pinThreads_ == 0; });
}

bool Monitor::TakeLock() {
  MarkerFolder folder = MarkerFolder::Open(true);
  pid_t holder = 0;
  switch (lock_.Take(folder, &holder)) {
    case MonitorLock::kHeld:
      return true;
    case MonitorLock::kBusy:
      Say("a card-removal monitor of this user runs already" + HolderText(holder) + "; not started");
      return false;
    case MonitorLock::kNoFolder:
      break;
  }
  lockPending_ = true;
  const paths::UserDirResult& dir = folder.result();
  Say(folder.ok()
          ? "cannot make " + std::string(kMonitorLockName) + " in the user folder " + dir.path
          : std::string("user folder refused (") + paths::UserDirStatusName(dir.status) + "): " + dir.path);
  Say("running without the check for a second monitor of this user until the folder can be used");
  return true;
}

void Monitor::TakePendingLock(const MarkerFolder& folder) {
  if (!lockPending_ || !folder.ok()) return;
  pid_t holder = 0;
  const MonitorLock::Result result = lock_.Take(folder, &holder);
  if (result == MonitorLock::kNoFolder) return;
  lockPending_ = false;
  if (result == MonitorLock::kBusy) {
    Say("another card-removal monitor of this user runs" + HolderText(holder) + "; this one ends");
    exitStatus_ = kExitAlreadyRunning;
    Stop();
  }
}

void Monitor::Start(PowerFactory power) {
  {
    std::lock_guard state(stateMutex_);
    flags_.askForPassword = desktop_.AsksForPassword();
  }
  if (!desktop_.HasOwnSession())
    Say("no login session of this user to lock or end: a card removal will neither lock the screen nor log "
        "out");
  powerThread_ = std::thread([this, power = std::move(power)] { PowerThread(power); });
  watchThread_ = std::thread([this] { SessionWatchThread(); });
}

void Monitor::Stop() {
  {
    std::lock_guard lock(barrierMutex_);
    stopping_ = true;
  }
  barrierChanged_.notify_all();
  {
    std::lock_guard lock(powerMutex_);
    if (power_ != nullptr) power_->Stop();
  }
  // A cancel ends only a wait in progress: repeat until the card loop ends.
  while (inCardLoop_) {
    if (haveContext_) SCardCancel(static_cast<SCARDCONTEXT>(context_.load()));
    std::unique_lock lock(barrierMutex_);
    barrierChanged_.wait_for(lock, std::chrono::milliseconds(20), [this] { return !inCardLoop_; });
  }
  ReleaseContext();
}

Flags Monitor::flags() const {
  std::lock_guard state(stateMutex_);
  return flags_;
}

// --- session watch -------------------------------------------------------

void Monitor::SessionWatchThread() {
  bool first = true;
  while (!stopping()) {
    SessionWatchPass();
    if (first) {
      first = false;
      {
        std::lock_guard lock(barrierMutex_);
        barrierReleased_ = true;
      }
      barrierChanged_.notify_all();
    }
    if (!Pause(timing_.watchPeriod)) break;
  }
}

void Monitor::SessionWatchPass() {
  {
    // Both markers lie in the user's own folder: read only while it is the
    // user's alone.
    MarkerFolder folder = MarkerFolder::Open(true);
    TakePendingLock(folder);
    if (stopping()) return;
    ReadSessionMarker(folder);
    WatchScreenSaver();
    StartChangePin(folder);
  }
  ++watchPasses_;
}

void Monitor::ReadSessionMarker(const MarkerFolder& folder) {
  if (!folder.ok()) return;
  const std::string name = SessionMarkerName();
  SessionMarker marker = cardmonitor::ReadSessionMarker(folder.fd(), name, spentSession_);
  if (marker.kind == SessionMarker::kAbsent) return;
  tokenName_.clear();
  if (marker.kind == SessionMarker::kUnreadable) return;  // closed, stays
  tokenName_ = marker.word;
  bool withCard = marker.word != "0";
  if (withCard) justLoggedOn_ = true;
  // A marker the user may not remove (root's, in a folder the user made
  // read-only) is not read again in that version.
  spentSession_ = RemoveMarker(folder.fd(), name, marker.version);
  std::lock_guard state(stateMutex_);
  flags_.authenticationWithCard = withCard;
  // A fresh authentication: the screen is no longer locked, the system
  // awake.
  flags_.screenSaverActivated = false;
  flags_.systemSleep = false;
}

void Monitor::WatchScreenSaver() {
  bool ask = false;
  {
    std::lock_guard state(stateMutex_);
    if (!flags_.authenticationWithCard) return;
    // A locked screen has been handled already.
    if (flags_.screenSaverActivated && flags_.askForPassword) return;
    ask = flags_.askForPassword;
  }
  bool running = desktop_.ScreenSaverRunning();
  if (running) {
    {
      std::lock_guard state(stateMutex_);
      flags_.screenSaverActivated = true;
    }
    if (ask) {
      LockSessionKeychain();
    } else if (desktop_.AsksForPassword()) {
      // Set now: the keychain stays unlocked for the rest of this run.
      std::lock_guard state(stateMutex_);
      flags_.askForPassword = true;
    }
  } else {
    std::lock_guard state(stateMutex_);
    // A screen that locked with a password stays counted as locked until
    // the next session marker.
    if (!flags_.askForPassword) flags_.screenSaverActivated = false;
  }
}

void Monitor::LockSessionKeychain() {
  std::optional<std::vector<std::string>> keychains = desktop_.KeychainSearchList();
  if (!keychains) return;
  for (const std::string& path : *keychains) {
    // ActOnKeychain: only the keychain the session was opened with.
    if (path == tokenName_) desktop_.LockKeychain(path);
  }
}

void Monitor::StartChangePin(const MarkerFolder& folder) {
  {
    std::lock_guard state(stateMutex_);
    if (flags_.changePinRunning || flags_.screenSaverActivated || flags_.systemSleep) return;
  }
  if (!folder.ok()) return;
  {
    std::lock_guard lock(markerMutex_);
    if (!MarkerAcceptable(folder.fd(), kChangePinMarkerName, spentChangePin_)) return;
  }
  bool loggedOn = justLoggedOn_;
  justLoggedOn_ = false;
  {
    std::lock_guard lock(pinMutex_);
    ++pinThreads_;
  }
  std::thread([this, loggedOn] {
    ChangePinThread(loggedOn);
    std::lock_guard lock(pinMutex_);
    --pinThreads_;
    pinDone_.notify_all();
  }).detach();
}

void Monitor::ChangePinThread(bool justLoggedOn) {
  ChangePinMarker marker;
  {
    MarkerFolder folder = MarkerFolder::Open(false);
    std::lock_guard lock(markerMutex_);
    marker = ReadChangePinMarker(folder.fd(), kChangePinMarkerName, spentChangePin_);
    if (!marker.opened) return;
    // Removed before the application starts: each request starts it once.
    spentChangePin_ = RemoveMarker(folder.fd(), kChangePinMarkerName, marker.version);
  }
  if (!marker.reader) return;
  std::vector<std::string> args = {"-r", *marker.reader};
  if (justLoggedOn) {
    args.push_back("-t");
    {
      std::lock_guard state(stateMutex_);
      flags_.changePinRunning = true;
    }
    desktop_.RunAndWait(ChangePinProgram(), args);
    std::lock_guard state(stateMutex_);
    flags_.changePinRunning = false;
  } else {
    desktop_.RunAndWait(ChangePinProgram(), args);
  }
}

// --- power ---------------------------------------------------------------

void Monitor::PowerThread(PowerFactory factory) {
  std::unique_ptr<session::PowerNotifications> power = factory ? factory() : nullptr;
  // Registration failed: the monitor never learns of sleep.
  if (!power) return;
  {
    std::lock_guard lock(powerMutex_);
    if (stopping()) return;
    power_ = power.get();
  }
  power->Run([this](session::PowerMessage message) { OnPowerMessage(message); });
  std::lock_guard lock(powerMutex_);
  power_ = nullptr;
}

void Monitor::OnPowerMessage(session::PowerMessage message) {
  switch (message) {
    case session::PowerMessage::kWillSleep: {
      std::lock_guard state(stateMutex_);
      flags_.systemSleep = true;
      if (!flags_.askForPassword && desktop_.AsksForPassword()) flags_.askForPassword = true;
      break;
    }
    case session::PowerMessage::kPoweredOn: {
      std::lock_guard state(stateMutex_);
      // With a password-protected wake the system counts as asleep until
      // the next session marker.
      if (!flags_.askForPassword) flags_.systemSleep = false;
      break;
    }
    case session::PowerMessage::kCanSleep:  // logind does not wait for an answer
    case session::PowerMessage::kOther:
      break;
  }
}

}  // namespace tl::cardmonitor
