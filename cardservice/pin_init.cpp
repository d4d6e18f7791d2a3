// PIN initialisation with its rules, and the creation of a credential. Both
// ask the module which access right the creation needs and authenticate the
// cardholder first when that right asks for the PIN.
#include <cstring>
#include <memory>
#include <new>

#include "auth.h"
#include "card_call.h"
#include "card_op.h"
#include "frame.h"
#include "layer.h"

namespace tl::drxh {
namespace {

constexpr uint32_t kIdMaxPinTries = 33, kIdMaxPinUnlock = 34, kIdMinimumPinLength = 35, kIdMaximumPinLength = 36,
                   kIdWeakPinAllowed = 37, kIdForceChangePin = 40;
constexpr int32_t kPinFamily = 3, kPinType = 24, kUnlockType = 25;  // module numbering
constexpr uint32_t kUnset = UINT32_MAX;

// A value the caller left at -1 takes the setting, else the default.
void Default(uint32_t* value, uint32_t id, uint32_t fallback) {
  if (*value != kUnset) return;
  uint32_t setting = 0;
  *value = ReadRegistryDWordValue(id, &setting) == DRXH_OK ? setting : fallback;
}

// The credential argument of an access-right question: family in bits 24 to
// 31, type in bits 16 to 23 (module numbering), as the module reads it.
uint32_t CredentialArgument(int32_t family, int32_t type) {
  return (static_cast<uint32_t>(family) & 0xFF) << 24 | (static_cast<uint32_t>(type) & 0xFF) << 16;
}

// One creation inside a transaction: the authentication the access right
// asks for, the module call with its card-edge recovery and, when the card
// denies access, one authentication and one more call. Logs out at the end
// when it authenticated.
class Creation {
 public:
  Creation(uint32_t handle, int32_t cnx) : handle_(handle), cnx_(cnx), t_(handle, cnx) {}
  ~Creation() {
    t_.End();
    if (authenticated_) (void)Drivers().logout(static_cast<int32_t>(handle_), kCardPin, kUsageOther, 1);
  }
  Creation(const Creation&) = delete;
  Creation& operator=(const Creation&) = delete;

  int32_t Begin() { return t_.Begin(); }
  DRXCARDContext* context() { return t_.context(); }
  HeldTransaction& transaction() { return t_; }

  // Asks the access right of creating the credential; a module without the
  // question, or a failed one, counts as right 200 (no PIN).
  int32_t AuthenticateByRule(uint32_t credential, const uint32_t* services, int32_t* rights, uint32_t* count) {
    int32_t right = -1;
    const DRXCARDFunc* module = ModuleOf(cnx_);
    if (module != nullptr && module->entries.DRXCARDGetActionAccessRight != nullptr) {
      if (DRXCodeRet(module->entries.DRXCARDGetActionAccessRight(context(), kActionCreate, credential, services,
                                                                 rights, count, &right, nullptr, nullptr)) != 0)
        right = kRightFree;
    } else {
      right = kRightFree;
    }
    if (!RightNeedsPin(right)) return DRXH_OK;
    return Authenticate(right == 205 ? 2 : 0, 0);
  }

  // The module call (call(module) answers a module code) with the card-edge
  // recovery; DRXH_NOT_AUTHENTICATED authenticates once and calls again.
  template <typename Call>
  int32_t Run(Call call) {
    DRXCARDContext* dc = context();
    int32_t rc = ModuleResult(CallWithEdgeRecovery(cnx_, dc, call));
    if (rc != DRXH_NOT_AUTHENTICATED) return rc;
    if (int32_t auth = Authenticate(0, 1); auth != 0) return auth;
    const DRXCARDFunc* module = ModuleOf(cnx_);
    return module == nullptr ? DRXH_ERROR : ModuleResult(call(*module));
  }

 private:
  // The cardholder PIN (key reference 1, usage 4, prompting allowed) between
  // a stored and a fresh context copy.
  int32_t Authenticate(int32_t cacheType, int32_t retry) {
    (void)SetDRXCARDContext(cnx_, context());
    if (int32_t rc = Drivers().authenticate(static_cast<int32_t>(handle_), kUsageOther, kCardPin, nullptr, 0, 1,
                                            cacheType, 0, retry);
        rc != 0)
      return rc;
    authenticated_ = true;
    return GetDRXCARDContext(cnx_, context());
  }

  uint32_t handle_;
  int32_t cnx_;
  HeldTransaction t_;
  bool authenticated_ = false;
};

}  // namespace
}  // namespace tl::drxh

using namespace tl::drxh;

