// Card kinds and policies remembered per card: CAC and PIV card, standalone,
// clearing and unlocking allowed, and the PIN policy. A value remembered
// under the card's registry key answers without a transaction; otherwise the
// card is asked and the answer remembered.
#include <cstring>
#include <functional>
#include <memory>
#include <new>

#include "card_call.h"
#include "card_op.h"
#include "frame.h"
#include "layer.h"

namespace tl::drxh {
namespace {

constexpr uint32_t kIdPivCard = 84, kIdCacCard = 85, kIdStandalone = 89, kIdClearAllowed = 90,
                   kIdUnlockAllowed = 91;

// The card's answer: *value and *answered (false: nothing to remember); a
// module code.
using AskCard = std::function<int32_t(int32_t cnx, DRXCARDContext* dc, uint32_t* value, bool* answered)>;

// A remembered yes/no answer, or the card's (then remembered as 1 or 0).
int32_t RememberedFlag(uint32_t handle, uint32_t* out, uint32_t id, const AskCard& ask) {
  if (!L().ready) return DRXH_ERROR;
  if (out == nullptr) return DRXH_BAD_PARAM;
  *out = 0;
  int32_t cnx = -1;
  if (int32_t rc = SearchCnx(handle, nullptr, &cnx); rc != 0) return rc;
  // Without a per-card key nothing is read or written: the card answers.
  const std::string hex = CardKeyHex(cnx);
  uint32_t stored = 0;
  if (!hex.empty() && ReadDiscoveredDWordValue(hex.c_str(), id, &stored) == DRXH_OK) {
    *out = stored == 1 ? 1 : 0;
    return DRXH_OK;
  }
  uint32_t value = 0;
  bool answered = false;
  {
    HeldTransaction t(handle, cnx);
    if (int32_t rc = t.Begin(); rc != 0) return rc;
    const int32_t rc = ask(cnx, t.context(), &value, &answered);
    if (rc != 0) return ModuleResult(rc);
  }
  if (!answered) return DRXH_OK;
  *out = value;
  if (!hex.empty()) (void)WriteDiscoveredDWordValue(hex.c_str(), id, value);
  return DRXH_OK;
}

// DRXCARDIsCACCard or DRXCARDIsPIVCard: a module without it answers "no".
AskCard AskKind(bool cac) {
  return [cac](int32_t cnx, DRXCARDContext* dc, uint32_t* value, bool* answered) {
    uint32_t flag = 0;
    const int32_t rc = CallWithEdgeRecovery(cnx, dc, [&](const DRXCARDFunc& m) {
      flag = 0;
      auto entry = cac ? m.entries.DRXCARDIsCACCard : m.entries.DRXCARDIsPIVCard;
      return entry == nullptr ? 0 : entry(dc, &flag);
    });
    if (rc != 0) return rc;
    *value = flag == 1 ? 1 : 0;
    *answered = true;
    return 0;
  };
}

// The first word of the card's properties record: the standalone flag.
int32_t AskStandalone(int32_t cnx, DRXCARDContext* dc, uint32_t* value, bool* answered) {
  DRXCARD_CARD_PROPERTIES properties{};
  if (int32_t rc = ModuleCardProperties(cnx, dc, nullptr, &properties); rc != 0) return rc;
  *value = properties.standalone == 1 ? 1 : 0;
  *answered = true;
  return 0;
}

// The unlock method of the card's PIN entry (first word 1): nonzero allows
// unlocking. No such entry: no answer.
int32_t AskUnlock(int32_t cnx, DRXCARDContext* dc, uint32_t* value, bool* answered) {
  DRXCARD_CARD_PROPERTIES properties{};
  if (int32_t rc = ModuleCardProperties(cnx, dc, nullptr, &properties); rc != 0) return rc;
  const uint32_t allocated = properties.pinCount;
  if (allocated == 0 || allocated > 1024) return 0;
  std::unique_ptr<DRXCARD_PIN_INFO[]> pins(new (std::nothrow) DRXCARD_PIN_INFO[allocated]());
  if (!pins) return 0;
  DRXCARD_CARD_PROPERTIES again{};
  again.pinCount = allocated;
  again.pins = pins.get();
  const DRXCARDFunc* module = ModuleOf(cnx);
  if (module == nullptr || module->entries.DRXCARDGetCardProperties == nullptr) return DRXH_ERROR;
  if (int32_t rc = module->entries.DRXCARDGetCardProperties(dc, nullptr, nullptr, nullptr, &again, nullptr, nullptr);
      rc != 0)
    return rc;
  const uint32_t filled = std::min(again.pinCount, allocated);
  for (uint32_t i = 0; i < filled; ++i) {
    if (pins[i].one != 1) continue;
    *value = pins[i].unlockMethod != 0 ? 1 : 0;
    *answered = true;
    return 0;
  }
  return 0;
}

// A remembered PIN length is a byte's value, as the card gives it; anything
// else in the registry is not believed.
bool PinLengthInRange(uint32_t value) { return value <= 0xFF; }

}  // namespace
}  // namespace tl::drxh

