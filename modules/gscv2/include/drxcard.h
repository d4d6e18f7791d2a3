/*
 * The card-module interface: the context record that the card-service layer
 * hands to every module call, the module numbering and result codes, and the
 * 78 DRXCARD* entry points in their binding order.
 *
 * Every entry point returns 0 or a negative DRXCARD_* code. An in/out length
 * holds the buffer's size on entry and the result's length on return; a null
 * buffer asks for the length only; a buffer that is too small answers
 * DRXCARD_BUFFERTOOSMALL with the needed length.
 */
#ifndef TOLVANE_DRXCARD_H
#define TOLVANE_DRXCARD_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- result codes ---------------------------------------------------- */
#define DRXCARD_OK 0
#define DRXCARD_BADPARAM (-20001)
#define DRXCARD_NOTIMPLEMENTED (-20002)
#define DRXCARD_NOTSUPPORTED (-20003)
#define DRXCARD_UNKNOWN_ERROR (-20004)
#define DRXCARD_READFAILURE (-20005)
#define DRXCARD_WRITEFAILURE (-20006)
#define DRXCARD_ACCESSDENIED (-20007)
#define DRXCARD_BADAUTHENTICATION (-20008)
#define DRXCARD_NOTINITIALIZED (-20010)
#define DRXCARD_INITFAILED (-20011)
#define DRXCARD_DELETEFAILED (-20012)
#define DRXCARD_BADARC (-20013)
#define DRXCARD_NOMOREID (-20014)
#define DRXCARD_UNKNOWNCREDID (-20015)
#define DRXCARD_UNKNOWNATT (-20016)
#define DRXCARD_COMMUNICATIONERROR (-20017)
#define DRXCARD_RESETCARD (-20018)
#define DRXCARD_REMOVEDCARD (-20019)
#define DRXCARD_CARDLOCKED (-20020)
#define DRXCARD_UNLOCKFAILED (-20021)
#define DRXCARD_NOMEMORY (-20022)
#define DRXCARD_INVALIDCONTEXT (-20023)
#define DRXCARD_KEYALEADYUSED (-20024)
#define DRXCARD_KEYNOTINITIALIZED (-20025)
#define DRXCARD_NOSN (-20026)
#define DRXCARD_CORRUPTEDCARD (-20027)
#define DRXCARD_UNKNOWNAR (-20028)
#define DRXCARD_COMPRESSIONERROR (-20029)
#define DRXCARD_BUFFERTOOSMALL (-20030)
#define DRXCARD_INVALIDKEY (-20031)
#define DRXCARD_GENKEYFAILED (-20032)
#define DRXCARD_INVALIDDECRYPTION (-20033)
#define DRXCARD_BADAID (-20034)
#define DRXCARD_CREATEFAILED (-20035)
#define DRXCARD_UPDATEFAILED (-20036)
#define DRXCARD_READFAILED (-20037)
#define DRXCARD_NOMORESPACE (-20038)
#define DRXCARD_NOCERTIFICATE (-20039)
#define DRXCARD_BADPINLENGTH (-20040)
#define DRXCARD_CM_LOCKED (-20041)
#define DRXCARD_WRONGCARDEDGE (-20042)

/* ---- numbering -------------------------------------------------------- */
/* Credential families (top byte of a credential identifier); -1 = any. */
typedef enum {
  DRXCARD_FAMILY_SKI = 0,
  DRXCARD_FAMILY_PKI = 1,
  DRXCARD_FAMILY_STATIC = 2,
  DRXCARD_FAMILY_PIN = 3
} DRXCARD_FAMILY;

/* Access rights 200 to 215 (the module answers only 200, 201, 202, 204, 206
 * and 209 itself). */
typedef int32_t DRXCARD_ACCESS_RIGHT;

/* Identifier of the PIN credential. */
#define DRXCARD_PIN_CREDENTIAL_ID 0x03180000u

/* Card-manager states. */
#define DRXCARD_CM_STATE_OPEN 1u
#define DRXCARD_CM_STATE_LOCKED 2u

