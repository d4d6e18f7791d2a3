// Certificates and keys made at test time for the simulated PIV card.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

namespace tl::piv::testing {

using Bytes = std::vector<uint8_t>;

// The defaults give a plain certificate with a name and key usage. Each flag adds one extension in
// MakeCertificate.
struct CertificateSpec {
  std::string cn = "Ada Lovelace";
  std::string org = "Tolvane Test";  // empty: no organisation
  long serial = 0x0102A3;
  bool alternateName = false;        // subject alternative name (e-mail)
  bool smartCardLogon = false;       // extended key usage 1.3.6.1.4.1.311.20.2.2
};

inline void AddExtension(X509* x, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // The certificate is passed as both issuer and subject because it is self-signed.
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  // X509_add_ext stores a copy, so the extension made here is still ours to free.
  X509_add_ext(x, e, -1);
  X509_EXTENSION_free(e);
}

// A self-signed DER certificate of the key.
inline Bytes MakeCertificate(EVP_PKEY* key, const CertificateSpec& spec) {
  X509* x = X509_new();
  // Version numbers count from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), spec.serial);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 365);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  auto add = [name](const char* field, const std::string& value) {
    // An empty value leaves the field out, so an empty org gives a subject with a CN alone.
    if (!value.empty())
      X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC, reinterpret_cast<const unsigned char*>(value.c_str()), -1,
                                 -1, 0);
  };
  add("CN", spec.cn);
  add("O", spec.org);
  // Copies the subject, so both name fields must be added before this call.
  X509_set_issuer_name(x, name);
  AddExtension(x, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  if (spec.alternateName) AddExtension(x, NID_subject_alt_name, "email:ada@example.test");
  if (spec.smartCardLogon) AddExtension(x, NID_ext_key_usage, "1.3.6.1.4.1.311.20.2.2,clientAuth");
  // The signature covers everything set above, so signing comes last.
  X509_sign(x, key, EVP_sha256());
  unsigned char* der = nullptr;
  const int length = i2d_X509(x, &der);
  // A failed encoding gives a length of zero or less and so an empty vector.
  Bytes out(der, der + (length > 0 ? length : 0));
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

inline std::shared_ptr<EVP_PKEY> NewRsaKey(unsigned bits) {
  return std::shared_ptr<EVP_PKEY>(EVP_RSA_gen(bits), EVP_PKEY_free);
}

// A gzip member of the data, made by zlib.
inline Bytes Gzip(const Bytes& data) {
  z_stream z{};
  // compressBound allows for the smaller zlib wrapper, and the 32 extra bytes cover the gzip
  // header and trailer. The single deflate call below relies on the output fitting.
  Bytes out(compressBound(static_cast<uLong>(data.size())) + 32);
  // The 31 is 15 for the largest window plus 16, which makes zlib write a gzip wrapper.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  z.next_in = const_cast<Bytes::value_type*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  // Anything short of a finished stream gives an empty result, never a truncated member.
  return rc == Z_STREAM_END ? out : Bytes{};
}

}  // namespace tl::piv::testing
