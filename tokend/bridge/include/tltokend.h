/*
 * libtltokend: the token daemon's bridge to the card-service layer. Every
 * function answers 1 for success and 0 for failure; PIN results come back
 * as ISO 7816-4 status words (0x9000 done, 0x6300 wrong or not verified,
 * 0x6983 blocked, 0x6F00 no precise diagnosis). No exception leaves a call:
 * a failed allocation answers the call's failure.
 */
#ifndef TOLVANE_TLTOKEND_H
#define TOLVANE_TLTOKEND_H

#include <stdint.h>

#include "drxhat.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TLTOKEND_API __attribute__((visibility("default")))

/* One certificate of the card with its key; zero-filled, texts terminated. */
typedef struct TLTOKENDCredential {
  uint32_t credentialId;
  char name[64];     /* "Certificate (%X)" */
  char serial[128];  /* the certificate's serial number as text */
  char label[128];   /* the credential's label, at most 127 characters */
  uint8_t keyUsage;  /* first byte of the X.509 key-usage bits */
  uint32_t keySize;  /* bits: 512, 768, 1024 or 2048 */
  uint8_t* certificate;  /* DER, owned by the entry */
  uint32_t certificateLength;
} TLTOKENDCredential;

/* The card's CPLC data as TLTOKEND_getData places it. */
#define TLTOKEND_CARD_UID_LENGTH 42u

/* Names the token daemon's per-card registry file (tlregtdcard.reg in the
 * user's own folder). 1; 0 only when its name cannot be allocated. */
TLTOKEND_API int TLTOKEND_initialize(void);
/* Connects, scores the card (0 declines it, answered as a failure) and lists
 * its certificates; the connection stays open for the caller. On failure
 * (a failed allocation among them) no connection stays open and nothing is
 * listed. */
TLTOKEND_API int TLTOKEND_identify(const char* readerName, DRXHCnxHandle* handle, uint32_t* score,
                                   TLTOKENDCredential*** list, uint32_t* count, uint32_t* maxKeySize);
TLTOKEND_API int TLTOKEND_connect(const char* readerName, DRXHCnxHandle* handle);
TLTOKEND_API int TLTOKEND_didDisconnect(DRXHCnxHandle handle);
/* Frees the entries, their certificates and the array; *list becomes NULL. */
TLTOKEND_API int TLTOKEND_freeCredentialsList(TLTOKENDCredential*** list, uint32_t count);
/* Logs in; after a good PIN on a card that demands a PIN change, writes the
 * reader name into the ChangePIN marker of the user's own folder (silently
 * left out when that fails). 0 only for a null status. */
TLTOKEND_API int TLTOKEND_verifyPIN(DRXHCnxHandle handle, const char* readerName, int32_t pinNumber,
                                    const uint8_t* pin, uint32_t pinLength, uint32_t* status);
TLTOKEND_API int TLTOKEND_unverifyPIN(DRXHCnxHandle handle, int32_t unused);
TLTOKEND_API int TLTOKEND_changePIN(DRXHCnxHandle handle, const uint8_t* oldPin, uint32_t oldLength,
                                    const uint8_t* newPin, uint32_t newLength);
TLTOKEND_API int TLTOKEND_pinStatus(DRXHCnxHandle handle, int32_t pinNumber, uint32_t* status);
/* The CPLC data into buffer (at least 42 bytes; the rest zeroed); status
 * 0x9000, else it stays 0xFFFF and the buffer is untouched. */
TLTOKEND_API int TLTOKEND_getData(DRXHCnxHandle handle, uint8_t* buffer, uint32_t length, uint32_t* status);
/* A raw RSA private-key operation with the credential's key. */
TLTOKEND_API int TLTOKEND_sign(DRXHCnxHandle handle, uint32_t credentialId, const uint8_t* input,
                               uint32_t inputLength, uint8_t* output, uint32_t* outputLength);

#ifdef __cplusplus
}
#endif

#endif /* TOLVANE_TLTOKEND_H */
