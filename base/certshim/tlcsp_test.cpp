/*
 * Checks the certificate, key and provider calls of tlcsp.h, in part against what OpenSSL itself
 * reads from the same bytes. The helpers build a short-lived certificate or an RSA public key and
 * return it as DER; a test passes that to the call and, where it needs a reference, decodes it
 * with OpenSSL too. Several output buffers are filled with a marker first, so that a written zero
 * differs from a byte left alone. Success is not one value throughout: CertFreeCertificateContext
 * answers 0 and CryptDestroyKey 1, so the expected numbers are part of the contract.
 */
#include "tlcsp.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Made on the first call and kept for the whole run, so the same key is certified by, and signs,
// each certificate. Callers must not free it.
EVP_PKEY* SigningKey() {
  static EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  return key;
}

// The defaults give a certificate without extensions, since AddExtension skips an empty text. A
// test sets just the fields it is about.
struct CertSpec {
  Bytes serial = {0x01};                 // big-endian magnitude
  std::string subjectCn = "Card Holder";
  std::string subjectO = "Quenhold";
  std::string issuerCn = "Issuing CA";
  std::string keyUsage;                  // e.g. "digitalSignature,nonRepudiation"
  std::string extKeyUsage;               // e.g. "clientAuth,msSmartcardLogin"
  std::string subjectAltName;            // e.g. "email:holder@example.test"
};

// Returns void because ASSERT_NE needs that. A failed assertion leaves this helper but not
// MakeCert, which goes on and signs a certificate without the extension.
void AddExtension(X509* cert, int nid, const std::string& value) {
  if (value.empty()) return;
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value.c_str());
  ASSERT_NE(ext, nullptr) << value;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Bytes MakeCert(const CertSpec& spec) {
  X509* cert = X509_new();
  // Versions count from 0, so 2 means X.509 v3, the version that may carry extensions.
  X509_set_version(cert, 2);
  BIGNUM* serial = BN_bin2bn(spec.serial.data(), static_cast<int>(spec.serial.size()), nullptr);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert));
  BN_free(serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "C", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("ZZ"), -1, -1, 0);
  if (!spec.subjectO.empty())
    X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(spec.subjectO.c_str()), -1,
                               -1, 0);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(spec.subjectCn.c_str()), -1,
                             -1, 0);
  X509_NAME* issuer = X509_get_issuer_name(cert);
  X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(spec.issuerCn.c_str()), -1,
                             -1, 0);
  X509_set_pubkey(cert, SigningKey());
  AddExtension(cert, NID_key_usage, spec.keyUsage);
  AddExtension(cert, NID_ext_key_usage, spec.extKeyUsage);
  AddExtension(cert, NID_subject_alt_name, spec.subjectAltName);
  // Signing comes last because the signature covers the names, key and extensions set above. The
  // subject's own key signs, even though the issuer name is a different one.
  X509_sign(cert, SigningKey(), EVP_sha256());
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself, hence OPENSSL_free after the copy.
  int length = i2d_X509(cert, &der);
  Bytes out(der, der + length);
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

