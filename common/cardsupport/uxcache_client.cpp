// The cache daemon's client: one request and its reply per call, serialised
// by this library copy's request mutex.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "uxcache.h"

namespace {

// Held from the counter's increment through the last byte of the exchange, so two threads sharing
// a socket cannot mix their packets or take each other's replies.
std::mutex gRequestMutex;
uint32_t nCmdNumber = 0;  // guarded by gRequestMutex

// Sends the current value of nCmdNumber, so the caller must hold the mutex and have raised the
// counter already. The status field of a request is always 0.
int WriteHeader(int sock, uint32_t command, uint32_t handle, const uint32_t* id, uint32_t length) {
  uint8_t packet[UXC_HEADER_SIZE];
  UXCFillHeaderPacket(packet, UXC_DIR_CLIENT, nCmdNumber, command, handle, id, 0, length);
  return writen(sock, packet, sizeof packet) == static_cast<ssize_t>(sizeof packet) ? UXC_OK
                                                                                    : UXC_IO_ERROR;
}

struct Reply {
  uint32_t handle = 0;
  uint32_t status = 0;
  uint32_t length = 0;
};

// Reads the reply header and checks it answers the request just sent.
int ReadHeader(int sock, uint32_t command, Reply* reply) {
  uint8_t packet[UXC_HEADER_SIZE];
  if (readn(sock, packet, sizeof packet) != static_cast<ssize_t>(sizeof packet)) return UXC_IO_ERROR;
  int direction = 0;
  uint32_t request = 0, echoed = 0;
  if (UXCParseHeaderPacket(packet, &direction, &request, &echoed, &reply->handle, nullptr,
                           &reply->status, &reply->length) != UXC_OK)
    return UXC_PROTOCOL_ERROR;
  // The mutex is still held, so nCmdNumber is the number just sent. After request 5, a reply
  // numbered 4 is refused, not taken as the answer.
  if (direction != UXC_DIR_DAEMON || request != nCmdNumber || echoed != command)
    return UXC_PROTOCOL_ERROR;
  return UXC_OK;
}

// Drops count bytes of the stream.
int Discard(int sock, uint32_t count) {
  uint8_t sink[4096];
  while (count > 0) {
    // 10000 bytes go in reads of 4096, 4096 and 1808.
    size_t chunk = count < sizeof sink ? count : sizeof sink;
    if (readn(sock, sink, chunk) != static_cast<ssize_t>(chunk)) return UXC_IO_ERROR;
    count -= static_cast<uint32_t>(chunk);
  }
  return UXC_OK;
}

// Commands 1 and 8: request, then the item into the caller's buffer.
int Fetch(int sock, uint32_t command, uint32_t handle, const uint32_t id[UXC_ID_WORDS],
          uint32_t* length, uint8_t* buffer) {
  if (sock < 1) return UXC_NO_CONNECTION;
  if (length == nullptr || *length < 1 || buffer == nullptr) return UXC_BAD_PARAM;
  std::lock_guard<std::mutex> lock(gRequestMutex);
  ++nCmdNumber;
  // The header's length field carries the buffer size here, not the size of a payload, so the
  // daemon can tell whether the item fits.
  if (WriteHeader(sock, command, handle, id, *length) != UXC_OK) return UXC_IO_ERROR;
  Reply reply;
  if (int rc = ReadHeader(sock, command, &reply); rc != UXC_OK) return rc;
  // No payload is read on this path, so a reply with this status must carry none. Its length field
  // is the size the caller needs.
  if (reply.status == UXC_BUFFER_TOO_SMALL) {
    *length = reply.length;
    return UXC_BUFFER_TOO_SMALL;
  }
  if (reply.status == UXC_BAD_HANDLE) return UXC_NOT_FOUND;
  if (reply.status != UXC_OK) return static_cast<int>(reply.status);
  if (reply.length <= *length) {
    if (readn(sock, buffer, reply.length) != static_cast<ssize_t>(reply.length)) return UXC_IO_ERROR;
    *length = reply.length;
    return UXC_OK;
  }
  // The item is already on the stream although it does not fit. Unless it is drained, the next
  // ReadHeader would take item bytes for a header. With a 16-byte buffer and a 40-byte item, 40
  // bytes are dropped, *length becomes 40, and the caller can retry on the same socket.
  if (Discard(sock, reply.length) != UXC_OK) return UXC_IO_ERROR;
  *length = reply.length;
  return UXC_BUFFER_TOO_SMALL;
}

// Commands without a reply payload; answers the reply's status.
int Simple(int sock, uint32_t command, uint32_t handle, const uint32_t* id, Reply* reply) {
  // The caller already holds gRequestMutex, which is not recursive, so locking here would
  // deadlock.
  if (WriteHeader(sock, command, handle, id, 0) != UXC_OK) return UXC_IO_ERROR;
  if (int rc = ReadHeader(sock, command, reply); rc != UXC_OK) return rc;
  return static_cast<int>(reply->status);
}

void CardIdWords(uint32_t cardIdLength, const uint8_t* cardId, uint32_t id[UXC_ID_WORDS]) {
  // Clearing first pads a short id: 20 bytes fill five words and leave the rest zero. A longer id
  // is cut at UXC_CARD_ID_BYTES.
  std::memset(id, 0, UXC_ID_WORDS * sizeof(uint32_t));
  std::memcpy(id, cardId, cardIdLength < UXC_CARD_ID_BYTES ? cardIdLength : UXC_CARD_ID_BYTES);
}

// Login data and PIN items go only to a server run by root or by this
// process's own user: another user may have bound a socket at the path.
bool TrustedServer(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel reports these credentials, the peer does not send them. A failed or short answer
  // counts as a refusal.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  return cred.uid == 0 || cred.uid == geteuid();
}

}  // namespace

