// Simulated transport: forwards each transfer over a UNIX socket to a
// simulated CCID reader (tl/usbreader/simwire.h). No card model runs here.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "tl/usbreader/simwire.h"
#include "transport.h"

namespace tl::usbreader {

namespace {

namespace wire = simwire;

// How long past a transfer's own time-out the reader may take to answer
// before the link counts as broken.
constexpr int kLinkGraceMs = 10000;

// Returns a connected socket that the caller must close, or -1 when the path is too long or nobody
// listens there.
int ConnectUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for its terminating zero, which the copy below includes.
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The number comes off the socket, so a value outside the enumeration can arrive; it becomes
// kIoError.
UsbResult FromWire(uint32_t result) {
  switch (static_cast<wire::Result>(result)) {
    case wire::Result::kOk: return UsbResult::kOk;
    case wire::Result::kTimeout: return UsbResult::kTimeout;
    case wire::Result::kStall: return UsbResult::kStall;
    case wire::Result::kOverflow: return UsbResult::kOverflow;
    default: return UsbResult::kIoError;
  }
}

// Owns the socket. Every operation is one request and one reply through Call, and fd_ at -1 marks
// a link that is closed or broken for good.
class SimTransport final : public UsbTransport {
 public:
  explicit SimTransport(int fd) : fd_(fd) {}
  ~SimTransport() override { Close(); }

  // Sends kOpen; true when the device is ours, with its ids filled in.
  bool Open() {
    std::vector<uint8_t> ids;
    if (Call(wire::Op::kOpen, 0, 0, {}, &ids) != wire::Result::kOk) return false;
    if (ids.size() != wire::kOpenReply) return false;
    // Low byte first: 0x02 then 0x01 gives 0x0102.
    vendor_ = static_cast<uint16_t>(ids[0] | ids[1] << 8);
    product_ = static_cast<uint16_t>(ids[2] | ids[3] << 8);
    location_ = wire::GetU32(ids.data() + 4);
    return true;
  }
  uint16_t VendorId() const { return vendor_; }

  uint16_t ProductId() const override { return product_; }
  uint32_t LocationId() const override { return location_; }
  int Pipes() const override { return 3; }
  size_t PacketSize() const override { return wire::kPacketSize; }
  bool InStalled() const override { return in_stalled_; }
  bool OutStalled() const override { return out_stalled_; }

  UsbResult BulkOut(std::span<const uint8_t> data, uint32_t timeout_ms) override {
    // Refused before anything is sent, so the link stays usable.
    if (data.size() > wire::kMaxPayload) return UsbResult::kIoError;
    const auto r = FromWire(static_cast<uint32_t>(
        Call(wire::Op::kBulkOut, static_cast<uint32_t>(data.size()), timeout_ms, data, nullptr)));
    if (r == UsbResult::kStall) out_stalled_ = true;
    return r;
  }

  UsbResult BulkIn(std::span<uint8_t> buffer, size_t* received, uint32_t timeout_ms) override {
    *received = 0;
    std::vector<uint8_t> in;
    // Call drops the link on a reply above kMaxPayload, so no more than that is asked for.
    const size_t want = std::min<size_t>(buffer.size(), wire::kMaxPayload);
    const auto r = FromWire(static_cast<uint32_t>(
        Call(wire::Op::kBulkIn, static_cast<uint32_t>(want), timeout_ms, {}, &in)));
    if (r == UsbResult::kStall) in_stalled_ = true;
    // A time-out goes on to the copy, since it may have brought part of a message.
    if (r != UsbResult::kOk && r != UsbResult::kTimeout) return r;
    // Keeps the copy below inside the caller's buffer if the reader sends more than was asked.
    if (in.size() > want) return UsbResult::kIoError;
    if (!in.empty()) std::memcpy(buffer.data(), in.data(), in.size());  // an empty vector's data() may be null
    *received = in.size();
    return r;
  }

  bool ClearHalt(bool in) override {
    if (Call(wire::Op::kClearHalt, in ? 1 : 0, 0, {}, nullptr) != wire::Result::kOk) return false;
    (in ? in_stalled_ : out_stalled_) = false;
    return true;
  }