/* ---- the context record ------------------------------------------------ */
#define DRXCARD_PROFILE_SIZE 1024
#define DRXCARD_ID_FIELD_SIZE 255

/* Filled by the card-service layer before every call; only the fields marked
 * "kept" are taken back after it. */
typedef struct DRXCARDContext {
  uint32_t cardHandle;       /* PC/SC-layer card handle; kept */
  uint32_t contextHandle;    /* PC/SC-layer context handle */
  uint32_t dataCacheHandle;  /* card-data cache handle, 0xFFFFFFFF none; kept */
  uint32_t loginCacheHandle; /* login-data cache handle, 0xFFFFFFFF none; kept */
  uint8_t currentContainer[DRXCARD_ID_FIELD_SIZE]; /* kept */
  uint32_t currentContainerLength;                 /* kept */
  uint8_t profile[DRXCARD_PROFILE_SIZE];           /* module's own; kept */
  uint8_t cuid[DRXCARD_ID_FIELD_SIZE];             /* card identifier */
  uint32_t cuidLength;                             /* 0: not known yet */
  int8_t layerFlag; /* the layer's; the module never touches it; kept */
} DRXCARDContext;

#define DRXCARD_NO_CACHE_HANDLE 0xFFFFFFFFu

#ifdef __cplusplus
static_assert(offsetof(DRXCARDContext, cardHandle) == 0, "context layout");
static_assert(offsetof(DRXCARDContext, dataCacheHandle) == 8, "context layout");
static_assert(offsetof(DRXCARDContext, loginCacheHandle) == 12, "context layout");
static_assert(offsetof(DRXCARDContext, currentContainer) == 16, "context layout");
static_assert(offsetof(DRXCARDContext, currentContainerLength) == 272, "context layout");
static_assert(offsetof(DRXCARDContext, profile) == 276, "context layout");
static_assert(offsetof(DRXCARDContext, cuid) == 1300, "context layout");
static_assert(offsetof(DRXCARDContext, cuidLength) == 1556, "context layout");
static_assert(offsetof(DRXCARDContext, layerFlag) == 1560, "context layout");
static_assert(sizeof(DRXCARDContext) == 1564, "context layout");
#endif

/* One entry of DRXCARDGetContainerList: the container identifier (AID, or
 * for a card-URL container its RID and object id) and its length. */
typedef struct DRXCARD_CONTAINER_ENTRY {
  uint8_t id[256];
  uint32_t length;
} DRXCARD_CONTAINER_ENTRY;

/* Properties of the current container in one record. The caller sets every
 * word to 0xFFFFFFFF, the byte fields to zeros, versionLength to 10 and both
 * identifier lengths to 32 (their capacities); a field the container does
 * not have keeps that value. Access codes are in the applet's numbering. */
typedef struct DRXCARD_CONTAINER_PROPERTIES {
  uint32_t family;              /* 6 card manager, 3 access control, 0 SKI, 1 PKI, 2 generic */
  uint32_t credentialType;      /* not set */
  uint8_t version[10];          /* 4 bytes, card order */
  uint32_t versionLength;       /* in: capacity; out: 4 */
  uint32_t containerProps0;     /* access control: property 2A byte 0 */
  uint32_t containerProps1;     /* property 2A byte 1 */
  uint8_t ruleHolderId[32];     /* card-URL container: item 3A, else the access-control AID */
  uint32_t ruleHolderIdLength;  /* in: capacity */
  uint32_t pinMinLength;        /* access control: property 31 byte 0 */
  uint32_t pinMaxLength;        /* property 31 byte 1 */
  uint32_t pinWeakCheck;        /* property 31 byte 2 */
  uint32_t pinFieldLength;      /* property 30 byte 0 */
  uint32_t accessReadTags;      /* access code of command 5 */
  uint32_t accessReadValues;    /* command 6 */
  uint32_t accessUpdateValues;  /* command 8 */
  uint32_t tagBufferSize;
  uint32_t valueBufferSize;
  uint32_t bufferKind;          /* 0, 1, else 0xFFFFFFFF */
  uint32_t accessGenerateKey;   /* command 1 (PKI), else 1 */
  uint32_t accessSign;          /* command 0 (PKI), else 1 */
  uint32_t constant;            /* 1 */
  uint32_t accessKeyLoad;       /* PKI command 2, SKI command 4, else 1 */
  uint32_t keySize;             /* bytes */
  uint8_t containerId[32];      /* PKI: RID and object id */
  uint32_t containerIdLength;   /* PKI: 7 */
  uint32_t keyPresent;
  uint32_t reserved1;
  uint32_t accessAuthCode;      /* SKI command 3, else 1 */
  uint32_t flags;               /* access control: PIN attribute 219; SKI: key flag bit 0 */
  uint32_t reserved2;
  uint32_t usageCounter;        /* SKI: key counter, big-endian */
} DRXCARD_CONTAINER_PROPERTIES;

