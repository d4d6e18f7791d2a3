// Logout and card events: the logout of one connection (a card reset for a
// module without logout), the logout driver that goes through the PIN cache
// (explicit: card logged out and its cached PINs dropped; internal, after an
// operation that verified the PIN: logged out only while PIN caching is on),
// the PIN cache's logout callbacks, and the card-event notice.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "auth.h"
#include "card_call.h"
#include "layer.h"
#include "tlcache.h"

namespace tl::drxh {
namespace {

// The key reference NotifyEvent logs out with on a PIN event, since the event itself carries none.
constexpr int32_t kCardPin = 1;
constexpr uint32_t kCardIdField = 255;
// Card events of DRXHNotifyEvent.
constexpr int32_t kEventDataChanged = 1, kEventPinFirst = 2, kEventPinLast = 5;

// The argument block of a logout request: the driver's arguments, the
// connection handle first.
struct LogoutArguments {
  // AuthLogout keeps this block on its stack and hands over its address, so the pointer is good
  // only until ZNVAuthAuthenticate returns.
  int32_t handle;
  int32_t keyRef;
  int32_t usage;
  int32_t internal;
};

// Connections the callbacks pass over: they can no longer reach the card.
bool Unusable(int32_t rc) {
  // Only these codes send a callback on to the next connection. Success and every other failure,
  // such as a locked card, end its search.
  return rc == DRXH_INVALID_HANDLE || rc == DRXH_READER_UNAVAILABLE || rc == DRXH_NO_SERVICE ||
         rc == DRXH_SERVICE_STOPPED;
}

bool SameCard(const DRXCnx& c, const uint8_t* cardId, uint32_t length) {
  // The negative length has to be ruled out before the cast, which would turn -1 into 4294967295.
  // With length 0 no bytes are compared, so cardId may be null then.
  return c.cuidLength >= 0 && static_cast<uint32_t>(c.cuidLength) == length &&
         (length == 0 || std::memcmp(c.cuid, cardId, length) == 0);
}

// The indexes of this process's connections to the card, in table order.
std::vector<int32_t> ConnectionsOf(const uint8_t* cardId, uint32_t length) {
  std::vector<int32_t> found;
  // A null identifier with a length cannot be compared, so it matches no connection.
  if (cardId == nullptr && length != 0) return found;
  const auto& table = L().cnx;
  for (size_t i = 0; i < table.size(); ++i)
    if (table[i].cardHandle != UINT32_MAX && SameCard(table[i], cardId, length))
      found.push_back(static_cast<int32_t>(i));
  return found;
}

// Resets the card of a connection whose module cannot log out.
int32_t ResetCard(int32_t cnx) {
  DRXCARDContext dc;
  if (int32_t rc = GetDRXCARDContext(cnx, &dc); rc != 0) return rc;
  const DRXCnx& c = L().cnx[static_cast<size_t>(cnx)];
  // The reconnect asks for the sharing and protocols held in the record, so the reset keeps the
  // connection's own terms.
  const uint32_t share = c.shared != 0 ? DRXCOM_SHARE_SHARED : DRXCOM_SHARE_EXCLUSIVE;
  const DRXCOMRESULT rc = drxcomCardReconnectProtocol(static_cast<DRXCOMCONTEXT>(dc.contextHandle),
                                                      static_cast<VirtualCardDataID>(dc.cardHandle), share,
                                                      c.protocols, 1);
  // Every reconnect failure becomes DRXH_ERROR, while a failure to get the context is returned
  // unchanged above.
  return rc == 0 ? DRXH_OK : DRXH_ERROR;
}

// Logs out through a temporary connection to each reader in turn until one
// holds the card.
int32_t LogoutThroughReaders(const uint8_t* cardId, uint32_t length, int32_t keyRef) {
  uint32_t size = 0;
  if (int32_t rc = DRXHGetReadersList(nullptr, &size); rc != 0) return rc;
  // The shortest list with a reader is one character, its terminator and the closing zero, which
  // makes 3. Anything shorter names no reader, and there is nothing to log out.
  if (size < 3) return DRXH_OK;
  std::vector<char> list;
  try {
    list.assign(size + 1, '\0');
  } catch (const std::bad_alloc&) {
    return DRXH_NO_MEMORY;
  }
  if (int32_t rc = DRXHGetReadersList(list.data(), &size); rc != 0) return rc;
  // The second call may report another size than the first. With 20 first, the buffer has 21 bytes
  // and the last index is 20; a later 30 is cut back to 20.
  list[std::min<size_t>(size, list.size() - 1)] = '\0';
  for (const char* name = list.data(); *name != '\0' && name < list.data() + size; name += std::strlen(name) + 1) {
    DRXHCnxHandle handle = DRXH_NO_CONNECTION;
    // A reader that cannot be connected, for example an empty one, is passed over and does not
    // fail the search.
    if (DRXHConnectEx(&handle, name, static_cast<uint32_t>(std::strlen(name)), 0, 1) != 0) continue;
    uint8_t id[kCardIdField] = {};
    uint32_t idLength = sizeof id;
    // idLength goes in as the buffer's capacity and comes back as the identifier's length. A
    // failed query counts as another card.
    const bool same = DRXHGetCardProperties(handle, id, &idLength, nullptr, nullptr) == 0 && idLength == length &&
                      (length == 0 || std::memcmp(id, cardId, length) == 0);
    int32_t rc = DRXH_OK;
    if (same) rc = Logout(static_cast<int32_t>(handle), keyRef, 1);
    (void)DRXHDisconnect(handle);
    // The temporary connection is closed for a match and a mismatch alike; a match then ends the
    // search with its logout's result.
    if (same) return rc;
  }
  // A card that no reader holds counts as logged out.
  return DRXH_OK;
}

}  // namespace

// Runs the module's logout inside a held transaction and falls back to ResetCard. AuthLogout and
// the callbacks both end up here; the callbacks pass table indexes as handles.
int32_t Logout(int32_t handle, int32_t keyRef, int32_t keepLoginData) {
  int32_t cnx = -1;
  if (int32_t rc = SearchCnx(static_cast<uint32_t>(handle), nullptr, &cnx); rc != 0) return rc;
  HeldTransaction t(static_cast<uint32_t>(handle), cnx, 1);
  if (int32_t rc = t.Begin(); rc != 0) return rc;
  DRXCARDContext* dc = t.context();
  const ModuleAnswer answer = CallModule(cnx, dc, 1, [&](const DRXCARDFunc& m) {
    return Invoke<&ModuleEntries::DRXCARDLogout>(m, dc, DRXHtoDRXCARDKey(keyRef),
                                                 static_cast<uint32_t>(keepLoginData));
  });
  int32_t rc = 0;
  // The code counts as the module's answer only if the refresh did not fail. The transaction is
  // ended before the reset, and the reset's result is the one returned.
  if (!answer.refreshFailed && answer.code == DRXCARD_NOTSUPPORTED) {
    // The module has no logout: the card is reset instead.
    (void)t.End();
    rc = ResetCard(cnx);
  } else {
    rc = answer.Mapped();
    (void)t.End();
  }
  // After a successful logout the card's contents are marked as modified, unless the caller keeps
  // the login data, as the internal logout does with 1.
  if (rc == 0 && keepLoginData == 0) (void)CardContentModified(cnx);
  return rc;
}

// With caching off, an explicit logout reaches the card twice: directly through Logout, then
// through the callback of the PIN cache request. If the first fails, its code is returned and the
// PIN cache is not asked.
int32_t AuthLogout(int32_t handle, int32_t keyRef, int32_t usage, int32_t internal) {
  int32_t cnx = -1;
  if (int32_t rc = SearchCnx(static_cast<uint32_t>(handle), nullptr, &cnx); rc != 0) return rc;
  // A selected application or container stays logged in.
  if (internal != 0 && L().cnx[static_cast<size_t>(cnx)].containerLength != 0) return DRXH_OK;
  if (IsPinCachingAllowed() == 0) {
    if (internal != 0) return DRXH_OK;
    if (int32_t rc = Logout(handle, keyRef, 0); rc != 0) return rc;
  }
  LogoutArguments arguments{handle, keyRef, usage, internal};
  // The handle is resolved again after the logout, so the request is built on the current index,
  // or refused if the handle is no longer valid.
  if (int32_t rc = SearchCnx(static_cast<uint32_t>(handle), nullptr, &cnx); rc != 0) return rc;
  PinRequest request(cnx);
  request.Dword(kPrefMode, kModeLogout)
      .Pointer(kPrefContext, &arguments)
      .Pointer(kPrefCallback, reinterpret_cast<void*>(internal != 0 ? &AuthCallBackInternalLogout
                                                                     : &AuthCallBackLogout))
      .Dword(kPrefKeyRef, static_cast<uint32_t>(keyRef))
      .Dword(kPrefUsage, PinCacheUsage(usage));
  // The chained setters report through status(), so one check here covers the whole request before
  // it is used.
  if (request.status() != 0) return DBICodeRet(request.status());
  return DBICodeRet(ZNVAuthAuthenticate(request.object()));
}

// Tries this process's connections in table order and drops the login data. Without a connection
// it answers DRXH_OK; if all are unusable, the last one's code.
int32_t AuthCallBackLogout(void* arguments, const uint8_t* cardId, uint32_t cardIdLength, uint32_t keyRef,
                           const uint8_t* pin, uint32_t pinLength) {
  (void)arguments;
  (void)pin;
  (void)pinLength;
  int32_t rc = DRXH_OK;
  for (int32_t cnx : ConnectionsOf(cardId, cardIdLength)) {
    rc = Logout(cnx, static_cast<int32_t>(keyRef), 0);
    if (!Unusable(rc)) return rc;
  }
  return rc;
}

// Unlike AuthCallBackLogout it keeps the login data, and when no own connection is usable it drops
// their codes and searches the readers.
int32_t AuthCallBackInternalLogout(void* arguments, const uint8_t* cardId, uint32_t cardIdLength, uint32_t keyRef,
                                   const uint8_t* pin, uint32_t pinLength) {
  (void)arguments;
  (void)pin;
  (void)pinLength;
  for (int32_t cnx : ConnectionsOf(cardId, cardIdLength)) {
    const int32_t rc = Logout(cnx, static_cast<int32_t>(keyRef), 1);
    if (!Unusable(rc)) return rc;
  }
  // LogoutThroughReaders would compare against the null pointer, so this pair is refused first.
  if (cardId == nullptr && cardIdLength != 0) return DRXH_BAD_PARAM;
  return LogoutThroughReaders(cardId, cardIdLength, static_cast<int32_t>(keyRef));
}

namespace {

// Looks a card cache handle of the record up again (-1 when the daemon has
// none).
void LookUpAgain(const DRXCnx& c, int kind, uint32_t* handle) {
  if (CacheLookupDataID(c.cuid, static_cast<uint32_t>(c.cuidLength), kind, handle) != CACHE_OK)
    *handle = UINT32_MAX;
}

int32_t NotifyEvent(const uint8_t* cardId, uint32_t length, int32_t event) {
  // The daemon's entries are freed before the records are visited, so that the lookups below do
  // not return the outdated ones.
  if (event == kEventDataChanged && cardId != nullptr) {
    for (int kind : {CACHE_KIND_CARD_DATA, CACHE_KIND_LOGIN_DATA}) {
      uint32_t handle = UINT32_MAX;
      if (CacheLookupDataID(cardId, length, kind, &handle) == CACHE_OK) (void)CacheFree(&handle);
    }
  }
  int32_t result = DRXH_OK;
  auto& table = L().cnx;
  for (size_t i = 0; i < table.size(); ++i) {
    DRXCnx& c = table[i];
    if (c.cuidLength < 0) continue;
    // A null identifier selects every record that has one. The length test comes first so that
    // memcmp stays within the stored identifier.
    if (cardId != nullptr &&
        (static_cast<uint32_t>(c.cuidLength) < length || std::memcmp(c.cuid, cardId, length) != 0))
      continue;
    const int32_t cnx = static_cast<int32_t>(i);
    if (event == kEventDataChanged) {
      LookUpAgain(c, CACHE_KIND_CARD_DATA, &c.dataCacheHandle);
      LookUpAgain(c, CACHE_KIND_LOGIN_DATA, &c.loginCacheHandle);
    } else if (event >= kEventPinFirst && event <= kEventPinLast) {
      if (IsPinCachingAllowed() != 0) {
        // The old handle is released before the lookup overwrites it.
        if (c.loginCacheHandle != UINT32_MAX) (void)CacheFree(&c.loginCacheHandle);
        LookUpAgain(c, CACHE_KIND_LOGIN_DATA, &c.loginCacheHandle);
        (void)CardContentModified(cnx);
      } else {
        result = Logout(cnx, kCardPin, 0);
      }
    } else {
      // An unknown event is refused only once a matching connection is reached; without one the
      // answer is DRXH_OK.
      return DRXH_BAD_PARAM;
    }
  }
  return result;
}

}  // namespace
}  // namespace tl::drxh

