// Key entry points of the Open Platform module: the SKI applets' one-time
// codes, the PKI applets' private-key operations, key generation and
// certificate, and the external authentication to the current container
// (the ignored word dropped here).
#include "entry.h"

using tl::op::entry::Prologue;
namespace op = tl::op;

extern "C" {

// Forwards key operations to the tl::op functions of the same names, after Prologue has run on the
// context. Operations on a stored key name it by credential id, while the certificate and
// authentication calls take none and depend on the context instead. Results and output lengths
// come back as the inner function leaves them.
int32_t DRXCARDGetAuthCode(PDRXCARDContext ctx, uint32_t credentialId, const uint8_t* challenge,
                           uint32_t challengeLength, uint8_t* out, uint32_t* length) {
  Prologue(ctx);
  return op::DRXCARDGetAuthCode(ctx, credentialId, challenge, challengeLength, out, length);
}

int32_t DRXCARDRSAPrivateSign(PDRXCARDContext ctx, uint32_t credentialId, const uint8_t* data, uint32_t dataLength,
                              uint8_t* out, uint32_t* length) {
  Prologue(ctx);
  return op::DRXCARDRSAPrivateSign(ctx, credentialId, data, dataLength, out, length);
}

int32_t DRXCARDRSAPrivateDecrypt(PDRXCARDContext ctx, uint32_t credentialId, const uint8_t* data,
                                 uint32_t dataLength, uint8_t* out, uint32_t* length) {
  Prologue(ctx);
  return op::DRXCARDRSAPrivateDecrypt(ctx, credentialId, data, dataLength, out, length);
}

int32_t DRXCARDRSARawPrivateSign(PDRXCARDContext ctx, uint32_t credentialId, const uint8_t* data,
                                 uint32_t dataLength, uint8_t* out, uint32_t* length) {
  Prologue(ctx);
  return op::DRXCARDRSARawPrivateSign(ctx, credentialId, data, dataLength, out, length);
}

int32_t DRXCARDSmartCardGenerateKey(PDRXCARDContext ctx, uint32_t credentialId, uint32_t keyBits,
                                    const uint8_t* exponent, uint32_t exponentLength, uint8_t* exponentOut,
                                    uint32_t* exponentOutLength, uint8_t* modulus, uint32_t* modulusLength) {
  Prologue(ctx);
  return op::DRXCARDSmartCardGenerateKey(ctx, credentialId, keyBits, exponent, exponentLength, exponentOut,
                                         exponentOutLength, modulus, modulusLength);
}

// With no credential id to go by, the applet has to come from the context, so the container is set
// there before the call.
int32_t DRXCARDGetContainerCertificate(PDRXCARDContext ctx, uint8_t* out, uint32_t* length) {
  Prologue(ctx);
  return op::DRXCARDGetContainerCertificate(ctx, out, length);
}

// keyRef is the authentication-method byte, sent as P1 of EXTERNAL
// AUTHENTICATE.
int32_t DRXCARDExternalAuth(PDRXCARDContext ctx, uint32_t, int32_t keyRef, const uint8_t* key, uint32_t keyLength) {
  Prologue(ctx);
  // The cast keeps the low byte of keyRef: 0x0103 is passed on as 0x03.
  return op::DRXCARDExternalAuth(ctx, static_cast<uint8_t>(keyRef), key, keyLength);
}

// Takes a finished cryptogram where DRXCARDExternalAuth takes the key itself, so the caller does
// the computation. keyRef is cut to its low byte here too.
int32_t DRXCARDAuthCheckCode(PDRXCARDContext ctx, uint32_t, int32_t keyRef, const uint8_t* cryptogram,
                             uint32_t length) {
  Prologue(ctx);
  return op::DRXCARDAuthCheckCode(ctx, static_cast<uint8_t>(keyRef), cryptogram, length);
}

// In ISO 7816-4 external authentication the card checks a cryptogram against the challenge it
// issued, so a caller of DRXCARDAuthCheckCode fetches the challenge first.
int32_t DRXCARDGetChallenge(PDRXCARDContext ctx, uint32_t, uint8_t* out, uint32_t* length) {
  Prologue(ctx);
  return op::DRXCARDGetChallenge(ctx, out, length);
}

}