/* ---- records of the card properties (DRXCARDGetCardProperties,
 * DRXCARDGetCardUIDData, DRXCARDGetDemographicAppletList) ------------------ */

/* One caller buffer: data (may be null) and its length. Text fields: size on
 * entry, text length on return; production-data fields: output only. */
typedef struct DRXCARD_BUFFER {
  uint8_t* data;
  uint32_t length;
} DRXCARD_BUFFER;

typedef struct DRXCARD_CARD_STRINGS {
  DRXCARD_BUFFER manufacturer;
  DRXCARD_BUFFER model;
  DRXCARD_BUFFER product;
  uint32_t word6;              /* 1 */
  uint32_t word7;              /* 0 */
  uint32_t word8;              /* 1 */
  uint32_t word9;              /* 0 */
  int32_t publicDataSize;      /* -1: no public data container */
  int32_t publicFreeSpace;     /* -1: unknown */
  int32_t privateDataSize;
  int32_t privateFreeSpace;
  uint32_t word14;             /* 1 */
} DRXCARD_CARD_STRINGS;

typedef struct DRXCARD_PIN_INFO {
  uint32_t one;            /* 1 */
  uint32_t minLength;      /* property 31 byte 0 (6) */
  uint32_t maxLength;      /* property 31 byte 1 (8) */
  uint32_t unlockMethod;   /* 0 none, 2 challenge-response */
  uint32_t weakPinPolicy;  /* property 31 byte 2 non-zero */
} DRXCARD_PIN_INFO;

typedef struct DRXCARD_PKI_KEY_INFO {
  uint32_t sizeCode;     /* 1, 2, 4, 8 for 64, 96, 128, 256-byte keys */
  uint32_t importable;   /* import right 200/206 and the slot empty */
  uint32_t importRight;  /* import right 200/206 */
  uint32_t generateRight;
} DRXCARD_PKI_KEY_INFO;

typedef struct DRXCARD_SKI_KEY_INFO {
  uint32_t kind;     /* 2 with SKI flag bit 0, else 1 */
  uint32_t keyType;  /* 1 DES, 2 two-key Triple-DES */
  uint32_t one;
} DRXCARD_SKI_KEY_INFO;

typedef struct DRXCARD_DATA_CONTAINER_INFO {
  uint32_t tagBufferSize;
  uint32_t valueBufferSize;
  uint32_t valueReadRight;
  uint32_t valueUpdateRight;
} DRXCARD_DATA_CONTAINER_INFO;

/* Counts: capacity in entries on entry, entries written (or needed) on return. */
typedef struct DRXCARD_CARD_PROPERTIES {
  uint32_t standalone;
  uint32_t pinManaged;
  uint32_t word2, word3, word4, word5, word6;
  uint32_t keyGeneration;
  uint32_t pinCount;
  DRXCARD_PIN_INFO* pins;
  uint32_t pkiCount;
  DRXCARD_PKI_KEY_INFO* pki;
  uint32_t skiCount;
  DRXCARD_SKI_KEY_INFO* ski;
  uint32_t dataCount;
  DRXCARD_DATA_CONTAINER_INFO* data;
} DRXCARD_CARD_PROPERTIES;

