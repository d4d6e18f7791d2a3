/* A small set of CryptoAPI functions over OpenSSL: certificate contexts,
 * their names, extensions and key usages, RSA public-key blobs and a minimal
 * provider with key generation. Records keep the Win32 shapes (32-bit counts,
 * pointers in their Win32 places).
 *
 * Every failure is silent: 0, NULL or -1 as listed per function. Sizes are
 * in/out: a NULL output asks for the size; an output shorter than the size
 * needed is refused, with the size needed written back. */
#ifndef TLCSP_H
#define TLCSP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TL_CSP_API __attribute__((visibility("default")))

typedef uintptr_t HCRYPTPROV;
typedef uintptr_t HCRYPTKEY;

#define X509_ASN_ENCODING 0x00000001u
#define PKCS_7_ASN_ENCODING 0x00010000u

#define AT_KEYEXCHANGE 1u
#define AT_SIGNATURE 2u

#define PP_VERSION 5u
#define PP_ENUMALGS_EX 22u
#define CALG_RSA_KEYX 0x0000A400u

#define CERT_NAME_ISSUER_FLAG 1u
#define RSA_CSP_PUBLICKEYBLOB ((const char*)19)

#define szOID_COMMON_NAME "2.5.4.3"
#define szOID_ORGANIZATION_NAME "2.5.4.10"
#define szOID_KEY_USAGE "2.5.29.15"
#define szOID_SUBJECT_ALT_NAME2 "2.5.29.17"

/* Key-usage bits as CertGetIntendedKeyUsage reports them. */
#define CERT_DIGITAL_SIGNATURE_KEY_USAGE 0x80u
#define CERT_NON_REPUDIATION_KEY_USAGE 0x40u
#define CERT_KEY_ENCIPHERMENT_KEY_USAGE 0x20u
#define CERT_DATA_ENCIPHERMENT_KEY_USAGE 0x10u
#define CERT_KEY_AGREEMENT_KEY_USAGE 0x08u
#define CERT_KEY_CERT_SIGN_KEY_USAGE 0x04u
#define CERT_CRL_SIGN_KEY_USAGE 0x02u

typedef struct _CRYPTOAPI_BLOB {
  uint32_t cbData;
  uint8_t* pbData;
} CRYPT_INTEGER_BLOB, CERT_NAME_BLOB, CRYPT_OBJID_BLOB, CRYPT_DATA_BLOB;

typedef struct _CRYPT_BIT_BLOB {
  uint32_t cbData;
  uint8_t* pbData;
  uint32_t cUnusedBits;
} CRYPT_BIT_BLOB;

typedef struct _CRYPT_ALGORITHM_IDENTIFIER {
  char* pszObjId;
  CRYPT_OBJID_BLOB Parameters;
} CRYPT_ALGORITHM_IDENTIFIER;

typedef struct _CERT_PUBLIC_KEY_INFO {
  CRYPT_ALGORITHM_IDENTIFIER Algorithm;
  CRYPT_BIT_BLOB PublicKey;
} CERT_PUBLIC_KEY_INFO;

typedef struct _FILETIME {
  uint32_t dwLowDateTime;
  uint32_t dwHighDateTime;
} FILETIME;

typedef struct _CERT_EXTENSION {
  const char* pszObjId;
  int32_t fCritical;
  CRYPT_OBJID_BLOB Value;
} CERT_EXTENSION;

/* Filled: SerialNumber (the serial INTEGER's content octets, most significant
 * byte first, as in the certificate), Issuer and Subject (DER of each name),
 * SubjectPublicKeyInfo.PublicKey (the key's bit-string bytes), cExtension.
 * rgExtension does not point at CERT_EXTENSION records: it holds the
 * library's own extension list, which only CertFindExtension reads. Every
 * other field is 0. The library allocates one more 32-bit word after the
 * record, holding the key-usage bits for CertGetIntendedKeyUsage. */
typedef struct _CERT_INFO {
  uint32_t dwVersion;
  CRYPT_INTEGER_BLOB SerialNumber;
  CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
  CERT_NAME_BLOB Issuer;
  FILETIME NotBefore;
  FILETIME NotAfter;
  CERT_NAME_BLOB Subject;
  CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
  CRYPT_BIT_BLOB IssuerUniqueId;
  CRYPT_BIT_BLOB SubjectUniqueId;
  uint32_t cExtension;
  CERT_EXTENSION* rgExtension;
} CERT_INFO;

typedef struct _CERT_CONTEXT {
  uint32_t dwCertEncodingType;
  uint8_t* pbCertEncoded;
  uint32_t cbCertEncoded;
  CERT_INFO* pCertInfo;
  void* hCertStore; /* always NULL */
} CERT_CONTEXT;
typedef const CERT_CONTEXT* PCCERT_CONTEXT;

typedef struct _CTL_USAGE {
  uint32_t cUsageIdentifier;
  char** rgpszUsageIdentifier;
} CERT_ENHKEY_USAGE;

/* The record PP_ENUMALGS_EX fills (88 bytes). */
typedef struct _PROV_ENUMALGS_EX {
  uint32_t aiAlgid;
  uint32_t dwDefaultLen;
  uint32_t dwMinLen;
  uint32_t dwMaxLen;
  uint32_t dwProtocols;
  uint32_t cbName;
  char szName[20];
  uint32_t cbLongName;
  char szLongName[40];
} PROV_ENUMALGS_EX;

/* Provider. A new provider record in *prov and 1; 0 when prov is NULL, any of
 * container, provider, type and flags is NULL or 0, or memory runs out. */
