// PIN policy checks: digits only, length bounds and weak sequences from the
// card's PIN credential (or the connection's remembered values), the same-PIN
// prevention, the force-change-at-first-use flag, and the clean-up of the
// card's discovered policy values.
#include <cstring>

#include "layer.h"

namespace tl::drxh {
namespace {

// Module numbering: PIN credentials, and the single-sign-on user names.
constexpr int32_t kPinFamily = 3, kPinType = 24;
// A card with at least one credential of this family and type is exempt from the checks that call
// UserNameExemption.
constexpr int32_t kStaticFamily = 2, kUserNameType = 53;
constexpr int32_t kAttrWeak = 212, kAttrMax = 213, kAttrMin = 214, kAttrChangeAtFirstUse = 217;

// A REG_DWORD setting with its default.
uint32_t Setting(uint32_t id, uint32_t fallback) {
  // Any failed read, not just an absent value, gives the default.
  uint32_t value = fallback;
  return ReadRegistryDWordValue(id, &value) == 0 ? value : fallback;
}

// The number of credentials of a family and type, and the first identifier.
int32_t Count(DRXCARDFunc* module, DRXCARDContext* context, int32_t family, int32_t type, uint32_t* count,
              uint32_t* first) {
  // The null test also covers later steps: CheckAlphaPin, for one, uses the module's entries only
  // after a count has succeeded.
  if (module == nullptr || module->entries.DRXCARDEnumCredentials == nullptr) return DRXH_ERROR;
  // With first given there is room for one identifier; without it n is 0 and only the count is
  // asked for.
  uint32_t id = 0, n = first != nullptr ? 1 : 0;
  int32_t rc = module->entries.DRXCARDEnumCredentials(context, family, type, first != nullptr ? &id : nullptr,
                                                      nullptr, nullptr, &n);
  if (rc == DRXCARD_BUFFERTOOSMALL && first != nullptr) {
    // More than one: the count is what matters.
    rc = 0;
  }
  if (rc != 0) return DRXCodeRet(rc);
  *count = n;
  // The identifier is meaningful only when count is 1, so callers must test the count before they
  // use it.
  if (first != nullptr) *first = id;
  return DRXH_OK;
}

// Cards with single-sign-on user-name records pass the checks at once.
int32_t UserNameExemption(DRXCARDFunc* module, DRXCARDContext* context, bool* exempt) {
  uint32_t count = 0;
  // A failed count is an error, not a missing exemption: the calling check stops and returns it.
  if (int32_t rc = Count(module, context, kStaticFamily, kUserNameType, &count, nullptr); rc != 0) return rc;
  *exempt = count > 0;
  return DRXH_OK;
}

// The byte is widened without a sign, so a value read is 0 to 255 and cannot be mistaken for the
// -1 that marks an unknown value. On failure *value is left alone.
int32_t ReadByte(DRXCARDFunc* module, DRXCARDContext* context, uint32_t credential, int32_t attribute,
                 int32_t* value) {
  if (module->entries.DRXCARDDataTypeRead == nullptr) return DRXH_ERROR;
  uint8_t byte = 0;
  uint32_t length = 1;
  if (int32_t rc = module->entries.DRXCARDDataTypeRead(context, credential, attribute, &byte, &length);
      rc != 0)
    return DRXCodeRet(rc);
  *value = byte;
  return DRXH_OK;
}

// Both entry points are optional; an absent or failing one counts as no.
bool IsCacOrPiv(DRXCARDFunc* module, DRXCARDContext* context) {
  uint32_t flag = 0;
  if (module->entries.DRXCARDIsCACCard != nullptr && module->entries.DRXCARDIsCACCard(context, &flag) == 0 &&
      flag != 0)
    return true;
  // Cleared again so that a flag left by the first call cannot decide the second.
  flag = 0;
  return module->entries.DRXCARDIsPIVCard != nullptr &&
         module->entries.DRXCARDIsPIVCard(context, &flag) == 0 && flag != 0;
}

// These indexes are shared by need[], values[] and the connection's pinPolicy, so their order must
// stay the same in all of them.
enum Value { kMin = 0, kMax = 1, kWeak = 2 };

// The policy values asked for in need[]; the connection's remembered ones,
// else the card's.
int32_t FindPolicy(int32_t cnx, DRXCARDContext* context, const bool need[3], int32_t values[3]) {
  const DRXCnx& c = L().cnx[static_cast<size_t>(cnx)];
  bool unknown = false;
  for (int i = 0; i < 3; ++i) {
    // All three are copied, but only the needed ones are tested; the caller must not use the
    // others, which may still be -1.
    values[i] = c.pinPolicy[i];
    unknown = unknown || (need[i] && values[i] == -1);
  }
  // When every needed value is remembered, the card is not asked at all. Values read further down
  // are not stored in the connection, so a later call reads them again.
  if (!unknown) return DRXH_OK;
  DRXCARDFunc* module = ModuleOf(cnx);
  uint32_t count = 0, credential = 0;
  if (int32_t rc = Count(module, context, kPinFamily, kPinType, &count, &credential); rc != 0) return rc;
  // With no PIN credential or several, no single one can give the policy, so the selected
  // container's PIN properties are used. Without a selected container the result is
  // DRXH_INVALID_ID.
  if (count != 1) {
    if (context->currentContainerLength == 0 || module->entries.DRXCARDGetPinContainerProperties == nullptr)
      return DRXH_INVALID_ID;
    uint32_t record[10] = {};
    if (int32_t rc = module->entries.DRXCARDGetPinContainerProperties(context, 0, 0, record); rc != 0)
      return DRXCodeRet(rc);
    // The record holds the maximum before the minimum, unlike values[]. All three are replaced
    // here, including remembered ones.
    values[kMin] = static_cast<int32_t>(record[7]);
    values[kMax] = static_cast<int32_t>(record[6]);
    values[kWeak] = static_cast<int32_t>(record[8]);
    return DRXH_OK;
  }
  const int32_t attributes[3] = {kAttrMin, kAttrMax, kAttrWeak};
  for (int i = 0; i < 3; ++i) {
    // Skips what was not asked for or is already remembered, so the card is read only for the
    // gaps.
    if (!need[i] || values[i] != -1) continue;
    if (int32_t rc = ReadByte(module, context, credential, attributes[i], &values[i]); rc != 0) return rc;
  }
  return DRXH_OK;
}

}  // namespace

// Weak means at most two bytes or the same step between all neighbours. "8642" has the step -2
// throughout and is weak; "2469" has +2, +2, +3 and is not. A pin longer than two bytes must not
// be null.
bool IsWeakPin(const uint8_t* pin, uint32_t length) {
  if (length <= 2) return true;
  // Steps are kept modulo 256, so a falling sequence works too: -2 is held as 254 on both sides of
  // the comparison.
  const uint8_t step = static_cast<uint8_t>(pin[1] - pin[0]);
  for (uint32_t i = 2; i < length; ++i)
    if (static_cast<uint8_t>(pin[i] - pin[i - 1]) != step) return false;
  return true;
}

int32_t CheckAlphaPin(int32_t cnx, DRXCARDContext* context, const uint8_t* pin, uint32_t length) {
  DRXCARDFunc* module = ModuleOf(cnx);
  bool exempt = false;
  if (int32_t rc = UserNameExemption(module, context, &exempt); rc != 0) return rc;
  if (exempt) return DRXH_OK;
  // Letters need both the setting, which is on by default, and a card that is neither CAC nor PIV.
  // With the setting off, the card is not asked for its kind.
  const bool alphaAllowed = Setting(kIdAlphaPinAllowed, 1) != 0 && !IsCacOrPiv(module, context);
  if (alphaAllowed || pin == nullptr) return DRXH_OK;
  for (uint32_t i = 0; i < length; ++i)
    if (pin[i] < '0' || pin[i] > '9') return DRXH_PIN_ALPHA;
  return DRXH_OK;
}

int32_t CheckSamePin(int32_t cnx, DRXCARDContext* context, const uint8_t* oldPin, uint32_t oldLength,
                     const uint8_t* newPin, uint32_t newLength) {
  bool exempt = false;
  if (int32_t rc = UserNameExemption(ModuleOf(cnx), context, &exempt); rc != 0) return rc;
  // PINs of different length cannot be equal, so this also makes newLength a valid bound for both
  // buffers in the memcmp below.
  if (exempt || Setting(kIdSamePinPrevention, 0) == 0 || oldLength != newLength || oldPin == nullptr ||
      newPin == nullptr)
    return DRXH_OK;
  // Equal PINs are reported with the invalid-length code, although their length is not at fault.
  return std::memcmp(oldPin, newPin, newLength) == 0 ? DRXH_PIN_INVALID_LENGTH : DRXH_OK;
}

// Both bounds are inclusive: with 6 and 8, a length of 5 or 9 is refused. Each value is fetched
// just before its test, so a PIN that is too short is refused without asking for the maximum. A
// null pin gets the length tests only.
int32_t CheckPinLenAndWeak(int32_t cnx, DRXCARDContext* context, const uint8_t* pin, uint32_t length,
                           int weakTest) {
  bool exempt = false;
  if (int32_t rc = UserNameExemption(ModuleOf(cnx), context, &exempt); rc != 0) return rc;
  if (exempt) return DRXH_OK;
  int32_t values[3];
  const bool needMin[3] = {true, false, false};
  if (int32_t rc = FindPolicy(cnx, context, needMin, values); rc != 0) return rc;
  // The 64-bit cast keeps the comparison signed; otherwise a negative limit would turn into a huge
  // unsigned one.
  if (static_cast<int64_t>(length) < values[kMin]) return DRXH_PIN_INVALID_LENGTH;
  const bool needMax[3] = {false, true, false};
  if (int32_t rc = FindPolicy(cnx, context, needMax, values); rc != 0) return rc;
  if (static_cast<int64_t>(length) > values[kMax]) return DRXH_PIN_INVALID_LENGTH;
  if (pin == nullptr || weakTest == 0) return DRXH_OK;
  const bool needWeak[3] = {false, false, true};
  if (int32_t rc = FindPolicy(cnx, context, needWeak, values); rc != 0) return rc;
  // The card or the remembered value can switch the weak test off with 0, even when the caller
  // asked for it.
  if (values[kWeak] == 0) return DRXH_OK;
  return IsWeakPin(pin, length) ? DRXH_PIN_WEAK : DRXH_OK;
}

int32_t GetPinLenAndWeak(int32_t cnx, DRXCARDContext* context, int32_t* minLength, int32_t* maxLength,
                         int32_t* weak, uint32_t* numericOnly, uint32_t* samePinPrevention) {
  int32_t values[3];
  const bool all[3] = {true, true, true};
  // Nothing is written to the outputs until all three values are known; each output may be null.
  if (int32_t rc = FindPolicy(cnx, context, all, values); rc != 0) return rc;
  if (minLength != nullptr) *minLength = values[kMin];
  if (maxLength != nullptr) *maxLength = values[kMax];
  if (weak != nullptr) *weak = values[kWeak];
  if (numericOnly != nullptr)
    *numericOnly = Setting(kIdAlphaPinAllowed, 1) != 0 && !IsCacOrPiv(ModuleOf(cnx), context) ? 0 : 1;
  if (samePinPrevention != nullptr) *samePinPrevention = Setting(kIdSamePinPrevention, 0);
  return DRXH_OK;
}

int32_t GetForceChangePINatFirstUse(int32_t cnx, DRXCARDContext* context, uint32_t* flag) {
  if (flag == nullptr) return DRXH_BAD_PARAM;
  *flag = 0;
  // The setting is off by default, and then the answer is 0 without any call to the card.
  if (Setting(kIdDisableCancelChangePin, 0) == 0) return DRXH_OK;
  DRXCARDFunc* module = ModuleOf(cnx);
  uint32_t count = 0, credential = 0;
  if (int32_t rc = Count(module, context, kPinFamily, kPinType, &count, &credential); rc != 0) return rc;
  // No container fallback here, unlike FindPolicy: without exactly one PIN credential the call
  // fails and the flag stays 0.
  if (count != 1) return DRXH_UNKNOWN_ID;
  int32_t value = 0;
  if (int32_t rc = ReadByte(module, context, credential, kAttrChangeAtFirstUse, &value); rc != 0) return rc;
  // Only the exact value 1 sets the flag; other values read as no.
  if (value == 1) *flag = 1;
  return DRXH_OK;
}

int32_t DeleteDiscoveredPINPoliciesValues(int32_t cnx) {
  if (cnx < 0 || static_cast<size_t>(cnx) >= L().cnx.size()) return DRXH_OK;
  const DRXCnx& c = L().cnx[static_cast<size_t>(cnx)];
  // The stored values are filed under the card's identifier, so without one there is nothing to
  // delete.
  if (c.cuidLength <= 0) return DRXH_OK;
  const std::string hex = CardHex(c.cuid, static_cast<uint32_t>(c.cuidLength));
  if (hex.empty()) return DRXH_OK;
  // Results are dropped because a value may not exist. The connection's own pinPolicy is not
  // changed.
  for (uint32_t id : {kIdMinPinLength, kIdMaxPinLength, kIdWeakPin})
    (void)DeleteDiscoveredValue(hex.c_str(), id);
  return DRXH_OK;
}

}  // namespace tl::drxh
