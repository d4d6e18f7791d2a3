// Key generation, key-generation mode and the symmetric-key entry points.
#include "gscv2buffers.h"
#include "gscv2core.h"

using namespace tl::gsc;

extern "C" {

// Exports key generation, the key-generation mode and the symmetric-key calls with C linkage, each
// returning its inner function's code by way of TraceError. The calls differ in how they name a
// key: generation and DRXCARDGetAuthCode take a credential identifier, while DRXCARDExternalAuth
// and DRXCARDAuthCheckCode take a key reference.
int32_t DRXCARDSmartCardGenerateKey(PDRXCARDContext ctx, uint32_t credentialId, uint32_t keyBits,
                                    const uint8_t* exponent, uint32_t exponentLength, uint8_t* exponentOut,
                                    uint32_t* exponentOutLength, uint8_t* modulus, uint32_t* modulusLength) {
  return TraceError("DRXCARDSmartCardGenerateKey",
                    SmartCardGenerateKey(ctx, credentialId, keyBits, exponent, exponentLength, exponentOut,
                                         exponentOutLength, modulus, modulusLength));
}

int32_t DRXCARDGetKeyGenerationMode(PDRXCARDContext ctx, uint32_t* mode) {
  return TraceError("DRXCARDGetKeyGenerationMode", GetKeyGenerationMode(ctx, mode));
}

int32_t DRXCARDSetKeyGenerationMode(PDRXCARDContext ctx, uint8_t mode) {
  return TraceError("DRXCARDSetKeyGenerationMode", SetKeyGenerationMode(ctx, mode));
}

int32_t DRXCARDGetAuthCode(PDRXCARDContext ctx, uint32_t credentialId, const uint8_t* challenge,
                           uint32_t challengeLength, uint8_t* out, uint32_t* length) {
  return TraceError("DRXCARDGetAuthCode", AuthCode(ctx, credentialId, challenge, challengeLength, out, length));
}

int32_t DRXCARDExternalAuth(PDRXCARDContext ctx, uint32_t unused, int32_t keyRef, const uint8_t* key,
                            uint32_t keyLength) {
  (void)unused;
  // The cast keeps only the low 8 bits of keyRef: 0x101 arrives as 01 and -1 as FF, with no error
  // for values outside a byte.
  return TraceError("DRXCARDExternalAuth", ExternalAuth(ctx, static_cast<uint8_t>(keyRef), key, keyLength));
}

int32_t DRXCARDAuthCheckCode(PDRXCARDContext ctx, uint32_t unused, int32_t keyRef, const uint8_t* cryptogram,
                             uint32_t length) {
  (void)unused;
  // keyRef is narrowed to a byte as in DRXCARDExternalAuth, so both calls reach the same key
  // reference for the same argument.
  return TraceError("DRXCARDAuthCheckCode", AuthCheckCode(ctx, static_cast<uint8_t>(keyRef), cryptogram, length));
}

int32_t DRXCARDGetChallenge(PDRXCARDContext ctx, uint32_t unused, uint8_t* out, uint32_t* length) {
  (void)unused;
  // The ignored second argument has no effect on which challenge is fetched.
  return TraceError("DRXCARDGetChallenge", ContainerChallenge(ctx, out, length));
}

}
