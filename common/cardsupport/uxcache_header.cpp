// The cache protocol's header, paths and exact transfers, shared by the
// client and the daemon.
#include "uxcache.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>
#include <list>
#include <mutex>
#include <string>

#include "tl/paths.h"

namespace {

// The two magics differ only in the last byte, which is how the parser tells a request from a
// reply.
constexpr char kClientMagic[4] = {'U', 'X', 'C', 'C'};
constexpr char kDaemonMagic[4] = {'U', 'X', 'C', 'S'};

// Built paths. Production never changes the run dir; tests point it at a new
// temporary root now and then, so the paths are rebuilt when it changes. Old
// strings stay alive: callers may still hold their pointers.
struct Paths {
  // The run dir the strings below were built from, compared at each use. A null dir also forces a
  // rebuild.
  std::string runDir;
  const char* dir = nullptr;
  const char* prefix = nullptr;
  const char* socket = nullptr;
  const char* pidfile = nullptr;
};

std::mutex gPathMutex;
Paths gPaths;
// A list never moves its elements when it grows. In a vector, growth could move short strings, and
// the pointers handed out would dangle.
std::list<std::string> gPathStore;
char gCuid[64];

const char* Keep(std::string s) {
  gPathStore.push_back(std::move(s));
  return gPathStore.back().c_str();
}

// The caller must hold gPathMutex. The returned reference is to shared state, so the pointer
// wanted has to be read before the lock is released.
const Paths& BuiltPaths() {
  std::string runDir = tl::paths::RunDir();
  if (gPaths.dir == nullptr || gPaths.runDir != runDir) {
    gPaths.runDir = runDir;
    gPaths.dir = Keep(runDir);
    std::string prefix = tl::paths::RunPath("TLCache");
    gPaths.prefix = Keep(prefix);
    gPaths.socket = Keep(prefix + ".sock");
    gPaths.pidfile = Keep(prefix + ".pid");
  }
  return gPaths;
}

}  // namespace

extern "C" {

const char* UXCacheStatusName(int status) {
  static const char* const kNames[] = {
      "UXC_OK",         "UXC_BAD_PARAM",      "UXC_NO_CONNECTION", "UXC_IO_ERROR",
      "UXC_CONNECT_FAILED", "UXC_NO_MEMORY",  "UXC_BAD_HANDLE",    "UXC_PROTOCOL_ERROR",
      "UXC_NOT_FOUND",  "UXC_BUFFER_TOO_SMALL", "UXC_NO_PROMPT"};
  // The status is the index, so the order of the names must follow the numeric codes.
  if (status < 0 || status >= static_cast<int>(sizeof kNames / sizeof kNames[0])) return "?";
  return kNames[status];
}

void UXCFillHeaderPacket(uint8_t out[UXC_HEADER_SIZE], int direction, uint32_t request,
                         uint32_t command, uint32_t handle, const uint32_t* id,
                         uint32_t status, uint32_t length) {
  UXCHeader h;
  // Clearing the whole struct means a null id goes out as zero words and no leftover stack bytes
  // reach the socket.
  std::memset(&h, 0, sizeof h);
  std::memcpy(h.magic, direction == UXC_DIR_DAEMON ? kDaemonMagic : kClientMagic, 4);
  h.request = request;
  h.command = command;
  h.handle = handle;
  if (id != nullptr) std::memcpy(h.id, id, sizeof h.id);
  h.status = status;
  h.length = length;
  // Fields are copied in host byte order, which suits two ends on one machine. The copy takes
  // sizeof h bytes, so UXCHeader must not outgrow UXC_HEADER_SIZE.
  std::memcpy(out, &h, sizeof h);
}

int UXCParseHeaderPacket(const uint8_t in[UXC_HEADER_SIZE], int* direction, uint32_t* request,
                         uint32_t* command, uint32_t* handle, uint32_t* id, uint32_t* status,
                         uint32_t* length) {
  UXCHeader h;
  // Copying into a local struct avoids misaligned access, since the input is a plain byte buffer.
  std::memcpy(&h, in, sizeof h);
  int dir;
  if (std::memcmp(h.magic, kClientMagic, 4) == 0) {
    dir = UXC_DIR_CLIENT;
  } else if (std::memcmp(h.magic, kDaemonMagic, 4) == 0) {
    dir = UXC_DIR_DAEMON;
  } else {
    return UXC_PROTOCOL_ERROR;
  }
  // Outputs are written only once the magic is recognised, and a null pointer skips its field.
  if (direction) *direction = dir;
  if (request) *request = h.request;
  if (command) *command = h.command;
  if (handle) *handle = h.handle;
  if (id) std::memcpy(id, h.id, sizeof h.id);
  if (status) *status = h.status;
  if (length) *length = h.length;
  return UXC_OK;
}

const char* get_prefix(void) {
  std::lock_guard<std::mutex> lock(gPathMutex);
  // The pointer stays usable after the lock is released, because Keep's strings are not removed on
  // a rebuild.
  return BuiltPaths().prefix;
}

const char* cacheparam_get_cache_dir(void) {
  std::lock_guard<std::mutex> lock(gPathMutex);
  return BuiltPaths().dir;
}

const char* cacheparam_get_cache_socket(void) {
  std::lock_guard<std::mutex> lock(gPathMutex);
  return BuiltPaths().socket;
}

const char* cacheparam_get_cache_pidfile(void) {
  std::lock_guard<std::mutex> lock(gPathMutex);
  return BuiltPaths().pidfile;
}

void cacheparam_set_CUID(const char* cuid) {
  std::lock_guard<std::mutex> lock(gPathMutex);
  std::memset(gCuid, 0, sizeof gCuid);
  // At most 63 bytes are copied, and the cleared array supplies the terminating zero.
  if (cuid != nullptr) std::strncpy(gCuid, cuid, sizeof gCuid - 1);
  gPaths.dir = nullptr;  // rebuilt, unchanged, at the next use
}

ssize_t readn(int fd, void* buffer, size_t count) {
  auto* p = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < count) {
    ssize_t n = ::read(fd, p + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // End of stream gives a short count, not -1, so callers compare the result with the full count
    // to catch both.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

ssize_t writen(int fd, const void* buffer, size_t count) {
  const auto* p = static_cast<const uint8_t*>(buffer);
  size_t done = 0;
  while (done < count) {
    ssize_t n = ::write(fd, p + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    // Unlike readn, this never answers a short count: the result is either count or -1, even if
    // part of the data has gone out.
    if (n <= 0) return -1;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(count);
}

}  // extern "C"
