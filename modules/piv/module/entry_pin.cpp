// PIN entry points of the PIV module: only reference 1 (the PIV Card
// Application PIN, key reference 80) reaches the card; reference 2 is
// accepted on login, change and logout without any command.
#include <cstring>

#include "entry.h"
#include "gscv2pin.h"

using namespace tl::piv;
using tl::piv::entry::Prologue;

namespace {

// Length of a formatted PIN or code. Every PinField has this size, and the PIV commands are given
// it as the length instead of the caller's own.
constexpr uint32_t kPinField = 8;
constexpr int32_t kCardPin = 1;
constexpr int32_t kSecondPin = 2;

bool KnownReference(int32_t pinRef) { return pinRef == kCardPin || pinRef == kSecondPin; }

// A PIN or unblocking code formatted into an 8-byte heap field, wiped with
// 0xFF when the scope ends.
class PinField {
 public:
  PinField() : bytes_(kPinField) {}
  // A size other than eight means the allocation failed; Format tests this before it writes.
  bool ok() const { return bytes_.size() == kPinField; }
  // An error from the formatting is returned as it is, so the entries can stop before any PIN
  // command is sent.
  int32_t Format(const uint8_t* pin, uint32_t length) {
    if (!ok()) return DRXCARD_NOMEMORY;
    return tl::gsc::DRXHashPIN(pin, length, bytes_.data(), kPinField);
  }
  // Valid only while the PinField lives, so the entries keep their fields as locals until the PIV
  // call has returned.
  const uint8_t* data() const { return bytes_.data(); }

 private:
  tl::gsc::WipedBytes bytes_;
};

// The PIN-pad header of a command: null header answers the length 5.
int32_t Header(DRXCARDContext* ctx, int32_t pinRef, uint8_t* header, uint32_t* length,
               int32_t (*get)(uint8_t*, uint32_t*)) {
  if (ctx == nullptr || !KnownReference(pinRef) || length == nullptr) return DRXCARD_BADPARAM;
  // The length query is answered before Prologue and needs no card.
  if (header == nullptr) {
    *length = 5;
    return 0;
  }
  if (int32_t rc = Prologue(ctx); rc != 0) return rc;
  if (int32_t rc = GetPIVAidAndSelectIt(ctx, nullptr, 0, false); rc != 0) return rc;
  if (*length < 5) {
    *length = 5;
    return DRXCARD_BUFFERTOOSMALL;
  }
  // pinRef is validated but not passed on, so both references get the same header.
  return get(header, length);
}

}  // namespace