typedef struct DRXCARD_DEMOGRAPHIC_APPLET {
  uint8_t aid[256];
  uint32_t aidLength;
  char label[256];
} DRXCARD_DEMOGRAPHIC_APPLET;
#ifdef __cplusplus
static_assert(sizeof(DRXCARD_DEMOGRAPHIC_APPLET) == 516, "record layout");
#endif

/* ---- static credential labels (DRXCARDGetStaticLabels) ------------------ */
#define DRXCARD_STATIC_LABEL_SIZE 256

typedef struct DRXCARD_STATIC_LABEL {
  uint32_t credentialId;
  uint8_t label[DRXCARD_STATIC_LABEL_SIZE]; /* attribute 201, decoded */
  uint32_t labelLength;
} DRXCARD_STATIC_LABEL;

/* entries: the caller's array, null asks for the count only; count: in, the
 * array's capacity in entries; out, the number of labels. */
typedef struct DRXCARD_STATIC_LABEL_LIST {
  DRXCARD_STATIC_LABEL* entries;
  int32_t count;
} DRXCARD_STATIC_LABEL_LIST;
#ifdef __cplusplus
static_assert(sizeof(DRXCARD_STATIC_LABEL) == 264, "record layout");
#endif

/* ---- entry points, in binding order ------------------------------------ */
#define DRXCARD_ENTRY_POINT_COUNT 78
#define DRXCARD_MANDATORY_ENTRY_POINTS 47

typedef DRXCARDContext* PDRXCARDContext;

#define DRXCARD_EXPORT __attribute__((visibility("default")))

DRXCARD_EXPORT int32_t DRXCARDCardRemoval(PDRXCARDContext ctx);                                  /* 1 */
/* First-time PIN set-up: key reference (1 or 2), new PIN and its length,
 * smallest and largest PIN length, tries left and maximum tries (ignored by
 * the modules of this system), weak PINs allowed, change at first use, unlock
 * key and its length (may be null and 0), maximum unlock tries (ignored),
 * unlock tries left (the PIN applet's property byte 46), and an output word
 * that the modules of this system leave untouched. */
DRXCARD_EXPORT int32_t DRXCARDInitPin(PDRXCARDContext ctx, int32_t pinRef, const uint8_t* pin,
                       uint32_t pinLength, uint32_t minLength, uint32_t maxLength,
                       uint32_t triesLeft, uint32_t maxTries, uint32_t weakAllowed,
                       uint32_t changeAtFirstUse, const uint8_t* unlockKey,
                       uint32_t unlockKeyLength, uint32_t maxUnlockTries,
                       uint32_t unlockTriesLeft, uint32_t* out);                  /* 2 */
DRXCARD_EXPORT int32_t DRXCARDInitCredential(PDRXCARDContext ctx, int32_t family, int32_t type,
                              int32_t* services, int32_t* rights, uint32_t* count,
                              uint32_t* credentialId);                            /* 3 */
DRXCARD_EXPORT int32_t DRXCARDGetCredentialProperties(PDRXCARDContext ctx, uint32_t credentialId,
                                       int32_t* family, int32_t* type, int32_t* services,
                                       int32_t* rights, uint32_t* count,
                                       uint32_t* flag);                           /* 4 */
DRXCARD_EXPORT int32_t DRXCARDDataTypeUpdate(PDRXCARDContext ctx, uint32_t credentialId, int32_t attribute,
                              uint8_t extra, const uint8_t* data, uint32_t length); /* 5 */
DRXCARD_EXPORT int32_t DRXCARDDataTypeRead(PDRXCARDContext ctx, uint32_t credentialId, int32_t attribute,
                            uint8_t* out, uint32_t* length);                       /* 6 */
DRXCARD_EXPORT int32_t DRXCARDLogin(PDRXCARDContext ctx, int32_t pinRef, const uint8_t* pin,
                     uint32_t pinLength);                                          /* 7 */
DRXCARD_EXPORT int32_t DRXCARDGetLoginAPDU(PDRXCARDContext ctx, int32_t pinRef, uint8_t* header,
                            uint32_t* length);                                     /* 8 */
