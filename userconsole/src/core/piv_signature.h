// Detached PKCS#7 signatures of the PIV objects: the CHUID's issuer
// signature and the signature blocks of the biometric objects, which must
// verify against the CHUID's signer.
#pragma once

#include <cstdint>

namespace tl::console {

// The CHUID's signature over the re-encoded CHUID: signers looked up in the
// certificates the signature carries, no trust anchor (the signer's own
// certificate is not verified against an issuer). 0 valid, 1 not verified,
// 2 verified but the first signer's certificate outside its validity.
int CheckChuidSignature(const uint8_t* data, uint32_t dataLength, const uint8_t* signature,
                        uint32_t signatureLength);

// A biometric signature block over its data, verified with the signer
// certificates of the CHUID's signature only: certificates carried by the
// block itself are not used, so a block signed by anyone else fails. Results
// as CheckChuidSignature; the validity is that of the CHUID signer.
int CheckBlockSignature(const uint8_t* data, uint32_t dataLength, const uint8_t* block, uint32_t blockLength,
                        const uint8_t* chuidSignature, uint32_t chuidSignatureLength);

}  // namespace tl::console
