// Certificates made at test time for the simulated PIV card.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

namespace tl::piv::testing {

// A self-signed DER certificate of the key, /CN=<cn>/O=Tolvane Test, with a
// digitalSignature key usage.
inline std::vector<uint8_t> SelfSignedCertificate(EVP_PKEY* key, const std::string& cn, long serial = 1) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 365);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Tolvane Test"), -1, -1,
                             0);
  X509_set_issuer_name(x, name);
  X509_EXTENSION* usage = X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage, "critical,digitalSignature");
  X509_add_ext(x, usage, -1);
  X509_EXTENSION_free(usage);
  X509_sign(x, key, EVP_sha256());
  unsigned char* der = nullptr;
  const int length = i2d_X509(x, &der);
  std::vector<uint8_t> out(der, der + (length > 0 ? length : 0));
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

}  // namespace tl::piv::testing
