// The request server: serves one client connection with the cache protocol.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "prompt.h"
#include "store.h"
#include "uxcache.h"

namespace tl::cached {

// One connection's byte stream: a socket in the daemon, a buffer in the
// fuzz target.
class Stream {
 public:
  virtual ~Stream() = default;
  // Reads exactly count bytes; answers fewer at the end of the stream or on
  // an error.
  virtual size_t Read(void* buffer, size_t count) = 0;
  // The same for the first bytes of a message, which may be awaited without
  // a bound.
  virtual size_t ReadMessageStart(void* buffer, size_t count) { return Read(buffer, count); }
  virtual bool Write(const void* buffer, size_t count) = 0;
  // A descriptor that polls POLLHUP once the client has gone, so that a
  // prompt ends with its requester; -1 when there is none.
  virtual int HangUpDescriptor() const { return -1; }
};

// How long a client may take to send the rest of a message it began, or to
// take a reply: a connection that holds half a message past it is ended.
inline constexpr std::chrono::milliseconds kMessageTimeLimit{5000};

// A connected socket. Between messages it may stay idle for ever; once a
// message's first byte is in, the whole message must arrive within
// `limit`, and every reply must be taken within it as well.
class SocketStream : public Stream {
 public:
  SocketStream(int fd, std::chrono::milliseconds limit) : fd_(fd), limit_(limit) {}
  size_t ReadMessageStart(void* buffer, size_t count) override;
  size_t Read(void* buffer, size_t count) override;
  bool Write(const void* buffer, size_t count) override;
  int HangUpDescriptor() const override { return fd_; }

 private:
  // Waits for `events` until the deadline; false when it passed.
  bool WaitFor(short events, std::chrono::steady_clock::time_point deadline);

  int fd_;
  std::chrono::milliseconds limit_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now() + limit_;
};

// A client request header, parsed.
struct Request {
  uint32_t number = 0;
  uint32_t command = 0;
  uint32_t handle = 0;
  uint32_t id[UXC_ID_WORDS] = {};
  uint32_t length = 0;
};

enum class Parse {
  kServe,  // a request to answer
  kSkip,   // a command above the last: no reply, read the next header
  kEnd,    // not a client's header: end the connection
};

// Parses the 64 bytes of a request header.
Parse ParseRequest(const uint8_t header[UXC_HEADER_SIZE], Request* request);

// Serves requests until command 7, the end of the stream, a bad header, a
// refused payload size or a failed reply.
void ServeConnection(Stream& stream, const Peer& peer, Store& store, PromptPlaces& prompts);

}  // namespace tl::cached
