// Session-platform stand-in of the card-removal monitor: what it needs of
// the user's desktop session (screen saver, log-out, keychains, programs)
// and of the system's power notifications, behind interfaces that tests
// replace. The Linux backends run programs without a shell; the fakes
// answer from settings and record every call.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tl::session {

// A watch on the keychain list (made by Desktop::WatchKeychainList). Its
// callback runs on a thread of the watch's own; destroying the watch stops
// that thread and waits for a callback in progress, so none runs after.
// The callback must not destroy its own watch.
class KeychainWatch {
 public:
  virtual ~KeychainWatch() = default;
};

// What the token daemon does for one reader, as its files tell it now.
struct ReaderKeychain {
  bool served = false;  // a daemon serves the reader
  bool listed = false;  // a keychain of the list is the reader's token
};

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Whether the screen saver asks for a password when it ends; false when
  // the setting cannot be read.
  virtual bool AsksForPassword() = 0;
  // Whether the screen saver runs (the session is locked); false when it
  // cannot be told.
  virtual bool ScreenSaverRunning() = 0;
  // Starts the screen saver of the user's own session (locks it). False
  // when it could not be started.
  virtual bool StartScreenSaver() = 0;
  // Ends the user's own session without asking. True when the request was
  // accepted.
  virtual bool LogOut() = 0;
  // Whether the user has a session of their own that StartScreenSaver and
  // LogOut can lock or end; false means both can only fail.
  virtual bool HasOwnSession() = 0;

  // Paths of the keychains in the session's search list; nullopt when the
  // list cannot be read.
  virtual std::optional<std::vector<std::string>> KeychainSearchList() = 0;
  // Locks one keychain of that list. False when it could not be locked.
  virtual bool LockKeychain(const std::string& path) = 0;
  // Watches the list: `changed` gets the entry's name each time a keychain
  // is added, removed, renamed or rewritten. nullptr when the list cannot
  // be watched (no list folder, or the user's folder refused).
  virtual std::unique_ptr<KeychainWatch> WatchKeychainList(std::function<void(const std::string& name)> changed) = 0;
  // The token daemon's part for the reader (its PC/SC name); nothing
  // served or listed when the list cannot be read.
  virtual ReaderKeychain KeychainOfReader(const std::string& reader) = 0;

  // Runs `program` directly (no shell) with argv {program, args...} and
  // waits for it to end; its exit status is not looked at. False when it
  // could not be started.
  virtual bool RunAndWait(const std::string& program, const std::vector<std::string>& args) = 0;
};

// The system's power messages, as the monitor's power callback tells them
// apart.
enum class PowerMessage {
  kCanSleep,    // the system asks whether it may sleep
  kWillSleep,   // the system is going to sleep
  kPoweredOn,   // the system has woken up
  kOther,
};

class PowerNotifications {
 public:
  virtual ~PowerNotifications() = default;
  // Delivers messages to `callback` on the calling thread until Stop().
  virtual void Run(const std::function<void(PowerMessage)>& callback) = 0;
  // Ends Run(); safe from any thread, before or during Run().
  virtual void Stop() = 0;
};

// --- Linux backends -------------------------------------------------------
//
// The user's own login session is logind's session of this process, else
// $XDG_SESSION_ID, else the user's graphical session; a session of another
// user is never used. Programs run directly:
//   password setting  gsettings get org.gnome.desktop.screensaver lock-enabled
//                     ("true")
//   screen saver runs loginctl show-session <id> --property=LockedHint --value
//                     ("yes")
//   start it          loginctl lock-session <id>
//   log out           loginctl terminate-session <id>
// There is no session to lock or end when none of the three names a logind
// session of this user, or loginctl is missing.
// Keychains are the token daemon's list: every regular file directly in
// <user dir>/tokens/ (no link followed, names ending in ".lock" left out;
// nothing while the user's folder is refused, tl::paths::PrepareUserDir) is a keychain whose path is the
// file's path; locking one creates the lock request "<path>.lock" beside it (O_EXCL, O_NOFOLLOW; an existing
// request counts as locked), which the token daemon consumes. The list's
// watch is an inotify watch on <user dir>/tokens/ (not followed when a
// link): a file created, deleted, moved in or out, or closed after writing
// is a change, unless its name ends in ".lock" (a lock request, not a
// keychain); folders are left out. Lost events (queue overflow) count as
// one change with an empty name. A daemon serves a reader while it holds
// the flock of its file in the user's folder (Tokend::DaemonServes), and a
// keychain is a reader's when its token file names that reader
// (Tokend::TokenPublished).
std::unique_ptr<Desktop> MakeLinuxDesktop();