DRXCARD_EXPORT int32_t DRXCARDLogout(PDRXCARDContext ctx, int32_t pinRef, uint32_t keepLoginData); /* 9 */
DRXCARD_EXPORT int32_t DRXCARDPinSet(PDRXCARDContext ctx, int32_t pinRef, const uint8_t* oldPin,
                      uint32_t oldLength, const uint8_t* newPin, uint32_t newLength); /* 10 */
DRXCARD_EXPORT int32_t DRXCARDGetUnlockChallenge(PDRXCARDContext ctx, int32_t pinRef, uint8_t* out,
                                  uint32_t* length);                              /* 11 */
DRXCARD_EXPORT int32_t DRXCARDUnlockPin(PDRXCARDContext ctx, int32_t pinRef, const uint8_t* response,
                         uint32_t responseLength, const uint8_t* newPin,
                         uint32_t newLength);                                      /* 12 */
DRXCARD_EXPORT int32_t DRXCARDPinVerifiedCheck(PDRXCARDContext ctx, int32_t pinRef,
                                uint32_t* triesLeft);                              /* 13 */
DRXCARD_EXPORT int32_t DRXCARDGetAuthCode(PDRXCARDContext ctx, uint32_t credentialId, const uint8_t* challenge,
                           uint32_t challengeLength, uint8_t* out, uint32_t* length); /* 14 */
DRXCARD_EXPORT int32_t DRXCARDRSAPrivateSign(PDRXCARDContext ctx, uint32_t credentialId, const uint8_t* data,
                              uint32_t dataLength, uint8_t* out, uint32_t* length); /* 15 */
DRXCARD_EXPORT int32_t DRXCARDRSAPrivateDecrypt(PDRXCARDContext ctx, uint32_t credentialId,
                                 const uint8_t* data, uint32_t dataLength, uint8_t* out,
                                 uint32_t* length);                                /* 16 */
DRXCARD_EXPORT int32_t DRXCARDRSARawPrivateSign(PDRXCARDContext ctx, uint32_t credentialId,
                                 const uint8_t* data, uint32_t dataLength, uint8_t* out,
                                 uint32_t* length);                                /* 17 */
DRXCARD_EXPORT int32_t DRXCARDSmartCardGenerateKey(PDRXCARDContext ctx, uint32_t credentialId,
                                    uint32_t keyBits, const uint8_t* exponent,
                                    uint32_t exponentLength, uint8_t* exponentOut,
                                    uint32_t* exponentOutLength, uint8_t* modulus,
                                    uint32_t* modulusLength);                      /* 18 */
DRXCARD_EXPORT int32_t DRXCARDCredentialDelete(PDRXCARDContext ctx, uint32_t credentialId);      /* 19 */
DRXCARD_EXPORT int32_t DRXCARDClearCard(PDRXCARDContext ctx);                                    /* 20 */
DRXCARD_EXPORT int32_t DRXCARDConnect(PDRXCARDContext ctx);                                      /* 21 */
DRXCARD_EXPORT int32_t DRXCARDDisconnect(PDRXCARDContext ctx);                                   /* 22 */
DRXCARD_EXPORT int32_t DRXCARDEnumCredentials(PDRXCARDContext ctx, int32_t family, int32_t type,
                               uint32_t* ids, int32_t* types, int32_t* families,
                               uint32_t* count);                                   /* 23 */
/* Labels of the static credentials of one type (-1: all types); reserved
 * is passed as 0. */
DRXCARD_EXPORT int32_t DRXCARDGetStaticLabels(PDRXCARDContext ctx, int32_t type,
                               DRXCARD_STATIC_LABEL_LIST* list, uint32_t reserved); /* 24 */
DRXCARD_EXPORT int32_t DRXCARDGetCardVersion(PDRXCARDContext ctx);                               /* 25 */
/* Whether the card needs an update: the caller's value, the card version
 * pair, out needed byte. */
DRXCARD_EXPORT int32_t DRXCARDUpdateCardNeeded(PDRXCARDContext ctx, uint32_t value, uint32_t version1,
                                uint32_t version2, uint8_t* needed);               /* 26 */
DRXCARD_EXPORT int32_t DRXCARDUpdateCardVersion(PDRXCARDContext ctx, uint32_t value1,
                                 uint32_t value2);                                 /* 27 */
