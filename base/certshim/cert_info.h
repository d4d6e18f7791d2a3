// The CERT_INFO that CertCreateCertificateContext allocates: the Win32
// record followed by the key-usage word that CertGetIntendedKeyUsage reads.
#pragma once

#include <openssl/x509.h>

#include <cstddef>

#include "tlcsp.h"

namespace tl::csp {

struct CertInfoRecord {
  CERT_INFO info;
  uint32_t keyUsage;  // key-usage byte 0 | byte 1 << 8; 0 without the extension
};
static_assert(offsetof(CertInfoRecord, info) == 0);

// rgExtension of a CERT_INFO holds the library's own extension list.
inline STACK_OF(X509_EXTENSION)* ExtensionList(CERT_EXTENSION* rgExtension) {
  return reinterpret_cast<STACK_OF(X509_EXTENSION)*>(rgExtension);
}

}  // namespace tl::csp
