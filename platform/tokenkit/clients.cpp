/*
 * Serves length-prefixed requests from many local socket clients in one poll loop. AddPollFds
 * appends an entry per connection, PollTimeout gives the longest wait, and Serve takes the
 * results: Receive gathers a request, the handler answers it and Flush sends the reply. A
 * connection is sending while its out buffer holds bytes and receiving otherwise. Serve pairs
 * entries with connections by index, so it must be given the first client entry and run before
 * Accept or a close changes the list.
 */
#include "clients.h"

#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace Tokend {

using protocol::Bytes;

namespace {

// Cleansing comes first because clear alone leaves the old contents in memory.
void Wipe(Bytes& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

// True when the peer runs as this daemon's user or as root.
bool PeerAllowed(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer) return false;
  return peer.uid == geteuid() || peer.uid == 0;
}

}  // namespace

ClientSet::ClientSet(Handler handler, ClientLimits limits) : handler_(std::move(handler)), limits_(limits) {}

ClientSet::~ClientSet() { CloseAll(); }

void ClientSet::AddPollFds(std::vector<pollfd>& fds) const {
  // A client with a pending reply is not polled for input, so its next request waits until the
  // reply is gone.
  for (const Connection& c : connections_)
    fds.push_back({c.fd, static_cast<short>(c.out.empty() ? POLLIN : POLLOUT), 0});
}

// Reads what has come, never past the end of the current message; false when
// the client is to be dropped (closed, failed, or a length over the limit).
bool ClientSet::Receive(Connection& c) {
  for (;;) {
    uint8_t* at = nullptr;
    size_t want = 0;
    if (c.got < sizeof c.header) {
      at = c.header + c.got;
      want = sizeof c.header - c.got;
    } else {
      // got counts header and payload together: with a payload of 10 bytes and got 3 past the
      // header, 7 are still wanted.
      want = c.payload.size() - (c.got - sizeof c.header);
      at = c.payload.data() + (c.got - sizeof c.header);
    }
    // Also ends a message of length 0, where a recv of no bytes would return 0 and look like a
    // closed connection.
    if (want == 0) return true;
    const ssize_t n = recv(c.fd, at, want, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    c.got += static_cast<size_t>(n);
    if (c.got == sizeof c.header) {
      uint32_t length = 0;
      protocol::Reader(c.header, sizeof c.header).U32(&length);
      // Checked before the buffer is sized, so that a client cannot demand a huge allocation with
      // a header alone.
      if (length > protocol::kMaxMessage) return false;
      c.payload.assign(length, 0);
    }
  }
}

// Sends what the socket takes of the pending reply; false when it failed.
bool ClientSet::Flush(Connection& c) {
  while (c.sent < c.out.size()) {
    const ssize_t n = send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    c.sent += static_cast<size_t>(n);
    // Progress in sending renews the idle time; Receive does not, so a request that trickles in
    // must still be complete within the limit.
    c.since = Clock::now();
  }
  Wipe(c.out);
  c.sent = 0;
  return true;
}

void ClientSet::Serve(const pollfd* fds, size_t count) {
  std::vector<int> dropped;
  for (size_t i = 0; i < count && i < connections_.size(); ++i) {
    Connection& c = connections_[i];
    const short events = fds[i].revents;
    if (events == 0 || fds[i].fd != c.fd) continue;
    bool keep = true;
    if (!c.out.empty()) {
      // An error or hangup without POLLOUT means the reply cannot be delivered, and the client is
      // dropped.
      keep = (events & POLLOUT) != 0 && Flush(c);
    } else if (events & (POLLIN | POLLHUP | POLLERR)) {
      keep = Receive(c);
      if (keep && c.got >= sizeof c.header && c.got - sizeof c.header == c.payload.size()) {
        std::optional<Bytes> reply = handler_(c.payload);
        Wipe(c.payload);
        c.got = 0;
        c.since = Clock::now();
        // No reply from the handler drops the client, while an empty reply is sent as a bare
        // length of 0.
        keep = reply && reply->size() <= protocol::kMaxMessage;
        if (keep) {
          protocol::PutU32(c.out, static_cast<uint32_t>(reply->size()));
          c.out.insert(c.out.end(), reply->begin(), reply->end());
          keep = Flush(c);
        }
        if (reply) Wipe(*reply);
      }
    }
    if (!keep) dropped.push_back(c.fd);
  }
  const Clock::time_point now = Clock::now();
  // Runs backwards because Close erases the element and shifts those after it; closing is left
  // until here so that indexes hold during the loop above.
  for (size_t i = connections_.size(); i-- > 0;)
    if (std::find(dropped.begin(), dropped.end(), connections_[i].fd) != dropped.end() ||
        now - connections_[i].since >= limits_.idle)
      Close(i);
}

void ClientSet::Accept(int listenFd) {
  for (;;) {
    const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR) continue;
      // Out of descriptors: the longest idle client makes room.
      if ((errno == EMFILE || errno == ENFILE) && !connections_.empty()) {
        CloseLongestIdle();
        continue;
      }
      return;
    }
    // Checked before room is made, so a refused peer does not push out a client at the connection
    // limit.
    if (!PeerAllowed(fd)) {
      close(fd);
      continue;
    }
    while (!connections_.empty() && connections_.size() >= limits_.connections) CloseLongestIdle();
    Connection c;
    c.fd = fd;
    c.since = Clock::now();
    connections_.push_back(std::move(c));
  }
}

int ClientSet::PollTimeout() const {
  if (connections_.empty()) return -1;
  Clock::time_point first = connections_.front().since;
  for (const Connection& c : connections_) first = std::min(first, c.since);
  // Rounded up: 0.4 ms left gives 1, where 0 would make poll return at once, over and over, until
  // the deadline.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(first + limits_.idle - Clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX));
}

void ClientSet::Close(size_t index) {
  Connection& c = connections_[index];
  close(c.fd);
  Wipe(c.payload);
  Wipe(c.out);
  connections_.erase(connections_.begin() + static_cast<ptrdiff_t>(index));
}

void ClientSet::CloseLongestIdle() {
  const auto oldest = std::min_element(connections_.begin(), connections_.end(),
                                       [](const Connection& a, const Connection& b) { return a.since < b.since; });
  Close(static_cast<size_t>(oldest - connections_.begin()));
}

void ClientSet::CloseAll() {
  while (!connections_.empty()) Close(connections_.size() - 1);
}

}  // namespace Tokend