DRXCARD_EXPORT int32_t DRXCARDGetCardProperties(PDRXCARDContext ctx, uint8_t* cuid, uint32_t* cuidLength,
                                 void* strings, void* properties, void* extra1,
                                 void* extra2);                                    /* 28 */
DRXCARD_EXPORT int32_t DRXCARDGetKeyGenerationMode(PDRXCARDContext ctx, uint32_t* mode);         /* 29 */
DRXCARD_EXPORT int32_t DRXCARDSetKeyGenerationMode(PDRXCARDContext ctx, uint8_t mode);           /* 30 */
/* Properties of the current container as separate values, each optional:
 * family, credential type, nine access-rule ids, tag-entry count and
 * value-buffer size, version (4 bytes) with its in/out length (required with
 * a version buffer), key size, usage counter, buffer kind. */
DRXCARD_EXPORT int32_t DRXCARDGetContainerProperties(PDRXCARDContext ctx, uint32_t* family, uint32_t* type,
                                      uint32_t* ruleIds, uint32_t* sizes, uint8_t* version,
                                      uint32_t* versionLength, uint32_t* keySize,
                                      uint32_t* counter, uint32_t* bufferKind);    /* 31 */
DRXCARD_EXPORT int32_t DRXCARDGetCurrentContainer(PDRXCARDContext ctx, uint8_t* out,
                                   uint32_t* length);                              /* 32 */
/* *count: in, the array's capacity in entries (read only with an array);
 * out, the card's containers. DRXCARD_BUFFERTOOSMALL with the needed count
 * when the capacity is below it. */
DRXCARD_EXPORT int32_t DRXCARDGetContainerList(PDRXCARDContext ctx, DRXCARD_CONTAINER_ENTRY* out,
                                uint32_t* count);                                  /* 33 */
DRXCARD_EXPORT int32_t DRXCARDExternalAuth(PDRXCARDContext ctx, uint32_t unused, int32_t keyRef,
                            const uint8_t* key, uint32_t keyLength);               /* 34 */
DRXCARD_EXPORT int32_t DRXCARDDataCreate(PDRXCARDContext ctx, uint8_t tag, const uint8_t* data,
                          uint32_t length);                                        /* 35 */
DRXCARD_EXPORT int32_t DRXCARDDataDelete(PDRXCARDContext ctx, uint8_t tag);                      /* 36 */
DRXCARD_EXPORT int32_t DRXCARDReadTagList(PDRXCARDContext ctx, uint8_t* tags, uint32_t* count);  /* 37 */
DRXCARD_EXPORT int32_t DRXCARDReadValue(PDRXCARDContext ctx, uint8_t tag, uint8_t* out,
                         uint32_t* length);                                        /* 38 */
DRXCARD_EXPORT int32_t DRXCARDUpdateValue(PDRXCARDContext ctx, uint8_t tag, const uint8_t* data,
                           uint32_t length);                                       /* 39 */
DRXCARD_EXPORT int32_t DRXCARDSelectContainer(PDRXCARDContext ctx);                              /* 40 */
DRXCARD_EXPORT int32_t DRXCARDAuthCheckCode(PDRXCARDContext ctx, uint32_t unused, int32_t keyRef,
                             const uint8_t* cryptogram, uint32_t length);          /* 41 */
DRXCARD_EXPORT int32_t DRXCARDGetChallenge(PDRXCARDContext ctx, uint32_t unused, uint8_t* out,
                            uint32_t* length);                                     /* 42 */
DRXCARD_EXPORT int32_t DRXCARDGetContainerCertificate(PDRXCARDContext ctx, uint8_t* out,
                                       uint32_t* length);                          /* 43 */
/* Five arrays of DRXCARD_BUFFER (5, 3, 4, 3 and 3 entries), each may be null:
 * the card production life-cycle data field by field. */
DRXCARD_EXPORT int32_t DRXCARDGetCardUIDData(PDRXCARDContext ctx, void* a1, void* a2, void* a3, void* a4,
                              void* a5);                                           /* 44 */
