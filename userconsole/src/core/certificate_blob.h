// One DER X.509 certificate decoded into the texts and numbers the console
// shows: names, serial, validity, key size and modulus, MD5 thumbprint,
// signature algorithm, version and key-usage flags. No OpenSSL object is
// kept after construction.
#pragma once

#include <QString>

#include "byte_array.h"

typedef struct asn1_string_st ASN1_TIME;
typedef struct X509_extension_st X509_EXTENSION;

class TLCertificateBlob {
 public:
  // Decodes certBytes when given, else the last 0x11 record of the attribute
  // blob; with neither, or bytes that do not decode or carry no public key,
  // every field stays at its initial value (the bytes are kept).
  TLCertificateBlob(const TLByteArray* certBytes = nullptr, const TLByteArray* attributeBlob = nullptr);
  TLCertificateBlob(const TLCertificateBlob&) = default;
  TLCertificateBlob& operator=(const TLCertificateBlob&) = default;
  virtual ~TLCertificateBlob();

  // Extension listing ("[" name "]\r\n" value "\r\n\r\n" ...); positions
  // count from 1, 0 means no further entry. DRXH_UNKNOWN_ERROR for position
  // 0, else 0.
  int GetFirstExtensionPosition() const { return 1; }
  int GetNextExtension(int& position, QString& name, QString& value) const;

  TLByteArray certificate;
  int version = 0;
  bool allPurposes = false;
  bool keyEncipherment = false;
  bool digitalSignature = false;
  QString notBeforeShort;
  QString notAfterShort;
  QString notBeforeLong;
  QString notAfterLong;
  long notBeforeSeconds = 0;
  long notAfterSeconds = 0;
  QString thumbprint;
  QString purposes;
  QString extensions;
  QString modulus;
  QString serial;
  int keySize = 0;
  QString signatureAlgorithm;
  QString issuerCommonName;
  QString issuerCountry;
  QString issuerOrganization;
  QString issuerOrganizationalUnit;
  QString issuerEmail;
  QString subjectCommonName;  // the last commonName entry
  QString subjectCountry;
  QString subjectOrganization;
  QString subjectOrganizationalUnit;
  QString subjectEmail;
};

// Bytes in grouped hexadecimal: "%02X" each, a space after every second
// byte but the last ("0001 0203 04").
QString GroupedHex(const uint8_t* bytes, uint32_t length);

// Formats a UTCTime: short "MM dd yy", long "dddd, MMMM dd, yy, hh:mm:ss AP"
// (with " GMT" for a time ending in Z) and seconds since 1970. Years below 50
// are 20yy, others 19yy. A GeneralizedTime, or a UTCTime of fewer than 10
// characters, with a non-digit among the first 10 or a month outside 1-12,
// sets the short text to "Bad time value" and leaves the rest; other types
// leave all three untouched.
void GetCertDate(const ASN1_TIME* time, QString& shortText, QString& longText, long& seconds);

// Prints a decoded extension: its single string, or the values of its
// "email" entries (the last wins). False when the extension cannot be
// decoded or printed.
bool getEmail(X509_EXTENSION* extension, QString& email);
