// Authentication: the one driver of every PIN verification (a PIN given by
// the caller, kept in the PIN cache, or typed in the cache daemon's prompt),
// the callback that checks the PIN against the card's policy and has the
// module verify it, the layer's small requests to the PIN cache, the
// PIN-verified query and the login exports.
#include <algorithm>
#include <cstring>

#include "auth.h"
#include "card_call.h"
#include "layer.h"
#include "tlerrmes.h"

namespace tl::drxh {
namespace {

constexpr int32_t kPinFamily = 3, kPinType = 24;  // module numbering
constexpr uint32_t kIdDisablePolicyBeforeCheck = 78;
constexpr int32_t kUncheckedKeyRef = 2;  // verified without policy or credential checks
constexpr int32_t kModuleOtherPin = 2;   // the module's PIN that no card command checks
constexpr uint32_t kRemovalEvent = 4;
// Cache types of the exports.
constexpr int32_t kCacheTypeLogin = 1, kCacheTypeLoginEx = 3;

// The argument block handed to the PIN cache for the verify callback: the
// driver's arguments, the connection handle first. It points at the
// caller's PIN and keeps no copy of it.
struct AuthArguments {
  int32_t handle;
  int32_t usage;
  int32_t keyRef;
  const uint8_t* pin;
  uint32_t pinLength;
  int32_t promptAllowed;
  int32_t cacheType;
  int32_t flushFlag;
  int32_t retryFlag;
};

// Refusals of a prompted PIN that the message library shows with its offer
// to try again.
bool OffersRetry(int32_t rc) {
  return rc == DRXH_PIN_WEAK || rc == DRXH_PIN_INVALID_LENGTH || rc == DRXH_PIN_ALPHA || rc == DRXH_BAD_AUTH;
}

// The module's PIN state of the key reference, with one card-edge recovery
// (the module bound anew is initialised).
ModuleAnswer ModulePinState(int32_t cnx, DRXCARDContext* dc, int32_t keyRef, uint32_t* tries) {
  return CallModule(cnx, dc, 1, [&](const DRXCARDFunc& m) {
    return Invoke<&ModuleEntries::DRXCARDPinVerifiedCheck>(m, dc, DRXHtoDRXCARDKey(keyRef), tries);
  });
}

// The PIN-cache request of one authentication, without the PIN.
int32_t BuildAuthRequest(PinRequest& request, AuthArguments* arguments, bool prompt) {
  request.Dword(kPrefMode, kModeAuthenticate)
      .Pointer(kPrefContext, arguments)
      .Pointer(kPrefCallback, reinterpret_cast<void*>(&AuthCallBackVerifyPin))
      .Dword(kPrefUsage, PinCacheUsage(arguments->usage))
      .Dword(kPrefKeyRef, static_cast<uint32_t>(arguments->keyRef))
      .Bool(kPrefPromptAllowed, prompt)
      .Dword(kPrefCacheType, static_cast<uint32_t>(arguments->cacheType));
  return request.status();
}

// Drops this process's cached PIN of one key reference of the card.
void DropCachedPin(int32_t cnx, int32_t keyRef) {
  PinRequest request(cnx);
  if (request.Dword(kPrefKeyRef, static_cast<uint32_t>(keyRef)).status() == 0)
    (void)ZNVAuthFlushCache(request.object());
}

// True when the connection's card is gone: a transaction on it says so.
bool CardGone(uint32_t handle, int32_t cnx) {
  HeldTransaction t(handle, cnx, 0);
  return t.Begin() == DRXH_REMOVED_CARD;
}

// One round of the driver: the request, the card's state when no PIN is at
// hand, and the verification. retry is set when a prompted PIN was refused
// and the user wants to try again.
int32_t AuthenticateOnce(AuthArguments* arguments, bool* retry) {
  *retry = false;
  const uint32_t handle = static_cast<uint32_t>(arguments->handle);
  int32_t cnx = -1;
  if (int32_t rc = SearchCnx(handle, nullptr, &cnx); rc != 0) return rc;
  const bool prompt = arguments->promptAllowed != 0 && L().cnx[static_cast<size_t>(cnx)].silent != 1;
  const bool given = arguments->pin != nullptr && arguments->pinLength > 0;

  PinRequest request(cnx);
  if (int32_t rc = BuildAuthRequest(request, arguments, prompt); rc != 0) return DBICodeRet(rc);
  int32_t cached = 0;
  if (int32_t rc = ZNVAuthIsCached(request.object(), &cached); rc != 0) return DBICodeRet(rc);

  if (!given && cached == 0) {
    // Look at the card first: a PIN it already holds as verified may do.
    HeldTransaction t(handle, cnx, 0);
    if (int32_t rc = t.Begin(); rc != 0) return rc;
    uint32_t tries = 0;
    const ModuleAnswer answer = ModulePinState(cnx, t.context(), arguments->keyRef, &tries);
    if (answer.refreshFailed) return answer.code;
    const int32_t state = answer.Mapped();
    if (state == DRXH_NOT_INITIALIZED || state == DRXH_CARD_LOCKED || state == DRXH_REMOVED_CARD) return state;
    (void)t.End();
    if (state == 0 && IsPinCachingAllowed() == 0) return DRXH_OK;
  }
  if (!given && cached == 0 && !prompt) return DRXH_NOT_AUTHENTICATED;

  int32_t rc = 0;
  if (given && !CardChecksPin(arguments->keyRef)) {
    // No card checks this PIN: it is verified without the PIN cache, which
    // would keep it.
    const DRXCnx& c = L().cnx[static_cast<size_t>(cnx)];
    rc = AuthCallBackVerifyPin(arguments, c.cuid, static_cast<uint32_t>(std::max(c.cuidLength, 0)),
                               static_cast<uint32_t>(arguments->keyRef), arguments->pin, arguments->pinLength);
  } else {
    if (given) {
      request.Text(kPrefPin, arguments->pin, arguments->pinLength);
      if (request.status() != 0) return DBICodeRet(request.status());
    }
    rc = DBICodeRet(ZNVAuthAuthenticate(request.object()));
    // The cache daemon closes an open prompt when the card goes away: no
    // cancel of the user's.
    if (rc == DRXH_CANCELLED && !given && CardGone(handle, cnx)) return DRXH_REMOVED_CARD;
    // A prompted PIN that no card checked does not stay.
    if (rc == 0 && !CardChecksPin(arguments->keyRef)) DropCachedPin(cnx, arguments->keyRef);
  }
  if (rc == 0) return DRXH_OK;
  if (rc == DRXH_BAD_AUTH || rc == DRXH_CARD_LOCKED) {
    (void)AuthFlushCache(arguments->handle, 0);
    (void)CardContentModified(cnx);
  }
  if (given || !prompt || !OffersRetry(rc)) return rc;
  if (TLErrMesDisplayEx(rc, 0, 1, 1, 1) != 1) return DRXH_CANCELLED;
  *retry = true;
  return rc;
}

}  // namespace

// ---- the PIN-cache request ----------------------------------------------------

PinRequest::PinRequest(int32_t cnx) {
  status_ = ZNVAuthCreatePreferenceObject(&object_);
  made_ = status_ == 0;
  static const uint8_t kEmpty[1] = {0};
  Text(kPrefEmpty, kEmpty, 1);
  if (cnx >= 0 && static_cast<size_t>(cnx) < L().cnx.size()) {
    const DRXCnx& c = L().cnx[static_cast<size_t>(cnx)];
    const uint32_t length = c.cuidLength < 0 ? 0 : static_cast<uint32_t>(c.cuidLength);
    Text(kPrefCardIdentifier, c.cuid, std::min<uint32_t>(length, sizeof c.cuid));
  }
}

PinRequest::~PinRequest() {
  if (made_) (void)ZNVAuthDestroyPreferenceObject(object_);
}

PinRequest& PinRequest::Dword(uint32_t number, uint32_t value) {
  if (status_ == 0) status_ = ZNVAuthSetPreferenceDWORD(object_, number, value);
  return *this;
}

PinRequest& PinRequest::Bool(uint32_t number, bool value) {
  if (status_ == 0) status_ = ZNVAuthSetPreferenceBOOL(object_, number, value ? 1 : 0);
  return *this;
}

PinRequest& PinRequest::Pointer(uint32_t number, void* value) {
  if (status_ == 0) status_ = ZNVAuthSetPreferencePVOID(object_, number, value);
  return *this;
}

PinRequest& PinRequest::Text(uint32_t number, const uint8_t* bytes, uint32_t length) {
  if (status_ == 0) status_ = ZNVAuthSetPreferenceSTR(object_, number, bytes, length);
  return *this;
}

uint32_t PinCacheUsage(int32_t usage) { return usage >= 0 && usage <= 3 ? static_cast<uint32_t>(usage) : 4u; }

bool CardChecksPin(int32_t keyRef) { return DRXHtoDRXCARDKey(keyRef) != kModuleOtherPin; }

// ---- the driver and its callback ------------------------------------------------

int32_t AuthAuthenticate(int32_t handle, int32_t usage, int32_t keyRef, const uint8_t* pin, uint32_t pinLength,
                         int32_t promptAllowed, int32_t cacheType, int32_t flushFlag, int32_t retryFlag) {
  // A longer PIN could not come back from the PIN cache: it is refused
  // before the card sees it.
  if (PinTooLong(pin, pinLength)) return DRXH_PIN_INVALID_LENGTH;
  AuthArguments arguments{handle, usage, keyRef, pin, pinLength, promptAllowed, cacheType, flushFlag, retryFlag};
  for (;;) {
    bool retry = false;
    const int32_t rc = AuthenticateOnce(&arguments, &retry);
    if (!retry) return rc;
  }
}

int32_t AuthCallBackVerifyPin(void* arguments, const uint8_t* cardId, uint32_t cardIdLength, uint32_t keyRef,
                              const uint8_t* pin, uint32_t pinLength) {
  (void)cardId;
  (void)cardIdLength;
  if (arguments == nullptr || pin == nullptr) return DRXH_BAD_PARAM;
  const int32_t handle = static_cast<const AuthArguments*>(arguments)->handle;
  if (handle == -1) return DRXH_BAD_PARAM;
  if (pinLength > kMaxPin) return DRXH_PIN_INVALID_LENGTH;
  int32_t cnx = -1;
  if (int32_t rc = SearchCnx(static_cast<uint32_t>(handle), nullptr, &cnx); rc != 0) return rc;
  HeldTransaction t(static_cast<uint32_t>(handle), cnx, 0);
  if (int32_t rc = t.Begin(); rc != 0) return rc;
  DRXCARDContext* dc = t.context();
  const int32_t reference = static_cast<int32_t>(keyRef);
  const int32_t moduleKey = DRXHtoDRXCARDKey(reference);
  if (reference != kUncheckedKeyRef) {
    uint32_t disabled = 0;
    if (ReadRegistryDWordValue(kIdDisablePolicyBeforeCheck, &disabled) != 0) disabled = 0;
    if (disabled == 0) {
      if (int32_t rc = CheckAlphaPin(cnx, dc, pin, pinLength); rc != 0) return rc;
      if (int32_t rc = CheckPinLenAndWeak(cnx, dc, pin, pinLength, 0); rc != 0) return rc;
    }
    uint32_t count = 0;
    const int32_t rc = CallModule(cnx, dc, 1, [&](const DRXCARDFunc& m) {
                         count = 0;
                         return Invoke<&ModuleEntries::DRXCARDEnumCredentials>(m, dc, kPinFamily, kPinType, nullptr,
                                                                              nullptr, nullptr, &count);
                       }).Mapped();
    if (rc != 0) return rc;
    if (count != 1) return DRXH_NOT_INITIALIZED;
  }
  const int32_t rc = CallModule(cnx, dc, 1, [&](const DRXCARDFunc& m) {
                       return Invoke<&ModuleEntries::DRXCARDLogin>(m, dc, moduleKey, pin, pinLength);
                     }).Mapped();
  if (rc == DRXH_BAD_AUTH || rc == DRXH_CARD_LOCKED) {
    // No half-verified state stays on the card.
    if (const DRXCARDFunc* m = ModuleOf(cnx); m != nullptr && m->entries.DRXCARDLogout != nullptr)
      (void)m->entries.DRXCARDLogout(dc, moduleKey, 1);
  }
  return rc;
}

// ---- the small requests ----------------------------------------------------------

int32_t AuthFlushCache(int32_t handle, int32_t flushFlag) {
  (void)flushFlag;
  int32_t cnx = -1;
  if (int32_t rc = SearchCnx(static_cast<uint32_t>(handle), nullptr, &cnx); rc != 0) return rc;
  PinRequest request(cnx);
  if (request.status() != 0) return DBICodeRet(request.status());
  return DBICodeRet(ZNVAuthFlushCache(request.object()));
}

int32_t AuthUpdatePinCache(int32_t handle, int32_t keyRef, const uint8_t* pin, uint32_t pinLength) {
  int32_t cnx = -1;
  if (int32_t rc = SearchCnx(static_cast<uint32_t>(handle), nullptr, &cnx); rc != 0) return rc;
  if (pin == nullptr) return DRXH_BAD_PARAM;
  if (pinLength > kMaxPin) return DRXH_PIN_INVALID_LENGTH;
  if (!CardChecksPin(keyRef)) return DRXH_OK;  // no card checked it: not kept
  PinRequest request(cnx);
  request.Dword(kPrefKeyRef, static_cast<uint32_t>(keyRef))
      .Text(kPrefPin, pin, pinLength)
      .Dword(kPrefCacheType, kCacheTypeLogin);
  if (request.status() != 0) return DBICodeRet(request.status());
  return DBICodeRet(ZNVAuthUpdateCache(request.object()));
}

int32_t AuthCardRemovalNotify(int32_t cnx) {
  if (cnx < 0) return DRXH_BAD_PARAM;
  int32_t index = -1;
  if (int32_t rc = SearchCnx(static_cast<uint32_t>(cnx), nullptr, &index); rc != 0) return rc;
  PinRequest request(index);
  request.Dword(kPrefEvent, kRemovalEvent);
  if (request.status() != 0) return DBICodeRet(request.status());
  return DBICodeRet(ZNVAuthSystemEvent(request.object()));
}

int32_t AuthIsCached(int32_t handle, int32_t usage, int32_t keyRef, int32_t* cached) {
  if (cached == nullptr) return DRXH_BAD_PARAM;
  *cached = 0;
  int32_t cnx = -1;
  if (int32_t rc = SearchCnx(static_cast<uint32_t>(handle), nullptr, &cnx); rc != 0) return rc;
  PinRequest request(cnx);
  request.Dword(kPrefUsage, PinCacheUsage(usage)).Dword(kPrefKeyRef, static_cast<uint32_t>(keyRef));
  if (request.status() != 0) return DBICodeRet(request.status());
  int32_t flag = 0;
  if (int32_t rc = ZNVAuthIsCached(request.object(), &flag); rc != 0) return DBICodeRet(rc);
  *cached = flag != 0 ? 1 : 0;
  return DRXH_OK;
}

namespace {

int32_t PinVerifiedCheck(uint32_t handle, int32_t keyRef, int32_t* tries, int32_t usage) {
  int32_t cnx = -1;
  if (SearchCnx(handle, nullptr, &cnx) == 0 && L().cnx[static_cast<size_t>(cnx)].cuidLength > 0) {
    int32_t cached = 0;
    if (int32_t rc = AuthIsCached(static_cast<int32_t>(handle), usage, keyRef, &cached); rc != 0) return rc;
    if (cached != 0) {
      // A cached PIN counts as verified.
      if (tries != nullptr) *tries = -1;
      return DRXH_OK;
    }
  }
  if (int32_t rc = SearchCnx(handle, nullptr, &cnx); rc != 0) return rc;
  HeldTransaction t(handle, cnx, 1);
  if (int32_t rc = t.Begin(); rc != 0) return rc;
  uint32_t left = 0;
  const int32_t rc = ModulePinState(cnx, t.context(), keyRef, &left).Mapped();
  if (tries != nullptr) {
    if (rc == DRXH_CARD_LOCKED) *tries = 0;
    else if (rc == 0 || rc == DRXH_NOT_AUTHENTICATED) *tries = static_cast<int32_t>(left);
  }
  return rc;
}

}  // namespace
}  // namespace tl::drxh

