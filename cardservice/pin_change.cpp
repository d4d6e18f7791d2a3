// The PIN change: the PIN cache runs the request and calls back with both
// PINs; the callback checks the new PIN against the card's rules, changes it
// on the card and clears the card's PIN-must-change flag.
#include <cstring>

#include "card_call.h"
#include "card_op.h"
#include "layer.h"
#include "pincache.h"

namespace tl::drxh {
namespace {

// The arguments of a change, handed to the PIN cache and back to the
// callback; the connection handle first.
struct ChangeArguments {
  uint32_t handle;
  int32_t keyReference;
  int32_t usage;
  const uint8_t* oldPin;
  uint32_t oldLength;
  const uint8_t* newPin;
  uint32_t newLength;
};

constexpr uint32_t kIdDisablePolicyBeforeCheck = 78;

bool Setting(uint32_t id) {
  uint32_t value = 0;
  return ReadRegistryDWordValue(id, &value) == DRXH_OK && value != 0;
}

// The PIN check a change runs before the card is touched: a PIN that was
// never set, a blocked PIN and a card that left end it.
int32_t PinStateAllowsChange(int32_t cnx, DRXCARDContext* dc, int32_t moduleKey) {
  const int32_t rc = ModuleResult(CallWithEdgeRecovery(cnx, dc, [&](const DRXCARDFunc& m) {
    return m.entries.DRXCARDPinVerifiedCheck(dc, moduleKey, nullptr);
  }));
  if (rc == DRXH_NOT_INITIALIZED || rc == DRXH_CARD_LOCKED || rc == DRXH_REMOVED_CARD || rc == DRXH_INVALID_HANDLE)
    return rc;
  return DRXH_OK;
}

// The PIN cache's call back with both PINs; the context is the argument
// block, whose first word is the connection handle.
int32_t AuthCallBackChangePin(void* context, const uint8_t*, uint32_t, uint32_t keyRef, const uint8_t* oldPin,
                              uint32_t oldLength, const uint8_t* newPin, uint32_t newLength) {
  const auto* args = static_cast<const ChangeArguments*>(context);
  return ChangePinOnCard(args->handle, static_cast<int32_t>(keyRef), oldPin, oldLength, newPin, newLength);
}

// A preference object destroyed on every path.
class Request {
 public:
  Request() = default;
  ~Request() {
    if (created_) (void)ZNVAuthDestroyPreferenceObject(object_);
  }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  int32_t Create() {
    const int32_t rc = ZNVAuthCreatePreferenceObject(&object_);
    created_ = rc == 0;
    return rc;
  }
  uint32_t get() const { return object_; }

