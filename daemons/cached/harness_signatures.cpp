// Test harness: signatures of the simulated cards checked with OpenSSL.
#include "cached_harness.h"

namespace tl::cached::testing {

// d2i_X509 moves the pointer it is given, hence the local copy. Bytes that do not parse give a
// null X509Ptr.
X509Ptr ParseCertificate(const std::vector<uint8_t>& der) {
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

bool VerifiesUnder(EVP_PKEY* key, std::string_view text, const std::vector<uint8_t>& signature) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Only a result of 1 counts as verified: a mismatch and an OpenSSL error both give false, as
  // does a null key.
  const bool ok = key != nullptr && md != nullptr && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(md, signature.data(), signature.size(),
                                   reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

bool VerifiesUnder(X509* certificate, std::string_view text, const std::vector<uint8_t>& signature) {
  // The get0 key still belongs to the certificate, so it is not freed here.
  return certificate != nullptr && VerifiesUnder(X509_get0_pubkey(certificate), text, signature);
}

bool VerifiesUnder(const std::vector<uint8_t>& certificate, std::string_view text,
                   const std::vector<uint8_t>& signature) {
  // The temporary X509Ptr lives until the call returns, so the raw pointer stays valid throughout.
  return VerifiesUnder(ParseCertificate(certificate).get(), text, signature);
}

}  // namespace tl::cached::testing