// d2i_X509 moves the pointer it is given, so it gets a local one. The caller owns the result and
// frees it with X509_free.
X509* Parse(const Bytes& der) {
  const unsigned char* p = der.data();
  return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

// Callers may pass a temporary, as in Context(MakeCert(spec)), whose bytes are gone by the next
// statement. This works only while the context holds its own copy, which FillsInfoLikeOpenSsl
// checks by comparing the pointers.
PCCERT_CONTEXT Context(const Bytes& der) {
  return CertCreateCertificateContext(kEncoding, der.data(), static_cast<uint32_t>(der.size()));
}

Bytes BlobBytes(const CRYPT_INTEGER_BLOB& blob) { return Bytes(blob.pbData, blob.pbData + blob.cbData); }

// A DER RSAPublicKey with a random modulus of `bits` bits and exponent e.
Bytes RsaPublicKey(int bits, const BIGNUM* e, BIGNUM** modulusOut = nullptr) {
  BIGNUM* n = BN_new();
  // BN_RAND_TOP_ONE sets the highest bit, so the modulus has exactly `bits` bits, as the size
  // checks need. It is a random odd number and not built from two primes, which is enough for a
  // key that is only encoded and decoded.
  BN_rand(n, bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  // The builder keeps references to n and e until OSSL_PARAM_BLD_to_param copies them, so both
  // must stay alive up to that call.
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  unsigned char* der = nullptr;
  int length = i2d_PublicKey(key, &der);
  // A failed encode gives an empty vector, which a test can catch with der.empty().
  Bytes out(der, der + (length > 0 ? length : 0));
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  // A caller that asks for the modulus takes ownership of it and has to free it.
  if (modulusOut != nullptr)
    *modulusOut = n;
  else
    BN_free(n);
  return out;
}

// Each byte is widened before its shift, since 0x80 << 24 in a plain int would reach the sign bit.
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// ---------------------------------------------------------------------------

TEST(CertCreateCertificateContext, FillsInfoLikeOpenSsl) {
  const Bytes serials[] = {
      {0x01},
      {0x7F, 0x10, 0x20},
      {0x80, 0x01},  // high bit set: the content carries a leading 0x00
      {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77},
  };
  for (const Bytes& serial : serials) {
    SCOPED_TRACE(serial.size());
    CertSpec spec;
    spec.serial = serial;
    spec.keyUsage = "digitalSignature";
    spec.subjectAltName = "email:holder@example.test";
    Bytes der = MakeCert(spec);
    PCCERT_CONTEXT ctx = Context(der);
    ASSERT_NE(ctx, nullptr);
    X509* cert = Parse(der);

    unsigned char* serialDer = nullptr;
    int serialLen = i2d_ASN1_INTEGER(X509_get0_serialNumber(cert), &serialDer);
    // For the serial 80 01 the encoding is 02 03 00 80 01, which leaves 00 80 01. The longest
    // serial here has 15 bytes, so the length fits one byte and skipping 2 is enough.
    Bytes expectedSerial(serialDer + 2, serialDer + serialLen);  // after tag and short length
    OPENSSL_free(serialDer);
    const CERT_INFO* info = ctx->pCertInfo;
    EXPECT_EQ(BlobBytes(info->SerialNumber), expectedSerial);
    if (serial[0] & 0x80) {
      EXPECT_EQ(info->SerialNumber.pbData[0], 0x00);
      EXPECT_EQ(info->SerialNumber.pbData[1], serial[0]);
    } else {
      EXPECT_EQ(BlobBytes(info->SerialNumber), serial);
    }

    unsigned char* nameDer = nullptr;
    int nameLen = i2d_X509_NAME(X509_get_subject_name(cert), &nameDer);
    EXPECT_EQ(BlobBytes(info->Subject), Bytes(nameDer, nameDer + nameLen));
    OPENSSL_free(nameDer);
    nameDer = nullptr;
    nameLen = i2d_X509_NAME(X509_get_issuer_name(cert), &nameDer);
    EXPECT_EQ(BlobBytes(info->Issuer), Bytes(nameDer, nameDer + nameLen));
    OPENSSL_free(nameDer);

    // This pointer lies inside cert, so cert may be freed only after the comparison.
    const ASN1_BIT_STRING* key = X509_get0_pubkey_bitstr(cert);
    const CRYPT_BIT_BLOB& blob = info->SubjectPublicKeyInfo.PublicKey;
    EXPECT_EQ(Bytes(blob.pbData, blob.pbData + blob.cbData),
              Bytes(key->data, key->data + key->length));
    EXPECT_EQ(blob.cUnusedBits, 0u);
    // Key usage and subject alternative name; the empty extKeyUsage adds none.
    EXPECT_EQ(info->cExtension, 2u);
    EXPECT_NE(info->rgExtension, nullptr);
    // These fields stay zero although the certificate is version 3, signed, and valid for a day.
    // Code that needs the version, the algorithm or the expiry cannot take it from pCertInfo.
    EXPECT_EQ(info->dwVersion, 0u);
    EXPECT_EQ(info->SignatureAlgorithm.pszObjId, nullptr);
    EXPECT_EQ(info->NotAfter.dwHighDateTime, 0u);

    EXPECT_EQ(ctx->dwCertEncodingType, kEncoding);
    EXPECT_EQ(Bytes(ctx->pbCertEncoded, ctx->pbCertEncoded + ctx->cbCertEncoded), der);
    EXPECT_NE(ctx->pbCertEncoded, der.data());
    EXPECT_EQ(ctx->hCertStore, nullptr);
    X509_free(cert);
    // A live context and a null one both give 0, so the result must not be read as a failure.
    EXPECT_EQ(CertFreeCertificateContext(ctx), 0);
  }
  EXPECT_EQ(CertFreeCertificateContext(nullptr), 0);
}

TEST(CertCreateCertificateContext, RefusesBadInput) {
  Bytes der = MakeCert({});
  // Looks like nested SEQUENCEs: tag 0x30, then length 0x30, which is 48. The first inner one also
  // claims 48 bytes with only 46 left, so decoding fails.
  Bytes garbage(200, 0x30);
  struct Case {
    const char* what;
    uint32_t encoding;
    const uint8_t* bytes;
    uint32_t length;
  };
  // The cases point into der and garbage, so both must outlive the loop. In the last case the
  // outer length still promises the full certificate, 10 bytes more than are passed.
  const Case cases[] = {
      {"encoding 0", 0, der.data(), static_cast<uint32_t>(der.size())},
      {"length 0", kEncoding, der.data(), 0},
      {"NULL bytes", kEncoding, nullptr, static_cast<uint32_t>(der.size())},
      {"not a certificate", kEncoding, garbage.data(), static_cast<uint32_t>(garbage.size())},
      {"cut short", kEncoding, der.data(), static_cast<uint32_t>(der.size() - 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CertCreateCertificateContext(c.encoding, c.bytes, c.length), nullptr);
  }
}

TEST(CertGetIntendedKeyUsage, ReportsFirstByteWithoutEncipherOnly) {
  struct Case {
    std::string keyUsage;
    uint8_t expected;
  };
  // Usage bits count down from the top of the first byte: digitalSignature 0x80 plus
  // nonRepudiation 0x40 gives 0xC0, dataEncipherment 0x10 plus keyAgreement 0x08 gives 0x18.
  const Case cases[] = {
      {"digitalSignature,nonRepudiation", 0xC0},
      {"keyEncipherment", 0x20},
      {"dataEncipherment,keyAgreement", 0x18},
      {"keyCertSign,cRLSign", 0x06},
      {"keyAgreement,encipherOnly", 0x08},     // 0x01 is not reported
      {"digitalSignature,decipherOnly", 0x80},  // nor the second byte
      {"", 0x00},                               // no key-usage extension
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keyUsage);
    CertSpec spec;
    spec.keyUsage = c.keyUsage;
    PCCERT_CONTEXT ctx = Context(MakeCert(spec));
    ASSERT_NE(ctx, nullptr);
    // 0xEE is none of the expected values, so the case without the extension proves that 0 is
    // written and not merely left.
    uint8_t usage = 0xEE;
    EXPECT_EQ(CertGetIntendedKeyUsage(kEncoding, ctx->pCertInfo, &usage, 1), 1);
    EXPECT_EQ(usage, c.expected);
    CertFreeCertificateContext(ctx);
  }
  // A null info still answers 1 but writes nothing, so the return value alone does not say that
  // the byte was set.
  uint8_t untouched = 0xEE;
  EXPECT_EQ(CertGetIntendedKeyUsage(kEncoding, nullptr, &untouched, 1), 1);
  EXPECT_EQ(untouched, 0xEE);
}

TEST(CertFindExtension, CopiesValueOctets) {
  CertSpec spec;
  spec.keyUsage = "digitalSignature";
  spec.subjectAltName = "email:holder@example.test,DNS:card.example.test";
  Bytes der = MakeCert(spec);
  PCCERT_CONTEXT with = Context(der);
  PCCERT_CONTEXT without = Context(MakeCert({}));
  ASSERT_NE(with, nullptr);
  ASSERT_NE(without, nullptr);
  X509* cert = Parse(der);

  struct Case {
    const char* oid;
    int nid;
  };
  for (const Case& c : {Case{"2.5.29.17", NID_subject_alt_name}, Case{"2.5.29.15", NID_key_usage}}) {
    SCOPED_TRACE(c.oid);
    CERT_EXTENSION* ext =
        CertFindExtension(c.oid, with->pCertInfo->cExtension, with->pCertInfo->rgExtension);
    ASSERT_NE(ext, nullptr);
    EXPECT_STREQ(ext->pszObjId, c.oid);
    // OpenSSL's extension text makes an extension critical only if it says so with a "critical,"
    // prefix, which this spec does not use.
    EXPECT_EQ(ext->fCritical, 0);
    // The start index -1 makes the search begin with the first extension. The data compared is the
    // content of the OCTET STRING, without its tag and length.
    const ASN1_OCTET_STRING* value =
        X509_EXTENSION_get_data(X509_get_ext(cert, X509_get_ext_by_NID(cert, c.nid, -1)));
    EXPECT_EQ(BlobBytes(ext->Value), Bytes(value->data, value->data + value->length));
    // The value and the record are separate heap blocks that the caller owns. The value goes first
    // because its pointer lives in the record.
    std::free(ext->Value.pbData);
    std::free(ext);
  }

  const CERT_INFO* info = with->pCertInfo;
  // The certificate has no extension 2.5.29.19. The next lines show that a null OID, a count of 0
  // or a null array gives null as well, even for an extension that is present.
  EXPECT_EQ(CertFindExtension("2.5.29.19", info->cExtension, info->rgExtension), nullptr);
  EXPECT_EQ(CertFindExtension(nullptr, info->cExtension, info->rgExtension), nullptr);
  EXPECT_EQ(CertFindExtension("2.5.29.17", 0, info->rgExtension), nullptr);
  EXPECT_EQ(CertFindExtension("2.5.29.17", 1, nullptr), nullptr);
  // A certificate without the extension (and without any extension at all).
  EXPECT_EQ(CertFindExtension("2.5.29.17", 1, without->pCertInfo->rgExtension), nullptr);
  EXPECT_EQ(without->pCertInfo->cExtension, 0u);

  X509_free(cert);
  CertFreeCertificateContext(with);
  CertFreeCertificateContext(without);
}

TEST(CertGetNameStringA, NamesByTypeAndSize) {
  CertSpec spec;
  spec.subjectCn = "Ada Holder";
  spec.subjectO = "Quenhold Issuing";
  spec.issuerCn = "Root Authority";
  PCCERT_CONTEXT ctx = Context(MakeCert(spec));
  ASSERT_NE(ctx, nullptr);

  struct Case {
    const char* what;
    uint32_t type;
    uint32_t flags;
    const char* oid;
    int32_t expected;
    const char* text;  // nullptr: nothing to compare
  };
  const Case cases[] = {
      {"subject CN", 3, 0, "2.5.4.3", 11, "Ada Holder"},
      {"subject O", 3, 0, "2.5.4.10", 17, "Quenhold Issuing"},
      {"issuer CN", 3, 1, "2.5.4.3", 15, "Root Authority"},
      {"issuer without O", 3, 1, "2.5.4.10", -1, nullptr},
      {"other flags mean subject", 3, 2, "2.5.4.3", 11, "Ada Holder"},
      {"country OID", 3, 0, "2.5.4.6", -1, nullptr},
      {"OID prefix", 3, 0, "2.5.4", -1, nullptr},
      {"type 0", 0, 0, "2.5.4.3", -1, nullptr},
      {"NULL OID", 3, 0, nullptr, -1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A null buffer with size 0 asks for the needed size; the same number comes back when the text
    // is really written.
    EXPECT_EQ(CertGetNameStringA(ctx, c.type, c.flags, c.oid, nullptr, 0), c.expected);
    char out[255];
    // The fill leaves no terminator in place, so EXPECT_STREQ can pass only if the call wrote its
    // own.
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(CertGetNameStringA(ctx, c.type, c.flags, c.oid, out, sizeof out), c.expected);
    if (c.text != nullptr) {
      EXPECT_STREQ(out, c.text);
    }
  }
  EXPECT_EQ(CertGetNameStringA(nullptr, 3, 0, "2.5.4.3", nullptr, 0), -1);
  CertFreeCertificateContext(ctx);
}

TEST(CertGetNameStringA, ShortBufferRefused) {
  CertSpec spec;
  spec.subjectCn = "Ada Holder";  // 10 characters, 11 with the terminator
  PCCERT_CONTEXT ctx = Context(MakeCert(spec));
  ASSERT_NE(ctx, nullptr);
  char out[32];
  std::memset(out, 'x', sizeof out);
  // 10 bytes hold the characters but not the terminator. The call refuses and writes a single
  // zero, so the caller sees an empty string and not a cut name.
  EXPECT_EQ(CertGetNameStringA(ctx, 3, 0, "2.5.4.3", out, 10), -1);
  EXPECT_EQ(out[0], '\0');
  EXPECT_EQ(out[1], 'x');
  std::memset(out, 'x', sizeof out);
  // With size 0 there is no room even for the terminator, so nothing is written. Size 0 is a size
  // query only together with a null buffer.
  EXPECT_EQ(CertGetNameStringA(ctx, 3, 0, "2.5.4.3", out, 0), -1);
  EXPECT_EQ(out[0], 'x');
  EXPECT_EQ(CertGetNameStringA(ctx, 3, 0, "2.5.4.3", out, 11), 11);
  EXPECT_STREQ(out, "Ada Holder");
  EXPECT_EQ(out[11], 'x');
  CertFreeCertificateContext(ctx);
}

TEST(CertGetEnhancedKeyUsage, ListsPurposesAsTexts) {
  CertSpec spec;
  spec.extKeyUsage = "clientAuth,msSmartcardLogin";
  PCCERT_CONTEXT ctx = Context(MakeCert(spec));
  ASSERT_NE(ctx, nullptr);

  uint32_t size = 0;
  // The size counts 8 bytes per purpose, the room for the pointers alone: 2 purposes give 16, and
  // the length of the texts is not included.
  EXPECT_EQ(CertGetEnhancedKeyUsage(ctx, 2, nullptr, &size), 1);
  EXPECT_EQ(size, 16u);

  CERT_ENHKEY_USAGE usage{};
  // The fill succeeds with 0 passed in, so size acts here as an output and not as a capacity.
  size = 0;
  ASSERT_EQ(CertGetEnhancedKeyUsage(ctx, 2, &usage, &size), 1);
  EXPECT_EQ(size, 16u);
  ASSERT_EQ(usage.cUsageIdentifier, 2u);
  EXPECT_STREQ(usage.rgpszUsageIdentifier[0], "1.3.6.1.5.5.7.3.2");
  EXPECT_STREQ(usage.rgpszUsageIdentifier[1], "1.3.6.1.4.1.311.20.2.2");
  // Each text is a heap block of its own, and the texts go before the array that points to them.
  for (uint32_t i = 0; i < usage.cUsageIdentifier; ++i) std::free(usage.rgpszUsageIdentifier[i]);
  std::free(usage.rgpszUsageIdentifier);
  CertFreeCertificateContext(ctx);
}

TEST(CertGetEnhancedKeyUsage, TextOfEachPurpose) {
  struct Case {
    const char* purpose;
    const char* text;
  };
  const Case cases[] = {
      {"serverAuth", "1.3.6.1.5.5.7.3.1"},
      {"codeSigning", "1.3.6.1.5.5.7.3.3"},
      {"emailProtection", "1.3.6.1.5.5.7.3.4"},
      {"timeStamping", "1.3.6.1.4.1.311.10.3.2"},
      {"OCSPSigning", "2.5.29.37"},
      {"nsSGC", "2.5.29.37"},
      {"msSGC", "2.5.29.37"},
      {"DVCS", "2.5.29.37"},
      {"1.2.3.4.5", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.purpose);
    CertSpec spec;
    spec.extKeyUsage = c.purpose;
    PCCERT_CONTEXT ctx = Context(MakeCert(spec));
    ASSERT_NE(ctx, nullptr);
    CERT_ENHKEY_USAGE usage{};
    uint32_t size = 0;
    ASSERT_EQ(CertGetEnhancedKeyUsage(ctx, 2, &usage, &size), 1);
    ASSERT_EQ(usage.cUsageIdentifier, 1u);
    EXPECT_EQ(size, 8u);
    EXPECT_STREQ(usage.rgpszUsageIdentifier[0], c.text);
    std::free(usage.rgpszUsageIdentifier[0]);
    std::free(usage.rgpszUsageIdentifier);
    CertFreeCertificateContext(ctx);
  }
}

TEST(CertGetEnhancedKeyUsage, NoneListed) {
  PCCERT_CONTEXT ctx = Context(MakeCert({}));
  ASSERT_NE(ctx, nullptr);
  // The value 77 has to survive both calls on this certificate and the one with a null context: a
  // result of 0 leaves size alone, so it must not be used as a length.
  uint32_t size = 77;
  CERT_ENHKEY_USAGE usage{};
  EXPECT_EQ(CertGetEnhancedKeyUsage(ctx, 2, &usage, &size), 0);
  EXPECT_EQ(usage.cUsageIdentifier, 0u);
  EXPECT_EQ(CertGetEnhancedKeyUsage(ctx, 2, nullptr, &size), 0);
  EXPECT_EQ(size, 77u);
  EXPECT_EQ(CertGetEnhancedKeyUsage(nullptr, 2, nullptr, &size), 0);
  CertFreeCertificateContext(ctx);
}

TEST(CryptDecodeObject, BlobOfRsaPublicKey) {
  BIGNUM* e = BN_new();
  BN_set_word(e, 65537);
  BIGNUM* n = nullptr;
  Bytes der = RsaPublicKey(1024, e, &n);
  ASSERT_FALSE(der.empty());

  uint32_t size = 0;
  EXPECT_EQ(CryptDecodeObject(kEncoding, RSA_CSP_PUBLICKEYBLOB, der.data(),
                              static_cast<uint32_t>(der.size()), 0, nullptr, &size),
            1);
  // 128 modulus bytes plus the 20 bytes of the header.
  EXPECT_EQ(size, 148u);

  Bytes blob(size, 0xEE);
  ASSERT_EQ(CryptDecodeObject(kEncoding, RSA_CSP_PUBLICKEYBLOB, der.data(),
                              static_cast<uint32_t>(der.size()), 0, blob.data(), &size),
            1);
  EXPECT_EQ(size, 148u);
  EXPECT_EQ(Le32(&blob[0]), 0u);
  EXPECT_EQ(Le32(&blob[4]), 0u);
  EXPECT_EQ(Le32(&blob[8]), 1000u);
  EXPECT_EQ(Le32(&blob[12]), 1024u);
  EXPECT_EQ(Le32(&blob[16]), 65537u);
  Bytes modulus(128);
  BN_bn2lebinpad(n, modulus.data(), 128);
  EXPECT_EQ(Bytes(blob.begin() + 20, blob.end()), modulus);
  EXPECT_EQ(blob[20], static_cast<uint8_t>(BN_mod_word(n, 256)));  // least significant first
  BN_free(n);
  BN_free(e);
}

TEST(CryptDecodeObject, ExponentOfTheKey) {
  struct Case {
    const char* exponentHex;
    int bits;
    int expected;
    uint32_t word;
  };
  // The exponents are hexadecimal, so 10001 is 65537. FFFFFFFF fills the 32-bit exponent word
  // completely and is the largest value that passes.
  const Case cases[] = {
      {"3", 1024, 1, 3},
      {"10001", 1024, 1, 65537},
      {"FFFFFFFF", 1024, 1, 0xFFFFFFFFu},
      {"100000001", 1024, 0, 0},  // does not fit 32 bits
      {"10001", 2048, 1, 65537},
      {"3", 1000, 1, 3},         // modulus bits not a multiple of 8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exponentHex);
    BIGNUM* e = nullptr;
    BN_hex2bn(&e, c.exponentHex);
    Bytes der = RsaPublicKey(c.bits, e);
    BN_free(e);
    ASSERT_FALSE(der.empty());
    uint32_t size = 0;
    ASSERT_EQ(CryptDecodeObject(kEncoding, RSA_CSP_PUBLICKEYBLOB, der.data(),
                                static_cast<uint32_t>(der.size()), 0, nullptr, &size),
              c.expected);
    // An unsuitable exponent is refused at the size query already, so there is no size to allocate
    // a blob with.
    if (c.expected == 0) continue;
    // 1000 bits give 1007 / 8 = 125 bytes and a blob of 145; 2048 bits give 256 and 276.
    EXPECT_EQ(size, static_cast<uint32_t>((c.bits + 7) / 8 + 20));
    Bytes blob(size);
    ASSERT_EQ(CryptDecodeObject(kEncoding, RSA_CSP_PUBLICKEYBLOB, der.data(),
                                static_cast<uint32_t>(der.size()), 0, blob.data(), &size),
              1);
    EXPECT_EQ(Le32(&blob[12]), static_cast<uint32_t>(c.bits));
    EXPECT_EQ(Le32(&blob[16]), c.word);
  }
}

TEST(CryptDecodeObject, RefusesShortBufferAndBadInput) {
  BIGNUM* e = BN_new();
  BN_set_word(e, 65537);
  Bytes der = RsaPublicKey(1024, e);
  BN_free(e);
  const uint32_t length = static_cast<uint32_t>(der.size());

  Bytes blob(148, 0xEE);
  // One byte short of the 148 needed. The call reports the right size and leaves the buffer as it
  // was, so a caller can enlarge it and try again.
  uint32_t size = 147;
  EXPECT_EQ(CryptDecodeObject(kEncoding, RSA_CSP_PUBLICKEYBLOB, der.data(), length, 0,
                              blob.data(), &size),
            0);
  EXPECT_EQ(size, 148u);
  EXPECT_EQ(blob, Bytes(148, 0xEE));

  // Well-formed DER, but a SEQUENCE with the single INTEGER 5, so the second number of an RSA
  // public key is absent.
  Bytes garbage = {0x30, 0x03, 0x02, 0x01, 0x05};
  size = 0;
  EXPECT_EQ(CryptDecodeObject(0, RSA_CSP_PUBLICKEYBLOB, der.data(), length, 0, nullptr, &size), 0);
  EXPECT_EQ(CryptDecodeObject(kEncoding, RSA_CSP_PUBLICKEYBLOB, garbage.data(),
                              static_cast<uint32_t>(garbage.size()), 0, nullptr, &size),
            0);
  EXPECT_EQ(CryptDecodeObject(kEncoding, RSA_CSP_PUBLICKEYBLOB, der.data(), length - 1, 0,
                              nullptr, &size),
            0);
  EXPECT_EQ(CryptDecodeObject(kEncoding, RSA_CSP_PUBLICKEYBLOB, der.data(), length, 0, nullptr,
                              nullptr),
            0);
  // These refusals happen before any size is worked out, so size keeps its 0, unlike the short
  // buffer above, which reports 148.
  EXPECT_EQ(size, 0u);
}

// Gives each test a provider handle of its own. If acquiring fails, GoogleTest skips the test body
// but still runs TearDown, which then releases handle 0. That is harmless to the check, since
// releasing answers 0 for a live handle and for handle 0 alike.
class Provider : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CryptAcquireContext(&prov_, "Container", "Tolvane Provider", 1, 0x20), 1);
    ASSERT_NE(prov_, 0u);
  }
  void TearDown() override { EXPECT_EQ(CryptReleaseContext(prov_, 0), 0); }
  HCRYPTPROV prov_ = 0;
};