// logind's PrepareForSleep signal on the system bus: true is kWillSleep,
// false kPoweredOn. nullptr when the registration fails (no system bus).
std::unique_ptr<PowerNotifications> MakeLogindPowerNotifications();

// --- Fakes for tests ------------------------------------------------------

// Answers from public settings and counts every call; thread-safe.
class FakeDesktop : public Desktop {
 public:
  struct Settings {
    bool asksForPassword = false;
    bool screenSaverRunning = false;
    bool startScreenSaverResult = true;
    bool logOutResult = true;
    bool hasOwnSession = true;
    std::optional<std::vector<std::string>> keychains = std::vector<std::string>{};
    bool runResult = true;
    bool keychainsWatchable = true;  // false: WatchKeychainList answers nullptr
    ReaderKeychain readerKeychain{true, false};  // KeychainOfReader's answer, for every reader
  };
  struct Run {
    std::string program;
    std::vector<std::string> args;
  };

  void Set(const std::function<void(Settings&)>& change);
  int passwordQueries() const;
  int screenSaverQueries() const;
  int screenSaverStarts() const;
  int logOuts() const;
  std::vector<std::string> lockedKeychains() const;
  std::vector<Run> runs() const;
  // Runs in progress (RunAndWait not yet returned).
  int runsInProgress() const;
  // While held, RunAndWait blocks until ReleaseRuns().
  void HoldRuns();
  void ReleaseRuns();
  // Calls the callback of every live keychain watch with the name, on the
  // calling thread; answers how many were called.
  int FireKeychainChange(const std::string& name);
  int keychainWatches() const;

  bool AsksForPassword() override;
  bool ScreenSaverRunning() override;
  bool StartScreenSaver() override;
  bool LogOut() override;
  bool HasOwnSession() override;
  std::optional<std::vector<std::string>> KeychainSearchList() override;
  bool LockKeychain(const std::string& path) override;
  std::unique_ptr<KeychainWatch> WatchKeychainList(std::function<void(const std::string& name)> changed) override;
  ReaderKeychain KeychainOfReader(const std::string& reader) override;
  bool RunAndWait(const std::string& program, const std::vector<std::string>& args) override;

 private:
  mutable std::mutex mutex_;
  std::condition_variable released_;
  Settings settings_;
  int passwordQueries_ = 0;
  int screenSaverQueries_ = 0;
  int screenSaverStarts_ = 0;
  int logOuts_ = 0;
  std::vector<std::string> locked_;
  std::vector<Run> runs_;
  int inProgress_ = 0;
  bool hold_ = false;

  class Watch;
  // Guards the live watches; held while their callbacks run, so that a
  // watch destroyed meanwhile waits for them.
  mutable std::mutex watchMutex_;
  std::vector<Watch*> watches_;
};

// Delivers the messages a test sends with Deliver() on the Run() thread.
class FakePowerNotifications : public PowerNotifications {
 public:
  // Queues a message and waits until the callback has handled it; false
  // when Run() is not running (or ends first).
  bool Deliver(PowerMessage message);
  bool running() const;

  void Run(const std::function<void(PowerMessage)>& callback) override;
  void Stop() override;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<PowerMessage> queue_;
  bool running_ = false;
  bool stopped_ = false;
  uint64_t delivered_ = 0;
  uint64_t queued_ = 0;
};

}  // namespace tl::session
