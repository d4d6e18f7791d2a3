#include "prompt.h"

#include <cstdio>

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

}  // namespace

PromptPlaces::PromptPlaces(pinprompt::Backend& backend, int timeoutSeconds)
    : backend_(backend), timeoutSeconds_(timeoutSeconds) {}

int PromptPlaces::Ask(const Peer& peer, uint32_t word0, uint32_t word1, std::vector<uint8_t>* cipher) {
  if (word0 != 1) return UXC_BAD_PARAM;
  if (static_cast<pid_t>(word1) != peer.pid) return UXC_BAD_PARAM;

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
    if (place < 0 || (Limited(peer.uid) && held >= kUserPrompts)) return UXC_BAD_PARAM;
    owners_[place] = peer.uid;
    places_[place] = backend_.Open(request);
    session = places_[place].get();
  }
  if (session == nullptr) return NoPrompt(peer, "the prompt program could not be started");

  pinprompt::Pin pin;
  const pinprompt::Outcome outcome = session->Wait(pin);
  const std::string why = outcome == pinprompt::Outcome::kUnavailable ? session->Why() : "";
  {
    std::lock_guard<std::mutex> lock(mutexUN_);
    places_[place].reset();
  }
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
