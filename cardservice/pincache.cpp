// The PIN cache client's operations: the PIN-cache policy, PIN items in the
// cache daemon (type 4, identifier words key reference and process id, the
// PIN under the process's stored-item key), the use windows of each card and
// key reference, and the PIN prompt of the daemon (command 8).
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "layer.h"
#include "pincache.h"
#include "tl/pinentry.h"
#include "tlregistry.h"
#include "uxcache.h"

namespace tl::drxh {
namespace {

// Flags of the PIN identifier; only the key reference reaches the daemon.
constexpr uint32_t kFlagUnlimited = 1u << 31;  // cache type 1
constexpr uint32_t kFlagLifts = 1u << 30;      // cache type 3
constexpr uint32_t kFlagTwoSeconds = 1u << 29; // cache type 2
constexpr uint32_t kKeyRefBits = (1u << 29) - 1;
constexpr uint32_t kNoLimit = 0xFFFFFFFF;
constexpr uint32_t kTwoSeconds = 2;
constexpr uint32_t kPinBuffer = 64;
constexpr uint32_t kPromptReply = 128;
constexpr int kTransportTooLong = 3;  // UXCPinTransportDecrypt: the PIN does not fit the buffer
constexpr uint32_t kItemKeyBytes = 32;  // of which two-key TDEA uses 16
constexpr uint32_t kItemIvBytes = 8;

// ---- clock ------------------------------------------------------------------
std::atomic<PinCacheClock> gClock{nullptr};

uint32_t Now() {
  if (PinCacheClock clock = gClock.load()) return clock();
  return static_cast<uint32_t>(std::time(nullptr));
}

uint32_t Later(uint32_t now, uint64_t seconds) {
  return static_cast<uint32_t>(std::min<uint64_t>(now + seconds, kNoLimit));
}

// ---- process state (one mutex: policy, windows, key pieces) -----------------
struct Policy {
  uint32_t sign = 0;
  uint32_t decrypt = 0;
  uint32_t other = 0;
  uint32_t allow = 0;  // the one default of "Allow": no caching
  int32_t minutes = 5;
  bool complete = false;
};

// Use windows of one card and key reference.
struct Window {
  uint32_t expiry = 0;
  uint32_t deadline = 0;  // single-use deadline
  uint32_t stored = 0;
  bool lifted = false;    // stored with bit 30
};
using WindowKey = std::pair<std::string, uint32_t>;

struct ItemKey {
  bool drawn = false;
  pid_t pid = 0;
  uint8_t masked[kItemKeyBytes + kItemIvBytes] = {};
  uint8_t mask[kItemKeyBytes + kItemIvBytes] = {};
};

std::mutex gStateMutex;
Policy gPolicy;
std::map<WindowKey, Window> gWindows;
ItemKey gItemKey;

// ---- the client's own daemon connection -------------------------------------
std::mutex gSocketMutex;
int gSocket = -1;
bool gToldNotCached = false;  // since the daemon last answered (gSocketMutex)

int32_t MapStatus(int status) {
  switch (status) {
    case UXC_OK:
      return kZnvOk;
    case UXC_NO_CONNECTION:
    case UXC_IO_ERROR:
    case UXC_CONNECT_FAILED:
    case UXC_PROTOCOL_ERROR:
      return kZnvNoDaemon;
    case UXC_NO_MEMORY:
      return kZnvNoMemory;
    case UXC_BAD_HANDLE:
    case UXC_NOT_FOUND:
      return kZnvNotFound;
    case UXC_BUFFER_TOO_SMALL:
      return kZnvBufferTooSmall;
    default:
      return kZnvFailure;
  }
}

struct CardId {
  uint8_t bytes[kMaxCardIdentifier] = {};
  uint32_t length = 0;
};

// Whether a cache daemon answers now: a connection of its own, made and
// closed (the one kept may be to a daemon that has ended since).
bool DaemonRuns() {
  int sock = -1;
  if (UXCacheConnect(&sock) != UXC_OK) return false;
  close(sock);
  return true;
}

// The line where a prompt or the PIN cache needed the daemon and none answers.
void SayNotRunning(const char* what) {
  std::fprintf(stderr, "libdrxhat: %s: the cache daemon tlcached is not running\n", what);
}

// Holds the socket mutex for a sequence of exchanges with the daemon.
class DaemonLink {
 public:
  DaemonLink() : lock_(gSocketMutex) {}
  int32_t Connect() {
    if (gSocket >= 1) return kZnvOk;
    int sock = -1;
    if (int status = UXCacheConnect(&sock); status != UXC_OK) return MapStatus(status);
    gSocket = sock;
    gToldNotCached = false;
    return kZnvOk;
  }
  int sock() const { return gSocket; }
  // The card's entry of PIN items (the connect's own result is ignored).
  int32_t Handle(const CardId& card, uint32_t* handle) {
    (void)Connect();
    return Result(UXCacheGetHandle(gSocket, card.length, card.bytes, UXC_TYPE_PIN, handle));
  }
  // A transfer that failed or fell out of step leaves the socket unusable:
  // it is closed so that the next request reconnects.
  int32_t Result(int status) {
    if (status == UXC_IO_ERROR || status == UXC_PROTOCOL_ERROR) Close();
    return MapStatus(status);
  }
  void Close() {
    if (gSocket >= 1) (void)UXCacheDisconnect(gSocket);
    gSocket = -1;
  }

