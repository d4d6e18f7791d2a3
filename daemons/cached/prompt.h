// The PIN prompt of command 8: up to 10 open prompts at once, each in a
// place that the card watch can cancel.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "store.h"
#include "users.h"
#include "tl/pinprompt.h"

namespace tl::cached {

class PromptPlaces {
 public:
  static constexpr int kPlaces = 10;

  PromptPlaces(pinprompt::Backend& backend, int timeoutSeconds);

  // Prompts the peer's user; answers the reply status. UXC_OK with the PIN
  // encrypted for the process id word1 (UXCPinTransportEncrypt);
  // UXC_NO_PROMPT when no prompt could be shown (no display or terminal of
  // the user's, no pinentry, no prompt program), said once on standard
  // error with the reason; else UXC_BAD_PARAM, the cancel reply: word0 not
  // 1, word1 not the peer's own process id, all places taken or the peer's
  // uid holding kUserPrompts of them (users.h), a prompt cancelled, timed
  // out or answering nonsense.
  [[nodiscard]] int Ask(const Peer& peer, uint32_t word0, uint32_t word1, std::vector<uint8_t>* cipher);

  // Cancels every open prompt (the card in the first reader went away).
  void CancelAll();

  int OpenCount();

 private:
  pinprompt::Backend& backend_;
  int timeoutSeconds_;
  std::mutex mutexUN_;
  std::unique_ptr<pinprompt::Session> places_[kPlaces];
  uid_t owners_[kPlaces] = {};
};

}  // namespace tl::cached
