// Feeds outside bytes to the certificate and key decoders and every question
// asked of the resulting context.
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "tlcsp.h"

// Runs each input through two decoders: first as an RSA public key, then as a certificate. If a
// context results, its names, extensions and usages are queried and the answers discarded.
// Whatever a query allocates is released here the way a caller must do it, and the context goes
// last because info and the extension list belong to it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Shift binds tighter than the comparison, so 65536 bytes are still accepted and the cast below
  // loses nothing.
  if (size > 1 << 16) return 0;
  const uint32_t length = static_cast<uint32_t>(size);
  const uint32_t encoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

  uint32_t blobSize = 0;
  // The first call asks for the size with a null output; the second passes that size back as the
  // room available.
  if (CryptDecodeObject(encoding, RSA_CSP_PUBLICKEYBLOB, data, length, 0, nullptr, &blobSize) &&
      blobSize < (1u << 20)) {
    auto* blob = static_cast<uint8_t*>(std::malloc(blobSize));
    if (blob != nullptr) CryptDecodeObject(encoding, RSA_CSP_PUBLICKEYBLOB, data, length, 0, blob, &blobSize);
    std::free(blob);
  }

  PCCERT_CONTEXT context = CertCreateCertificateContext(encoding, data, length);
  if (context == nullptr) return 0;
  char name[256];
  for (const char* oid : {szOID_COMMON_NAME, szOID_ORGANIZATION_NAME})
    for (uint32_t flags : {0u, CERT_NAME_ISSUER_FLAG})
      CertGetNameStringA(context, 3, flags, oid, name, sizeof name);
  const CERT_INFO* info = context->pCertInfo;
  for (const char* oid : {szOID_SUBJECT_ALT_NAME2, szOID_KEY_USAGE}) {
    CERT_EXTENSION* ext = CertFindExtension(oid, info->cExtension, info->rgExtension);
    if (ext != nullptr) {
      std::free(ext->Value.pbData);
      std::free(ext);
    }
  }
  uint8_t usageByte = 0;
  CertGetIntendedKeyUsage(encoding, info, &usageByte, 1);
  CERT_ENHKEY_USAGE usage{};
  uint32_t usageSize = 0;
  if (CertGetEnhancedKeyUsage(context, 2, &usage, &usageSize)) {
    for (uint32_t i = 0; i < usage.cUsageIdentifier; ++i) std::free(usage.rgpszUsageIdentifier[i]);
    std::free(usage.rgpszUsageIdentifier);
  }
  CertFreeCertificateContext(context);
  return 0;
}
