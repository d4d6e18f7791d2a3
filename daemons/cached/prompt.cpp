#include "prompt.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "uxcache.h"

namespace tl::cached {
namespace {

// One line on standard error: whom no prompt could be shown to, and why.
int NoPrompt(const Peer& peer, const std::string& why) {
  std::fprintf(stderr, "tlcached: no PIN prompt for process %ld of uid %lu: %s\n", static_cast<long>(peer.pid),
               static_cast<unsigned long>(peer.uid), why.empty() ? "it could not be shown" : why.c_str());
  std::fflush(stderr);
  return UXC_NO_PROMPT;
}

// Cancels a prompt when its requester's connection hangs up, until it is
// destroyed. Without a descriptor, or when no thread can be started, it
// watches nothing: the prompt's time-out still ends it.
class HangUpWatch {
 public:
  HangUpWatch(int connection, pinprompt::Session& session) {
    if (connection < 0) return;
    stop_ = eventfd(0, EFD_CLOEXEC);
    if (stop_ < 0) return;
    try {
      thread_ = std::thread([this, connection, &session] { Watch(connection, session); });
    } catch (const std::system_error&) {
    }
  }
  ~HangUpWatch() {
    if (thread_.joinable()) {
      const uint64_t one = 1;
      ssize_t n = write(stop_, &one, sizeof one);
      (void)n;
      thread_.join();
    }
    if (stop_ >= 0) close(stop_);
  }
  HangUpWatch(const HangUpWatch&) = delete;
  HangUpWatch& operator=(const HangUpWatch&) = delete;

 private:
  // No event asked of the connection: a request sent meanwhile does not
  // wake the watch, a hang-up always does.
  void Watch(int connection, pinprompt::Session& session) {
    for (;;) {
      pollfd fds[2] = {{connection, 0, 0}, {stop_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0 || (fds[0].revents & POLLNVAL)) return;
      if (fds[0].revents & (POLLHUP | POLLERR)) {
        session.Cancel();
        return;
      }
    }
  }

  int stop_ = -1;
  std::thread thread_;
};

}  // namespace

PromptPlaces::PromptPlaces(pinprompt::Backend& backend, int timeoutSeconds)
    : backend_(backend), timeoutSeconds_(timeoutSeconds) {}

int PromptPlaces::Ask(const Peer& peer, uint32_t word0, uint32_t word1, std::vector<uint8_t>* cipher,
                      int connection) {
  if (word0 != 1) return UXC_BAD_PARAM;
  if (static_cast<pid_t>(word1) != peer.pid) return UXC_BAD_PARAM;

  pinprompt::Request request;
  request.uid = peer.uid;
  request.gid = peer.gid;
  request.requester = peer.pid;
  request.timeoutSeconds = timeoutSeconds_;

  std::unique_ptr<pinprompt::Session> session;
  std::string refused;
  {
    // Opened under the lock, so that CancelAll reaches every prompt shown.
    std::lock_guard<std::mutex> lock(mutexUN_);
    const auto held = std::count_if(open_.begin(), open_.end(),
                                    [&](const Place& place) { return place.owner == peer.uid; });
    if (Limited(peer.uid) && held >= kUserPrompts) {
      refused = "its uid holds " + std::to_string(kUserPrompts) + " open prompts already";
    } else if (open_.size() >= static_cast<size_t>(kPlaces)) {
      refused = "all " + std::to_string(kPlaces) + " prompt places are taken";
    } else {
      session = backend_.Open(request);
      if (session) open_.push_back({session.get(), peer.uid});
    }
  }
  if (!refused.empty()) return NoPrompt(peer, refused);
  if (!session) return NoPrompt(peer, "the prompt program could not be started");

  pinprompt::Pin pin;
  pinprompt::Outcome outcome;
  {
    HangUpWatch watch(connection, *session);
    outcome = session->Wait(pin);
  }
  const std::string why = outcome == pinprompt::Outcome::kUnavailable ? session->Why() : "";
  {
    std::lock_guard<std::mutex> lock(mutexUN_);
    std::erase_if(open_, [&](const Place& place) { return place.session == session.get(); });
  }
  session.reset();
  if (outcome == pinprompt::Outcome::kUnavailable) return NoPrompt(peer, why);
  if (outcome != pinprompt::Outcome::kEntered || pin.length == 0) return UXC_BAD_PARAM;

  uint32_t size = static_cast<uint32_t>(pin.length / 8 * 8 + 8);
  cipher->assign(size, 0);
  if (UXCPinTransportEncrypt(word1, pin.bytes, static_cast<uint32_t>(pin.length), cipher->data(),
                             &size) != 0) {
    cipher->clear();
    return UXC_BAD_PARAM;
  }
  cipher->resize(size);
  return UXC_OK;
}

void PromptPlaces::CancelAll() {
  std::lock_guard<std::mutex> lock(mutexUN_);
  for (const Place& place : open_) place.session->Cancel();
}

int PromptPlaces::OpenCount() {
  std::lock_guard<std::mutex> lock(mutexUN_);
  return static_cast<int>(open_.size());
}

}  // namespace tl::cached