 private:
  std::lock_guard<std::mutex> lock_;
};

// ---- reading a request ------------------------------------------------------
// A PIN buffer wiped on every path.
struct Pin {
  uint8_t bytes[kPinBuffer] = {};
  uint32_t length = 0;
  Pin() = default;
  Pin(const Pin&) = delete;
  Pin& operator=(const Pin&) = delete;
  ~Pin() { Clear(); }
  void Clear() {
    OPENSSL_cleanse(bytes, sizeof bytes);
    length = 0;
  }
};

bool Dword(uint32_t object, uint32_t number, uint32_t* value) {
  return ZNVAuthGetPreferenceDWORD(object, number, value) == kZnvOk;
}
bool Bool(uint32_t object, uint32_t number, int32_t* value) {
  return ZNVAuthGetPreferenceBOOL(object, number, value) == kZnvOk;
}
bool Pvoid(uint32_t object, uint32_t number, void** value) {
  return ZNVAuthGetPreferencePVOID(object, number, value) == kZnvOk;
}

// The card identifier: 1 to 64 bytes, else -9.
int32_t ReadCardId(uint32_t object, CardId* card) {
  card->length = sizeof card->bytes;
  if (ZNVAuthGetPreferenceSTR(object, kPrefCardIdentifier, card->bytes, &card->length) != kZnvOk ||
      card->length == 0)
    return kZnvFailure;
  return kZnvOk;
}

// A PIN preference: length 0 when missing or empty; a PIN over the limit is
// refused (and not kept in the buffer).
int32_t ReadPin(uint32_t object, uint32_t number, Pin* pin) {
  pin->length = sizeof pin->bytes;
  int32_t rc = ZNVAuthGetPreferenceSTR(object, number, pin->bytes, &pin->length);
  if (rc == kZnvBufferTooSmall || (rc == kZnvOk && pin->length > kMaxCachedPin)) {
    pin->Clear();
    return DRXH_PIN_INVALID_LENGTH;
  }
  if (rc != kZnvOk) pin->length = 0;
  return kZnvOk;
}

uint32_t Identifier(uint32_t keyRef, uint32_t cacheType) {
  keyRef &= kKeyRefBits;
  switch (cacheType) {
    case kCacheTypeUnlimited:
      return keyRef | kFlagUnlimited;
    case kCacheTypeTwoSeconds:
      return keyRef | kFlagTwoSeconds;
    case kCacheTypeLiftsLimit:
      return keyRef | kFlagLifts;
    default:
      return keyRef;
  }
}

uint32_t CacheType(uint32_t object) {
  uint32_t type = kCacheTypeNone;
  (void)Dword(object, kPrefCacheType, &type);
  return type;
}

WindowKey KeyOf(const CardId& card, uint32_t identifier) {
  return {std::string(reinterpret_cast<const char*>(card.bytes), card.length), identifier & kKeyRefBits};
}

uint32_t ProcessWord() { return static_cast<uint32_t>(getpid()); }

// ---- policy -------------------------------------------------------------------
Policy SystemPolicyUpdate() {
  std::lock_guard<std::mutex> lock(gStateMutex);
  if (gPolicy.complete) return gPolicy;
  gPolicy.sign = gPolicy.decrypt = gPolicy.other = 0;
  RegKey key;
  if (!key.Open(String(kIdPinPolicyKey))) return gPolicy;
  uint32_t minutes = static_cast<uint32_t>(gPolicy.minutes);
  const std::string allow = String(kIdAllow);
  const std::pair<const char*, uint32_t*> values[] = {
      {"Sign", &gPolicy.sign}, {"Decrypt", &gPolicy.decrypt}, {"Other", &gPolicy.other},
      {allow.c_str(), &gPolicy.allow}, {"Minutes", &minutes}};
  size_t read = 0;
  for (const auto& [name, out] : values) {
    uint32_t type = 0, value = 0, size = sizeof value;
    if (tlRegQueryValueEx(key.get(), name, nullptr, &type, &value, &size) != ERROR_SUCCESS || type != REG_DWORD)
      break;
    *out = value;
    ++read;
  }
  gPolicy.minutes = static_cast<int32_t>(minutes);
  gPolicy.complete = read == std::size(values);
  return gPolicy;
}

// ---- stored-item key ----------------------------------------------------------
// The process's key and IV, drawn once from the CSPRNG (again in a child
// after fork) and kept masked; false when no random bytes can be had.
bool StoredItemKey(uint8_t key[16], uint8_t iv[kItemIvBytes]) {
  std::lock_guard<std::mutex> lock(gStateMutex);
  ItemKey& k = gItemKey;
  if (!k.drawn || k.pid != getpid()) {
    uint8_t material[sizeof k.masked];
    if (RAND_bytes(material, sizeof material) != 1 || RAND_bytes(k.mask, sizeof k.mask) != 1) {
      OPENSSL_cleanse(material, sizeof material);
      return false;
    }
    for (size_t i = 0; i < sizeof material; ++i) k.masked[i] = material[i] ^ k.mask[i];
    OPENSSL_cleanse(material, sizeof material);
    k.drawn = true;
    k.pid = getpid();
  }
  const uint8_t low = static_cast<uint8_t>(getpid());
  for (size_t i = 0; i < 16; ++i) key[i] = k.masked[i] ^ k.mask[i] ^ low;
  for (size_t i = 0; i < kItemIvBytes; ++i) iv[i] = k.masked[kItemKeyBytes + i] ^ k.mask[kItemKeyBytes + i];
  return true;
}

// ---- use windows ----------------------------------------------------------------
uint32_t SingleUseDeadline(uint32_t identifier, uint32_t now) {
  if (identifier & kFlagUnlimited) return kNoLimit;
  if (identifier & kFlagTwoSeconds) return Later(now, kTwoSeconds);
  return 0;
}

void RecordStore(const WindowKey& key, uint32_t identifier, int32_t minutes) {
  std::lock_guard<std::mutex> lock(gStateMutex);
  const uint32_t now = Now();
  Window& w = gWindows[key];
  w.stored = now;
  w.expiry = minutes < 0 ? kNoLimit : Later(now, static_cast<uint64_t>(minutes) * 60);
  w.deadline = SingleUseDeadline(identifier, now);
  w.lifted = (identifier & kFlagLifts) != 0;
}

void RecordFetch(const WindowKey& key, uint32_t identifier) {
  std::lock_guard<std::mutex> lock(gStateMutex);
  if (auto it = gWindows.find(key); it != gWindows.end())
    it->second.deadline = SingleUseDeadline(identifier, Now());
}

bool InsideWindows(const WindowKey& key, uint32_t identifier) {
  std::lock_guard<std::mutex> lock(gStateMutex);
  auto it = gWindows.find(key);
  if (it == gWindows.end()) return false;
  const Window& w = it->second;
  const uint32_t now = Now();
  if (now > w.expiry || now < w.stored) return false;
  if ((identifier & (kFlagUnlimited | kFlagTwoSeconds)) != 0 && !w.lifted && w.deadline != kNoLimit &&
      now > w.deadline)
    return false;
  return true;
}

void ForgetWindows(const CardId& card, bool oneKey, uint32_t keyRef) {
  std::lock_guard<std::mutex> lock(gStateMutex);
  const std::string id(reinterpret_cast<const char*>(card.bytes), card.length);
  for (auto it = gWindows.begin(); it != gWindows.end();)
    it = it->first.first == id && (!oneKey || it->first.second == (keyRef & kKeyRefBits)) ? gWindows.erase(it)
                                                                                          : std::next(it);
}

// ---- items ------------------------------------------------------------------------
int32_t PutCredential(const CardId& card, uint32_t identifier, const uint8_t* pin, uint32_t pinLength) {
  if (pinLength == 0 || pinLength > kMaxCachedPin) return DRXH_PIN_INVALID_LENGTH;
  DaemonLink link;
  uint32_t handle = 0;
  if (int32_t rc = link.Handle(card, &handle); rc != kZnvOk) {
    // Said once until the daemon answers again: every verification would say it.
    if (rc == kZnvNoDaemon && !gToldNotCached && !DaemonRuns()) {
      SayNotRunning("the PIN is not cached");
      gToldNotCached = true;
    }
    return rc;
  }
  uint8_t item[kPinBuffer];
  uint32_t itemLength = sizeof item;
  uint8_t key[16], iv[kItemIvBytes];
  bool encrypted = StoredItemKey(key, iv) && UXCPinItemEncrypt(key, iv, pin, pinLength, item, &itemLength) == 0;
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(iv, sizeof iv);
  if (!encrypted) return kZnvNoMemory;
  int32_t rc = link.Result(
      UXCacheSetData(link.sock(), handle, identifier & kKeyRefBits, ProcessWord(), itemLength, item));
  OPENSSL_cleanse(item, sizeof item);
  if (rc == kZnvOk) RecordStore(KeyOf(card, identifier), identifier, SystemPolicyUpdate().minutes);
  return rc;
}

// The cached PIN when the windows allow it; pin->length stays 0 otherwise.
void FetchCredential(const CardId& card, uint32_t identifier, Pin* pin) {
  const WindowKey key = KeyOf(card, identifier);
  uint8_t item[kPinBuffer];
  uint32_t itemLength = sizeof item;
  {
    DaemonLink link;
    uint32_t handle = 0;
    if (link.Handle(card, &handle) != kZnvOk || !InsideWindows(key, identifier)) return;
    if (link.Result(UXCacheGetData(link.sock(), handle, identifier & kKeyRefBits, ProcessWord(), &itemLength,
                                   item)) != kZnvOk)
      return;
  }
  RecordFetch(key, identifier);
  uint8_t itemKey[16], iv[kItemIvBytes];
  pin->length = sizeof pin->bytes;
  bool ok = StoredItemKey(itemKey, iv) &&
            UXCPinItemDecrypt(itemKey, iv, item, itemLength, pin->bytes, &pin->length) == 0 &&
            pin->length <= kMaxCachedPin;
  OPENSSL_cleanse(itemKey, sizeof itemKey);
  OPENSSL_cleanse(iv, sizeof iv);
  OPENSSL_cleanse(item, sizeof item);
  if (!ok) pin->Clear();
}

// Is the item of the request's card and key reference usable?
bool Lookup(uint32_t object) {
  CardId card;
  if (ReadCardId(object, &card) != kZnvOk) return false;
  uint32_t keyRef = 0;
  if (!Dword(object, kPrefKeyRef, &keyRef)) {
    DaemonLink link;
    uint32_t handle = 0;
    (void)link.Handle(card, &handle);
    return false;
  }
  const uint32_t identifier = Identifier(keyRef, CacheType(object));
  DaemonLink link;
  uint32_t handle = 0;
  if (link.Handle(card, &handle) != kZnvOk) return false;
  if (!InsideWindows(KeyOf(card, identifier), identifier)) return false;
  return link.Result(UXCacheCheckData(link.sock(), handle, identifier & kKeyRefBits, ProcessWord(), nullptr)) ==
         kZnvOk;
}

// ---- authentication ---------------------------------------------------------------
int32_t AuthenticateWithAllInfo(uint32_t object) {
  const uint32_t cacheType = CacheType(object);
  void* context = nullptr;
  if (!Pvoid(object, kPrefContext, &context)) return kZnvFailure;
  uint32_t mode = kModeAuthenticate, keyRef = 0;
  (void)Dword(object, kPrefMode, &mode);
  (void)Dword(object, kPrefKeyRef, &keyRef);
  CardId card;
  if (int32_t rc = ReadCardId(object, &card); rc != kZnvOk) return rc;
  void* callback = nullptr;
  if (mode != kModeAuthenticate) {
    {
      DaemonLink link;
      (void)link.Connect();
    }
    if (!Pvoid(object, kPrefCallback, &callback) || callback == nullptr) return kZnvFailure;
    return reinterpret_cast<ZNVVerifyCallback>(callback)(context, card.bytes, card.length, keyRef, nullptr, 0);
  }
  Pin pin;
  if (int32_t rc = ReadPin(object, kPrefPin, &pin); rc != kZnvOk) return rc;
  const uint32_t identifier = Identifier(keyRef, cacheType);
  if (pin.length == 0) FetchCredential(card, identifier, &pin);
  if (pin.length == 0) return kZnvFailure;
  uint32_t usage = 0;
  if (!Dword(object, kPrefUsage, &usage) || !Pvoid(object, kPrefCallback, &callback) || callback == nullptr)
    return kZnvFailure;
  const Policy policy = SystemPolicyUpdate();
  const int32_t rc =
      reinterpret_cast<ZNVVerifyCallback>(callback)(context, card.bytes, card.length, keyRef, pin.bytes, pin.length);
  if (rc == kZnvOk && policy.allow != 0) (void)PutCredential(card, identifier, pin.bytes, pin.length);
  return rc;
}

// The daemon's answer to the prompt request: the cancel reply (cancel,
// time-out, card removed) is no PIN; no prompt for this process, or no
// daemon to show one, is no prompt; a transfer that failed is the daemon's.
int32_t PromptResult(int status) {
  switch (status) {
    case UXC_OK: return kZnvOk;
    case UXC_BAD_PARAM: return kZnvNoPin;
    case UXC_NO_PROMPT:
    case UXC_CONNECT_FAILED:
    case UXC_NO_CONNECTION: return kZnvNoPrompt;
    default: return kZnvNoDaemon;
  }
}

// Asks the daemon for the PIN prompt and verifies the PIN typed in it. A
// process without a display is asked on its terminal: in the background
// there it waits, stopped as by a read, until it is in the foreground; one
// that cannot be stopped is not asked.
int32_t PromptAndAuthenticate(uint32_t object) {
  uint8_t reply[kPromptReply];
  uint32_t replyLength = sizeof reply;
  int status = UXC_CONNECT_FAILED;
  std::string why;
  if (!tl::pinprompt::EnvironmentHasDisplay() &&
      tl::pinprompt::AwaitForeground(&why) == tl::pinprompt::Foreground::kCannotStop) {
    std::fprintf(stderr, "libdrxhat: no PIN prompt: %s\n", why.c_str());
    status = UXC_NO_PROMPT;
  } else {
    DaemonLink link;
    if (link.Connect() == kZnvOk) status = UXCacheGetInfo(link.sock(), 1, ProcessWord(), &replyLength, reply);
    if (status == UXC_NO_PROMPT)
      std::fprintf(stderr,
                   "libdrxhat: no PIN prompt: the cache daemon tlcached showed no prompt for this process (no "
                   "display or terminal it may use, or this user's prompts are at their limit); its log says "
                   "which\n");
    else if (MapStatus(status) == kZnvNoDaemon && !DaemonRuns())
      SayNotRunning("no PIN prompt");
  }
  Pin pin;
  int32_t rc = PromptResult(status);
  if (rc == kZnvOk) {
    pin.length = sizeof pin.bytes;
    const int decrypted = UXCPinTransportDecrypt(ProcessWord(), reply, replyLength, pin.bytes, &pin.length);
    if (decrypted == kTransportTooLong || (decrypted == 0 && pin.length > kMaxCachedPin))
      rc = DRXH_PIN_INVALID_LENGTH;
    else if (decrypted != 0 || pin.length < 1)
      rc = kZnvNoDaemon;
  }
  OPENSSL_cleanse(reply, sizeof reply);
  if (rc != kZnvOk) {
    pin.Clear();
    // Also closes the socket, discarding whatever came with the failure.
    (void)ZNVAuthFlushCache(object);
    return rc;
  }
  rc = ZNVAuthSetPreferenceSTR(object, kPrefPin, pin.bytes, pin.length);
  pin.Clear();
  if (rc == kZnvOk) rc = AuthenticateWithAllInfo(object);
  (void)ZNVAuthSetPreferenceSTR(object, kPrefPin, nullptr, 0);
  return rc;
}

}  // namespace

int32_t ZNVAuthIsCached(uint32_t object, int32_t* cached) {
  if (cached == nullptr) return kZnvNullPointer;
  *cached = 0;
  const Policy policy = SystemPolicyUpdate();
  uint32_t usage = 0;
  if (!Dword(object, kPrefUsage, &usage)) return kZnvOk;
  const bool allowed = (usage == kUsageSignature && policy.sign != 0) ||
                       (usage == kUsageDecryption && policy.decrypt != 0) || (usage == kUsageOther && policy.other != 0);
  if (allowed && Lookup(object)) *cached = 1;
  return kZnvOk;
}

int32_t ZNVAuthAuthenticate(uint32_t object) {
  uint32_t mode = kModeAuthenticate;
  (void)Dword(object, kPrefMode, &mode);
  if (mode != kModeAuthenticate) return AuthenticateWithAllInfo(object);

  uint32_t given = 0;
  if (ZNVAuthGetPreferenceSTR(object, kPrefPin, nullptr, &given) == kZnvBufferTooSmall && given > 0) {
    const int32_t rc = AuthenticateWithAllInfo(object);
    (void)ZNVAuthSetPreferenceSTR(object, kPrefPin, nullptr, 0);
    return rc;
  }

  const Policy policy = SystemPolicyUpdate();
  int32_t promptAllowed = 1;
  (void)Bool(object, kPrefPromptAllowed, &promptAllowed);
  if (policy.allow != 0) {
    int32_t cached = 0;
    (void)ZNVAuthIsCached(object, &cached);
    if (cached != 0) {
      const int32_t rc = AuthenticateWithAllInfo(object);
      if (rc == kZnvOk) return rc;
      (void)ZNVAuthFlushCache(object);
      if (promptAllowed == 0) return rc;
    }
  }
  if (promptAllowed == 0) return kZnvFailure;
  void* callback = nullptr;
  if (!Pvoid(object, kPrefCallback, &callback) || callback == nullptr) return kZnvFailure;
  int32_t again = 0;
  if (Bool(object, kPrefLookAgain, &again) && again != 0 && Lookup(object)) return AuthenticateWithAllInfo(object);
  return PromptAndAuthenticate(object);
}

int32_t ZNVChangePIN(uint32_t object) {
  const Policy policy = SystemPolicyUpdate();
  Pin oldPin, newPin;
  if (int32_t rc = ReadPin(object, kPrefOldPin, &oldPin); rc != kZnvOk) return rc;
  if (int32_t rc = ReadPin(object, kPrefNewPin, &newPin); rc != kZnvOk) return rc;
  if (oldPin.length == 0 || newPin.length == 0) return kZnvNoPinChange;
  void* context = nullptr;
  void* callback = nullptr;
  CardId card;
  uint32_t usage = 0;
  if (!Pvoid(object, kPrefContext, &context) || ReadCardId(object, &card) != kZnvOk ||
      !Dword(object, kPrefUsage, &usage) || !Pvoid(object, kPrefCallback, &callback) || callback == nullptr)
    return kZnvFailure;
  uint32_t keyRef = 0;
  (void)Dword(object, kPrefKeyRef, &keyRef);
  // The lengths as stored: a PIN may hold a zero byte.
  const int32_t rc = reinterpret_cast<ZNVChangeCallback>(callback)(context, card.bytes, card.length, keyRef,
                                                                   oldPin.bytes, oldPin.length, newPin.bytes,
                                                                   newPin.length);
  if (rc != kZnvOk) return rc;
  if (policy.allow != 0) (void)PutCredential(card, Identifier(keyRef, CacheType(object)), newPin.bytes, newPin.length);
  return kZnvOk;
}

int32_t ZNVAuthUpdateCache(uint32_t object) {
  CardId card;
  if (int32_t rc = ReadCardId(object, &card); rc != kZnvOk) return rc;
  uint32_t keyRef = 0;
  if (!Dword(object, kPrefKeyRef, &keyRef)) return kZnvFailure;
  Pin pin;
  if (int32_t rc = ReadPin(object, kPrefPin, &pin); rc != kZnvOk) return rc;
  if (pin.length == 0) return kZnvFailure;
  return PutCredential(card, Identifier(keyRef, CacheType(object)), pin.bytes, pin.length);
}

int32_t ZNVAuthFlushCache(uint32_t object) {
  CardId card;
  if (ReadCardId(object, &card) != kZnvOk) return kZnvOk;
  uint32_t keyRef = 0;
  const bool oneKey = Dword(object, kPrefKeyRef, &keyRef);
  int32_t rc = kZnvOk;
  {
    DaemonLink link;
    if (oneKey) {
      uint32_t handle = 0;
      rc = link.Handle(card, &handle);
      if (rc == kZnvOk) rc = MapStatus(UXCacheClearData(link.sock(), handle, keyRef & kKeyRefBits, ProcessWord()));
    } else {
      (void)link.Connect();
      rc = MapStatus(UXCacheClear(link.sock(), card.length, card.bytes, UXC_TYPE_PIN));
    }
    link.Close();
  }
  ForgetWindows(card, oneKey, keyRef);
  return rc;
}

int32_t ZNVAuthSystemEvent(uint32_t object) { return ZNVAuthFlushCache(object); }

void SetPinCacheClock(PinCacheClock clock) { gClock.store(clock); }

void ResetPinCacheState() {
  {
    DaemonLink link;
    link.Close();
  }
  std::lock_guard<std::mutex> lock(gStateMutex);
  gPolicy = Policy{};
  gWindows.clear();
  OPENSSL_cleanse(&gItemKey, sizeof gItemKey);
  gItemKey = ItemKey{};
}

}  // namespace tl::drxh
