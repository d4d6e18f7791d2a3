/*
 * Checks detached PKCS#7 signatures with OpenSSL and turns the outcome into a TLSignatureStatus
 * number. Both checks decode the signature, find the signer certificates, verify the data and look
 * at the first signer's dates last, so an out-of-validity result implies that the signature itself
 * matched. They differ in where the certificates come from: the CHUID check takes them from the
 * signature, the block check from the CHUID's signature. A failure before the dates gives
 * kSignatureNotVerified.
 */
#include "piv_signature.h"

#include <openssl/bio.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <memory>

#include "piv_chuid.h"

namespace tl::console {
namespace {

struct Pkcs7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
// Signer lists borrow their certificates from the structure they came from.
struct StackFree {
  // Frees just the list; the certificates still belong to the PKCS7 structure, which must outlive
  // it.
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Pkcs7Free>;
using SignerList = std::unique_ptr<STACK_OF(X509), StackFree>;

// A DER signed-data structure, or null.
Pkcs7Ptr DecodeSignedData(const uint8_t* der, uint32_t length) {
  // The upper limit keeps the cast to long below from overflowing where long has 32 bits.
  if (der == nullptr || length == 0 || length > static_cast<uint32_t>(INT32_MAX)) return nullptr;
  const unsigned char* p = der;
  Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(length)));
  if (!p7 || !PKCS7_type_is_signed(p7.get())) return nullptr;
  return p7;
}

// The signer certificates of p7 found in certs, and with internal in the
// certificates p7 carries; null when a signer is missing or there is none.
SignerList Signers(PKCS7* p7, STACK_OF(X509) * certs, bool internal) {
  SignerList signers(PKCS7_get0_signers(p7, certs, internal ? 0 : PKCS7_NOINTERN));
  if (!signers || sk_X509_num(signers.get()) == 0) return nullptr;
  return signers;
}

int ValidityStatus(const X509* signer) {
  if (X509_cmp_current_time(X509_get0_notAfter(signer)) < 0) return kSignatureSignerOutOfValidity;
  if (X509_cmp_current_time(X509_get0_notBefore(signer)) > 0) return kSignatureSignerOutOfValidity;
  return kSignatureValid;
}

bool VerifyDetached(PKCS7* p7, STACK_OF(X509) * certs, const uint8_t* data, uint32_t dataLength, int flags) {
  // Gives the memory BIO a valid pointer when data is null; the length is then 0.
  static const uint8_t kNothing = 0;
  if (dataLength > static_cast<uint32_t>(INT32_MAX)) return false;
  std::unique_ptr<BIO, BioFree> content(
      BIO_new_mem_buf(data != nullptr ? data : &kNothing, data != nullptr ? static_cast<int>(dataLength) : 0));
  if (!content) return false;
  // PKCS7_NOVERIFY skips the certificate chain, which is why no store is passed.
  return PKCS7_verify(p7, certs, nullptr, content.get(), nullptr, flags | PKCS7_NOVERIFY | PKCS7_BINARY) == 1;
}

}  // namespace

int CheckChuidSignature(const uint8_t* data, uint32_t dataLength, const uint8_t* signature,
                        uint32_t signatureLength) {
  Pkcs7Ptr p7 = DecodeSignedData(signature, signatureLength);
  if (!p7) return kSignatureNotVerified;
  SignerList signers = Signers(p7.get(), nullptr, true);
  if (!signers) return kSignatureNotVerified;
  if (!VerifyDetached(p7.get(), signers.get(), data, dataLength, 0)) return kSignatureNotVerified;
  return ValidityStatus(sk_X509_value(signers.get(), 0));
}

int CheckBlockSignature(const uint8_t* data, uint32_t dataLength, const uint8_t* block, uint32_t blockLength,
                        const uint8_t* chuidSignature, uint32_t chuidSignatureLength) {
  Pkcs7Ptr chuid = DecodeSignedData(chuidSignature, chuidSignatureLength);
  if (!chuid) return kSignatureNotVerified;
  SignerList chuidSigners = Signers(chuid.get(), nullptr, true);
  if (!chuidSigners) return kSignatureNotVerified;
  Pkcs7Ptr p7 = DecodeSignedData(block, blockLength);
  if (!p7) return kSignatureNotVerified;
  // PKCS7_NOINTERN leaves the block's own certificates out, so just those of the CHUID's signers
  // count.
  if (!VerifyDetached(p7.get(), chuidSigners.get(), data, dataLength, PKCS7_NOINTERN)) return kSignatureNotVerified;
  // The block's signer is looked up again because chuidSigners may hold others, and the dates must
  // be those of the one that signed.
  SignerList signers = Signers(p7.get(), chuidSigners.get(), false);
  if (!signers) return kSignatureNotVerified;
  return ValidityStatus(sk_X509_value(signers.get(), 0));
}

}  // namespace tl::console
