// The PIN prompt of command 8: each open prompt in a place that the card
// watch can cancel, and that ends when its requester hangs up.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "store.h"
#include "users.h"
#include "tl/pinprompt.h"

namespace tl::cached {

class PromptPlaces {
 public:
  // Places for the whole machine. A uid holds at most kUserPrompts of them
  // (users.h), so only some 86 uids at their limit fill them, more than a
  // user can make; the bound keeps the prompt programs and threads the
  // daemon runs in check.
  static constexpr int kPlaces = 256;

  PromptPlaces(pinprompt::Backend& backend, int timeoutSeconds);

  // Prompts the peer's user; answers the reply status. UXC_OK with the PIN
  // encrypted for the process id word1 (UXCPinTransportEncrypt);
  // UXC_NO_PROMPT when no prompt could be shown (no display or terminal of
  // the user's, no pinentry, no prompt program, the peer's uid holding its
  // kUserPrompts or every place taken), said in one line on standard error
  // with the reason; else UXC_BAD_PARAM, the cancel reply: word0 not 1,
  // word1 not the peer's own process id, a prompt cancelled, timed out or
  // answering nonsense. When connection is a descriptor, the prompt is
  // cancelled as soon as it hangs up (poll's POLLHUP: the requester closed
  // it, or ended).
  [[nodiscard]] int Ask(const Peer& peer, uint32_t word0, uint32_t word1, std::vector<uint8_t>* cipher,
                        int connection = -1);

  // Cancels every open prompt (the card in the first reader went away).
  void CancelAll();

  int OpenCount();

 private:
  struct Place {
    pinprompt::Session* session;
    uid_t owner;
  };

  pinprompt::Backend& backend_;
  int timeoutSeconds_;
  std::mutex mutexUN_;
  std::vector<Place> open_;  // each owned by the Ask that opened it
};

}  // namespace tl::cached
