// The request server: serves one client connection with the cache protocol.
#pragma once

#include <sys/types.h>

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
  virtual bool Write(const void* buffer, size_t count) = 0;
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
  kSkip,   // a command above 8: no reply, read the next header
  kEnd,    // not a client's header: end the connection
};

// Parses the 64 bytes of a request header.
Parse ParseRequest(const uint8_t header[UXC_HEADER_SIZE], Request* request);

// Serves requests until command 7, the end of the stream, a bad header, a
// refused payload size or a failed reply.
void ServeConnection(Stream& stream, const Peer& peer, Store& store, PromptPlaces& prompts);

}  // namespace tl::cached