DRXCARD_EXPORT int32_t DRXCARDPassThru(PDRXCARDContext ctx, const uint8_t* command, uint32_t length,
                        uint8_t* answer, uint32_t* answerLength);                  /* 45 */
DRXCARD_EXPORT int32_t DRXCARDDeleteCredentialList(PDRXCARDContext ctx, int32_t family,
                                    const uint32_t* list, uint32_t count);         /* 46 */
DRXCARD_EXPORT int32_t DRXCARDGetLoginResponse(PDRXCARDContext ctx, uint16_t statusWord);        /* 47 */
/* Unblock with a static unlock code, new PIN optional (null and 0). */
DRXCARD_EXPORT int32_t DRXCARDStaticUnlock(PDRXCARDContext ctx, const uint8_t* code, uint32_t codeLength,
                            const uint8_t* newPin, uint32_t newPinLength);         /* 48 */
/* Change the unlock code: current code and length, new code and length, and
 * a word passed on unchanged. */
DRXCARD_EXPORT int32_t DRXCARDChangeUnlockCode(PDRXCARDContext ctx, const uint8_t* code,
                                uint32_t codeLength, const uint8_t* newCode,
                                uint32_t newCodeLength, uint32_t flags);           /* 49 */
/* PIN container properties: two words passed as 0, then a record of ten
 * words (6 largest PIN length, 7 smallest, 8 weak-PIN check). */
DRXCARD_EXPORT int32_t DRXCARDGetPinContainerProperties(PDRXCARDContext ctx, uint32_t reserved1,
                                         uint32_t reserved2,
                                         uint32_t* record);                        /* 50 */
DRXCARD_EXPORT int32_t DRXCARDGetStaticBuffer(PDRXCARDContext ctx, uint8_t* tags, uint32_t* tagLength,
                               uint8_t* values, uint32_t* valueLength);            /* 51 */
DRXCARD_EXPORT int32_t DRXCARDSetStaticBuffer(PDRXCARDContext ctx, const uint8_t* tags, uint32_t tagLength,
                               const uint8_t* values, uint32_t valueLength);       /* 52 */
DRXCARD_EXPORT int32_t DRXCARDGetTagFromAID(PDRXCARDContext ctx, const uint8_t* aid, uint32_t aidLength,
                             int32_t attribute, uint8_t* tag, uint32_t* length);   /* 53 */
/* Fills the profile area: block sizes (0 gives 100 and 150), manufacturer and
 * model texts (length 0 gives "Not Reported"; longer than 255 is cut to 255),
 * then finds the card manager, the capability container and the access-control
 * applet. DRXCARD_BADPARAM for a null context; DRXCARD_WRONGCARDEDGE when the
 * capability container cannot be read or parsed; DRXCARD_CM_LOCKED for a
 * locked card. */
DRXCARD_EXPORT int32_t DRXCARDInitialize(PDRXCARDContext ctx, uint8_t readBlock, uint8_t updateBlock,
                          const char* manufacturer, uint32_t manufacturerLength,
                          const char* model, uint32_t modelLength, uint32_t unused); /* 54 */
DRXCARD_EXPORT int32_t DRXCARDGetChangePinAPDU(PDRXCARDContext ctx, int32_t pinRef, uint8_t* header,
                                uint32_t* length);                                 /* 55 */
DRXCARD_EXPORT int32_t DRXCARDCacheEnd(void);                                                     /* 56 */
DRXCARD_EXPORT int32_t DRXCARDGetContainerPropertiesEx(PDRXCARDContext ctx,
                                        DRXCARD_CONTAINER_PROPERTIES* properties); /* 57 */
DRXCARD_EXPORT int32_t DRXCARDGetDemographicAppletList(PDRXCARDContext ctx, void* list,
                                        uint32_t* count);                          /* 58 */
