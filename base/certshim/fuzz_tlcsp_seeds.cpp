// Writes the seed inputs of the certificate-shim fuzz target into the folder
// given: DER certificates made here with OpenSSL (RSA 1024 and 2048 bits;
// version 1 without extensions, and version 3 with key usage, extended key
// usage, subject alternative names and long names) and the RSA public keys
// as PKCS#1 DER. Run at build time; nothing is stored in the tree.
//
//   fuzz_tlcsp_seeds <folder>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

// Builds a fixed list of certificates and writes two files for each: the certificate and its bare
// public key. main walks the list and Make does the work for one seed: generate a key, fill the
// certificate, add extensions, sign, encode, write. Each certificate is signed with its own key
// even though the issuer name is the same for all. Keys are generated anew, so the bytes differ
// from run to run. The first failure ends the program and leaves earlier files in place.
struct Extension {
  int nid;
  const char* value;
};

// One certificate to make. name is the stem of both file names, and the extensions are added in
// list order.
struct Seed {
  const char* name;
  size_t bits;
  int version;  // 0: v1, 2: v3
  std::string subject;
  std::vector<Extension> extensions;
};

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// A length of zero or less is how a failed i2d call arrives here, so it is refused before data is
// touched.
bool Write(const std::filesystem::path& path, const unsigned char* data, int length) {
  if (length <= 0) return false;
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data), length);
  return static_cast<bool>(out);
}

// Appends country, organisation and common name in that order, each as its own entry. Length -1
// tells OpenSSL to measure the string itself.
bool AddName(X509_NAME* name, const std::string& subject) {
  return X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("US"), -1, -1,
                                    0) == 1 &&
         X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Fuzz Seeds"),
                                    -1, -1, 0) == 1 &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(subject.c_str()), -1, -1, 0) == 1;
}

bool Make(const Seed& seed, const std::filesystem::path& folder) {
  // The bit count travels as a variadic argument that OpenSSL reads as size_t for RSA, so
  // Seed::bits must keep that type.
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", seed.bits), &EVP_PKEY_free);
  Cert cert(X509_new(), &X509_free);
  if (!key || !cert) return false;
  X509_set_version(cert.get(), seed.version);
  // The serial follows from size and version: 1024 * 7 + 0 = 7168 for the version 1 seed, and 2048
  // * 7 + 2 = 14338 for both 2048-bit version 3 seeds.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(seed.bits) * 7 + seed.version);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
  if (!AddName(X509_get_subject_name(cert.get()), seed.subject) ||
      !AddName(X509_get_issuer_name(cert.get()), "Fuzz Seed CA") || X509_set_pubkey(cert.get(), key.get()) != 1)
    return false;
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate serves as both issuer and subject. The "hash" key identifier is computed from
  // the subject's public key, so X509_set_pubkey has to come before the extensions.
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  for (const Extension& e : seed.extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, e.nid, e.value);
    if (ext == nullptr) return false;
    // X509_add_ext stores a copy, so the extension made here is freed whether or not adding
    // worked.
    const int added = X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
    if (added != 1) return false;
  }
  // The signature covers the names, key and extensions, so signing must stay after the last
  // change. Success is the signature's length, hence the test for above zero.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return false;

  unsigned char* der = nullptr;
  const int derLength = i2d_X509(cert.get(), &der);
  const bool written = Write(folder / (std::string(seed.name) + ".der"), der, derLength);
  // Freed before the result is tested, so a failed write does not leak the encoding.
  OPENSSL_free(der);
  if (!written) return false;
  // The public key alone, PKCS#1 RSAPublicKey, for the key-blob decoder.
  unsigned char* pub = nullptr;
  const int pubLength = i2d_PublicKey(key.get(), &pub);
  const bool ok = Write(folder / (std::string(seed.name) + "_public.der"), pub, pubLength);
  OPENSSL_free(pub);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_tlcsp_seeds <folder>\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::error_code ec;
  // Passing ec keeps this call from throwing. If the folder cannot be made, the first Write fails
  // and the program exits with 1.
  std::filesystem::create_directories(folder, ec);
  // The seeds vary size, version and extensions. The name of 60 letters stays within OpenSSL's
  // limit of 64 characters for a common name; a longer one would make AddName fail.
  const std::vector<Seed> seeds = {
      {"v1_rsa1024", 1024, 0, "Plain Version One", {}},
      {"v3_logon_rsa2048", 2048, 2, "Card Holder",
       {{NID_key_usage, "critical,digitalSignature,keyEncipherment"},
        {NID_ext_key_usage, "clientAuth,emailProtection,1.3.6.1.4.1.311.20.2.2"},
        {NID_subject_alt_name, "email:holder@example.org,otherName:1.3.6.1.4.1.311.20.2.3;UTF8:holder@example.org"},
        {NID_basic_constraints, "critical,CA:FALSE"}}},
      {"v3_sign_rsa1024", 1024, 2, std::string(60, 'N'),
       {{NID_key_usage, "nonRepudiation"}, {NID_subject_key_identifier, "hash"}}},
      {"v3_ca_rsa2048", 2048, 2, "Fuzz Seed CA",
       {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, "keyCertSign,cRLSign"},
        {NID_subject_alt_name, "DNS:ca.example.org,URI:http://example.org/ca"}}},
  };
  for (const Seed& seed : seeds) {
    if (!Make(seed, folder)) {
      std::fprintf(stderr, "fuzz_tlcsp_seeds: cannot make %s\n", seed.name);
      return 1;
    }
  }
  return 0;
}
