// The card's part of a PIN change: the checks of both PINs against the
// card's rules, the change, and the card's PIN-must-change flag cleared.
#include "card_call.h"
#include "card_op.h"
#include "frame.h"
#include "layer.h"

namespace tl::drxh {
namespace {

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

}  // namespace

int32_t CheckCardBeforeChange(uint32_t handle, int32_t cnx, int32_t moduleKey) {
  HeldTransaction t(handle, cnx);
  if (int32_t rc = t.Begin(); rc != 0) return rc;
  DRXCARDContext* dc = t.context();
  if (int32_t rc = PinStateAllowsChange(cnx, dc, moduleKey); rc != 0) return rc;
  int32_t minLength = -1, maxLength = -1, weak = -1;
  if (int32_t rc = GetPinLenAndWeak(cnx, dc, &minLength, &maxLength, &weak, nullptr, nullptr); rc != 0) return rc;
  uint32_t force = 0;
  return GetForceChangePINatFirstUse(cnx, dc, &force);
}

int32_t ChangePinOnCard(uint32_t handle, int32_t keyReference, const uint8_t* oldPin, uint32_t oldLength,
                        const uint8_t* newPin, uint32_t newLength) {
  if (handle == DRXH_NO_CONNECTION) return DRXH_BAD_PARAM;
  int32_t cnx = -1;
  if (int32_t rc = SearchCnx(handle, nullptr, &cnx); rc != 0) return rc;
  HeldTransaction t(handle, cnx);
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