TEST(CryptAcquireContext, RefusesMissingInputs) {
  struct Case {
    const char* container;
    const char* provider;
    uint32_t type;
    uint32_t flags;
  };
  // Each case drops one input from a complete set; type 0 and flags 0 count as missing too. A
  // refusal must leave the handle at 0.
  const Case cases[] = {
      {nullptr, "P", 1, 1}, {"C", nullptr, 1, 1}, {"C", "P", 0, 1}, {"C", "P", 1, 0}};
  for (const Case& c : cases) {
    HCRYPTPROV prov = 0;
    EXPECT_EQ(CryptAcquireContext(&prov, c.container, c.provider, c.type, c.flags), 0);
    EXPECT_EQ(prov, 0u);
  }
  EXPECT_EQ(CryptAcquireContext(nullptr, "C", "P", 1, 1), 0);
  EXPECT_EQ(CryptReleaseContext(0, 0), 0);
}

TEST_F(Provider, CryptGenKey_SizeByFlag) {
  struct Case {
    uint32_t algId;
    uint32_t flags;
    int expected;
    int bits;
  };
  // The flag bit is itself the size: 0x0400 is 1024. 0x0C01 has both 0x0800 and 0x0400 set and
  // yields the larger key. CryptoAPI's own convention puts the size in the upper 16 bits, so
  // 0x04000000 would be 1024 there, but it is refused here.
  const Case cases[] = {
      {AT_KEYEXCHANGE, 0x0400, 1, 1024},
      {AT_SIGNATURE, 0x0200, 1, 512},
      {AT_SIGNATURE, 0x0800, 1, 2048},
      {AT_KEYEXCHANGE, 0x0C01, 1, 2048},      // 0x800 is tested first
      {AT_KEYEXCHANGE, 0x04000000, 0, 0},     // size in the high word
      {AT_KEYEXCHANGE, 0, 0, 0},
      {3, 0x0400, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    HCRYPTKEY key = 0;
    ASSERT_EQ(CryptGenKey(prov_, c.algId, c.flags, &key), c.expected);
    if (c.expected == 0) {
      EXPECT_EQ(key, 0u);
      continue;
    }
    // The handle is the EVP_PKEY pointer itself, so OpenSSL can inspect the key directly. It is
    // only borrowed: after CryptDestroyKey pkey must not be used or freed.
    auto* pkey = reinterpret_cast<EVP_PKEY*>(key);
    EXPECT_EQ(EVP_PKEY_get_bits(pkey), c.bits);
    BIGNUM* e = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e), 1);
    EXPECT_EQ(BN_get_word(e), 65537u);
    BN_free(e);
    EXPECT_EQ(CryptDestroyKey(key), 1);
  }
  HCRYPTKEY key = 0;
  EXPECT_EQ(CryptGenKey(0, AT_KEYEXCHANGE, 0x400, &key), 0);
}

