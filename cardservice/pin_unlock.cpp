// Unblocking the PIN: the card's unlock challenge (remembering the PIN
// policy it is checked against), the unblock with its response or a static
// code, and the change of the unlock code.
#include <cstring>

#include "auth.h"
#include "card_call.h"
#include "card_op.h"
#include "frame.h"
#include "layer.h"

namespace tl::drxh {
namespace {

constexpr int32_t kPinFamily = 3;  // module numbering
constexpr int32_t kPinType = 24;
constexpr int32_t kAttrWeakPin = 212;
constexpr int32_t kAttrMaxPinLength = 213;
constexpr int32_t kAttrMinPinLength = 214;
constexpr int32_t kAttrChangeAtFirstUse = 217;
constexpr uint32_t kCredentialRoom = 64;

// The checks of a new PIN before the card sees it: digits where only digits
// are allowed, the length bounds and the weak rule.
int32_t CheckNewPin(int32_t cnx, DRXCARDContext* dc, const uint8_t* pin, uint32_t length) {
  // An unblock may come without a new PIN, and then there is nothing to check.
  if (pin == nullptr || length == 0) return DRXH_OK;
  if (int32_t rc = CheckAlphaPin(cnx, dc, pin, length); rc != 0) return rc;
  // The final 1 is what ChangePinOnCard also passes for a new PIN; it passes 0 for the current
  // one.
  return CheckPinLenAndWeak(cnx, dc, pin, length, 1);
}

// The connection's remembered PIN policy is forgotten when it goes away.
struct ForgetPinPolicy {
  int32_t cnx;
  ~ForgetPinPolicy() {
    // The loop variable is a reference, so this writes to the connection's own slots. They go back
    // to -1, the value the challenge call also starts its policy from.
    for (int32_t& value : L().cnx[static_cast<size_t>(cnx)].pinPolicy) value = -1;
  }
};

}  // namespace

// Finds the card's PIN credential and writes a zero byte to its change-at-first-use attribute. The
// write happens only when exactly one such credential exists; none or several is still DRXH_OK,
// and count tells the caller which case it was. If the enumeration fails, count is left as it was.
int32_t ClearChangeAtFirstUse(int32_t cnx, DRXCARDContext* dc, uint32_t* count) {
  uint32_t ids[kCredentialRoom] = {};
  int32_t types[kCredentialRoom] = {}, families[kCredentialRoom] = {};
  uint32_t n = kCredentialRoom;
  int32_t rc = CallWithEdgeRecovery(cnx, dc, [&](const DRXCARDFunc& m) {
    // The module overwrites n with its answer, so the room is set again for each attempt that the
    // recovery makes.
    n = kCredentialRoom;
    return m.entries.DRXCARDEnumCredentials(dc, kPinFamily, kPinType, ids, types, families, &n);
  });
  if (rc != 0) return ModuleResult(rc);
  *count = n;
  if (n != 1) return DRXH_OK;
  const uint8_t zero = 0;
  return ModuleResult(CallWithEdgeRecovery(cnx, dc, [&](const DRXCARDFunc& m) {
    return m.entries.DRXCARDDataTypeUpdate(dc, ids[0], kAttrChangeAtFirstUse, 0xFF, &zero, 1);
  }));
}
}  // namespace tl::drxh

using namespace tl::drxh;