using namespace tl::drxh;

extern "C" {

// The PIN cache is flushed even after a failed logout, and the flush's own result is dropped.
// DRXHLocalLogout differs in reporting it.
DRXH_API int32_t DRXHLogoutByContext(DRXHCnxHandle handle, int32_t keyReference, int32_t usage) {
  if (!L().ready) return DRXH_ERROR;
  if (handle == DRXH_NO_CONNECTION) return DRXH_BAD_PARAM;
  const int32_t rc = AuthLogout(static_cast<int32_t>(handle), keyReference, usage, 0);
  (void)AuthFlushCache(static_cast<int32_t>(handle), 0);
  TraceError("DRXHLogoutByContext", rc);
  return rc;
}

DRXH_API int32_t DRXHLogout(DRXHCnxHandle handle, int32_t keyReference) {
  return DRXHLogoutByContext(handle, keyReference, 4);
}

DRXH_API int32_t DRXHLocalLogout(DRXHCnxHandle handle, int32_t keyReference) {
  if (!L().ready) return DRXH_ERROR;
  if (handle == DRXH_NO_CONNECTION) return DRXH_BAD_PARAM;
  const int32_t logout = AuthLogout(static_cast<int32_t>(handle), keyReference, 4, 0);
  const int32_t flush = AuthFlushCache(static_cast<int32_t>(handle), 0);
  // A failed logout is not hidden behind the flush.
  const int32_t rc = logout != 0 ? logout : flush;
  TraceError("DRXHLocalLogout", rc);
  return rc;
}

// The internal logout: no flush follows, and with PIN caching off it answers DRXH_OK and leaves
// the card logged in.
DRXH_API int32_t DRXHCardLogout(DRXHCnxHandle handle, int32_t keyReference) {
  if (!L().ready) return DRXH_ERROR;
  if (handle == DRXH_NO_CONNECTION) return DRXH_BAD_PARAM;
  const int32_t rc = AuthLogout(static_cast<int32_t>(handle), keyReference, 4, 1);
  TraceError("DRXHCardLogout", rc);
  return rc;
}

DRXH_API int32_t DRXHNotifyEvent(const uint8_t* cardId, uint32_t length, int32_t event) {
  if (!L().ready) return DRXH_ERROR;
  const int32_t rc = NotifyEvent(cardId, length, event);
  TraceError("DRXHNotifyEvent", rc);
  return rc;
}

}  // extern "C"
