// PKI credentials of the PIV module: the family credential lists, the PKI
// attributes derived from a key container's certificate through libtlcsp,
// the default container (smart-card logon) and the search of a credential by
// its container name. Names that tl::gsc also has but that behave otherwise
// here live in tl::piv. Internal to the module (hidden visibility).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pivcore.h"

namespace tl::piv {

constexpr uint8_t kTagCertificate = 0x70;
constexpr uint8_t kTagCertInfo = 0x71;
constexpr uint8_t kTagContainerName = 0x72;
constexpr uint32_t kStaticCredentialId = 0x0220FF00u;  // the default-container credential
constexpr uint32_t kMaxLabel = 255;

// The PKI type of a key algorithm: 20 (RSA 1024), 21 (RSA 2048), 0 for another.
int32_t PkiTypeOfAlgorithm(uint8_t algorithm);

// One family's list of 4-byte credential identifiers (least significant
// byte first): the cached item, else built (and cached when out is given).
[[nodiscard]] int32_t GetFamilyCredentialList(DRXCARDContext* ctx, int32_t family, uint8_t* out, uint32_t* length);

// The DER certificate of a key container (tag 0x71 flag, tag 0x70 value,
// decompressed when the flag is not 0). *present false: the container holds
// no certificate (object, flag or value absent or empty), result 0.
[[nodiscard]] int32_t ReadContainerCertificate(DRXCARDContext* ctx, const CARD_URL& url, std::vector<uint8_t>* der,
                                               bool* present);

// Attribute 100, 103, 104, 105 or 114 of a key container, built from its
// certificate and kept as card-URL data; a container without a certificate
// answers empty (01 01 for 114).
[[nodiscard]] int32_t ReadPKIAttribute(DRXCARDContext* ctx, int32_t attribute, const CARD_URL& url, uint8_t* out,
                                       uint32_t* length);
// The table label of a key container's service (16 to 19); DRXCARD_NOTSUPPORTED
// when it has none.
[[nodiscard]] int32_t GetPKILabelFromOID(const DRXCARDContext* ctx, const CARD_URL& url, std::string* label);
// The name of the default container (length 0 when none).
[[nodiscard]] int32_t ComputeDefaultContainer(DRXCARDContext* ctx, uint8_t* out, uint32_t* length);
// The PKI credential whose container name (less its two leading bytes) is
// name; DRXCARD_UNKNOWNCREDID when none.
[[nodiscard]] int32_t FindPKICredentialFromContainerInfo(DRXCARDContext* ctx, const uint8_t* name, uint32_t length,
                                                         uint32_t* credentialId);

}  // namespace tl::piv
