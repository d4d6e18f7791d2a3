// RSA private-key operations of the GSC-IS v2 module and what they stand on:
// the properties of a container applet (GET PROPERTIES, cached per applet;
// the key-present byte is kept true by SetCardURLKeyUsed of the buffers area),
// the certificate of the current container, the certificate helpers through
// libtlcsp, the access right of each card-module action and the search for
// a free key container that fits a new credential.
#pragma once

#include <cstdint>

#include "gscv2buffers.h"
#include "gscv2core.h"

namespace tl::gsc {

// ---- properties of a card URL (containerprops.cpp) -------------------------

inline constexpr Template kRsaSignature{0x80, 0x42, 0x00, 0x00, 0x00};

// Each output optional; an output whose item is absent keeps its value.
struct CardURLPropertyOutputs {
  uint32_t* appletVersion = nullptr;       // item 01 bytes 1-4, little-endian
  uint8_t* containerId = nullptr;          // the ACA AID, then item 3A
  uint32_t* containerIdLength = nullptr;   // in: room of containerId; out: length
  uint32_t* keySize = nullptr;             // bytes: 43 / 44 byte 1 times 8
  uint32_t* keyPresent = nullptr;          // 43 / 44 byte 2
  uint32_t* tagBufferSize = nullptr;       // 42 bytes 1-2
  uint32_t* valueBufferSize = nullptr;     // 42 bytes 3-4
  uint32_t* firstBufferProperty = nullptr; // 42 byte 0
  uint32_t* skiFlag0 = nullptr;            // 44 byte 0 bit 0
  uint32_t* skiKeyType = nullptr;          // 44 byte 1 (1 DES, 2 two-key 3DES)
  uint32_t* skiFlag1 = nullptr;            // 44 byte 0 bit 1
  uint32_t* skiFlag2 = nullptr;            // 44 byte 0 bit 2
};

// The properties of the card URL's object: from the cached answer, else from
// the card (GET PROPERTIES P1 40, falling back to P1 01), stored in the
// cache. DRXCARD_BUFFERTOOSMALL (with the needed length) when item 3A does
// not fit containerId; DRXCARD_BADPARAM for an SKI key type other than 1 or
// 2 when skiKeyType is asked.
[[nodiscard]] int32_t GetProperties(DRXCARDContext* ctx, const CARD_URL& url, const CardURLPropertyOutputs& out);

// ---- RSA private-key operations (rsa.cpp) ---------------------------------

constexpr uint32_t kMaxRsaKeyBytes = 256;

// Input of exactly the key size; in/out length required. A null output asks
// for the size.
[[nodiscard]] int32_t CardRSARawPrivateSign(DRXCARDContext* ctx, const CARD_URL& url, const uint8_t* input,
                                            uint32_t inputLength, uint8_t* out, uint32_t* length, bool selected);
// PKCS#1 v1.5 block type 1 over data of at most key size - 11 bytes.
[[nodiscard]] int32_t CardRSAPrivateSign(DRXCARDContext* ctx, const CARD_URL& url, const uint8_t* data,
                                         uint32_t dataLength, uint8_t* out, uint32_t* length, bool selected);
// Decrypts a cryptogram of the key size and removes PKCS#1 v1.5 block type 2
// padding; a null output still runs the card operation.
[[nodiscard]] int32_t CardRSAPrivateDecrypt(DRXCARDContext* ctx, const CARD_URL& url, const uint8_t* cryptogram,
                                            uint32_t cryptogramLength, uint8_t* out, uint32_t* length,
                                            bool selected);

// PKCS#1 v1.5 block type 1 of k bytes over data of at most k - 11 bytes
// (the caller checks the length): 00 01 FF .. FF 00 data.
void Pkcs1Type1Pad(const uint8_t* data, uint32_t dataLength, uint32_t k, uint8_t* block);

// PKCS#1 v1.5 block type 2 removal in constant time over the K-byte block:
// the message offset and length, or false for a bad block (at least 8
// padding bytes and a non-empty message are required).
bool Pkcs1Type2Unpad(const uint8_t* block, uint32_t k, uint32_t* offset, uint32_t* length);

// ---- certificates (rsacert.cpp) -------------------------------------------

constexpr uint32_t kMaxCertificate = 32768;
constexpr uint8_t kTagCertificate = 0x70;

// DER RSAPublicKey -> modulus (most significant byte first) and exponent,
// through libtlcsp. DRXCARD_UNKNOWN_ERROR when the library or the function
// is missing or the decode fails.
[[nodiscard]] int32_t ParseASN1PublicKey(const uint8_t* der, uint32_t derLength, uint8_t* modulus,
                                         uint32_t* modulusLength, uint32_t* exponent);
// *flag = 1 when the DER certificate carries a subject alternative name.
[[nodiscard]] int32_t IsThatCertificateAlternateSubject(const uint8_t* der, uint32_t derLength, uint32_t* flag);

// ---- action access rights and key-container fitting (actionrights.cpp) -----

enum CardAction : uint32_t {
  kActionNone = 0,
  kActionCreate = 1,
  kActionClearCard = 2,
  kActionDelete = 3,
  kActionReadTagList = 4,
  kActionSetKeyGenMode = 5,
  kActionGenerateKey = 6,
  kActionAuthCode = 7,
  kActionPrivateKey = 8,
  kActionRead = 9,
  kActionUpdate = 10,
  kActionPivGeneralAuthenticate = 11,
};

// The data-model service of a static credential type: 15, 13 or 0.
int32_t GetV2ServiceFromType(uint32_t type);

// 1 when the six requested rights fit the container's rights of commands 1,
// 0 and 6 (-1 entries filled in from them).
int32_t PKIIsAccessConditionSatisfied(const uint32_t services[6], int32_t rights[6], int32_t right1, int32_t right0,
                                      int32_t right6);
// 1 when the five requested rights fit the rights of commands 3, 8, 6 and 4.
int32_t SKIIsAccessConditionSatisfied(const uint32_t services[5], int32_t rights[5], int32_t right3, int32_t right8,
                                      int32_t right6, int32_t right4);

// 0 when the card URL is a free key container of application type 2 or 4
// that fits the credential type and the requested rights (the rights array
// then gets the container's rights for its -1 entries); DRXCARD_NOMOREID
// when it does not fit; DRXCARD_BADPARAM for a type outside the application
// type's.
[[nodiscard]] int32_t GetAppletAidByARConf(DRXCARDContext* ctx, const CARD_URL& url, uint32_t appType,
                                           uint32_t credentialType, const uint32_t* services, int32_t* rights);

// The access right a card-module action needs (DRXCARDGetActionAccessRight):
// services and rights are read for action 1 only, and the rights array may
// come back completed. A process-local cache copy lives for the call.
[[nodiscard]] int32_t GetActionAccessRight(DRXCARDContext* ctx, uint32_t action, uint32_t credentialId,
                                           const uint32_t* services, int32_t* rights, int32_t* accessRight);

}  // namespace tl::gsc