extern "C" {

// With a handler installed, writing to a closed peer fails with EPIPE and surfaces as
// UXC_IO_ERROR, where the default action would end the process. Installing it again covers systems
// that reset the handler on delivery.
void sig_pipe(int) { signal(SIGPIPE, sig_pipe); }

int CacheConnectBySockName(int* sock, const char* path) {
  if (sock == nullptr || path == nullptr) return UXC_BAD_PARAM;
  signal(SIGPIPE, sig_pipe);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The calls below treat a socket under 1 as no connection, so descriptor 0 is unusable here and
  // is given back.
  if (fd < 1) {
    if (fd == 0) close(fd);
    *sock = -1;
    return UXC_NO_CONNECTION;
  }
  sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  size_t n = std::strlen(path);
  // A path that fills sun_path would leave no room for the terminating zero, which the cleared
  // addr supplies.
  if (n >= sizeof addr.sun_path) {
    close(fd);
    *sock = -1;
    return UXC_CONNECT_FAILED;
  }
  std::memcpy(addr.sun_path, path, n);
  // The peer is known only once connected, so its owner is checked here, before any request is
  // sent.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || !TrustedServer(fd)) {
    close(fd);
    *sock = -1;
    return UXC_CONNECT_FAILED;
  }
  *sock = fd;
  return UXC_OK;
}

int UXCacheConnect(int* sock) {
  if (sock == nullptr) return UXC_BAD_PARAM;
  return CacheConnectBySockName(sock, cacheparam_get_cache_socket());
}

int UXCacheConnectWithCUID(int* sock, const char* cuid) {
  if (sock == nullptr || cuid == nullptr) return UXC_BAD_PARAM;
  // The CUID takes no part in the socket path, so this reaches the same daemon as UXCacheConnect.
  cacheparam_set_CUID(cuid);
  return UXCacheConnect(sock);
}

int UXCacheDisconnect(int sock) {
  if (sock < 1) return UXC_NO_CONNECTION;
  int rc;
  {
    std::lock_guard<std::mutex> lock(gRequestMutex);
    ++nCmdNumber;
    rc = WriteHeader(sock, UXC_CMD_DISCONNECT, 0, nullptr, 0);
  }
  // The socket is closed even when the request could not be written, so the caller must not use it
  // again whatever rc says. No reply is awaited.
  close(sock);
  return rc;
}

int UXCacheCheckData(int sock, uint32_t handle, uint32_t word0, uint32_t word1, uint32_t* size) {
  if (sock < 1) return UXC_NO_CONNECTION;
  uint32_t id[UXC_ID_WORDS] = {word0, word1};
  std::lock_guard<std::mutex> lock(gRequestMutex);
  ++nCmdNumber;
  Reply reply;
  int rc = Simple(sock, UXC_CMD_CHECK, handle, id, &reply);
  if (rc == UXC_BAD_HANDLE) return UXC_NOT_FOUND;
  // The size comes from the reply's length field, with no payload behind it. On failure *size
  // stays as it was.
  if (rc == UXC_OK && size != nullptr) *size = reply.length;
  return rc;
}

int UXCacheGetData(int sock, uint32_t handle, uint32_t word0, uint32_t word1, uint32_t* length,
                   uint8_t* buffer) {
  // The initialiser zeroes the remaining id words.
  uint32_t id[UXC_ID_WORDS] = {word0, word1};
  return Fetch(sock, UXC_CMD_GET, handle, id, length, buffer);
}

