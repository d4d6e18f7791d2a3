// PKI attributes built from a container's certificate, the default container
// and default certificate, the card's properties and identity, card clearing
// and the attribute read and write of a credential. Internal to the module
// (hidden visibility); the records the card-service layer receives are in
// drxcard.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gscv2buffers.h"
#include "gscv2credentials.h"
#include "gscv2pin.h"
#include "gscv2rsa.h"

namespace tl::gsc {

// ---- numbering --------------------------------------------------------------

constexpr int32_t kAttrPkiId = 100, kAttrPkiCertificate = 102, kAttrPkiRecords = 103, kAttrPkiModulus = 104,
                  kAttrPkiExponent = 105, kAttrPkiContainerName = 114;
constexpr uint8_t kDataModelCac = 0x02, kDataModelPiv = 0x10;
constexpr uint8_t kAppTypeData = 1, kAppTypeSki = 2, kAppTypePkiContainer = 4;

// 0 when the (family, type, attribute) triple is one the module accepts,
// DRXCARD_BADPARAM otherwise. attribute null or -1: accepted.
[[nodiscard]] int32_t CheckParameter(int32_t family, int32_t type, const int32_t* attribute);

// PKI key size code of a key of `bytes` bytes: 1, 2, 4, 8 (64, 96, 128, 256),
// 0 for another size.
uint32_t PkiKeySizeCode(uint32_t bytes);

bool IsCacDataModel(uint8_t model);  // 0x02 or 0x10
bool IsPivDataModel(uint8_t model);  // 0x10

// ---- attribute record lists ---------------------------------------------------

// PKCS#11 attribute types of the records.
constexpr uint32_t kRecLabel = 0x0003, kRecIssuer = 0x0081, kRecSerial = 0x0082, kRecSubject = 0x0101,
                   kRecId = 0x0102, kRecModulus = 0x0120, kRecExponent = 0x0122;

struct PkiRecord {
  uint32_t type;
  std::vector<uint8_t> value;
};
// Walks a record list (type u32 LE, length u32 LE, value). Every record must
// lie wholly inside the list: DRXCARD_CORRUPTEDCARD otherwise.
[[nodiscard]] int32_t ParsePkiRecords(const uint8_t* data, uint32_t length, std::vector<PkiRecord>* out);
void AppendPkiRecord(std::vector<uint8_t>* out, uint32_t type, const uint8_t* value, uint32_t length);

// The label table of item 0x91: records of a 2-byte object id, a 1-byte
// length and the label. 0 with the label of object `oid`;
// DRXCARD_NOTSUPPORTED when no record has it; DRXCARD_CORRUPTEDCARD for a
// record that runs past the item.
[[nodiscard]] int32_t FindLabelInTable(const uint8_t* data, uint32_t length, const uint8_t oid[2], std::string* label);

// The computed label. piv: the card's data model is PIV; gcLabel: the label
// table's label (null when none); serviceLabel: the service label of the
// container (null when none); index: the container's index text (null when
// it could not be had); cn / org: the subject's common and organisation
// names (null when unknown). DRXCARD_NOTSUPPORTED on a PIV card without a
// service label or an index.
[[nodiscard]] int32_t ComposePkiLabel(bool piv, const std::string* gcLabel, const std::string* serviceLabel,
                                      const std::string* index, const std::string* cn, const std::string* org,
                                      std::string* label);

// What a built attribute is made of.
struct PkiSource {
  std::vector<uint8_t> modulus;  // most significant byte first
  uint32_t exponent = 0;
  std::vector<uint8_t> serial;   // as the certificate holds it
  std::vector<uint8_t> issuer;   // DER names
  std::vector<uint8_t> subject;
  uint8_t keyId[20] = {};        // SHA-1 of the modulus
  std::string label;
  // Overrides of item 0x67 (types 0x0101, 0x0102, 0x0003).
  std::vector<PkiRecord> overrides;
};
// Builds attribute 100, 103, 104, 105 or 114; DRXCARD_UNKNOWN_ERROR for
// another id.
[[nodiscard]] int32_t BuildPkiAttribute(int32_t attribute, const PkiSource& source, std::vector<uint8_t>* out);
// 01 01 and the 40 upper-case hex digits of the key identifier.
std::vector<uint8_t> PkiContainerName(const uint8_t keyId[20]);

// ---- PKI attributes and the default certificate (pki*.cpp) -------------------

// What libtlcsp (opened by name at each use) reads of a DER certificate: the
// public key (modulus, exponent, key identifier), the serial in DER order,
// the DER issuer and subject (label left empty), and the subject's common
// name and organisation (null when missing or empty), and the key-usage
// bits.
struct CertificateFacts {
  PkiSource source;
  std::unique_ptr<std::string> cn;
  std::unique_ptr<std::string> org;
  uint8_t keyUsage = 0;  // CertGetIntendedKeyUsage's byte (0: no key usage)
};
// DRXCARD_UNKNOWN_ERROR when the library or one of its functions is missing
// or the certificate does not parse; ParseASN1PublicKey's failures.
[[nodiscard]] int32_t ReadCertificateFacts(const uint8_t* der, uint32_t length, CertificateFacts* out);
// True when libtlcsp opens and carries the five certificate functions.
bool CertificateShimComplete();

[[nodiscard]] int32_t ReadPKIAttribute(DRXCARDContext* ctx, int32_t attribute, const CARD_URL& url, uint8_t* out,
                                       uint32_t* length);
[[nodiscard]] int32_t GetPKILabelFromGC(DRXCARDContext* ctx, const CARD_URL& url, std::string* label);
[[nodiscard]] int32_t GetPKIIndexFromOID(DRXCARDContext* ctx, const CARD_URL& url, std::string* index);
[[nodiscard]] int32_t FindPKICredentialFromContainerInfo(DRXCARDContext* ctx, const uint8_t* name, uint32_t length,
                                                         uint32_t* credentialId);
[[nodiscard]] int32_t ComputeDefaultContainer(DRXCARDContext* ctx, uint32_t credentialId, int32_t attribute,
                                              uint8_t* out, uint32_t* length);
// *flag = 1 when the certificate's extended key usage lists oid (never cleared).
[[nodiscard]] int32_t IsThatCertificateTemplate(const uint8_t* der, uint32_t derLength, const char* oid,
                                                uint32_t* flag);
// The credential identifier (1, type of the key size, object id) of a PKI
// card URL; DRXCARD_UNKNOWNCREDID when its key size cannot be read.
[[nodiscard]] int32_t PkiCredentialIdOf(DRXCARDContext* ctx, const CARD_URL& url, uint32_t* credentialId);

[[nodiscard]] int32_t GetDefaultCertCredential(DRXCARDContext* ctx, uint32_t* credentialId);
[[nodiscard]] int32_t GetDisableDefaultCertificate(DRXCARDContext* ctx, uint32_t* flag);
int32_t SetDisableDefaultCertificate(DRXCARDContext* ctx, uint32_t flag);

// ---- card properties and identity (props*.cpp) --------------------------------

[[nodiscard]] int32_t GetCardProperties(DRXCARDContext* ctx, uint8_t* cuid, uint32_t* cuidLength,
                                        DRXCARD_CARD_STRINGS* strings, DRXCARD_CARD_PROPERTIES* properties,
                                        uint32_t* minBits, uint32_t* maxBits);
[[nodiscard]] int32_t GetCardUIDDataFields(DRXCARDContext* ctx, DRXCARD_BUFFER* fields[5]);
// The manufacturer and model of the profile area and the product text (the
// default "Marrowby Tolvane" when empty) into the strings record; -20030 with
// the length for a short buffer.
[[nodiscard]] int32_t FillCardTexts(const DRXCARDContext* ctx, DRXCARD_CARD_STRINGS* strings, std::string product);
// The CPLC data (at least 42 bytes, else DRXCARD_CORRUPTEDCARD) field by
// field into five groups of buffers (5, 3, 4, 3, 3 entries), each may be null.
[[nodiscard]] int32_t SplitCplcFields(const uint8_t* cplc, uint32_t length, DRXCARD_BUFFER* fields[5]);
[[nodiscard]] int32_t GetCardProfileUID(DRXCARDContext* ctx, uint8_t* out, uint32_t* length);
[[nodiscard]] int32_t IsCardOfModel(DRXCARDContext* ctx, bool piv, uint32_t* flag);
[[nodiscard]] int32_t GetDataModelText(DRXCARDContext* ctx, char* out, uint32_t* length);
[[nodiscard]] int32_t GetDemographicAppletList(DRXCARDContext* ctx, DRXCARD_DEMOGRAPHIC_APPLET* list,
                                               uint32_t* count);
[[nodiscard]] int32_t ClearCard(DRXCARDContext* ctx);

// ---- credential attribute read and write (props_attr.cpp) ---------------------

[[nodiscard]] int32_t DataTypeRead(DRXCARDContext* ctx, uint32_t credentialId, int32_t attribute, uint8_t* out,
                                   uint32_t* length);
[[nodiscard]] int32_t DataTypeUpdate(DRXCARDContext* ctx, uint32_t credentialId, int32_t attribute, int32_t extra,
                                     const uint8_t* data, uint32_t length);

// ---- per-card registry values (props_registry.cpp) ----------------------------

// Per-card registry values (binary) and DWORDs; DRXCARD_UNKNOWN_ERROR when missing.
[[nodiscard]] int32_t ReadPerCardBinary(const DRXCARDContext* ctx, const char* name, std::vector<uint8_t>* out);
[[nodiscard]] int32_t WritePerCardBinary(const DRXCARDContext* ctx, const char* name, const uint8_t* data,
                                         uint32_t length);
[[nodiscard]] int32_t ReadPerCardDword(const DRXCARDContext* ctx, const char* name, uint32_t* value);
[[nodiscard]] int32_t WritePerCardDword(const DRXCARDContext* ctx, const char* name, uint32_t value);
// The container name of a PKI credential kept under the per-card key.
[[nodiscard]] int32_t ReadPKIContainerInRegistry(const DRXCARDContext* ctx, uint32_t credentialId,
                                                 std::vector<uint8_t>* name);
[[nodiscard]] int32_t WritePKIContainerInRegistry(const DRXCARDContext* ctx, uint32_t credentialId,
                                                  const uint8_t* name, uint32_t length);

}  // namespace tl::gsc
