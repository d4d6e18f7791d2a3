// Certificate contexts: decoding a DER certificate into CERT_CONTEXT and
// CERT_INFO, and freeing them.
#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <cstring>

#include "cert_info.h"
#include "tlcsp.h"

namespace {

using tl::csp::CertInfoRecord;

// Turns DER bytes into a context that owns all its memory, and takes it apart again.
// CertCreateCertificateContext parses once with OpenSSL, then CopyBlob and FillInfo copy the
// wanted parts into zeroed records, after which the X509 is dropped. Since unfilled pointers are
// null, a half-built record can go through the same FreeInfo as a complete one. Blobs come from
// malloc and go to free, but the extension list is an OpenSSL stack and must be released by
// OpenSSL.
bool CopyBlob(const unsigned char* data, size_t length, uint32_t* cb, uint8_t** pb) {
  *cb = 0;
  *pb = nullptr;
  // An empty blob is a success with a null pointer and count 0, so readers must go by the count.
  if (length == 0) return true;
  if (length > UINT32_MAX) return false;
  *pb = static_cast<uint8_t*>(std::malloc(length));
  if (*pb == nullptr) return false;
  std::memcpy(*pb, data, length);
  *cb = static_cast<uint32_t>(length);
  return true;
}

// The content octets of the serial-number INTEGER, in the certificate's own
// (big-endian) order, sign octet included.
bool CopySerial(const ASN1_INTEGER* serial, CRYPT_INTEGER_BLOB* blob) {
  unsigned char* der = nullptr;
  // With a null output pointer OpenSSL allocates the buffer, which is why it goes back through
  // OPENSSL_free and not free.
  int derLen = i2d_ASN1_INTEGER(serial, &der);
  if (derLen <= 0) return false;
  const unsigned char* p = der;
  long length = 0;
  int tag = 0;
  int xclass = 0;
  // ASN1_get_object moves p past the tag and length bytes and flags an error with 0x80. Serial 255
  // encodes as 02 02 00 FF, so p ends at 00 FF and cbData becomes 2.
  bool ok = !(ASN1_get_object(&p, &length, &tag, &xclass, derLen) & 0x80) &&
            tag == V_ASN1_INTEGER && p + length <= der + derLen &&
            CopyBlob(p, static_cast<size_t>(length), &blob->cbData, &blob->pbData);
  OPENSSL_free(der);
  return ok;
}

// Copies the whole DER SEQUENCE, header included. A name without entries still gives the two bytes
// 30 00, not an empty blob.
bool CopyName(const X509_NAME* name, CERT_NAME_BLOB* blob) {
  unsigned char* der = nullptr;
  int derLen = i2d_X509_NAME(name, &der);
  if (derLen < 0) return false;
  bool ok = CopyBlob(der, static_cast<size_t>(derLen), &blob->cbData, &blob->pbData);
  OPENSSL_free(der);
  return ok;
}

void FreeInfo(CertInfoRecord* record) {
  if (record == nullptr) return;
  CERT_INFO& info = record->info;
  std::free(info.SerialNumber.pbData);
  std::free(info.Issuer.pbData);
  std::free(info.Subject.pbData);
  std::free(info.SubjectPublicKeyInfo.PublicKey.pbData);
  sk_X509_EXTENSION_pop_free(tl::csp::ExtensionList(info.rgExtension), X509_EXTENSION_free);
  std::free(record);
}

// On failure it returns at once and leaves the copies made so far in the record; the caller must
// pass the record to FreeInfo.
bool FillInfo(X509* cert, CertInfoRecord* record) {
  CERT_INFO& info = record->info;
  if (!CopySerial(X509_get0_serialNumber(cert), &info.SerialNumber)) return false;
  if (!CopyName(X509_get_issuer_name(cert), &info.Issuer)) return false;
  if (!CopyName(X509_get_subject_name(cert), &info.Subject)) return false;
  const ASN1_BIT_STRING* key = X509_get0_pubkey_bitstr(cert);
  if (key != nullptr &&
      !CopyBlob(key->data, static_cast<size_t>(key->length),
                &info.SubjectPublicKeyInfo.PublicKey.cbData,
                &info.SubjectPublicKeyInfo.PublicKey.pbData))
    return false;

  const STACK_OF(X509_EXTENSION)* extensions = X509_get0_extensions(cert);
  // The list is null for a certificate without extensions and the count is then -1, which leaves
  // cExtension 0 and rgExtension null.
  int count = sk_X509_EXTENSION_num(extensions);
  if (count > 0) {
    // A deep copy is needed because the original list belongs to the X509, which the caller frees
    // right after this function.
    STACK_OF(X509_EXTENSION)* copy =
        sk_X509_EXTENSION_deep_copy(extensions, X509_EXTENSION_dup, X509_EXTENSION_free);
    if (copy == nullptr) return false;
    info.cExtension = static_cast<uint32_t>(count);
    info.rgExtension = reinterpret_cast<CERT_EXTENSION*>(copy);
  }
  // Without the extension X509_get_key_usage answers all ones, which would read as every usage
  // allowed; the flag test keeps the word at 0 instead.
  if (X509_get_extension_flags(cert) & EXFLAG_KUSAGE) record->keyUsage = X509_get_key_usage(cert);
  return true;
}

}  // namespace

extern "C" {

PCCERT_CONTEXT CertCreateCertificateContext(uint32_t encoding, const uint8_t* der,
                                            uint32_t derLen) {
  if (encoding == 0 || der == nullptr || derLen == 0) return nullptr;
  const unsigned char* p = der;
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(derLen));
  if (cert == nullptr) return nullptr;

  auto* context = static_cast<CERT_CONTEXT*>(std::calloc(1, sizeof(CERT_CONTEXT)));
  auto* record = static_cast<CertInfoRecord*>(std::calloc(1, sizeof(CertInfoRecord)));
  // The null tests must come first, as the later operands write through both pointers.
  bool ok = context != nullptr && record != nullptr &&
            CopyBlob(der, derLen, &context->cbCertEncoded, &context->pbCertEncoded) &&
            FillInfo(cert, record);
  X509_free(cert);
  if (!ok) {
    // pCertInfo is not set yet at this point, so the context and the record are released
    // separately.
    if (context != nullptr) std::free(context->pbCertEncoded);
    std::free(context);
    FreeInfo(record);
    return nullptr;
  }
  context->dwCertEncodingType = encoding;
  context->pCertInfo = &record->info;
  return context;
}

int CertFreeCertificateContext(PCCERT_CONTEXT context) {
  if (context == nullptr) return 0;
  auto* owned = const_cast<CERT_CONTEXT*>(context);
  // The cast back relies on info being the first member of CertInfoRecord, so pCertInfo must still
  // be the pointer set at creation.
  FreeInfo(reinterpret_cast<CertInfoRecord*>(owned->pCertInfo));
  std::free(owned->pbCertEncoded);
  std::free(owned);
  return 0;
}

}  // extern "C"
