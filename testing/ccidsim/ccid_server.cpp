/*
 * Serves a CcidReader to other processes over a Unix-domain stream socket, turning framed requests
 * into calls on the reader. The constructor binds the socket and starts an acceptor thread, which
 * starts one Serve thread per connection. Many clients may connect, but only the one recorded in
 * holder_ reaches the reader. A Serve thread that ends lists its descriptor in finished_ and
 * leaves the join and close to the acceptor or the destructor.
 */
#include "tl/sim/ccid_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "tl/usbreader/simwire.h"

namespace tl::sim {

namespace wire = tl::usbreader::simwire;

namespace {

// False means the client can no longer be written to, which ends its Serve loop.
bool SendReply(int fd, wire::Result result, const Bytes& payload) {
  uint8_t head[wire::kReplyHeader];
  wire::PutU32(head, static_cast<uint32_t>(result));
  wire::PutU32(head + 4, static_cast<uint32_t>(payload.size()));
  return wire::WriteFull(fd, head, sizeof head) &&
         (payload.empty() || wire::WriteFull(fd, payload.data(), payload.size()));
}

wire::Result FromIn(CcidReader::In in) {
  switch (in) {
    case CcidReader::In::kOk: return wire::Result::kOk;
    case CcidReader::In::kTimeout: return wire::Result::kTimeout;
    case CcidReader::In::kStall: return wire::Result::kStall;
    case CcidReader::In::kIoError: return wire::Result::kIoError;
    case CcidReader::In::kOverflow: return wire::Result::kOverflow;
  }
  return wire::Result::kIoError;
}

}  // namespace

CcidServer::CcidServer(std::shared_ptr<CcidReader> reader, std::string socket_path,
                       uint16_t product_id, uint32_t location_id, uint16_t vendor_id)
    : reader_(std::move(reader)),
      path_(std::move(socket_path)),
      vendor_(vendor_id),
      product_(product_id),
      location_(location_id) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must fit with its terminating null. Any failure here leaves listen_fd_ unset, and the
  // destructor then has nothing to undo.
  if (path_.size() >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // A socket file left from an earlier run would make bind fail.
  unlink(path_.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0 ||
      pipe2(wake_, O_CLOEXEC) != 0) {
    close(fd);
    return;
  }
  listen_fd_ = fd;
  acceptor_ = std::thread(&CcidServer::Accept, this);
}

// The order matters. The acceptor is joined first, so no client is added afterwards; shutdown and
// CancelWaits then release threads blocked on a socket or in the reader. mu_ is let go before the
// joins because Serve takes it on its way out, and descriptors are closed once no thread uses
// them.
CcidServer::~CcidServer() {
  if (listen_fd_ < 0) return;
  (void)!write(wake_[1], "x", 1);
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    for (int fd : client_fds_) shutdown(fd, SHUT_RDWR);
  }
  reader_->CancelWaits();  // a read waiting for a reply answers now
  for (auto& t : clients_) t.join();
  for (int fd : client_fds_) close(fd);
  close(listen_fd_);
  close(wake_[0]);
  close(wake_[1]);
  unlink(path_.c_str());
}

void CcidServer::Accept() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // Runs whenever a new client arrives, so ended threads do not pile up.
    ReapFinished();
    client_fds_.push_back(fd);
    clients_.emplace_back(&CcidServer::Serve, this, fd);
  }
}

void CcidServer::Serve(int fd) {
  bool open = false;
  Bytes payload;
  for (;;) {
    uint8_t head[wire::kRequestHeader];
    if (!wire::ReadFull(fd, head, sizeof head)) break;
    const auto op = static_cast<wire::Op>(head[0]);
    const uint32_t length = wire::GetU32(head + 4);
    // Checked before the buffer grows. Only kBulkOut has a payload of this length; for kBulkIn it
    // is the most bytes to read, and for kClearHalt 1 selects the in pipe.
    if (length > wire::kMaxPayload) break;
    if (op == wire::Op::kBulkOut) {
      payload.resize(length);
      if (length > 0 && !wire::ReadFull(fd, payload.data(), length)) break;
    }
    bool sent = false;
    if (op == wire::Op::kOpen) {
      {
        std::lock_guard lock(mu_);
        // The first to open wins, and the holder may open again. Others get kBusy but keep their
        // connection and can retry.
        if (holder_ < 0) holder_ = fd;
        open = holder_ == fd;
      }
      if (!open) {
        sent = SendReply(fd, wire::Result::kBusy, {});
      } else {
        ++opens_;
        Bytes ids(wire::kOpenReply);
        ids[0] = static_cast<uint8_t>(vendor_);
        ids[1] = static_cast<uint8_t>(vendor_ >> 8);
        ids[2] = static_cast<uint8_t>(product_);
        ids[3] = static_cast<uint8_t>(product_ >> 8);
        wire::PutU32(ids.data() + 4, location_);
        sent = SendReply(fd, wire::Result::kOk, ids);
      }
    } else if (!open) {
      sent = SendReply(fd, wire::Result::kIoError, {});
    } else if (op == wire::Op::kBulkOut) {
      sent = SendReply(fd, reader_->BulkOut(payload) ? wire::Result::kOk : wire::Result::kStall, {});
    } else if (op == wire::Op::kBulkIn) {
      Bytes in;
      // May block for the whole time-out; mu_ is not held, so other clients are still served.
      const CcidReader::In r = reader_->BulkIn(length, &in, wire::GetU32(head + 8));
      sent = SendReply(fd, FromIn(r), in);
    } else if (op == wire::Op::kClearHalt) {
      reader_->ClearHalt(length == 1);
      sent = SendReply(fd, wire::Result::kOk, {});
    } else if (op == wire::Op::kClose) {
      {
        std::lock_guard lock(mu_);
        if (holder_ == fd) holder_ = -1;
      }
      open = false;
      sent = SendReply(fd, wire::Result::kOk, {});
    } else if (op == wire::Op::kReset) {
      reader_->ResetDevice();
      sent = SendReply(fd, wire::Result::kOk, {});
    } else {
      sent = SendReply(fd, wire::Result::kIoError, {});
    }
    if (!sent) break;
  }
  std::lock_guard lock(mu_);
  if (holder_ == fd) holder_ = -1;
  // Only shut down, not closed: the number must not be reused while it is still in client_fds_.
  shutdown(fd, SHUT_RDWR);
  finished_.push_back(fd);
}

// Needs mu_ held. The join cannot deadlock, since a thread listed in finished_ has already
// released mu_ for the last time. clients_ and client_fds_ match by index, so both lose the same
// position.
void CcidServer::ReapFinished() {
  for (int fd : finished_) {
    for (size_t i = 0; i < client_fds_.size(); ++i) {
      if (client_fds_[i] != fd) continue;
      clients_[i].join();  // past its last use of mu_
      close(fd);
      clients_.erase(clients_.begin() + static_cast<ptrdiff_t>(i));
      client_fds_.erase(client_fds_.begin() + static_cast<ptrdiff_t>(i));
      break;
    }
  }
  finished_.clear();
}

}  // namespace tl::sim
