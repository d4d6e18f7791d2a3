#include "request.h"

#include <errno.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>

#include <mutex>
#include <new>
#include <vector>

#include "tl/paths.h"

namespace tl::cached {
namespace {

class Server {
 public:
  Server(Stream& stream, const Peer& peer, Store& store, PromptPlaces& prompts)
      : stream_(stream), peer_(peer), store_(store), prompts_(prompts) {}

  // Answers false when the connection must end.
  bool Serve(const Request& r) {
    switch (r.command) {
      case UXC_CMD_CHECK: return Check(r);
      case UXC_CMD_GET: return Get(r);
      case UXC_CMD_SET: return Set(r);
      case UXC_CMD_CLEAR_CARD: return ClearCard(r);
      case UXC_CMD_CLEAR_ITEM: return Reply(r, store_.FreeItem(peer_, r.handle, r.id), 0);
      case UXC_CMD_CLEAR_TYPE: return Reply(r, store_.FreeCacheType(peer_, r.handle), 0);
      case UXC_CMD_GET_HANDLE: return GetHandle(r);
      case UXC_CMD_DISCONNECT: return false;
      case UXC_CMD_PIN_PROMPT: return Prompt(r);
      case UXC_CMD_MAKE_USER_DIR: return MakeUserDir(r);
      default: return true;
    }
  }

 private:
  bool Reply(const Request& r, int status, uint32_t length, uint32_t handle) {
    uint8_t packet[UXC_HEADER_SIZE];
    UXCFillHeaderPacket(packet, UXC_DIR_DAEMON, r.number, r.command, handle, r.id,
                        static_cast<uint32_t>(status), length);
    return stream_.Write(packet, sizeof packet);
  }
  bool Reply(const Request& r, int status, uint32_t length) {
    return Reply(r, status, length, r.handle);
  }

  // A PIN item names its process in word 1; only that process may use it.
  bool ForeignPinItem(const Request& r) const {
    return UXC_HANDLE_TYPE(r.handle) == UXC_TYPE_PIN && static_cast<pid_t>(r.id[1]) != peer_.pid;
  }

  bool Check(const Request& r) {
    uint32_t size = 0;
    int rc = ForeignPinItem(r) ? UXC_BAD_PARAM : store_.CheckData(peer_, r.handle, r.id, &size);
    return Reply(r, rc, rc == UXC_OK ? size : 0);
  }

  bool Get(const Request& r) {
    std::vector<uint8_t> data;
    int rc = ForeignPinItem(r) ? UXC_BAD_PARAM : store_.GetData(peer_, r.handle, r.id, &data);
    bool ok = Reply(r, rc, rc == UXC_OK ? static_cast<uint32_t>(data.size()) : 0);
    if (ok && rc == UXC_OK) ok = stream_.Write(data.data(), data.size());
    WipeVector(&data);
    return ok;
  }

  bool Set(const Request& r) {
    // The size is refused before anything is allocated; the payload that
    // may follow cannot be skipped safely, so the connection ends.
    if (r.length > UXC_MAX_ITEM_SIZE) {
      Reply(r, UXC_BAD_PARAM, 0);
      return false;
    }
    if (r.length == 0) return Reply(r, UXC_BAD_PARAM, 0);
    std::vector<uint8_t> data;
    try {
      data.resize(r.length);
    } catch (const std::bad_alloc&) {
      Reply(r, UXC_NO_MEMORY, 0);
      return false;  // the payload was not read
    }
    if (stream_.Read(data.data(), r.length) != r.length) {
      WipeVector(&data);
      Reply(r, UXC_IO_ERROR, 0);
      return false;
    }
    int rc = ForeignPinItem(r) ? UXC_BAD_PARAM
                               : store_.SetData(peer_, r.handle, r.id, data.data(), r.length);
    WipeVector(&data);
    return Reply(r, rc, 0);
  }

  bool ClearCard(const Request& r) {
    uint32_t found = r.handle;
    int rc = store_.ClearCard(peer_, reinterpret_cast<const uint8_t*>(r.id), UXC_HANDLE_TYPE(r.handle),
                              &found);
    return Reply(r, rc, 0, rc == UXC_OK ? found : r.handle);
  }

