// Certificate and key records of the console's certificate model: the
// attribute records of a certificate, its private key and public key, read
// from attribute blobs (attribute_blob.h) with what is missing derived from
// the certificate, the RSA private-key parts of a key to write, and
// TLCertificate, one entry of a certificate store.
#pragma once

#include <cstdint>

#include "byte_array.h"
#include "certificate_blob.h"

class TLCertificateAttributes {
 public:
  // Records 0x11, 0x82, 0x81, 0x101, 0x03, 0x102 and a one-byte 0x80000100
  // of the blob; the rest derived from the record 0x11's certificate, else
  // from certBytes (which then become the value).
  TLCertificateAttributes(const TLByteArray* certBytes = nullptr, const TLByteArray* blob = nullptr);
  TLCertificateAttributes(const TLCertificateAttributes&) = default;
  TLCertificateAttributes& operator=(const TLCertificateAttributes&) = default;
  virtual ~TLCertificateAttributes();

  TLByteArray value;         // 0x11
  TLByteArray serialNumber;  // 0x82
  TLByteArray issuer;        // 0x81
  TLByteArray subject;       // 0x101
  TLByteArray label;         // 0x03
  TLByteArray identifier;    // 0x102
  bool privateKeyFlag = false;
};

class TLPrivateKeyAttributes {
 public:
  // Records 0x03, 0x101, 0x102, 0x120 of the private-key blob; the rest
  // derived from certBytes, else the certificate blob's last 0x11 record.
  TLPrivateKeyAttributes(const TLByteArray* certBytes = nullptr, const TLByteArray* blob = nullptr,
                         const TLByteArray* certificateBlob = nullptr);
  TLPrivateKeyAttributes(const TLPrivateKeyAttributes&) = default;
  TLPrivateKeyAttributes& operator=(const TLPrivateKeyAttributes&) = default;
  virtual ~TLPrivateKeyAttributes();

  TLByteArray identifier;  // 0x102
  TLByteArray label;       // 0x03
  TLByteArray subject;     // 0x101
  TLByteArray modulus;     // 0x120, most significant byte first
};

class TLPublicKeyAttributes {
 public:
  // Records 0x102 and 0x122 of the public-key blob; the rest derived as for
  // TLPrivateKeyAttributes.
  TLPublicKeyAttributes(const TLByteArray* certBytes = nullptr, const TLByteArray* blob = nullptr,
                        const TLByteArray* certificateBlob = nullptr);
  TLPublicKeyAttributes(const TLPublicKeyAttributes&) = default;
  TLPublicKeyAttributes& operator=(const TLPublicKeyAttributes&) = default;
  virtual ~TLPublicKeyAttributes();

  TLByteArray identifier;      // 0x102
  TLByteArray publicExponent;  // 0x122, least significant byte first
};

// RSA private-key parts, least significant byte first: p, q, coefficient,
// dP, dQ at half the modulus width each (zero-filled at the top), n and e
// at their natural lengths. The parts are wiped when the last copy sharing
// them goes.
class TLPrivateKeyBlob {
 public:
  // A DER RSAPrivateKey or PKCS #8 key; anything else leaves every part
  // empty. The private exponent is not kept.
  explicit TLPrivateKeyBlob(const TLByteArray* derKey = nullptr);
  TLPrivateKeyBlob(const TLPrivateKeyBlob&) = default;
  TLPrivateKeyBlob& operator=(const TLPrivateKeyBlob& other);
  virtual ~TLPrivateKeyBlob();

  bool isEmpty() const { return modulus.isEmpty(); }

  TLByteArray prime1;
  TLByteArray prime2;
  TLByteArray coefficient;
  TLByteArray exponent1;
  TLByteArray exponent2;
  TLByteArray modulus;
  TLByteArray publicExponent;

 private:
  void Wipe();
};

class TLCertificate {
 public:
  TLCertificate(bool keyFlag, bool defaultFlag, bool stateFlag, const TLByteArray* certBytes = nullptr,
                const TLByteArray* derKey = nullptr, const TLByteArray* containerName = nullptr,
                const TLByteArray* privateKeyBlob = nullptr, const TLByteArray* publicKeyBlob = nullptr,
                const TLByteArray* certificateBlob = nullptr);
  TLCertificate(const TLCertificate&) = default;
  TLCertificate& operator=(const TLCertificate&) = default;
  virtual ~TLCertificate();

  TLCertificateBlob certificate;
  TLPrivateKeyBlob privateKey;
  TLCertificateAttributes certificateAttributes;
  TLPrivateKeyAttributes privateKeyAttributes;
  TLPublicKeyAttributes publicKeyAttributes;
  TLByteArray containerName;  // 2-byte prefix, then the key container's name
  bool stateFlag = false;
  bool defaultFlag = false;
  bool keyFlag = false;      // a private key on the card (PKI credential)
  bool keyOnlyFlag = false;  // key flag, but no certificate bytes at all
  uint32_t credentialId = 0xFFFFFFFF;  // not on the card yet
};