using namespace tl::drxh;

extern "C" {

DRXH_API int32_t DRXHIsCACCard(DRXHCnxHandle handle, uint32_t* flag) {
  return RememberedFlag(handle, flag, kIdCacCard, AskKind(true));
}

DRXH_API int32_t DRXHIsPIVCard(DRXHCnxHandle handle, uint32_t* flag) {
  return RememberedFlag(handle, flag, kIdPivCard, AskKind(false));
}

DRXH_API int32_t DRXHIsStandaloneCard(DRXHCnxHandle handle, uint32_t* flag) {
  return RememberedFlag(handle, flag, kIdStandalone, AskStandalone);
}

DRXH_API int32_t DRXHIsClearCardAllowed(DRXHCnxHandle handle, uint32_t* flag) {
  return RememberedFlag(handle, flag, kIdClearAllowed, AskStandalone);
}

DRXH_API int32_t DRXHIsUnlockCardAllowed(DRXHCnxHandle handle, uint32_t* flag) {
  return RememberedFlag(handle, flag, kIdUnlockAllowed, AskUnlock);
}

DRXH_API int32_t DRXHGetPINPolicies(DRXHCnxHandle handle, uint32_t* minLength, uint32_t* maxLength,
                                    uint32_t* weak) {
  if (!L().ready) return DRXH_ERROR;
  if (minLength == nullptr && maxLength == nullptr && weak == nullptr) return DRXH_BAD_PARAM;
  int32_t cnx = -1;
  if (int32_t rc = SearchCnx(handle, nullptr, &cnx); rc != 0) return rc;
  const std::string hex = CardKeyHex(cnx);
  if (hex.empty()) return DRXH_OK;

  bool missing[3] = {false, false, false};
  uint32_t* outputs[3] = {minLength, maxLength, weak};
  const uint32_t ids[3] = {kIdMinPinLength, kIdMaxPinLength, kIdWeakPin};
  bool anyMissing = false;
  for (int i = 0; i < 3; ++i) {
    if (outputs[i] == nullptr) continue;
    uint32_t value = 0;
    const bool read = ReadDiscoveredDWordValue(hex.c_str(), ids[i], &value) == DRXH_OK;
    if (read && i == 2) {
      *outputs[i] = value == 1 ? 1 : 0;
    } else if (read && PinLengthInRange(value)) {
      *outputs[i] = value;
    } else {
      missing[i] = true;
      anyMissing = true;
    }
  }
  if (!anyMissing) return DRXH_OK;

  int32_t found[3] = {-1, -1, -1};
  {
    HeldTransaction t(handle, cnx);
    if (int32_t rc = t.Begin(); rc != 0) return rc;
    if (int32_t rc = GetPinLenAndWeak(cnx, t.context(), missing[0] ? &found[0] : nullptr,
                                      missing[1] ? &found[1] : nullptr, missing[2] ? &found[2] : nullptr, nullptr,
                                      nullptr);
        rc != 0)
      return rc;
  }
  for (int i = 0; i < 3; ++i)
    if (missing[i]) *outputs[i] = static_cast<uint32_t>(found[i]);
  if (minLength != nullptr) (void)WriteDiscoveredDWordValue(hex.c_str(), kIdMinPinLength, *minLength);
  if (maxLength != nullptr) (void)WriteDiscoveredDWordValue(hex.c_str(), kIdMaxPinLength, *maxLength);
  if (weak != nullptr) (void)WriteDiscoveredDWordValue(hex.c_str(), kIdWeakPin, *weak != 0 ? 1 : 0);
  return DRXH_OK;
}

}  // extern "C"