 private:
  uint32_t object_ = 0;
  bool created_ = false;
};

// Before a change without PINs: the card's PIN must be set and not blocked,
// and its rules readable.
int32_t CheckCardBeforeChange(uint32_t handle, int32_t cnx, int32_t moduleKey) {
  CardTransaction t(handle, cnx);
  if (int32_t rc = t.Begin(); rc != 0) return rc;
  DRXCARDContext* dc = t.context();
  if (int32_t rc = PinStateAllowsChange(cnx, dc, moduleKey); rc != 0) return rc;
  int32_t minLength = -1, maxLength = -1, weak = -1;
  if (int32_t rc = GetPinLenAndWeak(cnx, dc, &minLength, &maxLength, &weak, nullptr, nullptr); rc != 0) return rc;
  uint32_t force = 0;
  return GetForceChangePINatFirstUse(cnx, dc, &force);
}

}  // namespace

int32_t AuthChangePIN(uint32_t handle, int32_t keyReference, int32_t usage, const uint8_t* oldPin,
                      uint32_t oldLength, const uint8_t* newPin, uint32_t newLength) {
  int32_t cnx = -1;
  if (int32_t rc = SearchCnx(handle, nullptr, &cnx); rc != 0) return rc;
  const DRXCnx& c = L().cnx[static_cast<size_t>(cnx)];
  const bool promptAllowed = c.silent != 1;
  if (oldPin == nullptr && newPin == nullptr) {
    if (int32_t rc = CheckCardBeforeChange(handle, cnx, DRXHtoDRXCARDKey(keyReference)); rc != 0) return rc;
  }
  ChangeArguments args{handle, keyReference, usage, oldPin, oldLength, newPin, newLength};
  Request request;
  if (int32_t rc = request.Create(); rc != 0) return DBICodeRet(rc);
  const uint32_t o = request.get();
  const uint8_t empty = 0;
  const uint32_t cacheUsage = usage >= 0 && usage <= 3 ? static_cast<uint32_t>(usage) : 4;
  const uint32_t cuidLength = c.cuidLength > 0 ? static_cast<uint32_t>(c.cuidLength) : 0;
  int32_t rc = ZNVAuthSetPreferenceDWORD(o, kPrefMode, kModeAuthenticate);
  if (rc == 0) rc = ZNVAuthSetPreferenceSTR(o, kPrefEmpty, &empty, 1);
  if (rc == 0) rc = ZNVAuthSetPreferencePVOID(o, kPrefContext, &args);
  if (rc == 0)
    rc = ZNVAuthSetPreferencePVOID(o, kPrefCallback,
                                   reinterpret_cast<void*>(static_cast<ZNVChangeCallback>(&AuthCallBackChangePin)));
  if (rc == 0) rc = ZNVAuthSetPreferenceDWORD(o, kPrefUsage, cacheUsage);
  if (rc == 0) rc = ZNVAuthSetPreferenceSTR(o, kPrefCardIdentifier, c.cuid, cuidLength);
  if (rc == 0) rc = ZNVAuthSetPreferenceDWORD(o, kPrefKeyRef, static_cast<uint32_t>(keyReference));
  if (rc == 0) rc = ZNVAuthSetPreferenceBOOL(o, kPrefPromptAllowed, promptAllowed ? 1 : 0);
  if (rc == 0 && oldPin != nullptr) rc = ZNVAuthSetPreferenceSTR(o, kPrefOldPin, oldPin, oldLength);
  if (rc == 0 && newPin != nullptr) rc = ZNVAuthSetPreferenceSTR(o, kPrefNewPin, newPin, newLength);
  if (rc != 0) return DBICodeRet(rc);
  if (oldPin == nullptr) {
    int32_t cached = 0;
    if (int32_t is = ZNVAuthIsCached(o, &cached); is != 0) return DBICodeRet(is);
    if (cached == 0 && !promptAllowed) return DRXH_NOT_AUTHENTICATED;
  }
  const int32_t result = DBICodeRet(ZNVChangePIN(o));
  if (result == DRXH_BAD_AUTH || result == DRXH_CARD_LOCKED) (void)AuthFlushCache(static_cast<int32_t>(handle), 0);
  return result;
}

int32_t ChangePinOnCard(uint32_t handle, int32_t keyReference, const uint8_t* oldPin, uint32_t oldLength,
                        const uint8_t* newPin, uint32_t newLength) {
  if (handle == DRXH_NO_CONNECTION) return DRXH_BAD_PARAM;
  int32_t cnx = -1;
  if (int32_t rc = SearchCnx(handle, nullptr, &cnx); rc != 0) return rc;
  CardTransaction t(handle, cnx);
  if (int32_t rc = t.Begin(); rc != 0) return rc;
  DRXCARDContext* dc = t.context();
  if (!Setting(kIdDisablePolicyBeforeCheck)) {
    if (int32_t rc = CheckAlphaPin(cnx, dc, oldPin, oldLength); rc != 0) return rc;
    if (int32_t rc = CheckPinLenAndWeak(cnx, dc, oldPin, oldLength, 0); rc != 0) return rc;
  }
  if (int32_t rc = CheckAlphaPin(cnx, dc, newPin, newLength); rc != 0) return rc;
  if (int32_t rc = CheckPinLenAndWeak(cnx, dc, newPin, newLength, 1); rc != 0) return rc;
  if (int32_t rc = CheckSamePin(cnx, dc, oldPin, oldLength, newPin, newLength); rc != 0) return rc;
  const int32_t moduleKey = DRXHtoDRXCARDKey(keyReference);
  if (int32_t rc = PinStateAllowsChange(cnx, dc, moduleKey); rc != 0 && rc != DRXH_INVALID_HANDLE) return rc;
  if (int32_t rc = ModuleResult(CallWithEdgeRecovery(cnx, dc, [&](const DRXCARDFunc& m) {
        return m.entries.DRXCARDPinSet(dc, moduleKey, oldPin, oldLength, newPin, newLength);
      }));
      rc != 0)
    return rc;
  if (keyReference == 2) return DRXH_OK;
  uint32_t count = 0;
  return ClearChangeAtFirstUse(cnx, dc, &count);
}

}  // namespace tl::drxh

using namespace tl::drxh;

extern "C" {

DRXH_API int32_t DRXHPinSet(DRXHCnxHandle handle, int32_t keyReference, const uint8_t* oldPin, uint32_t oldLength,
                            const uint8_t* newPin, uint32_t newLength, uint32_t) {
  if (!L().ready) return DRXH_ERROR;
  if (handle == DRXH_NO_CONNECTION) return DRXH_BAD_PARAM;
  const int32_t result = AuthChangePIN(handle, keyReference, 4, oldPin, oldLength, newPin, newLength);
  if (result == DRXH_OK) (void)AuthLogout(static_cast<int32_t>(handle), keyReference, 4, 1);
  return result;
}

}  // extern "C"
