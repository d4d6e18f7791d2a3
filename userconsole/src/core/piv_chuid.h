// The PIV Card Holder Unique Identifier (CHUID): its FASC-N decoded and split
// into fields, the codes described, the issuer's signature checked.
//
//   TLPIVCardholderUniqueIdentifier chuid(session);
//   bool silent = false;
//   if (chuid.Load(silent) == 0) show(chuid.GetDefaultValue(1), chuid.GetSignatureStatus());
#pragma once

#include <QMap>
#include <QString>

#include <cstdint>

class TLCardManagement;

// Five-bit characters of a FASC-N: four data bits, least significant first,
// and an odd-parity bit.
class FiveBits {
 public:
  // '0' plus the four data bits for a value with an odd number of ones,
  // else the character with code 0.
  static char Convert(unsigned value);
  // The bit string, most significant bit of each byte first, five bits per
  // character; fewer than five bits left at the end are dropped.
  static QString Convert(const uint8_t* bytes, uint32_t length);
};

// Signature statuses of the CHUID and the biometric objects.
enum TLSignatureStatus : int {
  kSignatureValid = 0,
  kSignatureNotVerified = 1,
  kSignatureSignerOutOfValidity = 2,
};

class TLPIVCardholderUniqueIdentifier {
 public:
  // Field indices: 1-9 FASC-N fields (agency, system, credential number,
  // series, issue, person identifier, organizational category, organizational
  // identifier, association category), 10 GUID, 11 expiration date, 12 agency
  // code, 13 organization identifier, 14 DUNS.
  enum Field : int {
    kAgencyCode = 1,
    kSystemCode,
    kCredentialNumber,
    kCredentialSeries,
    kIndividualCredentialIssue,
    kPersonIdentifier,
    kOrganizationalCategory,
    kOrganizationalIdentifier,
    kAssociationCategory,
    kGuid,
    kExpirationDate,
    kChuidAgencyCode,
    kOrganizationIdentifier,
    kDuns,
  };

  explicit TLPIVCardholderUniqueIdentifier(TLCardManagement& session);
  virtual ~TLPIVCardholderUniqueIdentifier();
  TLPIVCardholderUniqueIdentifier(const TLPIVCardholderUniqueIdentifier&) = delete;
  TLPIVCardholderUniqueIdentifier& operator=(const TLPIVCardholderUniqueIdentifier&) = delete;

  // Reads the CHUID (service 20). 0; DRXH_ERROR without a connection; the
  // selection's or a read's code; DRXH_UNKNOWN_ID when the card holds no
  // CHUID (every tag answers so) or a tag of the container's list cannot be
  // read; DRXH_NO_MEMORY; DRXH_UNKNOWN_ERROR when the re-encoded CHUID does
  // not fit 32,768 bytes. A missing, protected or invalid signature still
  // loads: the signature status tells.
  int Load(bool& silent);

  // The code and the display text of a field; empty when never set.
  QString GetCode(int index) const { return codes_.value(index); }
  QString GetDefaultValue(int index) const { return values_.value(index); }
  int GetSignatureStatus() const { return signatureStatus_; }

  // Splits a decoded FASC-N into fields 1-9 with their descriptions.
  void SetFascn(const QString& decoded);

  // Verifies a detached DER PKCS#7 signature over the data with the signer
  // certificates the signature itself carries, without a trust anchor:
  // kSignatureValid, kSignatureNotVerified, or kSignatureSignerOutOfValidity
  // when the first signer's certificate is expired or not yet valid.
  static int CheckSignature(const uint8_t* data, uint32_t dataLength, const uint8_t* signature,
                            uint32_t signatureLength);

  // Descriptions of codes (exact match, first row wins; no match: the code).
  static QString GetAgencyDescription(const QString& code);
  static QString GetStateDescription(const QString& code);
  static QString GetCountryDescription(const QString& code);
  static QString GetCompanyDescription(const QString& code);
  static QString GetOrganizationalCategoryDescription(const QString& code);
  static QString GetPersonCategoryDescription(const QString& code);
  // By category: "1" agency, "2" state, "3" company, "4" country, else the code.
  static QString GetOrganizationalDescription(const QString& category, const QString& code);

 private:
  void SetField(int index, const QString& code, const QString& value);

  TLCardManagement& session_;
  QMap<int, QString> codes_;
  QMap<int, QString> values_;
  int signatureStatus_ = kSignatureNotVerified;
};
