// The request server: serves one client connection with the cache protocol.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "prompt.h"
#include "store.h"
#include "uxcache.h"

namespace tl::cached {

// One connection's byte stream: a message read whole and the socket for the
// reply in the daemon (server.h), a buffer in the fuzz target.
class Stream {
 public:
  virtual ~Stream() = default;
  // Reads exactly count bytes; answers fewer at the end of the stream or on
  // an error.
  virtual size_t Read(void* buffer, size_t count) = 0;
  virtual bool Write(const void* buffer, size_t count) = 0;
  // A descriptor that polls POLLHUP once the client has gone, so that a
  // prompt ends with its requester; -1 when there is none.
  virtual int HangUpDescriptor() const { return -1; }
};

// How long a client may take to send the rest of a message it began, or to
// take a reply: a connection that holds half a message past it is ended.
inline constexpr std::chrono::milliseconds kMessageTimeLimit{5000};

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

// The bytes that follow a request's header in its message: the payload of a
// set (command 2) of a size that is served (1 to UXC_MAX_ITEM_SIZE), else 0.
uint32_t PayloadLength(const Request& request);

// Serves one request whose payload (PayloadLength) comes next on the
// stream; a prompt request (command 8) waits for its prompt. False when the
// connection must end: command 7, a refused payload size, a payload cut
// short, a failed reply.
bool ServeRequest(Stream& stream, const Request& request, const Peer& peer, Store& store, PromptPlaces& prompts);

// The reply to a prompt request: status, and the encrypted PIN after it on
// UXC_OK. False when it could not be sent.
bool SendPromptReply(Stream& stream, const Request& request, int status, const std::vector<uint8_t>& cipher);

// Serves requests until command 7, the end of the stream, a bad header, a
// refused payload size or a failed reply.
void ServeConnection(Stream& stream, const Peer& peer, Store& store, PromptPlaces& prompts);

}  // namespace tl::cached
