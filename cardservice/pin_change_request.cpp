// The PIN change through the PIN cache: the request, and the call back with
// both PINs into the card's part (pin_change.cpp).
#include "auth.h"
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

// The PIN cache's call back with both PINs; the context is the argument
// block, whose first word is the connection handle.
int32_t AuthCallBackChangePin(void* context, const uint8_t*, uint32_t, uint32_t keyRef, const uint8_t* oldPin,
                              uint32_t oldLength, const uint8_t* newPin, uint32_t newLength) {
  const auto* args = static_cast<const ChangeArguments*>(context);
  // Only the handle is read from the block. The key reference and both PINs are the ones the cache
  // passes in, so a PIN the caller left null can still arrive here.
  return ChangePinOnCard(args->handle, static_cast<int32_t>(keyRef), oldPin, oldLength, newPin, newLength);
}

// A preference object destroyed on every path.
class Request {
 public:
  Request() = default;
  ~Request() {
    // Nothing is destroyed unless Create succeeded, since object_ names no created object until
    // then.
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

}  // namespace

int32_t AuthChangePIN(uint32_t handle, int32_t keyReference, int32_t usage, const uint8_t* oldPin,
                      uint32_t oldLength, const uint8_t* newPin, uint32_t newLength) {
  int32_t cnx = -1;
  if (int32_t rc = SearchCnx(handle, nullptr, &cnx); rc != 0) return rc;
  const DRXCnx& c = L().cnx[static_cast<size_t>(cnx)];
  const bool promptAllowed = c.silent != 1;
  // With neither PIN given, the card's state and rules are checked first, so a blocked or removed
  // card ends the call before the cache is involved.
  if (oldPin == nullptr && newPin == nullptr) {
    if (int32_t rc = CheckCardBeforeChange(handle, cnx, DRXHtoDRXCARDKey(keyReference)); rc != 0) return rc;
  }
  // The preference object is given a pointer to this block, so the block has to outlive
  // ZNVChangePIN. Declared before request, it is also destroyed after it.
  ChangeArguments args{handle, keyReference, usage, oldPin, oldLength, newPin, newLength};
  Request request;
  if (int32_t rc = request.Create(); rc != 0) return DBICodeRet(rc);
  const uint32_t o = request.get();
  const uint8_t empty = 0;
  // Usages 0 to 3 pass unchanged and the rest become 4: 2 stays 2, while -1 and 7 both give 4.
  const uint32_t cacheUsage = usage >= 0 && usage <= 3 ? static_cast<uint32_t>(usage) : 4;
  const uint32_t cuidLength = c.cuidLength > 0 ? static_cast<uint32_t>(c.cuidLength) : 0;
  // rc carries the first failure down the chain: once it is nonzero the later settings are skipped
  // and the single test below returns it.
  int32_t rc = ZNVAuthSetPreferenceDWORD(o, kPrefMode, kModeAuthenticate);
  if (rc == 0) rc = ZNVAuthSetPreferenceSTR(o, kPrefEmpty, &empty, 1);
  if (rc == 0) rc = ZNVAuthSetPreferencePVOID(o, kPrefContext, &args);
  // The static_cast makes the compiler check the callback's signature before the reinterpret_cast
  // drops its type.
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
  // Without a current PIN and with prompting off, only a cached PIN can serve, so an empty cache
  // ends the call here instead of starting the change.
  if (oldPin == nullptr) {
    int32_t cached = 0;
    if (int32_t is = ZNVAuthIsCached(o, &cached); is != 0) return DBICodeRet(is);
    if (cached == 0 && !promptAllowed) return DRXH_NOT_AUTHENTICATED;
  }
  const int32_t result = DBICodeRet(ZNVChangePIN(o));
  // After a refused PIN or a blocked card the cache is flushed, so that a stale PIN is not offered
  // again. The flush's own outcome is dropped and the caller gets the change's result.
  if (result == DRXH_BAD_AUTH || result == DRXH_CARD_LOCKED) (void)AuthFlushCache(static_cast<int32_t>(handle), 0);
  return result;
}

}  // namespace tl::drxh

using namespace tl::drxh;

extern "C" {

DRXH_API int32_t DRXHPinSet(DRXHCnxHandle handle, int32_t keyReference, const uint8_t* oldPin, uint32_t oldLength,
                            const uint8_t* newPin, uint32_t newLength, uint32_t) {
  if (!L().ready) return DRXH_ERROR;
  if (handle == DRXH_NO_CONNECTION) return DRXH_BAD_PARAM;
  if (PinTooLong(oldPin, oldLength) || PinTooLong(newPin, newLength)) return DRXH_PIN_INVALID_LENGTH;
  const int32_t result = AuthChangePIN(handle, keyReference, 4, oldPin, oldLength, newPin, newLength);
  // The logout follows a successful change only, and its outcome does not alter the result.
  if (result == DRXH_OK) (void)AuthLogout(static_cast<int32_t>(handle), keyReference, 4, 1);
  return result;
}

}  // extern "C"