int UXCacheSetData(int sock, uint32_t handle, uint32_t word0, uint32_t word1, uint32_t length,
                   const uint8_t* data) {
  if (sock < 1) return UXC_NO_CONNECTION;
  // This must come before the lock, because UXCacheClearData takes the same mutex.
  if (data == nullptr || length == 0) return UXCacheClearData(sock, handle, word0, word1);
  if (length > UXC_MAX_ITEM_SIZE) return UXC_BAD_PARAM;
  uint32_t id[UXC_ID_WORDS] = {word0, word1};
  std::lock_guard<std::mutex> lock(gRequestMutex);
  ++nCmdNumber;
  if (WriteHeader(sock, UXC_CMD_SET, handle, id, length) != UXC_OK) return UXC_IO_ERROR;
  // Header and data go out under one lock, so no other request of this library copy can land
  // between them.
  if (writen(sock, data, length) != static_cast<ssize_t>(length)) return UXC_IO_ERROR;
  Reply reply;
  if (int rc = ReadHeader(sock, UXC_CMD_SET, &reply); rc != UXC_OK) return rc;
  return static_cast<int>(reply.status);
}

int UXCacheClearData(int sock, uint32_t handle, uint32_t word0, uint32_t word1) {
  if (sock < 1) return UXC_NO_CONNECTION;
  uint32_t id[UXC_ID_WORDS] = {word0, word1};
  std::lock_guard<std::mutex> lock(gRequestMutex);
  ++nCmdNumber;
  Reply reply;
  // UXC_BAD_HANDLE is passed on as it is here, whereas UXCacheCheckData turns it into
  // UXC_NOT_FOUND.
  return Simple(sock, UXC_CMD_CLEAR_ITEM, handle, id, &reply);
}

int UXCacheTypeClear(int sock, uint32_t handle) {
  if (sock < 1) return UXC_NO_CONNECTION;
  std::lock_guard<std::mutex> lock(gRequestMutex);
  ++nCmdNumber;
  Reply reply;
  return Simple(sock, UXC_CMD_CLEAR_TYPE, handle, nullptr, &reply);
}

int UXCacheClear(int sock, uint32_t cardIdLength, const uint8_t* cardId, uint32_t type) {
  if (sock < 1) return UXC_NO_CONNECTION;
  if (cardId == nullptr || cardIdLength < 1) return UXC_BAD_PARAM;
  uint32_t id[UXC_ID_WORDS];
  CardIdWords(cardIdLength, cardId, id);
  std::lock_guard<std::mutex> lock(gRequestMutex);
  ++nCmdNumber;
  Reply reply;
  // The type travels in the upper half of the handle, so type 3 is sent as 0x30000.
  return Simple(sock, UXC_CMD_CLEAR_CARD, UXC_HANDLE(type, 0), id, &reply);
}

int UXCacheGetHandle(int sock, uint32_t cardIdLength, const uint8_t* cardId, uint32_t type,
                     uint32_t* handle) {
  if (sock < 1) return UXC_NO_CONNECTION;
  if (handle == nullptr || cardId == nullptr || cardIdLength < 1) return UXC_BAD_PARAM;
  uint32_t id[UXC_ID_WORDS];
  CardIdWords(cardIdLength, cardId, id);
  std::lock_guard<std::mutex> lock(gRequestMutex);
  ++nCmdNumber;
  Reply reply;
  int rc = Simple(sock, UXC_CMD_GET_HANDLE, UXC_HANDLE(type, 0), id, &reply);
  // After a transport failure reply.handle may be zero or come from a packet that failed the
  // checks, so *handle is left alone. Any other status, errors included, stores it.
  if (rc != UXC_IO_ERROR && rc != UXC_PROTOCOL_ERROR) *handle = reply.handle;
  return rc;
}

int UXCacheGetInfo(int sock, uint32_t word0, uint32_t word1, uint32_t* length, uint8_t* buffer) {
  uint32_t id[UXC_ID_WORDS] = {word0, word1};
  return Fetch(sock, UXC_CMD_PIN_PROMPT, 0, id, length, buffer);
}

int UXCacheMakeUserDir(int sock, uint32_t* dirStatus) {
  if (sock < 1) return UXC_NO_CONNECTION;
  std::lock_guard<std::mutex> lock(gRequestMutex);
  ++nCmdNumber;
  Reply reply;
  int rc = Simple(sock, UXC_CMD_MAKE_USER_DIR, 0, nullptr, &reply);
  // The directory status comes back in the reply's handle field.
  if (rc != UXC_IO_ERROR && rc != UXC_PROTOCOL_ERROR && dirStatus != nullptr) *dirStatus = reply.handle;
  return rc;
}

int UXCacheRequestUserDir(uint32_t* dirStatus) {
  int sock = -1;
  if (int rc = UXCacheConnect(&sock); rc != UXC_OK) return rc;
  // The caller gets this call's result. A failure while disconnecting does not replace it.
  int rc = UXCacheMakeUserDir(sock, dirStatus);
  (void)UXCacheDisconnect(sock);
  return rc;
}

}  // extern "C"