extern "C" {

DRXH_API int32_t DRXHPinInit(DRXHCnxHandle handle, int32_t keyReference, const uint8_t* pin, uint32_t pinLength,
                             uint32_t minLength, uint32_t maxLength, uint32_t maxTries, uint32_t triesUsed,
                             uint32_t weakAllowed, uint32_t forceChange, const uint8_t* unlockKey,
                             uint32_t unlockKeyLength, uint32_t maxUnlockTries, uint32_t unlockTriesUsed) {
  if (!L().ready) return DRXH_ERROR;
  if (PinTooLong(pin, pinLength)) return DRXH_PIN_INVALID_LENGTH;
  Default(&minLength, kIdMinimumPinLength, 4);
  Default(&maxLength, kIdMaximumPinLength, 25);
  Default(&maxTries, kIdMaxPinTries, 6);
  Default(&maxUnlockTries, kIdMaxPinUnlock, 6);
  Default(&weakAllowed, kIdWeakPinAllowed, 0);
  Default(&forceChange, kIdForceChangePin, 0);
  if (triesUsed == kUnset) triesUsed = 0;
  if (unlockTriesUsed == kUnset) unlockTriesUsed = 0;
  // The tries left are the maximum less the tries used: never below zero.
  if (triesUsed > maxTries || unlockTriesUsed > maxUnlockTries) return DRXH_BAD_PARAM;
  if (pin != nullptr && (pinLength < minLength || pinLength > maxLength)) return DRXH_PIN_INVALID_LENGTH;

  int32_t cnx = -1;
  if (int32_t rc = SearchCnx(handle, nullptr, &cnx); rc != 0) return rc;
  const int32_t moduleKey = DRXHtoDRXCARDKey(keyReference);
  int32_t result = DRXH_OK;
  {
    Creation op(handle, cnx);
    if (int32_t rc = op.Begin(); rc != 0) return rc;
    if (int32_t rc = CheckAlphaPin(cnx, op.context(), pin, pinLength); rc != 0) return rc;
    const uint32_t credential = CredentialArgument(kPinFamily, moduleKey == 1 ? kPinType : kUnlockType);
    if (int32_t rc = op.AuthenticateByRule(credential, nullptr, nullptr, nullptr); rc != 0) return rc;
    DRXCARDContext* dc = op.context();
    uint32_t out = 0;
    result = op.Run([&](const DRXCARDFunc& m) {
      return m.entries.DRXCARDInitPin(dc, moduleKey, pin, pinLength, minLength, maxLength, maxTries - triesUsed,
                                      maxTries, weakAllowed, forceChange, unlockKey, unlockKeyLength,
                                      maxUnlockTries, maxUnlockTries - unlockTriesUsed, &out);
    });
    if (result == DRXH_OK && pin != nullptr) result = AuthUpdatePinCache(static_cast<int32_t>(handle), keyReference, pin, pinLength);
    if (result == DRXH_OK) result = CardContentModified(cnx);
    if (result == DRXH_OK) result = DeleteDiscoveredPINPoliciesValues(cnx);
    op.transaction().End();
  }
  if (result == DRXH_OK) (void)Drivers().logout(static_cast<int32_t>(handle), keyReference, kUsageOther, 1);
  return result;
}

DRXH_API int32_t DRXHInitCredential(DRXHCnxHandle handle, int32_t family, int32_t type, uint32_t* credential,
                                    int32_t* pairs, uint32_t count) {
  if (!L().ready) return DRXH_ERROR;
  if (credential == nullptr || pairs == nullptr || count == 0) return DRXH_BAD_PARAM;
  int32_t cnx = -1;
  if (int32_t rc = SearchCnx(handle, nullptr, &cnx); rc != 0) return rc;
  Creation op(handle, cnx);
  if (int32_t rc = op.Begin(); rc != 0) return rc;
  std::unique_ptr<uint32_t[]> services(new (std::nothrow) uint32_t[count]);
  std::unique_ptr<int32_t[]> rights(new (std::nothrow) int32_t[count]);
  if (!services || !rights) return DRXH_NO_MEMORY;
  for (uint32_t i = 0; i < count; ++i) {
    services[i] = static_cast<uint32_t>(DRXHtoDRXCARDServices(pairs[2 * i]));
    rights[i] = DRXHtoDRXCARDAccessRights(pairs[2 * i + 1]);
  }
  const int32_t moduleFamily = DRXHtoDRXCARDFamily(family), moduleType = DRXHtoDRXCARDTypes(type);
  uint32_t asked = count;
  if (int32_t rc = op.AuthenticateByRule(CredentialArgument(moduleFamily, moduleType), services.get(), rights.get(),
                                         &asked);
      rc != 0)
    return rc;
  DRXCARDContext* dc = op.context();
  uint32_t answered = count;
  int32_t result = op.Run([&](const DRXCARDFunc& m) {
    answered = count;
    return m.entries.DRXCARDInitCredential(dc, moduleFamily, moduleType, reinterpret_cast<int32_t*>(services.get()),
                                           rights.get(), &answered, credential);
  });
  if (result != DRXH_OK) return result;
  // Never more pairs than the caller gave room for.
  const uint32_t back = std::min(answered, count);
  for (uint32_t i = 0; i < back; ++i) {
    pairs[2 * i] = DRXCARDtoDRXHServices(static_cast<int32_t>(services[i]));
    pairs[2 * i + 1] = DRXCARDtoDRXHAccessRights(rights[i]);
  }
  return CardContentModified(cnx);
}

}  // extern "C"
