/*
 * Builds the attribute sets of a certificate and its key pair from stored attribute blobs, and
 * fills the gaps from the X.509 certificate with OpenSSL. Each attribute constructor walks its
 * blob first and derives only afterwards, so that stored records are there before defaults are
 * considered. TLPrivateKeyBlob splits a DER RSA key into its parts and wipes the secret ones with
 * their last holder. TLCertificate joins these pieces and works out the container name and flags.
 */
#include "certificate.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

#include "attribute_blob.h"
#include "tlcryptotools.h"

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
// BN_clear_free overwrites the number before freeing it, since some of these hold private key
// parts.
struct BnClearFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnClearFree>;

X509Ptr Decode(const TLByteArray& der) {
  if (der.isEmpty()) return nullptr;
  // d2i_X509 moves the pointer it is given, so it gets a local one.
  const unsigned char* p = der.GetValue();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.GetLen())));
}

// The certificate keys are derived from: the given bytes, else the last
// 0x11 record of the certificate blob.
TLByteArray DerivationSource(const TLByteArray* certBytes, const TLByteArray* certificateBlob) {
  if (certBytes != nullptr && !certBytes->isEmpty()) return TLByteArray(certBytes, false);
  return LastAttribute(certificateBlob, kAttrValue);
}

TLByteArray EntryBytes(const X509_NAME* name, int nid) {
  // Takes the first entry of that kind. Its bytes are returned as encoded in the certificate,
  // without conversion between string types.
  const int index = X509_NAME_get_index_by_NID(name, nid, -1);
  if (index < 0) return {};
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  return TLByteArray(ASN1_STRING_get0_data(data), static_cast<uint32_t>(ASN1_STRING_length(data)));
}

TLByteArray CommonName(X509* x) { return EntryBytes(X509_get_subject_name(x), NID_commonName); }

// "<common name>'s <organization> ID", or "<common name> ID" without an
// organization; no terminator.
TLByteArray DefaultLabel(X509* x) {
  // Common name "Ann" with organization "Quenhold" gives "Ann's Quenhold ID"; without the
  // organization it gives "Ann ID".
  TLByteArray label = CommonName(x);
  const TLByteArray organization = EntryBytes(X509_get_subject_name(x), NID_organizationName);
  if (!organization.isEmpty()) {
    static const uint8_t kOf[] = {'\'', 's', ' '};
    label.AddValue(kOf, sizeof kOf);
    label.AddValue(organization.GetValue(), organization.GetLen());
  }
  static const uint8_t kId[] = {' ', 'I', 'D'};
  label.AddValue(kId, sizeof kId);
  return label;
}

// An RSA parameter of the key, or null.
BnPtr RsaParameter(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  // Accepting a null key lets callers pass on a failed decode. With bn null, OpenSSL allocates the
  // number and the caller owns it.
  if (key == nullptr || !EVP_PKEY_is_a(key, "RSA") || EVP_PKEY_get_bn_param(key, name, &bn) != 1) return nullptr;
  return BnPtr(bn);
}

// The certificate's RSA modulus, most significant byte first; empty for
// another key type.
TLByteArray Modulus(X509* x) {
  PkeyPtr key(X509_get_pubkey(x));
  BnPtr n = RsaParameter(key.get(), OSSL_PKEY_PARAM_RSA_N);
  if (!n) return {};
  // The array built from a BIGNUM starts with the least significant byte, hence the reversal.
  TLByteArray bytes(n.get());
  (void)bytes.Reverse();
  return bytes;
}

// SHA-1 of the modulus (most significant byte first); empty without one.
TLByteArray Identifier(const TLByteArray& modulus) {
  if (modulus.isEmpty()) return {};
  uint8_t digest[20] = {};
  if (tliToolSHA1(modulus.GetValue(), static_cast<int>(modulus.GetLen()), digest) != 0) return {};
  return TLByteArray(digest, sizeof digest);
}

// A number as exactly width bytes, least significant first: zero-filled at
// the top, or its width low-order bytes when it is longer. Working copies
// of key material are wiped.
TLByteArray FixedWidth(const BIGNUM* number, uint32_t width) {
  const uint32_t natural = static_cast<uint32_t>(BN_num_bytes(number));
  // Sized for the longer of the two, so the conversion has room even when the number exceeds
  // width. With width 128, a 127-byte number gets a zero as its last byte. If the conversion
  // fails, the result is all zeros.
  std::vector<uint8_t> bytes(std::max(natural, width));
  if (BN_bn2lebinpad(number, bytes.data(), static_cast<int>(bytes.size())) < 0) bytes.assign(width, 0);
  TLByteArray out(bytes.data(), width);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return out;
}