extern "C" {

// Reads the three policy attributes of the card's single PIN credential, stores them on the
// connection and then asks for the challenge. The policy has to outlast this call, because
// DRXHPinUnlock checks the new PIN later, in a transaction of its own.
DRXH_API int32_t DRXHUnlockGetChallenge(DRXHCnxHandle handle, int32_t keyReference, uint8_t* challenge,
                                        uint32_t* length) {
  if (!L().ready) return DRXH_ERROR;
  int32_t cnx = -1;
  if (int32_t rc = SearchCnx(handle, nullptr, &cnx); rc != 0) return rc;
  HeldTransaction t(handle, cnx);
  if (int32_t rc = t.Begin(); rc != 0) return rc;
  DRXCARDContext* dc = t.context();
  uint32_t ids[kCredentialRoom] = {};
  int32_t types[kCredentialRoom] = {}, families[kCredentialRoom] = {};
  uint32_t count = kCredentialRoom;
  int32_t rc = CallWithEdgeRecovery(cnx, dc, [&](const DRXCARDFunc& m) {
    count = kCredentialRoom;
    return m.entries.DRXCARDEnumCredentials(dc, kPinFamily, kPinType, ids, types, families, &count);
  });
  if (rc != 0) return DRXCodeRet(rc);
  // Unlike ClearChangeAtFirstUse, this call needs exactly one PIN credential, since the policy is
  // read from ids[0].
  if (count != 1) return DRXH_INVALID_ID;
  // Smallest length, weak-PIN flag, largest length, remembered in this order.
  int32_t policy[3] = {-1, -1, -1};
  const int32_t attributes[3] = {kAttrMinPinLength, kAttrWeakPin, kAttrMaxPinLength};
  for (int i = 0; i < 3; ++i) {
    uint8_t value[255] = {};
    uint32_t valueLength = sizeof value;
    rc = CallWithEdgeRecovery(cnx, dc, [&](const DRXCARDFunc& m) {
      valueLength = sizeof value;
      return m.entries.DRXCARDDataTypeRead(dc, ids[0], attributes[i], value, &valueLength);
    });
    if (rc != 0) return DRXCodeRet(rc);
    // An empty answer has no first byte to use, and a length above 255 exceeds the buffer.
    if (valueLength < 1 || valueLength > sizeof value) return DRXH_ERROR;
    // Only the first byte counts, so a remembered value lies between 0 and 255.
    policy[i] = value[0];
  }
  DRXCnx& c = L().cnx[static_cast<size_t>(cnx)];
  // The attributes were read as minimum, weak flag, maximum but are stored as minimum, maximum,
  // weak flag: a read of 4, 0, 8 is kept as 4, 8, 0. Storing waits until the three reads have
  // succeeded, so a failed read leaves the earlier policy whole.
  c.pinPolicy[0] = policy[0];
  c.pinPolicy[1] = policy[2];
  c.pinPolicy[2] = policy[1];
  rc = CallWithEdgeRecovery(cnx, dc, [&](const DRXCARDFunc& m) {
    return m.entries.DRXCARDGetUnlockChallenge(dc, DRXHtoDRXCARDKey(keyReference), challenge, length);
  });
  return DRXCodeRet(rc);
}

DRXH_API int32_t DRXHPinUnlock(DRXHCnxHandle handle, int32_t keyReference, const uint8_t* response,
                               uint32_t responseLength, const uint8_t* newPin, uint32_t newPinLength) {
  if (!L().ready) return DRXH_ERROR;
  if (PinTooLong(newPin, newPinLength)) return DRXH_PIN_INVALID_LENGTH;
  int32_t cnx = -1;
  if (int32_t rc = SearchCnx(handle, nullptr, &cnx); rc != 0) return rc;
  const int32_t moduleKey = DRXHtoDRXCARDKey(keyReference);
  int32_t result = DRXH_OK;
  // verified starts as true, so the logout below is skipped only when the card answers that the
  // PIN is not verified.
  bool unblocked = false, verified = true;
  {
    HeldTransaction t(handle, cnx);
    if (int32_t rc = t.Begin(); rc != 0) return rc;
    // Declared after Begin, so a transaction that fails to start leaves the policy for another
    // try. From here on each return forgets it, but not before CheckNewPin has run.
    ForgetPinPolicy forget{cnx};
    DRXCARDContext* dc = t.context();
    if (int32_t rc = CheckNewPin(cnx, dc, newPin, newPinLength); rc != 0) return rc;
    result = ModuleResult(CallWithEdgeRecovery(cnx, dc, [&](const DRXCARDFunc& m) {
      return m.entries.DRXCARDUnlockPin(dc, moduleKey, response, responseLength, newPin, newPinLength);
    }));
    // A failed unblock leaves without the logout and without touching the PIN cache.
    if (result != DRXH_OK) return result;
    unblocked = true;
    uint32_t count = 0;
    result = ClearChangeAtFirstUse(cnx, dc, &count);
    // count is meaningful only after DRXH_OK. With no single PIN credential the verification check
    // and the cache update are both skipped.
    if (result == DRXH_OK && count == 1) {
      const int32_t check = ModuleResult(CallWithEdgeRecovery(cnx, dc, [&](const DRXCARDFunc& m) {
        return m.entries.DRXCARDPinVerifiedCheck(dc, moduleKey, nullptr);
      }));
      verified = check != DRXH_NOT_AUTHENTICATED;
      // The cache takes the new PIN only once the card has accepted it. A failure here becomes the
      // result, though the logout below still follows.
      if (newPin != nullptr && newPinLength != 0)
        result = AuthUpdatePinCache(static_cast<int32_t>(handle), keyReference, newPin, newPinLength);
    }
  }
  // This runs after the block has closed, when the transaction object is gone. It depends on the
  // unblock, not on result, so a failure to clear the flag does not prevent it.
  if (unblocked && verified) (void)Drivers().logout(static_cast<int32_t>(handle), keyReference, kUsageOther, 1);
  return result;
}

DRXH_API int32_t DRXHStaticUnlock(DRXHCnxHandle handle, const uint8_t* code, uint32_t codeLength,
                                  const uint8_t* newPin, uint32_t newPinLength) {
  if (!L().ready) return DRXH_ERROR;
  if (PinTooLong(newPin, newPinLength)) return DRXH_PIN_INVALID_LENGTH;
  int32_t cnx = -1;
  if (int32_t rc = SearchCnx(handle, nullptr, &cnx); rc != 0) return rc;
  const DRXCARDFunc* module = ModuleOf(cnx);
  // The static unlock is an optional entry of the module. Testing for it here answers
  // DRXH_UNKNOWN_CARD before a transaction is opened.
  if (module == nullptr || module->entries.DRXCARDStaticUnlock == nullptr) return DRXH_UNKNOWN_CARD;
  HeldTransaction t(handle, cnx);
  if (int32_t rc = t.Begin(); rc != 0) return rc;
  DRXCARDContext* dc = t.context();
  if (int32_t rc = CheckNewPin(cnx, dc, newPin, newPinLength); rc != 0) return rc;
  return ModuleResult(CallWithEdgeRecovery(cnx, dc, [&](const DRXCARDFunc& m) {
    // The test is repeated on the table this attempt was handed, because the one above looked at
    // the module before the transaction began.
    if (m.entries.DRXCARDStaticUnlock == nullptr) return DRXCARD_NOTSUPPORTED;
    return m.entries.DRXCARDStaticUnlock(dc, code, codeLength, newPin, newPinLength);
  }));
}

// Neither code is checked against a length or PIN rule here: both go to the module as given, with
// the flags. The entry is optional and is tested twice, as in DRXHStaticUnlock.
DRXH_API int32_t DRXHChangeUnlockCode(DRXHCnxHandle handle, const uint8_t* code, uint32_t codeLength,
                                      const uint8_t* newCode, uint32_t newCodeLength, uint32_t flags) {
  if (!L().ready) return DRXH_ERROR;
  int32_t cnx = -1;
  if (int32_t rc = SearchCnx(handle, nullptr, &cnx); rc != 0) return rc;
  const DRXCARDFunc* module = ModuleOf(cnx);
  if (module == nullptr || module->entries.DRXCARDChangeUnlockCode == nullptr) return DRXH_UNKNOWN_CARD;
  HeldTransaction t(handle, cnx);
  if (int32_t rc = t.Begin(); rc != 0) return rc;
  DRXCARDContext* dc = t.context();
  return DRXCodeRet(CallWithEdgeRecovery(cnx, dc, [&](const DRXCARDFunc& m) {
    if (m.entries.DRXCARDChangeUnlockCode == nullptr) return DRXCARD_NOTSUPPORTED;
    return m.entries.DRXCARDChangeUnlockCode(dc, code, codeLength, newCode, newCodeLength, flags);
  }));
}

}  // extern "C"