TL_CSP_API int CryptAcquireContext(HCRYPTPROV* prov, const char* container,
                                   const char* provider, uint32_t type, uint32_t flags);

/* Frees the provider record; 0 ignored. Answers 0. */
TL_CSP_API int CryptReleaseContext(HCRYPTPROV prov, uint32_t flags);

/* Generates an RSA key with public exponent 65537 into *key: 1, or 0 when
 * prov is 0, algId is neither AT_KEYEXCHANGE nor AT_SIGNATURE, the flags name
 * no size (0x800 2048 bits, else 0x400 1024, else 0x200 512) or generation
 * fails. Free the key with CryptDestroyKey. */
TL_CSP_API int CryptGenKey(HCRYPTPROV prov, uint32_t algId, uint32_t flags, HCRYPTKEY* key);

/* Frees a key of CryptGenKey; its private parts are wiped first. 0 ignored.
 * Answers 1. */
TL_CSP_API int CryptDestroyKey(HCRYPTKEY key);

/* Do nothing and answer 1. */
TL_CSP_API int CryptImportKey(HCRYPTPROV prov, const uint8_t* data, uint32_t dataLen,
                              HCRYPTKEY pubKey, uint32_t flags, HCRYPTKEY* key);
TL_CSP_API int CryptExportKey(HCRYPTKEY key, HCRYPTKEY expKey, uint32_t blobType,
                              uint32_t flags, uint8_t* data, uint32_t* dataLen);

/* PP_VERSION writes the u32 0x200 (4 bytes); PP_ENUMALGS_EX writes aiAlgid
 * CALG_RSA_KEYX, dwMinLen 1024 and dwMaxLen 2048 into a PROV_ENUMALGS_EX,
 * leaving its other fields, and 88 into *dataLen. 1 on success; 0 for prov 0,
 * an unknown param, NULL data (the size needed is still written to *dataLen)
 * or a *dataLen smaller than the record (the size needed written back). */
TL_CSP_API int CryptGetProvParam(HCRYPTPROV prov, uint32_t param, uint8_t* data,
                                 uint32_t* dataLen, uint32_t flags);

/* A new context over a copy of the DER certificate, or NULL when the
 * encoding or length is 0, der is NULL or the bytes are no certificate. */
TL_CSP_API PCCERT_CONTEXT CertCreateCertificateContext(uint32_t encoding, const uint8_t* der,
                                                       uint32_t derLen);

/* Frees the context and everything it holds; NULL ignored. Answers 0. */
TL_CSP_API int CertFreeCertificateContext(PCCERT_CONTEXT context);

/* The first common name ("2.5.4.3") or organisation name ("2.5.4.10") of the
 * subject, or of the issuer when flags is CERT_NAME_ISSUER_FLAG. Answers the
 * text's length plus 1; with out given, the text and its terminator are
 * written when outChars holds them. -1 for a NULL context, type 0, a NULL or
 * other OID, a name without that attribute, or an out buffer of fewer than
 * the answer's characters (then "" is written when outChars is at least 1). */
TL_CSP_API int32_t CertGetNameStringA(PCCERT_CONTEXT context, uint32_t type, uint32_t flags,
                                      const void* oid, char* out, uint32_t outChars);

/* A copy of the subject-alternative-name ("2.5.29.17") or key-usage
 * ("2.5.29.15") extension from a CERT_INFO's cExtension and rgExtension:
 * pszObjId is the library's constant text, fCritical 0, Value a copy of the
 * extension's value octets. The caller frees Value.pbData and the record
 * with free(). NULL when an argument is missing, the OID is another one or
 * the certificate has no such extension. */
TL_CSP_API CERT_EXTENSION* CertFindExtension(const char* oid, uint32_t count,
                                             CERT_EXTENSION* extensions);

/* The certificate's extended key usages as dotted OID texts. With usage
 * NULL only the count is found; else usage->cUsageIdentifier and an array of
 * that many texts (each its own 50-byte allocation) are written; the caller
 * frees each text and the array with free(). When the count is above 0,
 * *size becomes count * 8 and 1 is answered; 0 when the certificate lists
 * none, does not decode, or memory runs out. */
TL_CSP_API int CertGetEnhancedKeyUsage(PCCERT_CONTEXT context, uint32_t flags,
                                       CERT_ENHKEY_USAGE* usage, uint32_t* size);

/* Writes the key-usage bits 0x80 down to 0x02 of the certificate into
 * out[0] (0 without a key-usage extension); nothing is written for a NULL
 * info, a NULL out or outBytes 0. Always answers 1. */
TL_CSP_API int CertGetIntendedKeyUsage(uint32_t encoding, const CERT_INFO* info, uint8_t* out,
                                       uint32_t outBytes);

/* Decodes a DER RSAPublicKey into the blob
 *   u32 0, u32 0, u32 1000, u32 modulus bits, u32 public exponent,
 *   modulus least significant byte first ((bits + 7) / 8 bytes)
 * (words little-endian). With out NULL, *size becomes the size needed and 1
 * is answered; else the blob is written when *size holds it, *size becomes
 * its length and 1 is answered. 0 when encoding is 0, size is NULL, the bytes
 * are no RSA public key, the exponent does not fit 32 bits, or *size is too
 * small (the size needed written back). structType and flags are ignored. */
TL_CSP_API int CryptDecodeObject(uint32_t encoding, const char* structType, const uint8_t* der,
                                 uint32_t derLen, uint32_t flags, void* out, uint32_t* size);

#ifdef __cplusplus
}
#endif

#endif /* TLCSP_H */
