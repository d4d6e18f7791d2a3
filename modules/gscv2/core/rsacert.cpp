// Certificate helpers of the module: the RSA public key and the subject
// alternative name of a certificate, through libtlcsp opened by name at
// each use (the module never links it).
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gscv2rsa.h"
#include "tl/libload.h"
#include "tlcryptotools.h"
#include "tlcsp.h"

namespace tl::gsc {
namespace {

constexpr const char* kCspLibrary = "libtlcsp";
constexpr uint32_t kCspEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr uint32_t kBlobHeader = 20;  // 8-byte header, magic, bits, exponent

using DecodeFn = int (*)(uint32_t, const char*, const uint8_t*, uint32_t, uint32_t, void*, uint32_t*);
using CreateFn = PCCERT_CONTEXT (*)(uint32_t, const uint8_t*, uint32_t);
using FreeFn = int (*)(PCCERT_CONTEXT);
using FindFn = CERT_EXTENSION* (*)(const char*, uint32_t, CERT_EXTENSION*);

uint32_t Le32(const uint8_t* p) {
  // The top byte is widened before its shift, so a value of 80 or more does not run into the sign
  // bit of int. 01 00 01 00 reads as 65537.
  return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

int32_t ParseASN1PublicKey(const uint8_t* der, uint32_t derLength, uint8_t* modulus, uint32_t* modulusLength,
                           uint32_t* exponent) {
  Library csp = Library::Open(kCspLibrary);
  if (!csp) return DRXCARD_UNKNOWN_ERROR;
  auto decode = csp.Function<DecodeFn>("CryptDecodeObject");
  if (decode == nullptr) return DRXCARD_UNKNOWN_ERROR;
  uint32_t size = 0;
  // The first call has no buffer and only reports the blob's size; the second fills it.
  if (decode(kCspEncoding, RSA_CSP_PUBLICKEYBLOB, der, derLength, 1, nullptr, &size) == 0) return DRXCARD_UNKNOWN_ERROR;
  std::vector<uint8_t> blob;
  try {
    blob.resize(size);
  } catch (...) {
    return DRXCARD_NOMEMORY;
  }
  if (decode(kCspEncoding, RSA_CSP_PUBLICKEYBLOB, der, derLength, 1, blob.data(), &size) == 0 || size < kBlobHeader ||
      size > blob.size())
    return DRXCARD_UNKNOWN_ERROR;
  const uint32_t bits = Le32(blob.data() + 12);
  const uint32_t n = bits / 8;
  // The bit count comes from the blob, so it is held against the bytes present: 2048 bits need 256
  // bytes after the header, 276 in all.
  if (n > size - kBlobHeader) return DRXCARD_UNKNOWN_ERROR;
  // Set before the modulus is looked at, so the exponent is delivered even when the call ends with
  // BUFFERTOOSMALL.
  if (exponent != nullptr) *exponent = Le32(blob.data() + 16);
  if (modulusLength == nullptr) return 0;
  if (*modulusLength < n) {
    *modulusLength = n;
    return DRXCARD_BUFFERTOOSMALL;
  }
  *modulusLength = n;
  // The blob keeps the modulus least significant byte first, so it is reversed for the caller. A
  // null modulus makes this a size query.
  if (modulus != nullptr && n > 0 &&
      tliToolInverseByte(blob.data() + kBlobHeader, modulus, static_cast<int>(n)) != 0)
    return DRXCARD_UNKNOWN_ERROR;
  return 0;
}

int32_t IsThatCertificateAlternateSubject(const uint8_t* der, uint32_t derLength, uint32_t* flag) {
  if (flag == nullptr) return DRXCARD_BADPARAM;
  Library csp = Library::Open(kCspLibrary);
  if (!csp) return DRXCARD_UNKNOWN_ERROR;
  auto create = csp.Function<CreateFn>("CertCreateCertificateContext");
  auto release = csp.Function<FreeFn>("CertFreeCertificateContext");
  auto find = csp.Function<FindFn>("CertFindExtension");
  // All three functions are needed before a context is created; otherwise it could not be
  // released.
  if (create == nullptr || release == nullptr || find == nullptr) return DRXCARD_UNKNOWN_ERROR;
  PCCERT_CONTEXT cert = create(kCspEncoding, der, derLength);
  // Data that is no certificate counts as success and leaves the flag alone.
  if (cert == nullptr) return 0;
  const CERT_INFO* info = cert->pCertInfo;
  CERT_EXTENSION* san =
      info == nullptr ? nullptr : find(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
  *flag = san != nullptr ? 1 : 0;
  if (san != nullptr) {
    // The extension found belongs to this function. Its value goes first, because the pointer to
    // it lies in the structure freed next.
    std::free(san->Value.pbData);
    std::free(san);
  }
  (void)release(cert);
  return 0;
}

}  // namespace tl::gsc
