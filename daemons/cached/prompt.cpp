#include "prompt.h"

#include "uxcache.h"

namespace tl::cached {

PromptPlaces::PromptPlaces(pinprompt::Backend& backend, int timeoutSeconds)
    : backend_(backend), timeoutSeconds_(timeoutSeconds) {}

bool PromptPlaces::Ask(const Peer& peer, uint32_t word0, uint32_t word1,
                       std::vector<uint8_t>* cipher) {
  if (word0 != 1) return false;
  if (static_cast<pid_t>(word1) != peer.pid) return false;

  pinprompt::Request request;
  request.uid = peer.uid;
  request.gid = peer.gid;
  request.requester = peer.pid;
  request.timeoutSeconds = timeoutSeconds_;

  int place = -1;
  pinprompt::Session* session = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutexUN_);
    int held = 0;
    for (int i = 0; i < kPlaces; ++i) {
      if (!places_[i] && place < 0) place = i;
      if (places_[i] && owners_[i] == peer.uid) ++held;
    }
    if (place < 0 || (Limited(peer.uid) && held >= kUserPrompts)) return false;
    owners_[place] = peer.uid;
    places_[place] = backend_.Open(request);
    session = places_[place].get();
    if (session == nullptr) return false;
  }

  pinprompt::Pin pin;
  pinprompt::Outcome outcome = session->Wait(pin);
  {
    std::lock_guard<std::mutex> lock(mutexUN_);
    places_[place].reset();
  }
  if (outcome != pinprompt::Outcome::kEntered || pin.length == 0) return false;

  uint32_t size = static_cast<uint32_t>(pin.length / 8 * 8 + 8);
  cipher->assign(size, 0);
  if (UXCPinTransportEncrypt(word1, pin.bytes, static_cast<uint32_t>(pin.length), cipher->data(),
                             &size) != 0) {
    cipher->clear();
    return false;
  }
  cipher->resize(size);
  return true;
}

void PromptPlaces::CancelAll() {
  std::lock_guard<std::mutex> lock(mutexUN_);
  for (auto& place : places_)
    if (place) place->Cancel();
}

int PromptPlaces::OpenCount() {
  std::lock_guard<std::mutex> lock(mutexUN_);
  int n = 0;
  for (auto& place : places_) n += place ? 1 : 0;
  return n;
}

}  // namespace tl::cached