// Copies of a TLByteArray can share their bytes, so wiping while another holder remains would
// destroy that holder's key part too.
void WipeIfLast(TLByteArray& part) {
  if (!part.isEmpty() && part.ShareCount() == 1) OPENSSL_cleanse(const_cast<uint8_t*>(part.GetValue()), part.GetLen());
}

}  // namespace

TLCertificateAttributes::TLCertificateAttributes(const TLByteArray* certBytes, const TLByteArray* blob) {
  WalkAttributeBlob(blob, [this](uint32_t type, const uint8_t* v, uint32_t n) {
    switch (type) {
      case kAttrValue: value.SetValue(v, n); break;
      case kAttrSerialNumber: serialNumber.SetValue(v, n); break;
      case kAttrIssuer: issuer.SetValue(v, n); break;
      case kAttrSubject: subject.SetValue(v, n); break;
      case kAttrLabel: label.SetValue(v, n); break;
      case kAttrIdentifier: identifier.SetValue(v, n); break;
      case kAttrPrivateKeyFlag:
        // A record of another length is ignored and the flag keeps its value.
        if (n == 1) privateKeyFlag = v[0] != 0;
        break;
      default: break;
    }
  });
  // Here the blob's record wins over the given bytes; DerivationSource, used for the two key
  // classes, prefers the given bytes.
  if (value.isEmpty() && certBytes != nullptr) value = TLByteArray(certBytes, false);
  X509Ptr x = Decode(value);
  if (!x) return;
  if (serialNumber.isEmpty()) {
    const ASN1_INTEGER* serial = X509_get0_serialNumber(x.get());
    serialNumber.SetValue(ASN1_STRING_get0_data(serial), static_cast<uint32_t>(ASN1_STRING_length(serial)));
  }
  if (issuer.isEmpty()) issuer = EntryBytes(X509_get_issuer_name(x.get()), NID_commonName);
  // A missing label also replaces a subject that came from the blob, so the subject then matches
  // the common name the label is built from.
  if (subject.isEmpty() || label.isEmpty()) subject = CommonName(x.get());
  if (label.isEmpty()) label = DefaultLabel(x.get());
  // Hashing the modulus gives the certificate and both keys of a pair the same identifier. Without
  // an RSA key it stays empty.
  if (identifier.isEmpty()) identifier = Identifier(Modulus(x.get()));
  static const uint8_t kUserCertificate[17] = {'U', 's', 'e', 'r', ' ', 'C', 'e', 'r', 't',
                                               'i', 'f', 'i', 'c', 'a', 't', 'e', 0};
  // The 17 bytes include the closing zero, so the label must have it to match. A label made by
  // DefaultLabel ends in " ID" and cannot.
  if (!privateKeyFlag && label.isEqual(kUserCertificate, sizeof kUserCertificate)) privateKeyFlag = true;
}

TLCertificateAttributes::~TLCertificateAttributes() = default;

TLPrivateKeyAttributes::TLPrivateKeyAttributes(const TLByteArray* certBytes, const TLByteArray* blob,
                                               const TLByteArray* certificateBlob) {
  WalkAttributeBlob(blob, [this](uint32_t type, const uint8_t* v, uint32_t n) {
    switch (type) {
      case kAttrLabel: label.SetValue(v, n); break;
      case kAttrSubject: subject.SetValue(v, n); break;
      case kAttrIdentifier: identifier.SetValue(v, n); break;
      case kAttrModulus: modulus.SetValue(v, n); break;
      default: break;
    }
  });
  X509Ptr x = Decode(DerivationSource(certBytes, certificateBlob));
  if (!x) return;
  if (subject.isEmpty() || label.isEmpty()) subject = CommonName(x.get());
  if (label.isEmpty()) label = DefaultLabel(x.get());
  if (modulus.isEmpty()) modulus = Modulus(x.get());
  // Must follow the modulus step, because it hashes that member, whether it came from the blob or
  // from the certificate.
  if (identifier.isEmpty()) identifier = Identifier(modulus);
}

TLPrivateKeyAttributes::~TLPrivateKeyAttributes() = default;

TLPublicKeyAttributes::TLPublicKeyAttributes(const TLByteArray* certBytes, const TLByteArray* blob,
                                             const TLByteArray* certificateBlob) {
  WalkAttributeBlob(blob, [this](uint32_t type, const uint8_t* v, uint32_t n) {
    if (type == kAttrIdentifier) identifier.SetValue(v, n);
    if (type == kAttrPublicExponent) publicExponent.SetValue(v, n);
  });
  X509Ptr x = Decode(DerivationSource(certBytes, certificateBlob));
  if (!x) return;
  PkeyPtr key(X509_get_pubkey(x.get()));
  if (!key) return;
  if (identifier.isEmpty()) identifier = Identifier(Modulus(x.get()));
  // Kept least significant byte first, unlike the modulus above. The common exponent 65537 is 01
  // 00 01 either way.
  if (publicExponent.isEmpty()) {
    if (BnPtr e = RsaParameter(key.get(), OSSL_PKEY_PARAM_RSA_E)) publicExponent = TLByteArray(e.get());
  }
}

