// Keys and certificates made at test time for the console's certificate
// model: names with repeated entries, chosen serials and key usages.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "byte_array.h"

namespace tl::console::testing {

using Name = std::vector<std::pair<std::string, std::string>>;  // {field, value} in order

// What MakeCertificate needs besides the key. Names are ordered lists rather than maps, so a field
// such as OU can occur more than once.
struct CertSpec {
  Name subject = {{"CN", "Alice"}, {"O", "Example Corp"}};
  Name issuer;  // empty: the subject (self-signed)
  std::vector<uint8_t> serial = {0x01, 0x02, 0x03};
  std::string keyUsage;  // e.g. "digitalSignature,keyEncipherment"; empty: none
  long days = 365;
};

// The last copy of the pointer frees the key; it holds null when generation fails.
inline std::shared_ptr<EVP_PKEY> RsaKey(unsigned bits) {
  return std::shared_ptr<EVP_PKEY>(EVP_RSA_gen(bits), EVP_PKEY_free);
}

// Given a null pointer, i2d_X509 allocates the buffer itself, so it is released here with
// OPENSSL_free. A failed encoding gives an empty vector.
inline std::vector<uint8_t> Der(X509* x) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(x, &der);
  std::vector<uint8_t> out(der, der + (length > 0 ? length : 0));
  OPENSSL_free(der);
  return out;
}

// Location -1 with set 0 appends each entry as a name component of its own, which keeps the order
// and the repeats.
inline void AddName(X509_NAME* name, const Name& entries) {
  for (const auto& [field, value] : entries)
    X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
}

inline std::vector<uint8_t> MakeCertificate(EVP_PKEY* key, const CertSpec& spec) {
  X509* x = X509_new();
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(x, 2);
  // The bytes are read most significant first: {0x01, 0x02, 0x03} is serial 66051.
  BIGNUM* serial = BN_bin2bn(spec.serial.data(), static_cast<int>(spec.serial.size()), nullptr);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(x));
  BN_free(serial);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * spec.days);
  X509_set_pubkey(x, key);
  AddName(X509_get_subject_name(x), spec.subject);
  // A separate issuer changes only the name; the signature is still made with the key passed in.
  AddName(X509_get_issuer_name(x), spec.issuer.empty() ? spec.subject : spec.issuer);
  if (!spec.keyUsage.empty()) {
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, NID_key_usage, spec.keyUsage.c_str());
    // X509_add_ext stores a copy, so the extension is still ours to free.
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
  }
  // Signed last, because the signature covers all the fields set above.
  X509_sign(x, key, EVP_sha256());
  std::vector<uint8_t> out = Der(x);
  X509_free(x);
  return out;
}

inline TLByteArray Array(const std::vector<uint8_t>& bytes) {
  return TLByteArray(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

inline std::vector<uint8_t> Vector(const TLByteArray& a) {
  return std::vector<uint8_t>(a.GetValue(), a.GetValue() + a.GetLen());
}

// One attribute-blob record: type and length little-endian, then the value.
inline std::vector<uint8_t> Record(uint32_t type, const std::vector<uint8_t>& value) {
  std::vector<uint8_t> out;
  // Type 3 with a two-byte value starts 03 00 00 00 02 00 00 00, followed by the two bytes.
  for (uint32_t word : {type, static_cast<uint32_t>(value.size())})
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(word >> (8 * i)));
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

// The bytes carry no terminating NUL.
inline std::vector<uint8_t> Text(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

}  // namespace tl::console::testing
