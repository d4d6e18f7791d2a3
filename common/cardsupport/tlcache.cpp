// The cache facade: one daemon connection per library copy, card identifiers
// and kinds turned into cache handles, client statuses into facade codes.
#include "tlcache.h"

#include <mutex>

#include "tl/paths.h"
#include "uxcache.h"

namespace {

std::mutex gFacadeMutex;
int gCacheSocket = -1;  // opened and closed under gFacadeMutex

// Small enough that a null data pointer may stand for zero bytes.
constexpr uint32_t kMaxImplicitZeros = 5;

int Socket() {
  std::lock_guard<std::mutex> lock(gFacadeMutex);
  return gCacheSocket;
}

}  // namespace

extern "C" {

const char* CacheCodeName(int code) {
  switch (code) {
    case CACHE_OK: return "CACHE_OK";
    case CACHE_NOT_FOUND: return "CACHE_NOT_FOUND";
    case CACHE_BAD_HANDLE: return "CACHE_BAD_HANDLE";
    case CACHE_BUFFER_TOO_SMALL: return "CACHE_BUFFER_TOO_SMALL";
    case CACHE_CLIENT_ERROR: return "CACHE_CLIENT_ERROR";
    case CACHE_UNKNOWN_ERROR: return "CACHE_UNKNOWN_ERROR";
    default: return "?";
  }
}

int CacheMapStatus(int status) {
  switch (status) {
    case UXC_OK: return CACHE_OK;
    case UXC_NOT_FOUND: return CACHE_NOT_FOUND;
    case UXC_BAD_HANDLE: return CACHE_BAD_HANDLE;
    case UXC_BUFFER_TOO_SMALL: return CACHE_BUFFER_TOO_SMALL;
    case UXC_BAD_PARAM:
    case UXC_NO_CONNECTION:
    case UXC_IO_ERROR:
    case UXC_CONNECT_FAILED:
    case UXC_NO_MEMORY:
    case UXC_PROTOCOL_ERROR: return CACHE_CLIENT_ERROR;
    default: return CACHE_UNKNOWN_ERROR;
  }
}

int CacheInit(void) {
  std::lock_guard<std::mutex> lock(gFacadeMutex);
  if (gCacheSocket != -1) return CACHE_OK;
  int sock = -1;
  int rc = UXCacheConnect(&sock);
  gCacheSocket = rc == UXC_OK ? sock : -1;
  // Only a root process makes a fallback folder in run/user: one not made yet
  // is asked of the daemon.
  if (rc == UXC_OK && tl::paths::PrepareUserDir().status == tl::paths::UserDirStatus::kNotMade)
    (void)UXCacheMakeUserDir(sock, nullptr);
  return CacheMapStatus(rc);
}

int CacheEnd(void) {
  std::lock_guard<std::mutex> lock(gFacadeMutex);
  int rc = UXCacheDisconnect(gCacheSocket);
  gCacheSocket = -1;
  return CacheMapStatus(rc);
}

int CacheLookupDataID(const uint8_t* cardId, uint32_t cardIdLength, int kind, uint32_t* handle) {
  if (cardId == nullptr || handle == nullptr) return CACHE_CLIENT_ERROR;
  static constexpr uint32_t kTypeOfKind[] = {UXC_TYPE_CARD, UXC_TYPE_LOGIN, UXC_TYPE_CHANGE};
  if (kind < 0 || kind > 2) return CACHE_CLIENT_ERROR;
  (void)CacheInit();  // a failed connect shows as socket -1 below
  return CacheMapStatus(UXCacheGetHandle(Socket(), cardIdLength, cardId, kTypeOfKind[kind], handle));
}

int CacheGetData(uint32_t dataId, uint32_t, const uint32_t* handle, uint8_t* buffer,
                 uint32_t* length) {
  if (handle == nullptr) return CACHE_CLIENT_ERROR;
  return CacheMapStatus(UXCacheGetData(Socket(), *handle, dataId, 0, length, buffer));
}

int CacheSetData(uint32_t dataId, uint32_t, const uint32_t* handle, const uint8_t* data,
                 uint32_t length) {
  if (handle == nullptr) return CACHE_CLIENT_ERROR;
  static const uint8_t kZeros[kMaxImplicitZeros] = {};
  if (data == nullptr && length > 0) {
    if (length > kMaxImplicitZeros) return CACHE_CLIENT_ERROR;
    data = kZeros;
  }
  return CacheMapStatus(UXCacheSetData(Socket(), *handle, dataId, 0, length, data));
}

int CacheIsDataPresent(uint32_t dataId, uint32_t, const uint32_t* handle) {
  if (handle == nullptr) return CACHE_CLIENT_ERROR;
  return CacheMapStatus(UXCacheCheckData(Socket(), *handle, dataId, 0, nullptr));
}

int CacheFree(const uint32_t* handle) {
  if (handle == nullptr) return CACHE_CLIENT_ERROR;
  return CacheMapStatus(UXCacheTypeClear(Socket(), *handle));
}

}  // extern "C"