TLPublicKeyAttributes::~TLPublicKeyAttributes() = default;

TLPrivateKeyBlob::TLPrivateKeyBlob(const TLByteArray* derKey) {
  if (derKey == nullptr || derKey->isEmpty()) return;
  const unsigned char* p = derKey->GetValue();
  PkeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(derKey->GetLen())));
  BnPtr n = RsaParameter(key.get(), OSSL_PKEY_PARAM_RSA_N);
  BnPtr e = RsaParameter(key.get(), OSSL_PKEY_PARAM_RSA_E);
  BnPtr pp = RsaParameter(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1);
  BnPtr q = RsaParameter(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2);
  BnPtr dp = RsaParameter(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1);
  BnPtr dq = RsaParameter(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2);
  BnPtr qinv = RsaParameter(key.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  // All or nothing: a key that is not RSA or lacks one of these numbers leaves every part empty.
  if (!n || !e || !pp || !q || !dp || !dq || !qinv) return;
  // Half the modulus length in bytes: 2048 bits give 2055 / 16 = 128. All five secret parts get
  // this width, whatever their natural length.
  const uint32_t width = (static_cast<uint32_t>(BN_num_bits(n.get())) + 7) / 16;
  prime1 = FixedWidth(pp.get(), width);
  prime2 = FixedWidth(q.get(), width);
  coefficient = FixedWidth(qinv.get(), width);
  exponent1 = FixedWidth(dp.get(), width);
  exponent2 = FixedWidth(dq.get(), width);
  // Modulus and exponent keep their natural length, least significant byte first, while
  // TLPrivateKeyAttributes derives its modulus in the opposite order.
  modulus = TLByteArray(n.get());
  publicExponent = TLByteArray(e.get());
}

TLPrivateKeyBlob& TLPrivateKeyBlob::operator=(const TLPrivateKeyBlob& other) {
  // Without this test, assigning an object to itself could wipe the very parts it is about to
  // copy.
  if (this == &other) return *this;
  // Wiped before being replaced, or the old key bytes would be released with their content intact.
  Wipe();
  prime1 = other.prime1;
  prime2 = other.prime2;
  coefficient = other.coefficient;
  exponent1 = other.exponent1;
  exponent2 = other.exponent2;
  modulus = other.modulus;
  publicExponent = other.publicExponent;
  return *this;
}

TLPrivateKeyBlob::~TLPrivateKeyBlob() { Wipe(); }

void TLPrivateKeyBlob::Wipe() {
  // The modulus and the public exponent are left out as they are not secret.
  for (TLByteArray* part : {&prime1, &prime2, &coefficient, &exponent1, &exponent2}) WipeIfLast(*part);
}

// keyFlag reads certificateAttributes, so that member must be declared before it in the class:
// members are initialized in declaration order, not in the order of this list.
TLCertificate::TLCertificate(bool keyFlagArgument, bool defaultFlagArgument, bool stateFlagArgument,
                             const TLByteArray* certBytes, const TLByteArray* derKey,
                             const TLByteArray* containerNameArgument, const TLByteArray* privateKeyBlob,
                             const TLByteArray* publicKeyBlob, const TLByteArray* certificateBlob)
    : certificate(certBytes, certificateBlob),
      privateKey(derKey),
      certificateAttributes(certBytes, certificateBlob),
      privateKeyAttributes(certBytes, privateKeyBlob, certificateBlob),
      publicKeyAttributes(certBytes, publicKeyBlob, certificateBlob),
      stateFlag(stateFlagArgument),
      defaultFlag(defaultFlagArgument),
      keyFlag(keyFlagArgument || certificateAttributes.privateKeyFlag) {
  // True for a key with no certificate from either source. A certBytes that is given but empty
  // also makes it false.
  keyOnlyFlag = keyFlag && certBytes == nullptr && certificateAttributes.value.isEmpty();
  if (containerNameArgument != nullptr) {
    containerName = *containerNameArgument;
  } else if (!keyFlagArgument) {
    static const uint8_t kPrefix[2] = {0x01, 0x01};
    // The test above looks at the argument and not at keyFlag, so a key flag found in the blob
    // still gets a derived name. A SHA-1 identifier makes it 2 + 20 = 22 bytes; with no identifier
    // just the prefix remains.
    containerName = TLByteArray(kPrefix, sizeof kPrefix) + certificateAttributes.identifier;
  }
}

TLCertificate::~TLCertificate() = default;