TEST_F(Provider, CryptGetProvParam_RecordsAndSizes) {
  uint8_t version[8];
  std::memset(version, 0xEE, sizeof version);
  // On input size is the capacity, 8; on return it is the 4 bytes written. Byte 4 keeps its
  // marker, so nothing went past them.
  uint32_t size = sizeof version;
  ASSERT_EQ(CryptGetProvParam(prov_, PP_VERSION, version, &size, 0), 1);
  EXPECT_EQ(size, 4u);
  uint32_t word;
  std::memcpy(&word, version, 4);
  EXPECT_EQ(word, 0x200u);
  EXPECT_EQ(version[4], 0xEE);

  PROV_ENUMALGS_EX alg;
  // The marker shows which fields the call fills. The returned size covers all 88 bytes although
  // dwDefaultLen and szLongName are left alone, so a caller that reads those must clear the record
  // beforehand.
  std::memset(&alg, 0xAB, sizeof alg);
  size = sizeof alg;
  ASSERT_EQ(CryptGetProvParam(prov_, PP_ENUMALGS_EX, reinterpret_cast<uint8_t*>(&alg), &size, 0),
            1);
  EXPECT_EQ(size, 88u);
  EXPECT_EQ(alg.aiAlgid, CALG_RSA_KEYX);
  EXPECT_EQ(alg.dwMinLen, 1024u);
  EXPECT_EQ(alg.dwMaxLen, 2048u);
  EXPECT_EQ(alg.dwDefaultLen, 0xABABABABu);  // the other fields stay as they were
  EXPECT_EQ(alg.szLongName[39], static_cast<char>(0xAB));
}

