// The clients of a token socket, served from the daemon's one poll loop.
// Every connection is non-blocking and has buffers of its own: a request is
// handled once it has arrived whole and its reply leaves as fast as the
// client takes it, so a slow, idle or half-sent client never holds up
// another. A connection that brings neither a whole request nor takes any
// of its reply within the idle limit is closed; when the set is full, a new
// connection closes the one idle the longest. Only peers of the daemon's own
// uid or root are accepted (SO_PEERCRED).
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "tokend/protocol.h"

namespace Tokend {

struct ClientLimits {
  std::chrono::milliseconds idle{30000};
  size_t connections = 128;  // at least 1
};

class ClientSet {
 public:
  // Turns a whole request payload into a reply payload; nullopt drops the
  // client. The payload is wiped after the call.
  using Handler = std::function<std::optional<protocol::Bytes>(const protocol::Bytes& payload)>;

  explicit ClientSet(Handler handler, ClientLimits limits = {});
  ~ClientSet();  // closes every connection
  ClientSet(const ClientSet&) = delete;
  ClientSet& operator=(const ClientSet&) = delete;

  // Appends one pollfd per connection, in the set's order.
  void AddPollFds(std::vector<pollfd>& fds) const;
  // Serves the connections from the pollfds that AddPollFds appended (no
  // Accept in between), then closes the idle ones.
  void Serve(const pollfd* fds, size_t count);
  // Accepts what waits on a listening non-blocking socket.
  void Accept(int listenFd);
  // The poll time-out until the next idle limit: -1 for none.
  int PollTimeout() const;
  void CloseAll();
  size_t size() const { return connections_.size(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Connection {
    int fd = -1;
    uint8_t header[4] = {};
    size_t got = 0;       // bytes of the current message so far, header included
    protocol::Bytes payload;  // sized once the header is in
    protocol::Bytes out;      // the framed reply still to send
    size_t sent = 0;
    Clock::time_point since;  // accepted, or the last whole request or reply progress
  };

  bool Receive(Connection& c);
  bool Flush(Connection& c);
  void Close(size_t index);
  void CloseLongestIdle();

  Handler handler_;
  ClientLimits limits_;
  std::vector<Connection> connections_;
};

}  // namespace Tokend
