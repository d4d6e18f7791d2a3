#include "prompt.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "display_env.h"
#include "tl/pinentry.h"
#include "uxcache.h"

namespace tl::cached {
namespace {

// One line on standard error: whom no prompt could be shown to, and why.
void NoPromptLine(const Peer& peer, const std::string& why) {
  std::fprintf(stderr, "tlcached: no PIN prompt for process %ld of uid %lu: %s\n", static_cast<long>(peer.pid),
               static_cast<unsigned long>(peer.uid), why.empty() ? "it could not be shown" : why.c_str());
  std::fflush(stderr);
}

// Calls onHangUp when the requester's connection hangs up, until it is
// destroyed. Without a descriptor, or when no thread can be started, it
// watches nothing: the prompt's time-out still ends it.
class HangUpWatch {
 public:
  HangUpWatch(int connection, std::function<void()> onHangUp) : onHangUp_(std::move(onHangUp)) {
    if (connection < 0) return;
    stop_ = eventfd(0, EFD_CLOEXEC);
    if (stop_ < 0) return;
    try {
      thread_ = std::thread([this, connection] { Watch(connection); });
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
  void Watch(int connection) {
    for (;;) {
      pollfd fds[2] = {{connection, 0, 0}, {stop_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0 || (fds[0].revents & POLLNVAL)) return;
      if (fds[0].revents & (POLLHUP | POLLERR)) {
        onHangUp_();
        return;
      }
    }
  }

  std::function<void()> onHangUp_;
  int stop_ = -1;
  std::thread thread_;
};

bool AllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// What names the X server of a DISPLAY value [host]:number[.screen]: the
// host (none and "unix" are both the local socket) and the number, without
// the screen; a value of another form as it is.
std::string XServerOf(std::string_view value) {
  const size_t colon = value.rfind(':');
  if (colon == std::string_view::npos) return std::string(value);
  std::string_view host = value.substr(0, colon);
  const std::string_view rest = value.substr(colon + 1);
  const size_t dot = rest.find('.');
  const std::string_view number = rest.substr(0, dot);
  if (!AllDigits(number) || number.size() > 9) return std::string(value);
  if (dot != std::string_view::npos && !AllDigits(rest.substr(dot + 1))) return std::string(value);
  if (host == "unix") host = {};
  return std::string(host) + ":" + std::to_string(std::stoul(std::string(number)));
}

}  // namespace

std::string DisplayOf(const std::vector<std::string>& environment) {
  constexpr std::string_view kX = "DISPLAY=";
  std::string display;
  for (const std::string& entry : environment) {
    if (!pinprompt::HasDisplay({entry})) continue;  // XAUTHORITY, XDG_RUNTIME_DIR
    if (entry.starts_with(kX))
      display += std::string(kX) + XServerOf(std::string_view(entry).substr(kX.size()));
    else
      display += entry;
    display += '\0';
  }
  return display;
}

PromptPlaces::PromptPlaces(pinprompt::Backend& backend, int timeoutSeconds, int places, Seams seams)
    : backend_(backend),
      timeoutSeconds_(timeoutSeconds),
      places_(static_cast<size_t>(places)),
      seams_(std::move(seams)) {
  if (!seams_.nowMs) seams_.nowMs = pinprompt::MonotonicMs;
  if (!seams_.requester) seams_.requester = pinprompt::ReadRequester;
}

PromptPlaces::Ticket::Ticket(PromptPlaces& places, const Peer& peer, uint32_t word1)
    : places_(places),
      peer_(peer),
      word1_(word1),
      deadline_(std::chrono::steady_clock::now() + std::chrono::seconds(places.timeoutSeconds_)),
      place_{peer.uid, NamespaceOwnerOf(peer), peer.users, UserOf(peer)} {}

PromptPlaces::Ticket::~Ticket() {
  if (taken_) places_.Leave(place_);
}

int PromptPlaces::Take(const Peer& peer, uint32_t word0, uint32_t word1, std::unique_ptr<Ticket>* ticket) {
  ticket->reset();
  if (word0 != 1) return UXC_BAD_PARAM;
  if (static_cast<pid_t>(word1) != peer.pid) return UXC_BAD_PARAM;
  std::unique_ptr<Ticket> taken(new Ticket(*this, peer, word1));
  if (std::string refused = TakePlace(taken->place_); !refused.empty()) return Refuse(peer, refused);
  taken->taken_ = true;
  *ticket = std::move(taken);
  return UXC_OK;
}

int PromptPlaces::Ask(const Peer& peer, uint32_t word0, uint32_t word1, std::vector<uint8_t>* cipher,
                      int connection) {
  std::unique_ptr<Ticket> ticket;
  if (int status = Take(peer, word0, word1, &ticket); status != UXC_OK) return status;
  return Ask(std::move(ticket), cipher, connection);
}

int PromptPlaces::Ask(std::unique_ptr<Ticket> ticket, std::vector<uint8_t>* cipher, int connection) {
  const Peer peer = ticket->peer_;  // kept past the ticket
  Place& place = ticket->place_;
  // Read with no lock held: a requester can stall the reads of its /proc files.
  std::optional<pinprompt::Requester> requester = seams_.requester(peer.pid, peer.uid, peer.start);
  if (!requester) return Refuse(peer, "it is not the process that connected, or is gone");
  pinprompt::Request request;
  request.uid = peer.uid;
  request.gid = peer.gid;
  request.requester = std::move(*requester);
  request.connection = connection;
  const std::string display = DisplayOf(request.requester.display);

  std::unique_ptr<pinprompt::Session> session;
  bool tried = false;
  pinprompt::Pin pin;
  pinprompt::Outcome outcome = pinprompt::Outcome::kCancelled;
  {
    HangUpWatch watch(connection, [this, &place] { Cancel(place); });
    session = OpenInTurn(place, display, request, ticket->deadline_, &tried);
    if (session) outcome = session->Wait(pin);
  }
  const bool shown = session != nullptr;
  const std::string why = shown && outcome == pinprompt::Outcome::kUnavailable ? session->Why() : "";
  Close(place, std::move(session));
  const uint32_t word1 = ticket->word1_;
  ticket.reset();  // the place is free for the next in turn
  if (!tried) return UXC_BAD_PARAM;  // cancelled or timed out while waiting its turn
  if (!shown) return Refuse(peer, "the prompt program could not be started");
  if (outcome == pinprompt::Outcome::kUnavailable) return Refuse(peer, why);
  if (outcome != pinprompt::Outcome::kEntered || pin.length == 0) return UXC_BAD_PARAM;

  uint32_t size = static_cast<uint32_t>(pin.length / 8 * 8 + 8);
  cipher->assign(size, 0);
  if (UXCPinTransportEncrypt(word1, pin.bytes, static_cast<uint32_t>(pin.length), cipher->data(), &size) != 0) {
    cipher->clear();
    return UXC_BAD_PARAM;
  }
  cipher->resize(size);
  return UXC_OK;
}

std::string PromptPlaces::TakePlace(Place& place) {
  std::lock_guard<std::mutex> lock(mutexUN_);
  if (Limited(place.uid)) {
    // Root's own prompts count toward no one.
    const auto held = [&](auto same) {
      return std::count_if(taken_.begin(), taken_.end(),
                           [&](const Place* other) { return Limited(other->uid) && same(*other); });
    };
    const std::string full = " is full: " + std::to_string(kUserPrompts) + " open prompts";
    // A user's places: those of its namespaces and of its subordinate uids.
    const auto of = [](uid_t user) {
      return [user](const Place& other) { return other.owner == user || other.users.Has(user); };
    };
    if (Limited(place.owner) && held(of(place.owner)) >= kUserPrompts)
      return place.owner == place.uid
                 ? "uid " + std::to_string(place.uid) + "'s share" + full
                 : "the share of uid " + std::to_string(place.owner) + ", owner of the namespace," + full;
    for (uid_t user : place.users)
      if (held(of(user)) >= kUserPrompts) return "the share of uid " + std::to_string(user) + full;
    // Of its owner's uids only: another owner's uids never take a user's own share.
    if (held([&](const Place& other) { return other.uid == place.uid && other.owner == place.owner; }) >=
        kUserPrompts)
      return "uid " + std::to_string(place.uid) + "'s share" + full;
  }
  if (taken_.size() >= places_) return "all " + std::to_string(places_) + " prompt places are taken";
  taken_.push_back(&place);
  return "";
}

bool PromptPlaces::HasTurn(const Place& place) const {
  if (place.display.empty()) return true;
  return std::none_of(taken_.begin(), taken_.end(), [&](const Place* other) {
    return other->turn != 0 && other->turn < place.turn && other->user == place.user &&
           other->display == place.display;
  });
}

std::unique_ptr<pinprompt::Session> PromptPlaces::OpenInTurn(Place& place, const std::string& display,
                                                             pinprompt::Request& request,
                                                             std::chrono::steady_clock::time_point deadline,
                                                             bool* tried) {
  std::unique_lock<std::mutex> lock(mutexUN_);
  place.display = display;
  place.turn = ++nextTurn_;
  turns_.wait_until(lock, deadline, [&] { return place.cancelled || HasTurn(place); });
  // What is left of the time-out, to the nearest second: a prompt that did
  // not wait keeps the whole of it.
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
          .count();
  request.timeoutSeconds = static_cast<int>((left + 500) / 1000);
  *tried = !place.cancelled && HasTurn(place) && request.timeoutSeconds > 0;
  if (!*tried) return nullptr;
  // Opened under the lock (Open reads nothing of the requester and never
  // blocks), so that CancelAll and the watch reach every prompt shown.
  std::unique_ptr<pinprompt::Session> session = backend_.Open(request);
  place.session = session.get();
  return session;
}

void PromptPlaces::Cancel(Place& place) {
  std::lock_guard<std::mutex> lock(mutexUN_);
  place.cancelled = true;
  if (place.session != nullptr) place.session->Cancel();
  turns_.notify_all();
}

void PromptPlaces::Close(Place& place, std::unique_ptr<pinprompt::Session> session) {
  if (!session) return;
  {
    std::lock_guard<std::mutex> lock(mutexUN_);
    place.session = nullptr;
  }
  session.reset();
}

void PromptPlaces::Leave(Place& place) {
  std::lock_guard<std::mutex> lock(mutexUN_);
  std::erase(taken_, &place);
  turns_.notify_all();
}

int PromptPlaces::Refuse(const Peer& peer, const std::string& why) {
  const uid_t owner = UserOf(peer);
  const int64_t now = seams_.nowMs();
  std::string line = why;
  {
    std::lock_guard<std::mutex> lock(mutexUN_);
    auto it = refusals_.find(owner);
    if (it == refusals_.end() && refusals_.size() >= kRefusalOwners)
      // Owners told a minute ago or more make room; what they held back
      // is told with the line of the owners past the table.
      std::erase_if(refusals_, [&](const auto& entry) {
        if (now - entry.second.lineMs < kRefusalLineMs) return false;
        folded_.since += entry.second.since;
        return true;
      });
    const bool foldedDue = !folded_.written || now - folded_.lineMs >= kRefusalLineMs;
    bool folds = false;
    if (it != refusals_.end()) {
      if (now - it->second.lineMs < kRefusalLineMs) {
        ++it->second.since;
        return UXC_NO_PROMPT;
      }
      if (it->second.since != 0) line += " (" + std::to_string(it->second.since) + " more refused since)";
      it->second = {now, 0};
    } else if (refusals_.size() < kRefusalOwners) {
      // The last owner told past the table waits out its minute.
      if (folded_.told && folded_.owner == owner && now - folded_.ownerMs < kRefusalLineMs) {
        refusals_.emplace(owner, Refusals{folded_.ownerMs, 1});
        return UXC_NO_PROMPT;
      }
      refusals_.emplace(owner, Refusals{now, 0});
    } else {
      if (!foldedDue) {
        ++folded_.since;
        return UXC_NO_PROMPT;
      }
      folds = true;
      folded_.told = true;
      folded_.owner = owner;
      folded_.ownerMs = now;
    }
    // The count held back past the table goes with the first line due.
    if (foldedDue && (folds || folded_.since != 0)) {
      if (folded_.since != 0)
        line += " (" + std::to_string(folded_.since) + " more refused since for owners past the refusal table)";
      folded_.written = true;
      folded_.lineMs = now;
      folded_.since = 0;
    }
  }
  NoPromptLine(peer, line);
  return UXC_NO_PROMPT;
}

void PromptPlaces::CancelAll() {
  std::lock_guard<std::mutex> lock(mutexUN_);
  for (Place* place : taken_) {
    place->cancelled = true;
    if (place->session != nullptr) place->session->Cancel();
  }
  turns_.notify_all();
}

int PromptPlaces::OpenCount() {
  std::lock_guard<std::mutex> lock(mutexUN_);
  return static_cast<int>(taken_.size());
}

}  // namespace tl::cached
