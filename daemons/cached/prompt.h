// The PIN prompt of command 8: each prompt in a place that the card watch
// can cancel, and that ends when its requester hangs up. Places are counted
// per owner of a user namespace and per uid; the prompts of one user on one
// display take turns.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "store.h"
#include "tl/pinprompt.h"
#include "users.h"

namespace tl::cached {

// The display a prompt shows on, from the requester's display environment
// as the prompt backend reads it (display_env.h): its DISPLAY entry as what
// names the X server, the host and the display number (":0", ":0.0" and
// "unix:0" are one), and its WAYLAND_DISPLAY entry as it is; empty when it
// has neither (a prompt on its terminal, or none).
std::string DisplayOf(const std::vector<std::string>& environment);

class PromptPlaces {
 public:
  // Places for the whole machine, taken by prompts shown and by prompts
  // waiting their turn. A requester counts against its owner (Peer::owner:
  // the uid that made its user namespace, its own uid in the daemon's) and
  // its users (Peer::users), and each owner or user but root holds at most
  // kUserPrompts of them, however many uids run in its namespaces or its
  // subordinate ranges; each uid of an owner holds as many, so the uids of
  // root's namespaces have a share each. Root's own prompts count
  // toward no one. So only some 86 owners at their limit fill the places,
  // more than a machine's users make; the bound keeps the prompt programs
  // and threads the daemon runs in check.
  static constexpr int kPlaces = 256;
  // An owner refused a place is told on standard error at most once in this
  // time, with the number refused since the line before.
  static constexpr int64_t kRefusalLineMs = 60'000;
  // Owners whose last refusal line is kept. Owners past them share one line
  // in kRefusalLineMs, with the number of their refusals not told.
  static constexpr size_t kRefusalOwners = 1024;

  // What tests replace: the monotonic clock of the refusal line in
  // milliseconds (CLOCK_MONOTONIC), and what is read of a requester
  // (pinprompt::ReadRequester: its pid, uid and start time at connect).
  struct Seams {
    std::function<int64_t()> nowMs;
    std::function<std::optional<pinprompt::Requester>(pid_t, uid_t, uint64_t)> requester;
  };

  // places: the machine's places (tests take fewer).
  PromptPlaces(pinprompt::Backend& backend, int timeoutSeconds, int places = kPlaces, Seams seams = {});

  // A place taken for one prompt; freed when the ticket goes.
  class Ticket;

  // Takes a place for the peer's prompt, at once: nothing of its process is
  // read, no thread or program started. UXC_OK with *ticket; else the reply
  // status: UXC_BAD_PARAM (the cancel reply) for word0 not 1 or word1 not
  // the peer's own process id, UXC_NO_PROMPT when the peer's owner, user or
  // uid holds its kUserPrompts or every place is taken, said on standard
  // error with the reason (at most once per kRefusalLineMs per user,
  // UserOf).
  [[nodiscard]] int Take(const Peer& peer, uint32_t word0, uint32_t word1, std::unique_ptr<Ticket>* ticket);

  // Prompts the user of the peer that took the ticket; answers the reply
  // status. What the prompt needs of the peer's process is read first, with
  // no lock held, so that a read that stalls holds up this peer alone (and
  // its place). UXC_OK with the PIN encrypted for the process id word1
  // (UXCPinTransportEncrypt); UXC_NO_PROMPT when no prompt could be shown
  // (the peer's start time unknown, or no longer that of its pid: the
  // process that connected is gone; no display or terminal of the user's,
  // no pinentry, no prompt program), said on standard error as Take says;
  // else UXC_BAD_PARAM, the cancel reply: a prompt cancelled, timed out (its
  // wait for its turn too) or answering nonsense.
  // A peer with a display waits in its place until the prompts its user
  // asked for on that display before it have ended (a desktop's pinentry
  // cancels a second dialog that cannot grab the keyboard); the wait counts
  // against its time-out. When connection is a descriptor, the prompt,
  // waiting or shown, is cancelled as soon as it hangs up (poll's POLLHUP:
  // the requester closed it, or ended), and no prompt program is started
  // once it has.
  [[nodiscard]] int Ask(std::unique_ptr<Ticket> ticket, std::vector<uint8_t>* cipher, int connection = -1);

  // Take, then Ask in the place taken.
  [[nodiscard]] int Ask(const Peer& peer, uint32_t word0, uint32_t word1, std::vector<uint8_t>* cipher,
                        int connection = -1);

  // Cancels every prompt, shown or waiting its turn (the card in the first
  // reader went away).
  void CancelAll();

  // Places taken: prompts shown and prompts waiting their turn.
  int OpenCount();

 private:
  // A prompt from its place taken to its end, owned by its Ticket.
  struct Place {
    uid_t uid;
    uid_t owner;                            // whom it is counted against: Peer::owner
    Users users;                            // and Peer::users
    uid_t user;                             // whose turns it takes: UserOf
    std::string display = {};               // DisplayOf; empty: no turn to wait for
    uint64_t turn = 0;                      // order of arrival at the display, from 1; 0 until known
    pinprompt::Session* session = nullptr;  // while shown
    bool cancelled = false;
  };
  struct Refusals {
    int64_t lineMs;  // when the last line was written
    uint64_t since;  // refusals not written since
  };
  // The refusals of the owners past the table: the last line that told
  // their count, the count not told since (the counts of owners dropped
  // from the table too), and the last of those owners told, and when.
  struct Folded {
    bool written = false;
    int64_t lineMs = 0;
    uint64_t since = 0;
    bool told = false;
    uid_t owner = 0;
    int64_t ownerMs = 0;
  };

  // Takes a place; the reason when none is free for the peer.
  std::string TakePlace(Place& place);
  // Under the lock: no earlier prompt of the place's user on its display is left.
  bool HasTurn(const Place& place) const;
  // Joins the turns of the display, and opens the prompt under the lock
  // once the place has its turn; null when it was cancelled or timed out
  // first (*tried false) or could not be opened.
  std::unique_ptr<pinprompt::Session> OpenInTurn(Place& place, const std::string& display,
                                                 pinprompt::Request& request,
                                                 std::chrono::steady_clock::time_point deadline, bool* tried);
  void Cancel(Place& place);
  // Puts the place's prompt out of CancelAll's reach and closes it (its
  // program ended).
  void Close(Place& place, std::unique_ptr<pinprompt::Session> session);
  // Frees the place for the next in turn.
  void Leave(Place& place);
  // UXC_NO_PROMPT, with its line on standard error unless the peer's user
  // was told within kRefusalLineMs.
  int Refuse(const Peer& peer, const std::string& why);

  pinprompt::Backend& backend_;
  const int timeoutSeconds_;
  const size_t places_;
  Seams seams_;
  std::mutex mutexUN_;
  std::condition_variable turns_;  // a place left or was cancelled
  std::vector<Place*> taken_;
  uint64_t nextTurn_ = 0;
  std::map<uid_t, Refusals> refusals_;  // per owner, kRefusalOwners at most
  Folded folded_;
};

class PromptPlaces::Ticket {
 public:
  ~Ticket();
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;

 private:
  friend class PromptPlaces;
  Ticket(PromptPlaces& places, const Peer& peer, uint32_t word1);

  PromptPlaces& places_;
  const Peer peer_;
  const uint32_t word1_;
  // The prompt's time-out runs from the place's taking.
  const std::chrono::steady_clock::time_point deadline_;
  Place place_;
  bool taken_ = false;
};

}  // namespace tl::cached
