/*
 * Answers cache requests that arrive on a client's byte stream. The connection loop reads a
 * fixed-size header, parses it and hands it to a dispatcher, which calls the store, the prompt
 * places or the user folder code and writes a reply header, with data after it for a successful
 * get or prompt. Boolean results travel back up: false ends the connection, true lets the next
 * header be read. A caller that reads messages itself can parse, ask for the payload length and
 * serve a single request instead.
 */
#include "request.h"

#include <mutex>
#include <new>
#include <vector>

#include "tl/paths.h"

namespace tl::cached {
namespace {

// A reply's header: the request's number, command and identifier words.
bool SendHeader(Stream& stream, const Request& r, int status, uint32_t length, uint32_t handle) {
  uint8_t packet[UXC_HEADER_SIZE];
  UXCFillHeaderPacket(packet, UXC_DIR_DAEMON, r.number, r.command, handle, r.id, static_cast<uint32_t>(status),
                      length);
  return stream.Write(packet, sizeof packet);
}

// Keeps no state between requests, only references, so the stream, peer, store and prompt places
// must outlive it.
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
      // Ends the connection without a reply.
      case UXC_CMD_DISCONNECT: return false;
      case UXC_CMD_PIN_PROMPT: return Prompt(r);
      case UXC_CMD_MAKE_USER_DIR: return MakeUserDir(r);
      default: return true;
    }
  }

 private:
  bool Reply(const Request& r, int status, uint32_t length, uint32_t handle) {
    return SendHeader(stream_, r, status, length, handle);
  }
  bool Reply(const Request& r, int status, uint32_t length) {
    return Reply(r, status, length, r.handle);
  }

  // A PIN item names its process in word 1; only that process may use it.
  bool ForeignPinItem(const Request& r) const {
    // The kernel-style pid of the peer is compared with the word the client sent; items of other
    // types pass whatever that word holds.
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
    // The header goes first and announces the size; on an error it announces 0 and no data
    // follows, so the client knows how much to read.
    bool ok = Reply(r, rc, rc == UXC_OK ? static_cast<uint32_t>(data.size()) : 0);
    if (ok && rc == UXC_OK) ok = stream_.Write(data.data(), data.size());
    // Runs whether or not the writes succeeded, so the item's bytes don't linger in freed memory.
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
    // With a length of 0 no payload follows, so the stream already stands at the next header and
    // the connection can go on.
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
    // Checked only after the payload has been read: a refused item then leaves the stream at the
    // next header, and the connection stays usable.
    int rc = ForeignPinItem(r) ? UXC_BAD_PARAM
                               : store_.SetData(peer_, r.handle, r.id, data.data(), r.length);
    WipeVector(&data);
    return Reply(r, rc, 0);
  }

  bool ClearCard(const Request& r) {
    // Only the type bits of the request's handle reach the store. The handle it finds goes into
    // the reply on success; otherwise the client gets its own back.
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
    const bool sent = SendPromptReply(stream_, r, status, cipher);
    WipeVector(&cipher);
    return sent;
  }

  // The fallback user folder of the peer's uid, never of a uid it names: run/user
  // takes names from root only, so no user can claim another's first.
  bool MakeUserDir(const Request& r) {
    // One at a time: a second request must not find the folder made but not
    // yet given to the uid.
    static std::mutex making;
    paths::UserDirStatus status;
    {
      // The lock is released before the reply is written, so a client slow to read doesn't hold up
      // others.
      std::lock_guard<std::mutex> lock(making);
      status = paths::MakeSharedUserDir(peer_.uid, peer_.gid);
    }
    // The reply's handle field carries the detailed folder status, since the status field tells
    // only success from failure.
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
  // The direction is checked first, so a header not from a client ends the connection even if its
  // command is also out of range.
  return r->command > UXC_CMD_LAST ? Parse::kSkip : Parse::kServe;
}

uint32_t PayloadLength(const Request& r) {
  // Must agree with what Set reads: a length of UXC_MAX_ITEM_SIZE gives that many bytes, one more
  // gives 0 because Set refuses it unread.
  return r.command == UXC_CMD_SET && r.length <= UXC_MAX_ITEM_SIZE ? r.length : 0;
}

bool ServeRequest(Stream& stream, const Request& request, const Peer& peer, Store& store, PromptPlaces& prompts) {
  return Server(stream, peer, store, prompts).Serve(request);
}

bool SendPromptReply(Stream& stream, const Request& r, int status, const std::vector<uint8_t>& cipher) {
  const uint32_t length = status == UXC_OK ? static_cast<uint32_t>(cipher.size()) : 0;
  return SendHeader(stream, r, status, length, r.handle) && (length == 0 || stream.Write(cipher.data(), length));
}

void ServeConnection(Stream& stream, const Peer& peer, Store& store, PromptPlaces& prompts) {
  Server server(stream, peer, store, prompts);
  for (;;) {
    uint8_t header[UXC_HEADER_SIZE];
    // A clean end of stream and a header cut short both end here, without a reply.
    if (stream.Read(header, sizeof header) != sizeof header) return;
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