  bool GetHandle(const Request& r) {
    uint32_t handle = r.handle;
    int rc = store_.GetOrNewEntry(peer_, reinterpret_cast<const uint8_t*>(r.id), UXC_HANDLE_TYPE(r.handle),
                                  &handle);
    return Reply(r, rc, 0, rc == UXC_OK ? handle : r.handle);
  }

  bool Prompt(const Request& r) {
    std::vector<uint8_t> cipher;
    const int status = prompts_.Ask(peer_, r.id[0], r.id[1], &cipher, stream_.HangUpDescriptor());
    if (status != UXC_OK) return Reply(r, status, 0);
    return Reply(r, UXC_OK, static_cast<uint32_t>(cipher.size())) &&
           stream_.Write(cipher.data(), cipher.size());
  }

  // The fallback user folder of the peer's uid, never of a uid it names: run/user
  // takes names from root only, so no user can claim another's first.
  bool MakeUserDir(const Request& r) {
    // One at a time: a second request must not find the folder made but not
    // yet given to the uid.
    static std::mutex making;
    paths::UserDirStatus status;
    {
      std::lock_guard<std::mutex> lock(making);
      status = paths::MakeSharedUserDir(peer_.uid, peer_.gid);
    }
    return Reply(r, status == paths::UserDirStatus::kOk ? UXC_OK : UXC_BAD_PARAM, 0,
                 static_cast<uint32_t>(status));
  }

  Stream& stream_;
  const Peer& peer_;
  Store& store_;
  PromptPlaces& prompts_;
};

}  // namespace

Parse ParseRequest(const uint8_t header[UXC_HEADER_SIZE], Request* r) {
  int direction = 0;
  uint32_t status = 0;
  if (UXCParseHeaderPacket(header, &direction, &r->number, &r->command, &r->handle, r->id, &status,
                           &r->length) != UXC_OK ||
      direction != UXC_DIR_CLIENT)
    return Parse::kEnd;
  return r->command > UXC_CMD_LAST ? Parse::kSkip : Parse::kServe;
}

bool SocketStream::WaitFor(short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, events, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready > 0) return true;  // readable, writable, or an end that the call will see
    if (ready < 0 && errno != EINTR) return false;
  }
}

size_t SocketStream::ReadMessageStart(void* buffer, size_t count) {
  if (count == 0) return 0;
  ssize_t n;
  while ((n = recv(fd_, buffer, count, 0)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return 0;
  deadline_ = std::chrono::steady_clock::now() + limit_;
  const size_t got = static_cast<size_t>(n);
  return got + Read(static_cast<uint8_t*>(buffer) + got, count - got);
}

// Each call tries first and waits only when nothing is there.
size_t SocketStream::Read(void* buffer, size_t count) {
  auto* out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < count) {
    const ssize_t n = recv(fd_, out + done, count - done, MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitFor(POLLIN, deadline_)) break;
    } else if (errno != EINTR) {
      break;
    }
  }
  return done;
}

bool SocketStream::Write(const void* buffer, size_t count) {
  const auto* in = static_cast<const uint8_t*>(buffer);
  const auto deadline = std::chrono::steady_clock::now() + limit_;
  size_t done = 0;
  while (done < count) {
    const ssize_t n = send(fd_, in + done, count - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFor(POLLOUT, deadline)) return false;
    } else if (n == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

void ServeConnection(Stream& stream, const Peer& peer, Store& store, PromptPlaces& prompts) {
  Server server(stream, peer, store, prompts);
  for (;;) {
    uint8_t header[UXC_HEADER_SIZE];
    if (stream.ReadMessageStart(header, sizeof header) != sizeof header) return;
    Request request;
    switch (ParseRequest(header, &request)) {
      case Parse::kEnd: return;
      case Parse::kSkip: continue;
      case Parse::kServe:
        if (!server.Serve(request)) return;
    }
  }
}

}  // namespace tl::cached
