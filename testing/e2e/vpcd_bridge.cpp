#include "tl/e2e/vpcd_bridge.h"

#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "tl/sim/atr.h"
#include "tl/sim/sim_card.h"

namespace tl::e2e {

namespace {

// Control codes of the vpcd reader (1-byte payloads).
constexpr uint8_t kPowerOff = 0x00;
constexpr uint8_t kPowerOn = 0x01;
constexpr uint8_t kReset = 0x02;
constexpr uint8_t kGetAtr = 0x04;

constexpr size_t kMaxMessage = 0xFFFF;

// How long a removal waits for pcscd to show the reader empty.
constexpr std::chrono::seconds kRemovalBound{10};

void QuickAck(int fd) {
  int one = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

// Reads exactly n bytes; false on end of stream or error. Re-arms
// TCP_QUICKACK after every receive: the reader sends the length and the
// payload in two writes, and a delayed ACK would hold the second for 40 ms.
bool ReadFull(int fd, uint8_t* out, size_t n) {
  while (n > 0) {
    const ssize_t got = recv(fd, out, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    QuickAck(fd);
    out += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool SendMessage(int fd, const sim::Bytes& payload) {
  if (payload.size() > kMaxMessage) return false;
  std::vector<uint8_t> buf;
  buf.reserve(payload.size() + 2);
  buf.push_back(static_cast<uint8_t>(payload.size() >> 8));
  buf.push_back(static_cast<uint8_t>(payload.size()));
  buf.insert(buf.end(), payload.begin(), payload.end());
  size_t off = 0;
  while (off < buf.size()) {
    const ssize_t put = send(fd, buf.data() + off, buf.size() - off, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    off += static_cast<size_t>(put);
  }
  return true;
}

int Connect(const VpcdAddress& address) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string port = std::to_string(address.port);
  if (getaddrinfo(address.host.c_str(), port.c_str(), &hints, &list) != 0) return -1;
  int fd = -1;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
    close(fd);
    fd = -1;
  }
  freeaddrinfo(list);
  if (fd >= 0) {
    int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    QuickAck(fd);
  }
  return fd;
}

// The rig's pcscd name for the vpcd slot behind address ("<name> 00 00" on
// the rig's port, "<name> 00 01" on the next); "" outside the rig.
std::string SlotReaderName(const VpcdAddress& address) {
  const std::optional<VpcdAddress> rig = RigAddress();
  const std::string name = RigReaderName();
  if (!rig || name.empty() || address.port < rig->port || address.port > rig->port + 1) return "";
  return name + (address.port == rig->port ? " 00 00" : " 00 01");
}

// Waits until pcscd shows the reader with a card (present) or without one,
// or until the deadline. pcscd shows a card present once it has powered it
// (or found it mute); a client started before then may meet the reader
// still empty, or the card of the connection before.
bool WaitForPcscd(const std::string& reader, bool present, std::chrono::steady_clock::time_point deadline) {
  SCARDCONTEXT context = 0;
  if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return false;
  SCARD_READERSTATE state{};
  state.szReader = reader.c_str();
  state.dwCurrentState = SCARD_STATE_UNAWARE;
  bool reached = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const LONG rc = SCardGetStatusChange(context, static_cast<DWORD>(std::max<int64_t>(left.count(), 0)), &state, 1);
    if (rc != SCARD_S_SUCCESS) break;  // a time-out among them
    const DWORD bits = state.dwEventState & 0xFFFF;
    reached = (bits & (present ? SCARD_STATE_PRESENT : SCARD_STATE_EMPTY)) != 0;
    if (reached || left.count() <= 0) break;
    state.dwCurrentState = state.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
  }
  (void)SCardReleaseContext(context);
  return reached;
}

}  // namespace

std::optional<VpcdAddress> RigAddress() {
  const char* host = std::getenv("TL_VPCD_HOST");
  const char* port = std::getenv("TL_VPCD_PORT");
  if (!host || !port || !*host || !*port) return std::nullopt;
  char* end = nullptr;
  const unsigned long p = std::strtoul(port, &end, 10);
  if (*end != '\0' || p == 0 || p > 65535) return std::nullopt;
  return VpcdAddress{host, static_cast<uint16_t>(p)};
}

std::string RigReaderName() {
  const char* name = std::getenv("TL_RIG_READER");
  return name ? name : "";
}

VpcdBridge::VpcdBridge(std::shared_ptr<sim::Card> card, VpcdAddress address)
    : card_(std::move(card)), address_(std::move(address)) {}

VpcdBridge::~VpcdBridge() { Remove(); }

bool VpcdBridge::Insert(std::chrono::milliseconds timeout) {
  std::lock_guard lock(mu_);
  if (connected_) return true;
  const std::string reader = SlotReaderName(address_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A connection that a `remove` switch ended: pcscd shows the reader empty
  // before the card comes back.
  const bool hadConnection = fd_ >= 0;
  Stop();
  if (hadConnection && !reader.empty() && !WaitForPcscd(reader, false, deadline)) return false;
  if (card_->Removed()) {
    if (auto* sim = dynamic_cast<sim::SimCard*>(card_.get())) sim->Insert();
  }
  int fd;
  while ((fd = Connect(address_)) < 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  fd_ = fd;
  connected_ = true;
  thread_ = std::thread(&VpcdBridge::Serve, this, fd);
  return reader.empty() || WaitForPcscd(reader, true, deadline);
}

void VpcdBridge::Remove() {
  std::lock_guard lock(mu_);
  const bool wasConnected = fd_ >= 0;
  Stop();
  // Gone only once pcscd shows it gone: a card put back before then would
  // meet the old card's state. Without a pcscd there is nothing to wait for.
  const std::string reader = SlotReaderName(address_);
  if (wasConnected && !reader.empty())
    (void)WaitForPcscd(reader, false, std::chrono::steady_clock::now() + kRemovalBound);
}

// Caller holds mu_.
void VpcdBridge::Stop() {
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  connected_ = false;
}

void VpcdBridge::Serve(int fd) {
  std::vector<uint8_t> payload;
  bool open = true;
  while (open) {
    uint8_t head[2];
    if (!ReadFull(fd, head, 2)) break;
    const size_t n = size_t{head[0]} << 8 | head[1];
    payload.resize(n);
    if (n > 0 && !ReadFull(fd, payload.data(), n)) break;
    if (n == 0) continue;
    if (n == 1) {
      switch (payload[0]) {
        case kPowerOn:
        case kReset:
          card_->SetProtocol(sim::ProtocolOfAtr(card_->Atr()));
          card_->Reset();
          break;
        case kPowerOff:
          break;
        case kGetAtr:
          open = SendMessage(fd, card_->Atr());
          break;
        default:
          break;  // unknown control code: no answer expected
      }
      continue;
    }
    sim::Bytes answer = card_->Transmit(payload);
    ++commands_;
    if (card_->Removed()) break;  // card gone before the answer
    // A muted or reset card answers nothing; the reader sees an empty answer
    // and reports a failed exchange.
    if (!SendMessage(fd, answer)) break;
  }
  // The connection ends: the reader shows the card gone. Closing is left to
  // Stop(), which the owner calls from Insert(), Remove() or the destructor.
  connected_ = false;
  shutdown(fd, SHUT_RDWR);
}

}  // namespace tl::e2e