  bool Reset() override {
    // Unlike the libusb backend, a failed reset keeps the stall flags.
    if (Call(wire::Op::kReset, 0, 0, {}, nullptr) != wire::Result::kOk) return false;
    in_stalled_ = out_stalled_ = false;
    return true;
  }

  bool Close() override {
    if (fd_ < 0) return true;
    // The reader answers once the device is free for the next holder.
    (void)Call(wire::Op::kClose, 0, 0, {}, nullptr);
    // The socket is closed even when the request failed; after a broken link this does nothing
    // more.
    Drop();
    return true;
  }

 private:
  void Drop() {
    if (fd_ >= 0) close(fd_);
    // Keeps a later call from using or closing a descriptor number that the system has since given
    // to something else.
    fd_ = -1;
  }

  // One request and its reply. A broken link closes the socket and answers
  // kIoError from then on.
  wire::Result Call(wire::Op op, uint32_t length, uint32_t timeout_ms,
                    std::span<const uint8_t> payload, std::vector<uint8_t>* reply) {
    if (fd_ < 0) return wire::Result::kIoError;
    // The header carries the operation in byte 0, the length at offset 4 and the time-out at
    // offset 8; bytes 1 to 3 stay zero.
    uint8_t head[wire::kRequestHeader] = {};
    head[0] = static_cast<uint8_t>(op);
    wire::PutU32(head + 4, length);
    wire::PutU32(head + 8, timeout_ms);
    uint8_t rhead[wire::kReplyHeader];
    pollfd p{fd_, POLLIN, 0};
    // The cap keeps the sum within an int for any time-out: 1000 ms waits 11000, and the largest
    // value waits 610000.
    const int wait_ms = static_cast<int>(std::min<uint32_t>(timeout_ms, 600000)) + kLinkGraceMs;
    // The steps run in this order and stop at the first failure. The link is then dropped, because
    // a reply that came late would be taken for the answer to the next request.
    if (!wire::WriteFull(fd_, head, sizeof head) ||
        (!payload.empty() && !wire::WriteFull(fd_, payload.data(), payload.size())) ||
        poll(&p, 1, wait_ms) != 1 || !wire::ReadFull(fd_, rhead, sizeof rhead)) {
      Drop();
      return wire::Result::kIoError;
    }
    const uint32_t n = wire::GetU32(rhead + 4);
    // Checked before the vector is made, so a wrong length cannot ask for a huge allocation.
    if (n > wire::kMaxPayload) {
      Drop();
      return wire::Result::kIoError;
    }
    std::vector<uint8_t> body(n);
    // The body is read even when the caller wants none; otherwise its bytes would be taken for the
    // next reply's header.
    if (n > 0 && !wire::ReadFull(fd_, body.data(), n)) {
      Drop();
      return wire::Result::kIoError;
    }
    if (reply) *reply = std::move(body);
    // A result such as a stall is the reader's own answer and leaves the link open.
    return static_cast<wire::Result>(wire::GetU32(rhead));
  }

  int fd_;
  uint16_t vendor_ = 0;
  uint16_t product_ = 0;
  uint32_t location_ = 0;
  bool in_stalled_ = false;
  bool out_stalled_ = false;
};

}  // namespace

std::unique_ptr<UsbTransport> OpenSimulatedTransport(const std::vector<std::string>& sockets,
                                                     UsbDeviceIds ids, const HeldCheck& held) {
  for (const std::string& path : sockets) {
    const int fd = ConnectUnix(path);
    if (fd < 0) continue;
    // t owns the socket from here. Each continue below destroys it, and its Close gives the reader
    // back before the next path is tried.
    auto t = std::make_unique<SimTransport>(fd);
    // A device that another holder has open answers busy: skipped, not seized.
    if (!t->Open()) continue;
    if (t->VendorId() != ids.vendor || t->ProductId() != ids.product) continue;
    // The location is known only from the reply to kOpen, so this check has to follow the opening.
    if (held && held(t->LocationId())) continue;
    return t;
  }
  return nullptr;
}

}  // namespace tl::usbreader