using namespace tl::drxh;

extern "C" {

DRXH_API int32_t DRXHAuthenticateEx(DRXHCnxHandle handle, int32_t usage, int32_t keyReference, const uint8_t* pin,
                                    uint32_t pinLength, int32_t promptAllowed, int32_t flag) {
  if (!L().ready) return DRXH_ERROR;
  if (handle == DRXH_NO_CONNECTION) return DRXH_BAD_PARAM;
  const int32_t h = static_cast<int32_t>(handle);
  const int32_t rc = AuthAuthenticate(h, usage, keyReference, pin, pinLength, promptAllowed,
                                      flag != 0 ? kCacheTypeLoginEx : kCacheTypeLogin, 0, 0);
  if (rc == 0) (void)AuthLogout(h, keyReference, usage, 1);
  TraceError("DRXHAuthenticateEx", rc);
  return rc;
}

DRXH_API int32_t DRXHAuthenticate(DRXHCnxHandle handle, int32_t usage, int32_t keyReference, const uint8_t* pin,
                                  uint32_t pinLength, int32_t promptAllowed) {
  return DRXHAuthenticateEx(handle, usage, keyReference, pin, pinLength, promptAllowed, 0);
}

DRXH_API int32_t DRXHLogin(DRXHCnxHandle handle, int32_t keyReference, const uint8_t* pin, uint32_t pinLength) {
  return DRXHAuthenticateEx(handle, 4, keyReference, pin, pinLength, 1, 0);
}

DRXH_API int32_t DRXHLocalAuthenticate(DRXHCnxHandle handle, int32_t usage, int32_t keyReference, const uint8_t* pin,
                                       uint32_t pinLength, int32_t promptAllowed) {
  if (!L().ready) return DRXH_ERROR;
  if (handle == DRXH_NO_CONNECTION) return DRXH_BAD_PARAM;
  const int32_t h = static_cast<int32_t>(handle);
  const int32_t rc = AuthAuthenticate(h, usage, keyReference, pin, pinLength, promptAllowed, kCacheTypeLogin, 1, 0);
  if (rc == 0) (void)AuthLogout(h, keyReference, usage, 1);
  TraceError("DRXHLocalAuthenticate", rc);
  return rc;
}

DRXH_API int32_t DRXHPinVerifiedCheckByContext(DRXHCnxHandle handle, int32_t keyReference, int32_t* tries,
                                               int32_t usage) {
  if (!L().ready) return DRXH_ERROR;
  const int32_t rc = PinVerifiedCheck(handle, keyReference, tries, usage);
  TraceError("DRXHPinVerifiedCheckByContext", rc);
  return rc;
}

DRXH_API int32_t DRXHPinVerifiedCheck(DRXHCnxHandle handle, int32_t keyReference, int32_t* tries) {
  return DRXHPinVerifiedCheckByContext(handle, keyReference, tries, 4);
}

DRXH_API int32_t HalvernLogin(void) { return DRXH_NOT_IMPLEMENTED; }

}  // extern "C"
