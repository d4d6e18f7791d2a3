/*
 * Answers desktop queries from stored settings while recording calls, and passes power messages
 * from a test's thread to the thread inside Run. The desktop's settings, counters and run gate
 * share one mutex, while live watches sit under a second one, so a watch callback may query the
 * desktop without deadlock. A power message travels from Deliver through the queue to Run's
 * callback, and the delivered count then wakes the sender. Stop is final: a later Run returns at
 * once.
 */
#include "tl/session.h"

#include <algorithm>

namespace tl::session {

// Registers itself by address for as long as it lives, so it must not outlive the desktop it
// refers to. The destructor takes the same mutex that FireKeychainChange holds through its
// callbacks, so a callback that creates or destroys a watch on the same desktop would block
// itself.
class FakeDesktop::Watch : public KeychainWatch {
 public:
  Watch(FakeDesktop& desktop, std::function<void(const std::string&)> changed)
      : desktop_(desktop), changed_(std::move(changed)) {
    std::lock_guard lock(desktop_.watchMutex_);
    desktop_.watches_.push_back(this);
  }
  ~Watch() override {
    std::lock_guard lock(desktop_.watchMutex_);
    auto& watches = desktop_.watches_;
    watches.erase(std::remove(watches.begin(), watches.end(), this), watches.end());
  }
  void Fire(const std::string& name) { changed_(name); }

 private:
  FakeDesktop& desktop_;
  std::function<void(const std::string&)> changed_;
};

// The change runs under the mutex, so several fields switch together for other threads. It must
// not call a method that takes this mutex.
void FakeDesktop::Set(const std::function<void(Settings&)>& change) {
  std::lock_guard lock(mutex_);
  change(settings_);
}

int FakeDesktop::passwordQueries() const {
  std::lock_guard lock(mutex_);
  return passwordQueries_;
}

int FakeDesktop::screenSaverQueries() const {
  std::lock_guard lock(mutex_);
  return screenSaverQueries_;
}

int FakeDesktop::screenSaverStarts() const {
  std::lock_guard lock(mutex_);
  return screenSaverStarts_;
}

int FakeDesktop::logOuts() const {
  std::lock_guard lock(mutex_);
  return logOuts_;
}

std::vector<std::string> FakeDesktop::lockedKeychains() const {
  std::lock_guard lock(mutex_);
  return locked_;
}

std::vector<FakeDesktop::Run> FakeDesktop::runs() const {
  std::lock_guard lock(mutex_);
  return runs_;
}

int FakeDesktop::runsInProgress() const {
  std::lock_guard lock(mutex_);
  return inProgress_;
}

void FakeDesktop::HoldRuns() {
  std::lock_guard lock(mutex_);
  hold_ = true;
}

void FakeDesktop::ReleaseRuns() {
  {
    std::lock_guard lock(mutex_);
    hold_ = false;
  }
  released_.notify_all();
}

int FakeDesktop::FireKeychainChange(const std::string& name) {
  std::lock_guard lock(watchMutex_);
  for (Watch* watch : watches_) watch->Fire(name);
  return static_cast<int>(watches_.size());
}

int FakeDesktop::keychainWatches() const {
  std::lock_guard lock(watchMutex_);
  return static_cast<int>(watches_.size());
}

std::unique_ptr<KeychainWatch> FakeDesktop::WatchKeychainList(std::function<void(const std::string& name)> changed) {
  {
    std::lock_guard lock(mutex_);
    if (!settings_.keychainsWatchable) return nullptr;
  }
  return std::make_unique<Watch>(*this, std::move(changed));
}

bool FakeDesktop::AsksForPassword() {
  std::lock_guard lock(mutex_);
  ++passwordQueries_;
  return settings_.asksForPassword;
}

bool FakeDesktop::ScreenSaverRunning() {
  std::lock_guard lock(mutex_);
  ++screenSaverQueries_;
  return settings_.screenSaverRunning;
}

bool FakeDesktop::StartScreenSaver() {
  std::lock_guard lock(mutex_);
  ++screenSaverStarts_;
  return settings_.startScreenSaverResult;
}

bool FakeDesktop::LogOut() {
  std::lock_guard lock(mutex_);
  ++logOuts_;
  return settings_.logOutResult;
}

bool FakeDesktop::HasOwnSession() {
  std::lock_guard lock(mutex_);
  return settings_.hasOwnSession;
}

std::optional<std::vector<std::string>> FakeDesktop::KeychainSearchList() {
  std::lock_guard lock(mutex_);
  return settings_.keychains;
}

bool FakeDesktop::LockKeychain(const std::string& path) {
  std::lock_guard lock(mutex_);
  locked_.push_back(path);
  return true;
}

ReaderKeychain FakeDesktop::KeychainOfReader(const std::string&) {
  std::lock_guard lock(mutex_);
  return settings_.readerKeychain;
}

bool FakeDesktop::RunAndWait(const std::string& program, const std::vector<std::string>& args) {
  std::unique_lock lock(mutex_);
  // Recorded before the result is chosen, so a run set to fail still shows up in runs() though it
  // never counts as in progress.
  runs_.push_back({program, args});
  if (!settings_.runResult) return false;
  ++inProgress_;
  released_.wait(lock, [this] { return !hold_; });
  --inProgress_;
  return true;
}

bool FakePowerNotifications::Deliver(PowerMessage message) {
  std::unique_lock lock(mutex_);
  if (!running_) return false;
  queue_.push_back(message);
  // Tickets number the messages from 1 in queue order. With two senders holding 1 and 2,
  // delivered_ reaching 1 releases only the first.
  uint64_t ticket = ++queued_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return delivered_ >= ticket || !running_; });
  return delivered_ >= ticket;
}

bool FakePowerNotifications::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void FakePowerNotifications::Run(const std::function<void(PowerMessage)>& callback) {
  std::unique_lock lock(mutex_);
  if (stopped_) return;
  running_ = true;
  changed_.notify_all();
  for (;;) {
    changed_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
    if (stopped_) break;
    PowerMessage message = queue_.front();
    queue_.erase(queue_.begin());
    // Unlocked for the callback, so it may call running() or Stop(). Calling Deliver from it would
    // wait on this same thread forever.
    lock.unlock();
    callback(message);
    lock.lock();
    ++delivered_;
    changed_.notify_all();
  }
  running_ = false;
  changed_.notify_all();
}

void FakePowerNotifications::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
}

}  // namespace tl::session
