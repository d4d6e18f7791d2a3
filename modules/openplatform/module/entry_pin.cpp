// PIN entry points of the Open Platform module: the interface's prototypes
// over the module's PIN operations (the words the module ignores dropped
// here).
#include "entry.h"

using tl::op::entry::Prologue;
namespace op = tl::op;

extern "C" {

int32_t DRXCARDInitPin(PDRXCARDContext ctx, int32_t pinRef, const uint8_t* pin, uint32_t pinLength,
                       uint32_t minLength, uint32_t maxLength, uint32_t, uint32_t, uint32_t weakAllowed,
                       uint32_t changeAtFirstUse, const uint8_t* unlockKey, uint32_t unlockKeyLength, uint32_t,
                       uint32_t unlockTriesLeft, uint32_t*) {
  Prologue(ctx);
  return op::DRXCARDInitPin(ctx, pinRef, pin, pinLength, minLength, maxLength, weakAllowed, changeAtFirstUse,
                            unlockKey, unlockKeyLength, unlockTriesLeft);
}

int32_t DRXCARDLogin(PDRXCARDContext ctx, int32_t pinRef, const uint8_t* pin, uint32_t pinLength) {
  Prologue(ctx);
  return op::DRXCARDLogin(ctx, pinRef, pin, pinLength);
}

int32_t DRXCARDGetLoginAPDU(PDRXCARDContext ctx, int32_t pinRef, uint8_t* header, uint32_t* length) {
  Prologue(ctx);
  return op::DRXCARDGetLoginAPDU(ctx, pinRef, header, length);
}

int32_t DRXCARDGetChangePinAPDU(PDRXCARDContext ctx, int32_t pinRef, uint8_t* header, uint32_t* length) {
  Prologue(ctx);
  return op::DRXCARDGetChangePinAPDU(ctx, pinRef, header, length);
}

// Reference 1 answers DRXCARD_NOTSUPPORTED: the layer reconnects with a
// reset, which clears the card's PIN state.
int32_t DRXCARDLogout(PDRXCARDContext ctx, int32_t pinRef, uint32_t keepLoginData) {
  Prologue(ctx);
  return op::DRXCARDLogout(ctx, pinRef, keepLoginData);
}

int32_t DRXCARDPinSet(PDRXCARDContext ctx, int32_t pinRef, const uint8_t* oldPin, uint32_t oldLength,
                      const uint8_t* newPin, uint32_t newLength) {
  Prologue(ctx);
  return op::DRXCARDPinSet(ctx, pinRef, oldPin, oldLength, newPin, newLength);
}

int32_t DRXCARDGetUnlockChallenge(PDRXCARDContext ctx, int32_t, uint8_t* out, uint32_t* length) {
  Prologue(ctx);
  return op::DRXCARDGetUnlockChallenge(ctx, out, length);
}

int32_t DRXCARDUnlockPin(PDRXCARDContext ctx, int32_t, const uint8_t* response, uint32_t responseLength,
                         const uint8_t* newPin, uint32_t newLength) {
  Prologue(ctx);
  return op::DRXCARDUnlockPin(ctx, response, responseLength, newPin, newLength);
}

// The tries left as the module counts them (-1 when not known), in the
// interface's unsigned word.
int32_t DRXCARDPinVerifiedCheck(PDRXCARDContext ctx, int32_t pinRef, uint32_t* triesLeft) {
  Prologue(ctx);
  return op::DRXCARDPinVerifiedCheck(ctx, pinRef, reinterpret_cast<int32_t*>(triesLeft));
}

int32_t DRXCARDGetLoginResponse(PDRXCARDContext ctx, uint16_t statusWord) {
  Prologue(ctx);
  return op::DRXCARDGetLoginResponse(ctx, statusWord);
}

}
