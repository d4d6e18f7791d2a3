/* The CryptoAPI-shaped provider that the card-service layer loads at run time
 * as "advapi32.dll" (<install root>/lib/advapi32.dll.so): the five calls the
 * layer makes, over OpenSSL 3 EVP. Types, constants and blob layouts are the
 * CryptoAPI's; the layer resolves the functions by name through these
 * pointer types.
 *
 * Providers: MS_ENHANCED_PROV_A and MS_DEF_PROV_A, both of type PROV_RSA_FULL.
 * Key containers live in the process (the layer creates one per generation and
 * deletes it at its end). The deterministic build (for tests) derives every
 * key from the key size and the number of keys generated before in the
 * process, so one test run always sees the same keys. */
#ifndef TOLVANE_CAPI_H
#define TOLVANE_CAPI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TLCAPI_API __attribute__((visibility("default")))

typedef int BOOL;
typedef uint32_t DWORD;
typedef uint32_t ALG_ID;
typedef uintptr_t HCRYPTPROV;
typedef uintptr_t HCRYPTKEY;

#define MS_ENHANCED_PROV_A "Microsoft Enhanced Cryptographic Provider v1.0"
#define MS_DEF_PROV_A "Microsoft Base Cryptographic Provider v1.0"
#define PROV_RSA_FULL 1

/* CryptAcquireContextA flags. */
#define CRYPT_VERIFYCONTEXT 0xF0000000u
#define CRYPT_NEWKEYSET 0x8u
#define CRYPT_DELETEKEYSET 0x10u

/* CryptGetProvParam parameters and flags. */
#define PP_VERSION 5
#define PP_ENUMALGS_EX 22
#define CRYPT_FIRST 1

/* CryptGenKey: key specification and flags (key size in bits 16 to 31). */
#define AT_KEYEXCHANGE 1
#define CRYPT_EXPORTABLE 1

/* CryptExportKey blob types. */
#define PUBLICKEYBLOB 0x6
#define PRIVATEKEYBLOB 0x7

#define CALG_RSA_SIGN 0x2400u
#define CALG_RSA_KEYX 0xA400u
#define CALG_SHA1 0x8004u

#define TLCAPI_RSA1 0x31415352u /* "RSA1" little-endian */
#define TLCAPI_RSA2 0x32415352u /* "RSA2" */

/* Version reported by PP_VERSION: 2.0. */
#define TLCAPI_VERSION 0x200u

#pragma pack(push, 1)
typedef struct BLOBHEADER {
  uint8_t bType;
  uint8_t bVersion;
  uint16_t reserved;
  ALG_ID aiKeyAlg;
} BLOBHEADER;

typedef struct RSAPUBKEY {
  DWORD magic;
  DWORD bitlen;
  DWORD pubexp;
} RSAPUBKEY;
#pragma pack(pop)

typedef struct PROV_ENUMALGS_EX {
  ALG_ID aiAlgid;
  DWORD dwDefaultLen;
  DWORD dwMinLen;
  DWORD dwMaxLen;
  DWORD dwProtocols;
  DWORD dwNameLen;
  char szName[20];
  DWORD dwLongNameLen;
  char szLongName[40];
} PROV_ENUMALGS_EX;

/* A context of the provider; container null or "" with CRYPT_VERIFYCONTEXT.
 * CRYPT_NEWKEYSET creates the container (it must not exist);
 * CRYPT_DELETEKEYSET deletes it and sets *prov to 0; no flag opens an
 * existing one. FALSE for an unknown provider or type. */
TLCAPI_API BOOL CryptAcquireContextA(HCRYPTPROV* prov, const char* container, const char* provider, DWORD type,
                                     DWORD flags);
TLCAPI_API BOOL CryptReleaseContext(HCRYPTPROV prov, DWORD flags);
/* PP_VERSION (4 bytes) and PP_ENUMALGS_EX (CRYPT_FIRST restarts; FALSE after
 * the last). A null data pointer answers the size. */
TLCAPI_API BOOL CryptGetProvParam(HCRYPTPROV prov, DWORD param, uint8_t* data, DWORD* length, DWORD flags);
/* An RSA key-exchange pair in the context's container (not for a
 * verify-only context); size in bits 16 to 31 of flags (0: 1024), inside the
 * provider's RSA limits and a multiple of 16. */
TLCAPI_API BOOL CryptGenKey(HCRYPTPROV prov, ALG_ID algorithm, DWORD flags, HCRYPTKEY* key);
/* PUBLICKEYBLOB or PRIVATEKEYBLOB (exportable keys only), no export key. A
 * null data pointer answers the size; a too small *length fails. */
TLCAPI_API BOOL CryptExportKey(HCRYPTKEY key, HCRYPTKEY exportKey, DWORD blobType, DWORD flags, uint8_t* data,
                               DWORD* length);

typedef BOOL (*CryptAcquireContextAFn)(HCRYPTPROV*, const char*, const char*, DWORD, DWORD);
typedef BOOL (*CryptReleaseContextFn)(HCRYPTPROV, DWORD);
typedef BOOL (*CryptGetProvParamFn)(HCRYPTPROV, DWORD, uint8_t*, DWORD*, DWORD);
typedef BOOL (*CryptGenKeyFn)(HCRYPTPROV, ALG_ID, DWORD, HCRYPTKEY*);
typedef BOOL (*CryptExportKeyFn)(HCRYPTKEY, HCRYPTKEY, DWORD, DWORD, uint8_t*, DWORD*);

#ifdef __cplusplus
}
#endif

#endif /* TOLVANE_CAPI_H */