TEST_F(Provider, CryptGetProvParam_RefusesShortOrMissingBuffer) {
  struct Case {
    uint32_t param;
    uint32_t needed;
  };
  for (const Case& c : {Case{PP_VERSION, 4}, Case{PP_ENUMALGS_EX, 88}}) {
    SCOPED_TRACE(c.param);
    std::vector<uint8_t> data(c.needed, 0xEE);
    uint32_t size = c.needed - 1;
    EXPECT_EQ(CryptGetProvParam(prov_, c.param, data.data(), &size, 0), 0);
    EXPECT_EQ(size, c.needed);
    EXPECT_EQ(data, std::vector<uint8_t>(c.needed, 0xEE));
    size = 0;
    // A null buffer gets the size but answers 0, whereas the size query of CryptDecodeObject
    // answers 1. Here the caller has to go by the size and not by the result.
    EXPECT_EQ(CryptGetProvParam(prov_, c.param, nullptr, &size, 0), 0);
    EXPECT_EQ(size, c.needed);
  }
  uint8_t data[88];
  uint32_t size = sizeof data;
  // Parameters 2 and 0 are not served, and handle 0 is refused even with a parameter that is.
  EXPECT_EQ(CryptGetProvParam(prov_, 2, data, &size, 0), 0);
  EXPECT_EQ(CryptGetProvParam(prov_, 0, data, &size, 0), 0);
  EXPECT_EQ(CryptGetProvParam(0, PP_VERSION, data, &size, 0), 0);
}

TEST_F(Provider, CryptImportKey_AndExportAnswerOne) {
  HCRYPTKEY key = 0;
  uint8_t blob[4] = {};
  uint32_t length = sizeof blob;
  // Importing answers 1 but leaves the handle at 0, and exporting answers 1 even for key 0 while
  // length stays as it was. A result of 1 from these two calls therefore does not prove that a key
  // was moved.
  EXPECT_EQ(CryptImportKey(prov_, blob, sizeof blob, 0, 0, &key), 1);
  EXPECT_EQ(key, 0u);
  EXPECT_EQ(CryptExportKey(0, 0, 6, 0, blob, &length), 1);
  EXPECT_EQ(length, sizeof blob);
}

}  // namespace
