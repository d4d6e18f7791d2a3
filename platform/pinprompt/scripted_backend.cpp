// Prompt backend that answers from a script (tests).
#include <condition_variable>
#include <cstring>

#include "tl/pinprompt.h"

namespace tl::pinprompt {

// Each Open takes the oldest pushed step, and the session's Wait turns it into an outcome, so
// sessions answer in push order. The backend's mutex guards the queue and both counters;
// cancellation has a mutex per session, so a held Wait does not block Push or Open.
class ScriptedSession : public Session {
 public:
  ScriptedSession(ScriptedBackend* owner, ScriptedBackend::Step step, int timeoutSeconds)
      : owner_(owner), step_(std::move(step)), timeoutSeconds_(timeoutSeconds) {}

  ~ScriptedSession() override {
    // The count lives in the backend, which must therefore outlive its sessions.
    std::lock_guard<std::mutex> lock(owner_->mutex_);
    --owner_->open_;
  }

  Outcome Wait(Pin& pin) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (step_.hold) {
      // The predicate is tested before sleeping, so a Cancel that came before Wait still ends it
      // at once; the step's own outcome and PIN are ignored here.
      bool woken = changed_.wait_for(lock, std::chrono::seconds(timeoutSeconds_),
                                     [this] { return cancelled_; });
      return woken ? Outcome::kCancelled : Outcome::kTimedOut;
    }
    if (cancelled_) return Outcome::kCancelled;
    if (step_.outcome != Outcome::kEntered) return step_.outcome;
    // Checked before the copy: a PIN of exactly kMax bytes still passes.
    if (step_.pin.empty() || step_.pin.size() > Pin::kMax) return Outcome::kFailed;
    std::memcpy(pin.bytes, step_.pin.data(), step_.pin.size());
    pin.length = step_.pin.size();
    return Outcome::kEntered;
  }

  void Cancel() override {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    changed_.notify_all();
  }

 private:
  ScriptedBackend* owner_;
  ScriptedBackend::Step step_;
  int timeoutSeconds_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool cancelled_ = false;
};

void ScriptedBackend::Push(Step step) {
  std::lock_guard<std::mutex> lock(mutex_);
  steps_.push_back(std::move(step));
}

int ScriptedBackend::opened() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return opened_;
}

int ScriptedBackend::open() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_;
}

std::unique_ptr<Session> ScriptedBackend::Open(const Request& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  Step step;
  // An exhausted script still yields a session, not null.
  if (steps_.empty()) {
    step.outcome = Outcome::kFailed;
  } else {
    step = std::move(steps_.front());
    steps_.pop_front();
  }
  ++opened_;
  ++open_;
  return std::make_unique<ScriptedSession>(this, std::move(step), request.timeoutSeconds);
}

}  // namespace tl::pinprompt
