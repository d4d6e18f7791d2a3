// Entry points of the PIN operations.
#include "gscv2pin.h"

using namespace tl::gsc;

extern "C" {

// The context goes on unchecked and without EnsureHandles, unlike in the property entry points, so
// null and unset handles are left to PinLogin.
int32_t DRXCARDLogin(PDRXCARDContext ctx, int32_t pinRef, const uint8_t* pin, uint32_t pinLength) {
  return PinLogin(ctx, pinRef, pin, pinLength);
}

// The false asks PinPadHeader for the login header; DRXCARDGetChangePinAPDU calls the same
// function with true and gets the change header, for example 80 24 01 00 10 for reference 1.
int32_t DRXCARDGetLoginAPDU(PDRXCARDContext ctx, int32_t pinRef, uint8_t* header, uint32_t* length) {
  return PinPadHeader(ctx, pinRef, false, header, length);
}

int32_t DRXCARDLogout(PDRXCARDContext ctx, int32_t pinRef, uint32_t keepLoginData) {
  return PinLogout(ctx, pinRef, keepLoginData);
}

int32_t DRXCARDPinSet(PDRXCARDContext ctx, int32_t pinRef, const uint8_t* oldPin, uint32_t oldLength,
                      const uint8_t* newPin, uint32_t newLength) {
  return PinChange(ctx, pinRef, oldPin, oldLength, newPin, newLength);
}

// The PIN reference is dropped, so the challenge does not depend on which PIN the caller names.
int32_t DRXCARDGetUnlockChallenge(PDRXCARDContext ctx, int32_t pinRef, uint8_t* out, uint32_t* length) {
  (void)pinRef;
  return PinGetUnlockChallenge(ctx, out, length);
}

// As with DRXCARDGetUnlockChallenge, the reference is dropped; a caller cannot use it to choose
// the PIN to unlock.
int32_t DRXCARDUnlockPin(PDRXCARDContext ctx, int32_t pinRef, const uint8_t* response, uint32_t responseLength,
                         const uint8_t* newPin, uint32_t newLength) {
  (void)pinRef;
  return PinUnlock(ctx, response, responseLength, newPin, newLength);
}

int32_t DRXCARDPinVerifiedCheck(PDRXCARDContext ctx, int32_t pinRef, uint32_t* triesLeft) {
  return PinVerifiedCheck(ctx, pinRef, triesLeft);
}

int32_t DRXCARDGetLoginResponse(PDRXCARDContext ctx, uint16_t statusWord) {
  return PinPadLoginResponse(ctx, statusWord);
}

int32_t DRXCARDGetChangePinAPDU(PDRXCARDContext ctx, int32_t pinRef, uint8_t* header, uint32_t* length) {
  return PinPadHeader(ctx, pinRef, true, header, length);
}

}  // extern "C"