extern "C" {

int32_t DRXCARDLogin(PDRXCARDContext ctx, int32_t pinRef, const uint8_t* pin, uint32_t pinLength) {
  if (ctx == nullptr || !KnownReference(pinRef)) return DRXCARD_BADPARAM;
  if (int32_t rc = Prologue(ctx); rc != 0) return rc;
  // Placed after Prologue, so an error there is still reported for reference 2.
  if (pinRef == kSecondPin) return 0;
  if (int32_t rc = GetPIVAidAndSelectIt(ctx, nullptr, 0, false); rc != 0) return rc;
  PinField field;
  // A PIN that cannot be formatted returns here, before PIVVerify, and so costs no try on the
  // card.
  if (int32_t rc = field.Format(pin, pinLength); rc != 0) return rc;
  return PIVVerify(ctx, field.data(), kPinField);
}

int32_t DRXCARDGetLoginAPDU(PDRXCARDContext ctx, int32_t pinRef, uint8_t* header, uint32_t* length) {
  return Header(ctx, pinRef, header, length, PIVGetLoginApdu);
}

int32_t DRXCARDGetChangePinAPDU(PDRXCARDContext ctx, int32_t pinRef, uint8_t* header, uint32_t* length) {
  return Header(ctx, pinRef, header, length, PIVGetChangePinApdu);
}

int32_t DRXCARDLogout(PDRXCARDContext ctx, int32_t pinRef, uint32_t keepLoginData) {
  if (ctx == nullptr || !KnownReference(pinRef)) return DRXCARD_BADPARAM;
  // Returns before Prologue, unlike login and change, and leaves the stored login data alone
  // whatever keepLoginData says.
  if (pinRef == kSecondPin) return 0;
  if (int32_t rc = Prologue(ctx); rc != 0) return rc;
  uint8_t cm[kMaxAidLength];
  uint32_t cmLength = sizeof cm;
  if (int32_t rc = tl::piv::GetCardManagerAid(ctx, cm, &cmLength); rc != 0) return rc;
  // Selecting another application ends the PIV application's verified state.
  (void)tl::piv::SelectApplet(ctx, cm, cmLength, nullptr, nullptr);
  // The selection result above is ignored, so the login data is renewed even when the card refused
  // the selection. A nonzero keepLoginData leaves it in place.
  if (keepLoginData == 0) tl::piv::entry::RenewItems(ctx, tl::gsc::kLoginData);
  return 0;
}

int32_t DRXCARDPinSet(PDRXCARDContext ctx, int32_t pinRef, const uint8_t* oldPin, uint32_t oldLength,
                      const uint8_t* newPin, uint32_t newLength) {
  if (ctx == nullptr || !KnownReference(pinRef)) return DRXCARD_BADPARAM;
  if (int32_t rc = Prologue(ctx); rc != 0) return rc;
  if (pinRef == kSecondPin) return 0;
  if (int32_t rc = GetPIVAidAndSelectIt(ctx, nullptr, 0, false); rc != 0) return rc;
  // Both values are formatted before the command goes out, so a bad new PIN is refused without the
  // old one being tried on the card.
  PinField oldField, newField;
  if (int32_t rc = oldField.Format(oldPin, oldLength); rc != 0) return rc;
  if (int32_t rc = newField.Format(newPin, newLength); rc != 0) return rc;
  return PIVChangeReferenceData(ctx, oldField.data(), kPinField, newField.data(), kPinField);
}

// No challenge is offered: valid arguments get DRXCARD_NOTSUPPORTED and *length stays as it was.
int32_t DRXCARDGetUnlockChallenge(PDRXCARDContext ctx, int32_t, uint8_t*, uint32_t* length) {
  if (ctx == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  return DRXCARD_NOTSUPPORTED;
}

int32_t DRXCARDUnlockPin(PDRXCARDContext ctx, int32_t pinRef, const uint8_t* code, uint32_t codeLength,
                         const uint8_t* newPin, uint32_t newLength) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  if (int32_t rc = Prologue(ctx); rc != 0) return rc;
  // Any reference other than 1 returns 0 here without a command; KnownReference is not consulted.
  if (pinRef != kCardPin) return 0;
  if (int32_t rc = GetPIVAidAndSelectIt(ctx, nullptr, 0, false); rc != 0) return rc;
  PinField codeField, pinField;
  if (int32_t rc = codeField.Format(code, codeLength); rc != 0) return rc;
  if (int32_t rc = pinField.Format(newPin, newLength); rc != 0) return rc;
  return PIVResetRetryCounter(ctx, codeField.data(), kPinField, pinField.data(), kPinField);
}

int32_t DRXCARDPinVerifiedCheck(PDRXCARDContext ctx, int32_t pinRef, uint32_t* triesLeft) {
  if (ctx == nullptr || !KnownReference(pinRef)) return DRXCARD_BADPARAM;
  if (pinRef == kSecondPin) return DRXCARD_NOTSUPPORTED;
  // 0xFFFFFFFF stands for no count and reads as -1 in a signed integer. It is set before the card
  // is touched, so a failed Prologue or selection leaves it as the answer.
  if (triesLeft != nullptr) *triesLeft = 0xFFFFFFFFu;
  if (int32_t rc = Prologue(ctx); rc != 0) return rc;
  if (int32_t rc = GetPIVAidAndSelectIt(ctx, nullptr, 0, false); rc != 0) return rc;
  uint32_t tries = 0xFFFFFFFFu;
  const int32_t rc = PIVIsPinVerified(ctx, &tries);
  // The count is passed on only when the PIN is not verified: with three tries left the caller
  // gets 3 and a nonzero code, while a verified PIN keeps 0xFFFFFFFF.
  if (triesLeft != nullptr && rc != 0) *triesLeft = tries;
  return rc;
}

// Maps the status word of a PIN command run outside this module to a return code, without sending
// anything itself.
int32_t DRXCARDGetLoginResponse(PDRXCARDContext ctx, uint16_t statusWord) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  const uint8_t sw1 = static_cast<uint8_t>(statusWord >> 8);
  if (sw1 == 0x90) return 0;
  // Every 69xx counts as blocked, as do 6300 and 63C0, the latter meaning zero tries left. 63C2 is
  // not blocked and ends as DRXCARD_BADAUTHENTICATION; 6A80 ends as DRXCARD_COMMUNICATIONERROR.
  const bool blocked = sw1 == 0x69 || statusWord == 0x6300 || statusWord == 0x63C0;
  if (blocked) {
    // This entry does not run Prologue, so the handles are ensured here before the login data is
    // renewed.
    tl::gsc::EnsureHandles(ctx);
    tl::piv::entry::RenewItems(ctx, tl::gsc::kLoginData);
    return DRXCARD_CARDLOCKED;
  }
  return sw1 == 0x63 ? DRXCARD_BADAUTHENTICATION : DRXCARD_COMMUNICATIONERROR;
}

}
