// Pieces the card-property, PIN and key members share.
#pragma once

#include <string>

#include "layer.h"

namespace tl::drxh {

// Before a change without PINs: the card's PIN must be set and not blocked
// (DRXH_NOT_INITIALIZED, DRXH_CARD_LOCKED), the card present and its PIN
// rules readable; one transaction.
int32_t CheckCardBeforeChange(uint32_t handle, int32_t cnx, int32_t moduleKey);

// A module call's answer as a layer code: a layer code (a failed card-edge
// refresh) passes, a module or PC/SC-layer code is mapped.
inline int32_t ModuleResult(int32_t rc, CallSite where = CallSite::Here()) {
  return rc <= DRXH_ERROR && rc > -19000 ? rc : DRXCodeRet(rc, where);
}

// A card identifier longer than this has no per-card key (128-byte hex text).
inline constexpr int32_t kMaxHexCuid = 63;

// The connection's card as upper-case hex text for its per-card key; empty
// when the identifier is empty or too long for one.
std::string CardKeyHex(int32_t cnx);

// The module's card properties (strings and properties records, each may be
// null) with one card-edge recovery; the module's code, DRXH_ERROR for a
// module without the entry point.
int32_t ModuleCardProperties(int32_t cnx, DRXCARDContext* dc, DRXCARD_CARD_STRINGS* strings,
                             DRXCARD_CARD_PROPERTIES* properties);

// Lists the card's PIN credentials (*count) and, when there is exactly one,
// writes its PIN-must-change attribute back as 0; a layer code.
int32_t ClearChangeAtFirstUse(int32_t cnx, DRXCARDContext* dc, uint32_t* count);

// The card's part of a PIN change, which the PIN cache calls back with both
// PINs: the checks of both PINs, the change and the cleared PIN-must-change
// flag, in one transaction; a layer code.
int32_t ChangePinOnCard(uint32_t handle, int32_t keyReference, const uint8_t* oldPin, uint32_t oldLength,
                        const uint8_t* newPin, uint32_t newLength);

// The PIN change through the PIN cache (it calls ChangePinOnCard back with
// both PINs); a wrong current PIN or a blocked PIN drops the card's cached
// PINs. Without both PINs: DRXH_CANCELLED (no change prompt), or
// DRXH_NOT_AUTHENTICATED on a silent connection with nothing cached.
int32_t AuthChangePIN(uint32_t handle, int32_t keyReference, int32_t usage, const uint8_t* oldPin,
                      uint32_t oldLength, const uint8_t* newPin, uint32_t newLength);

}  // namespace tl::drxh