DRXCARD_EXPORT int32_t DRXCARDIsCACCard(PDRXCARDContext ctx, uint32_t* flag);                    /* 59 */
DRXCARD_EXPORT int32_t DRXCARDForgetSelectedApplet(PDRXCARDContext ctx);                         /* 60 */
DRXCARD_EXPORT int32_t DRXCARDEnumHalvernUsernames(PDRXCARDContext ctx, uint32_t* ids, uint32_t* count); /* 61 */
DRXCARD_EXPORT int32_t DRXCARDHalvernUsernameRead(PDRXCARDContext ctx, uint32_t recordId, int32_t attribute,
                                   uint8_t* out, uint32_t* length);                /* 62 */
DRXCARD_EXPORT int32_t DRXCARDGetDefaultCertCredential(PDRXCARDContext ctx, uint32_t* credentialId); /* 63 */
DRXCARD_EXPORT int32_t DRXCARDGetCardManagerState(PDRXCARDContext ctx, uint32_t* state);         /* 64 */
DRXCARD_EXPORT int32_t DRXCARDGetDisableDefaultCertificate(PDRXCARDContext ctx, uint32_t* flag); /* 65 */
DRXCARD_EXPORT int32_t DRXCARDSetDisableDefaultCertificate(PDRXCARDContext ctx, uint32_t flag);  /* 66 */
DRXCARD_EXPORT int32_t DRXCARDCleanPIVRegistry(PDRXCARDContext ctx);                             /* 67 */
/* Select any applet by AID; the SELECT answer by the size-query rule. */
DRXCARD_EXPORT int32_t DRXCARDSelectCardApplication(PDRXCARDContext ctx, const uint8_t* aid,
                                     uint32_t aidLength, uint8_t* answer,
                                     uint32_t* answerLength);                      /* 68 */
/* Whole data object of the container named by the AID (not the current one). */
DRXCARD_EXPORT int32_t DRXCARDPIVGetData(PDRXCARDContext ctx, const uint8_t* aid, uint32_t aidLength,
                          uint8_t* out, uint32_t* length);                         /* 69 */
DRXCARD_EXPORT int32_t DRXCARDPIVPutData(PDRXCARDContext ctx, const uint8_t* aid, uint32_t aidLength,
                          const uint8_t* data, uint32_t length);                   /* 70 */
DRXCARD_EXPORT int32_t DRXCARDGetActionAccessRight(PDRXCARDContext ctx, uint32_t action, uint32_t credentialId,
                                    const uint32_t* services, int32_t* rights, void* reserved1,
                                    int32_t* accessRight, void* reserved2, void* reserved3); /* 71 */
/* Raw GENERAL AUTHENTICATE: algorithm, key reference, data, the whole answer. */
DRXCARD_EXPORT int32_t DRXCARDGeneralAuthenticate(PDRXCARDContext ctx, uint8_t algorithm, uint8_t keyRef,
                                   const uint8_t* data, uint32_t dataLength,
                                   uint8_t* out, uint32_t* length);                /* 72 */
/* Raw GENERATE ASYMMETRIC KEY PAIR: algorithm, key reference, parameters, the
 * whole answer. */
DRXCARD_EXPORT int32_t DRXCARDPIVGenerateKey(PDRXCARDContext ctx, uint8_t algorithm, uint8_t keyRef,
                              const uint8_t* parameters, uint32_t parametersLength,
                              uint8_t* out, uint32_t* length);                     /* 73 */
DRXCARD_EXPORT int32_t DRXCARDGetCardProfileUID(PDRXCARDContext ctx, uint8_t* out, uint32_t* length); /* 74 */
DRXCARD_EXPORT int32_t DRXCARDIsPIVCard(PDRXCARDContext ctx, uint32_t* flag);                    /* 75 */
DRXCARD_EXPORT int32_t DRXCARDSelectContainerByService(PDRXCARDContext ctx, int32_t service);    /* 76 */
DRXCARD_EXPORT int32_t DRXCARDCheckDataPresence(PDRXCARDContext ctx, uint8_t tag, uint32_t* present,
                                 uint32_t* cached);                                /* 77 */
DRXCARD_EXPORT int32_t DRXCARDGetDataModel(PDRXCARDContext ctx, char* out, uint32_t* length);    /* 78 */

#ifdef __cplusplus
}
#endif

#endif /* TOLVANE_DRXCARD_H */
