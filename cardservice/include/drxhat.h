/*
 * The card-service layer's API (libdrxhat): connections and readers, card
 * registration, and the card operations that run through the bound card
 * module (modules/gscv2/include/drxcard.h is the module interface).
 *
 * Every function returns DRXH_OK (0) or a negative DRXH_* code, unless its
 * block says otherwise. A library whose set-up did not finish answers
 * DRXH_ERROR from every function.
 */
#ifndef TOLVANE_DRXHAT_H
#define TOLVANE_DRXHAT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DRXH_API __attribute__((visibility("default")))

/* ---- result codes ------------------------------------------------------ */
#define DRXH_OK 0
#define DRXH_ERROR (-18000)
#define DRXH_BAD_PARAM (-18001)
#define DRXH_BAD_AUTH (-18003)
#define DRXH_INVALID_ID (-18004)
#define DRXH_READ_FAILURE (-18005)
#define DRXH_WRITE_FAILURE (-18006)
#define DRXH_BAD_VERSION (-18010)
#define DRXH_CANCELLED (-18015)
#define DRXH_INVALID_HANDLE (-18016)
#define DRXH_NO_MEMORY (-18019)
#define DRXH_INSUFFICIENT_BUFFER (-18021)
#define DRXH_UNKNOWN_READER (-18022)
#define DRXH_UNKNOWN_CARD (-18026)
#define DRXH_UNKNOWN_ERROR (-18033)
#define DRXH_NOT_TRANSACTED (-18035)
#define DRXH_READER_UNAVAILABLE (-18036)
#define DRXH_NO_SERVICE (-18042)
#define DRXH_SERVICE_STOPPED (-18043)
#define DRXH_RESET_CARD (-18047)
#define DRXH_REMOVED_CARD (-18048)
#define DRXH_CARD_STATE_UNAVAILABLE (-18052)
#define DRXH_CARD_STATE_EMPTY (-18053)
#define DRXH_CARD_STATE_PRESENT (-18054)
#define DRXH_CARD_LOCKED (-18057)
#define DRXH_LOAD_LIB_FAILED (-18059)
#define DRXH_PIN_WEAK (-18060)
#define DRXH_PIN_INVALID_LENGTH (-18061)
#define DRXH_NOT_IMPLEMENTED (-18062)
#define DRXH_NOT_AUTHENTICATED (-18063)
#define DRXH_INIT_FAILED (-18064)
#define DRXH_DELETE_FAILED (-18065)
#define DRXH_NO_MORE_ID (-18066)
#define DRXH_UNKNOWN_ID (-18067)
#define DRXH_COMMUNICATION_ERROR (-18068)
#define DRXH_NOT_INITIALIZED (-18069)
#define DRXH_NOT_AUTHORIZED (-18070)
#define DRXH_INVALID_KEY (-18072)
#define DRXH_GEN_KEY_FAILED (-18073)
#define DRXH_NO_MORE_SPACE (-18074)
#define DRXH_NO_CERTIFICATE (-18075)
#define DRXH_PIN_ALPHA (-18076)
#define DRXH_INVALID_DECRYPTION (-18077)
#define DRXH_CM_LOCKED (-18078)          /* card manager locked; no name in the name table */
#define DRXH_SHARING_VIOLATION (-18079)  /* no name in the name table */

/* A connection: the index of its record; DRXH_NO_CONNECTION when none. */
typedef uint32_t DRXHCnxHandle;
#define DRXH_NO_CONNECTION 0xFFFFFFFFu

/* ---- numbers an application passes ---------------------------------------
 * A credential identifier (uint32_t) holds its family in the top byte and
 * its type in the next; list them with DRXHListCredentials. The API's
 * families (the card modules number static and PKI the other way round; the
 * layer converts): */
#define DRXH_FAMILY_ANY (-1)
#define DRXH_FAMILY_SKI 0    /* symmetric (DES, Triple-DES) keys */
#define DRXH_FAMILY_STATIC 1 /* data objects */
#define DRXH_FAMILY_PKI 2    /* RSA keys with their certificates */
#define DRXH_FAMILY_PIN 3
#define DRXH_TYPE_ANY (-1)
/* Attribute ids of DRXHCredentialAttrRead/Write: PKI 100 and 102 to 114,
 * SKI 150 to 161, static 200 and 201, PIN 210 to 219. Among them: */
#define DRXH_ATTR_CERTIFICATE 102      /* PKI: the certificate, DER */
#define DRXH_ATTR_PIN_WEAK_CHECK 212   /* PIN, one byte: nonzero refuses weak PINs */
#define DRXH_ATTR_PIN_MAX_LENGTH 213   /* PIN, one byte */
#define DRXH_ATTR_PIN_MIN_LENGTH 214   /* PIN, one byte */
#define DRXH_ATTR_PIN_CHANGE_FIRST 217 /* PIN, one byte: 1 = change at first use */
/* The card's PIN: the key reference of DRXHLogin, DRXHAuthenticate,
 * DRXHPinSet and the other PIN calls. */
#define DRXH_KEY_REFERENCE_PIN 1
/* Usages of DRXHAuthenticate, for the PIN-cache policy ("Sign", "Decrypt",
 * "Other"); DRXHLogin passes DRXH_USAGE_OTHER. */
#define DRXH_USAGE_SIGNATURE 0
#define DRXH_USAGE_DECRYPTION 1
#define DRXH_USAGE_OTHER 4

/* Reader properties: the caller's buffers for the vendor text and the reader
 * name (sizes in/out), then four capability values (always 1, 0, 1, 0). */
typedef struct DRXH_READER_PROPERTIES {
  char* vendor;
  uint32_t vendorSize;
  char* readerName;
  uint32_t readerNameSize;
  uint32_t capability[4];
} DRXH_READER_PROPERTIES;

/* ---- connections -------------------------------------------------------- */

/* Connects to the card in the reader (name of nameLength bytes, at most 256),
 * identifies it by ATR in the registry card table, binds its card module and
 * initialises it. *handle is DRXH_NO_CONNECTION until the connection is made.
 * cacheParameter is kept with the connection; shared nonzero: shared mode.
 * DRXH_BAD_PARAM (no handle pointer, name too long), DRXH_CARD_STATE_EMPTY
 * (empty or mute reader; also a connect that failed on a card that answers
 * no exchange, such as one that has just left, or that the reader shows
 * empty afterwards), DRXH_CARD_STATE_UNAVAILABLE, DRXH_UNKNOWN_CARD (no
 * card-table entry), DRXH_LOAD_LIB_FAILED, DRXH_NO_MORE_ID (tables full),
 * DRXH_ERROR (no reader name: no connect dialog on this platform; a failed
 * clock synchronisation of a PIN-pad reader, the handle then being written),
 * or the mapped PC/SC-layer or card-module code. */
DRXH_API int32_t DRXHConnectEx(DRXHCnxHandle* handle, const char* readerName, uint32_t nameLength,
                               uint32_t cacheParameter, int32_t shared);
/* DRXHConnectEx in shared mode. */
DRXH_API int32_t DRXHConnect(DRXHCnxHandle* handle, const char* readerName, uint32_t nameLength,
                             uint32_t cacheParameter);
/* Closes the connection with the card module's knowledge; DRXH_REMOVED_CARD
 * when the card had gone (the connection is closed all the same);
 * DRXH_BAD_PARAM for DRXH_NO_CONNECTION; DRXH_INVALID_HANDLE. */
DRXH_API int32_t DRXHDisconnect(DRXHCnxHandle handle);
/* Closes the PC/SC handles and the record without the module or the connect
 * lock, for a process that is ending. */
DRXH_API int32_t DRXHDisconnectOnExit(DRXHCnxHandle handle);
/* Closes the cache-daemon connections of the layer and of every bound module
 * and chooser; always 0. */
DRXH_API int32_t DRXHCacheEnd(void);
/* The connection's reader name without terminator; buffer NULL: the length
 * only. DRXH_INSUFFICIENT_BUFFER (length unchanged) when it does not fit. */
DRXH_API int32_t DRXHGetReaderByHandle(DRXHCnxHandle handle, char* buffer, int32_t* length);
/* The PC/SC-layer card handle and context behind a connection. */
DRXH_API int32_t DRXHGetDrxcomHandle(DRXHCnxHandle handle, int32_t* card, int32_t* context);
/* Stores the silent value (1: no PIN prompt on this connection). */
DRXH_API int32_t DRXHSetSilentMode(DRXHCnxHandle handle, uint32_t silent);
/* Begins and ends the card's PC/SC transaction for the caller. */
DRXH_API int32_t DRXHBeginTransaction(DRXHCnxHandle handle);
DRXH_API int32_t DRXHEndTransaction(DRXHCnxHandle handle);
/* 1 when another connection changed the card's content since this one last
 * looked (also whenever it cannot tell), 0 when not or for an unknown handle.
 * Not a result code. */
DRXH_API int32_t DRXHIsCardContentModified(DRXHCnxHandle handle);
/* ---- readers ------------------------------------------------------------ */

/* The readers of the configured group ("GroupName"; all when missing) as a
 * multi-string; buffer NULL: the size. DRXH_BAD_PARAM for a null length. */
DRXH_API int32_t DRXHGetReadersList(char* buffer, uint32_t* length);
/* The number of those readers; DRXH_READER_UNAVAILABLE when there is none. */
DRXH_API int32_t DRXHGetReadersCount(uint32_t* count);
/* *type 1 for the maker's PIN-pad reader line ("Pellwick" in the name), else
 * 0. DRXH_BAD_PARAM for a null name or out, or a name over 256 bytes. */
DRXH_API int32_t DRXHGetReaderType(const char* readerName, uint32_t nameLength, uint32_t* type);
/* Fills the record for the connection's reader (the Ex form finds the
 * connection by reader name when the handle is DRXH_NO_CONNECTION).
 * DRXH_BAD_PARAM for a null record or a null buffer or zero size in it;
 * DRXH_INSUFFICIENT_BUFFER with the needed size. */
DRXH_API int32_t DRXHGetReaderProperties(DRXHCnxHandle handle, DRXH_READER_PROPERTIES* properties);
DRXH_API int32_t DRXHGetReaderPropertiesEx(DRXHCnxHandle handle, const char* readerName, uint32_t nameLength,
                                           DRXH_READER_PROPERTIES* properties);
/* The ATR of the card in a reader through a temporary connection; *length
 * in: capacity, out: the ATR's length; a null length connects only.
 * DRXH_BAD_PARAM (null name, name over 254 bytes), DRXH_CARD_STATE_EMPTY. */
DRXH_API int32_t DRXHGetATR(const char* readerName, uint32_t nameLength, uint8_t* atr, uint32_t* length);
/* The ATR after a cold reset and after a warm reset (either length may be
 * null). */
DRXH_API int32_t DRXHGetDoubleATR(const char* readerName, uint32_t nameLength, uint8_t* cold,
                                  uint32_t* coldLength, uint8_t* warm, uint32_t* warmLength);
/* 0 when the PC/SC card database knows the ATR or the card table holds it
 * (then registered under its Card_Name); DRXH_UNKNOWN_CARD with a proposed
 * name in cardName (at least 261 bytes) and "ACCESS" in state (at least 7
 * bytes) when the card's card manager answered. DRXH_BAD_PARAM for null
 * pointers or an ATR over 33 bytes. */
DRXH_API int32_t DRXHCheckCard(int32_t context, const uint8_t* atr, uint32_t atrLength, char* state,
                               char* cardName, const char* readerName);
/* Adds "CARD<n>" under the card library's key of the card table and the
 * card type to the PC/SC card database. DRXH_ERROR for an empty name. */
DRXH_API int32_t DRXHAddCardInRegistry(int32_t context, const uint8_t* atr, uint32_t atrLength,
                                       const char* library, const char* cardName);
/* Version text "2.0.0", number 0x0200001B, the legal notice and an empty
 * third text; each buffer with its in/out length (capacity in, text length
 * out); DRXH_INSUFFICIENT_BUFFER when a text does not fit. */
DRXH_API int32_t DRXHGetVersion(char* version, uint32_t* versionLength, uint32_t* number, char* notice,
                                uint32_t* noticeLength, char* third, uint32_t* thirdLength);
/* *flag 0: no biometric verification. */
DRXH_API int32_t DRXHIsBioEnabled(uint32_t unused, uint32_t* flag);

/* ---- card status and monitoring ---------------------------------------- */

/* Reader-state record of DRXHMonitorReaders, in PC/SC's field order (the
 * caller owns the array and the names). State bits are PC/SC's: 0x10 empty,
 * 0x20 present, 0x200 mute; bits 16-31 carry the reader's event counter. */
#define DRXH_ATR_BYTES 36
typedef struct DRXH_READERSTATE {
  const char* szReader;
  void* pvUserData;
  uint32_t dwCurrentState;
  uint32_t dwEventState;
  uint32_t cbAtr;
  uint8_t rgbAtr[DRXH_ATR_BYTES];
} DRXH_READERSTATE;

/* The half-second clock: 2 x the Unix time - 0x5E0B1C20 (half-seconds since
 * 1994-12-31 17:00:00 UTC), modulo 2^32. unused is not read. A null clock
 * answers -20001 (the card module's bad-parameter code). */
DRXH_API int32_t DRXHGetClock(uint32_t unused, uint32_t* clock);
/* With a handle: 0 when its card is present (with atrLength given, the ATR
 * read into atr, in/out length, and that result); a card seen removed or
 * reset clears the connection (the handle is invalid afterwards) and answers
 * DRXH_REMOVED_CARD or DRXH_RESET_CARD. With DRXH_NO_CONNECTION, about the
 * named reader (name of nameLength bytes, at most 254): DRXH_CARD_STATE_PRESENT,
 * DRXH_CARD_STATE_EMPTY (also for a mute card; a connection on the reader has
 * its module drop the card's data), DRXH_ERROR for a reader in an unknown,
 * unavailable, ignored or unpowered state, 0 for any other state;
 * DRXH_BAD_PARAM for a null or longer name. */
DRXH_API int32_t DRXHGetCardStatus(DRXHCnxHandle handle, const char* readerName, uint32_t nameLength,
                                   uint8_t* atr, uint32_t* atrLength);
/* With a handle: 0 when its card is present, else the mapped PC/SC-layer
 * code. Else blocks on the monitor context until the named reader's card
 * leaves (DRXH_CARD_STATE_EMPTY, after the clean-up of DRXHGetCardStatus) or
 * arrives (DRXH_CARD_STATE_PRESENT), compared with the state at the call;
 * timeout in ms per wait (-1: none). DRXH_BAD_PARAM (context -1, null or
 * over-long name), DRXH_ERROR when the time-out passes, DRXH_CANCELLED. Holds
 * the named mutex "MonitorMutex" until it has read the reader's state. */
DRXH_API int32_t DRXHWaitCardStatus(DRXHCnxHandle handle, int32_t monitorContext, const char* readerName,
                                    uint32_t nameLength, int32_t timeout);
/* Opens a monitor context (-1 until then) and records it in one of ten
 * slots; slots whose context DRXHEndMonitor ended are released first. A
 * context opened while every slot is taken is released by its
 * DRXHEndMonitor. DRXH_BAD_PARAM for a null out, or the mapped PC/SC-layer
 * code. */
DRXH_API int32_t DRXHInitMonitor(int32_t* monitorContext);
/* Blocks until the reader (the named one, else the connection's) reaches the
 * wanted state: 1 or 0x10 empty (a mute card counts as empty), 2 or 0x20
 * present; a reader already in that state answers 0 at once. With the empty
 * state and a handle, the connection gets the clean-up of DRXHGetCardStatus.
 * A failed wait is tried once more after 750 ms; a second failure in a row
 * ends the call with it (a time-out: DRXH_ERROR). DRXH_CANCELLED at once.
 * DRXH_BAD_PARAM: context -1, other wanted state, no name and no handle, a
 * name over 256 bytes. */
DRXH_API int32_t DRXHMonitor(DRXHCnxHandle handle, int32_t monitorContext, const char* readerName,
                             uint32_t nameLength, uint32_t wanted, int32_t timeout);
/* Ends every blocking wait of the process (they answer DRXH_CANCELLED), after
 * waiting up to 5 s for "MonitorMutex" (a card-state wait taking its first
 * reading); the mapped result of the cancel. */
DRXH_API int32_t DRXHCancelMonitor(int32_t monitorContext);
/* Marks the context's slot ended (released by the next DRXHInitMonitor); a
 * context that got no slot is released now. Always 0. */
DRXH_API int32_t DRXHEndMonitor(int32_t monitorContext);
/* Blocks until a reader's state differs from its record's current state or
 * the time-out passes (ms, -1: none); then each record receives its event
 * state, user data, ATR length and ATR bytes; current states are never
 * written. DRXH_BAD_PARAM (null records, count below 1), DRXH_NO_MEMORY,
 * DRXH_ERROR on time-out, DRXH_CANCELLED, DRXH_UNKNOWN_READER,
 * DRXH_READER_UNAVAILABLE. */
DRXH_API int32_t DRXHMonitorReaders(int32_t monitorContext, int32_t timeout, DRXH_READERSTATE* readers,
                                    int32_t count);
/* The number of readers of the configured group, listed on the monitor
 * context. DRXH_BAD_PARAM (context -1, null count), DRXH_READER_UNAVAILABLE
 * when there is none. */
DRXH_API int32_t DRXHGetMonitorReadersCount(int32_t monitorContext, uint32_t* count);

/* ---- card properties ------------------------------------------------------ */

/* The card identifier (buffer with in/out length; a null buffer answers the
 * length; DRXH_INSUFFICIENT_BUFFER with the needed length) and the module's
 * DRXCARD_CARD_STRINGS and DRXCARD_CARD_PROPERTIES records (drxcard.h; each
 * may be null), the data containers' access rights in the API's numbering. */
DRXH_API int32_t DRXHGetCardProperties(DRXHCnxHandle handle, uint8_t* cuid, uint32_t* cuidLength, void* strings,
                                       void* properties);
/* The manufacturer and model texts, zero-terminated, remembered per card.
 * Both buffers null: the text lengths. A buffer must hold its text and the
 * terminating zero, else DRXH_INSUFFICIENT_BUFFER. */
DRXH_API int32_t DRXHGetCardManufacturerAndModel(DRXHCnxHandle handle, char* manufacturer,
                                                 uint32_t* manufacturerLength, char* model, uint32_t* modelLength);

/* Remembered yes/no answers about the card (*flag 1 or 0), kept under the
 * card's registry key once the card answered and then answered without a
 * transaction: a CAC card, a PIV card (a module without the question: 0), a
 * standalone card, clearing allowed (the standalone flag), unlocking allowed
 * (the card's PIN entry names an unlock method; no PIN entry: 0, nothing
 * remembered). DRXH_BAD_PARAM for a null flag. */
DRXH_API int32_t DRXHIsCACCard(DRXHCnxHandle handle, uint32_t* flag);
DRXH_API int32_t DRXHIsPIVCard(DRXHCnxHandle handle, uint32_t* flag);
DRXH_API int32_t DRXHIsStandaloneCard(DRXHCnxHandle handle, uint32_t* flag);
DRXH_API int32_t DRXHIsClearCardAllowed(DRXHCnxHandle handle, uint32_t* flag);
DRXH_API int32_t DRXHIsUnlockCardAllowed(DRXHCnxHandle handle, uint32_t* flag);
/* The card's PIN policy (each output may be null, not all): smallest and
 * largest PIN length and the weak-PIN flag, remembered per card (a stored
 * length outside 0..255 is not believed and asked again); 0 without output
 * for a card identifier that has no registry key. */
DRXH_API int32_t DRXHGetPINPolicies(DRXHCnxHandle handle, uint32_t* minLength, uint32_t* maxLength,
                                    uint32_t* weak);

/* ---- key generation and authentication codes -------------------------- */

/* Where RSA keys can be generated (20 on the card, 10 in software) and in
 * which sizes (bits; -1 unknown). */
typedef struct DRXH_KEYGEN_CONF {
  int32_t softwareMin; /* the software generator's limits, 512..1024 */
  int32_t softwareMax;
  int32_t cardMin;     /* the card's limits */
  int32_t cardMax;
  int32_t where;       /* 20 when the card reports both sizes, else 10 when
                          the software does, else 0 */
  int32_t mode;        /* the card's key-generation mode (20 or 10) when it
                          reports sizes, 10 when only the software does,
                          else 0 */
} DRXH_KEYGEN_CONF;

/* Fills the record; the handle DRXH_NO_CONNECTION asks the software
 * generator only. DRXH_BAD_PARAM for a null record. */
DRXH_API int32_t DRXHGetKeyGenerationConf(DRXHCnxHandle handle, DRXH_KEYGEN_CONF* conf);
/* The card's key-size limits (each output may be null, not both),
 * remembered per card (a stored size other than -1 or 256..16384 is not
 * believed and asked again). */
DRXH_API int32_t DRXHGetKeyConfiguration(DRXHCnxHandle handle, int32_t* minSize, int32_t* maxSize);

/* Sets the card's key-generation mode (20 on the card, 10 in software). */
DRXH_API int32_t DRXHSetKeyGenerationMode(DRXHCnxHandle handle, int32_t mode);
/* A new RSA key pair of keyBits bits for the credential, made by the card or
 * in software by the card's key-generation mode (a software key is written
 * to the card as the credential's private-key attribute): the public
 * exponent (least significant byte first in software) and the modulus (may
 * be null with a length: the length only). DRXH_BAD_PARAM without the
 * exponent outputs; DRXH_INSUFFICIENT_BUFFER (needed length written) for a
 * modulus buffer below keyBits / 8, before any key is made; DRXH_ERROR for a
 * card mode that is neither. */
DRXH_API int32_t DRXHGenerateKey(DRXHCnxHandle handle, uint32_t credential, uint32_t keyBits,
                                 const uint8_t* requestedExponent, uint32_t requestedLength, uint8_t* exponent,
                                 uint32_t* exponentLength, uint8_t* modulus, uint32_t* modulusLength);
/* The authentication code of a symmetric-key credential as text (no
 * terminating zero): the challenge (at most 8 bytes) for most credentials;
 * none for an event-and-time credential, whose text starts with the last
 * digits of the time value and the event counter. DRXH_BAD_PARAM for
 * another family or a wrong challenge; DRXH_INSUFFICIENT_BUFFER with the
 * needed length. */
DRXH_API int32_t DRXHGetAuthCode(DRXHCnxHandle handle, uint32_t credential, const uint8_t* challenge,
                                 uint32_t challengeLength, char* output, uint32_t* outputLength);
/* The current container's cryptogram of the data; output null: the length
 * only. The two words are not used. */
DRXH_API int32_t DRXHComputeCryptogram(DRXHCnxHandle handle, uint32_t unused1, uint32_t unused2,
                                       const uint8_t* data, uint32_t dataLength, uint8_t* output,
                                       uint32_t* outputLength);

/* ---- PIN change, unblocking and initialisation ----------------------------- */

/* Changes the PIN of the key reference through the PIN cache: both PINs
 * checked against the card's PIN policy (the current one unless
 * "DisablePINPolicyVerificationBeforePINCheck" is set; a new PIN equal to
 * the current one refused with DRXH_PIN_INVALID_LENGTH under
 * "EnableSamePINPrevention"), the card's PIN-must-change flag cleared after
 * the change, the new PIN cached where the policy allows it. Without both
 * PINs: DRXH_CANCELLED, or DRXH_NOT_AUTHENTICATED on a silent connection
 * with nothing cached. A wrong current PIN (DRXH_BAD_AUTH) or a blocked PIN
 * (DRXH_CARD_LOCKED) drops the card's cached PINs. The last argument is not
 * read. DRXH_BAD_PARAM for DRXH_NO_CONNECTION; DRXH_PIN_INVALID_LENGTH for a
 * PIN given longer than 63 bytes, before any byte of either is read. */
DRXH_API int32_t DRXHPinSet(DRXHCnxHandle handle, int32_t keyReference, const uint8_t* oldPin, uint32_t oldLength,
                            const uint8_t* newPin, uint32_t newLength, uint32_t unused);

/* The card's unlock challenge (buffer, in/out length) for the key
 * reference; remembers the card's PIN lengths and weak-PIN flag for the
 * connection's next unblock. DRXH_INVALID_ID unless the card holds exactly
 * one PIN credential. */
DRXH_API int32_t DRXHUnlockGetChallenge(DRXHCnxHandle handle, int32_t keyReference, uint8_t* challenge,
                                        uint32_t* length);
/* Unblocks the PIN of the key reference with the response to the unlock
 * challenge and sets the new PIN (null or length 0: none), checked first
 * against the PIN policy remembered at the challenge (else the card's); the
 * remembered policy is forgotten afterwards. The card's PIN-must-change flag
 * is cleared and the new PIN cached where the policy allows it. A new PIN
 * given longer than 63 bytes: DRXH_PIN_INVALID_LENGTH, nothing read. */
DRXH_API int32_t DRXHPinUnlock(DRXHCnxHandle handle, int32_t keyReference, const uint8_t* response,
                               uint32_t responseLength, const uint8_t* newPin, uint32_t newPinLength);
/* Unblocks the PIN with a static unlock code; DRXH_UNKNOWN_CARD for a module
 * without the operation; DRXH_PIN_INVALID_LENGTH for a new PIN given longer
 * than 63 bytes, nothing read. */
DRXH_API int32_t DRXHStaticUnlock(DRXHCnxHandle handle, const uint8_t* code, uint32_t codeLength,
                                  const uint8_t* newPin, uint32_t newPinLength);
/* Initialises the PIN of the key reference and its rules. Every value given
 * as -1 (0xFFFFFFFF) takes its setting under the DRXH key, else its default:
 * smallest length "MinimumPINLength" 4, largest "MaximumPINLength" 25,
 * maximum tries "MaxPINTries" 6, maximum unlock tries "MaxPINUnlock" 6,
 * weak PIN allowed "WeakPINAllowed" 0, force change "ForceChangePIN" 0,
 * tries used 0. DRXH_BAD_PARAM for tries used above their maximum;
 * DRXH_PIN_INVALID_LENGTH for a PIN (may be null) outside the lengths, or
 * longer than 63 bytes whatever the lengths (checked before it is read). */
DRXH_API int32_t DRXHPinInit(DRXHCnxHandle handle, int32_t keyReference, const uint8_t* pin, uint32_t pinLength,
                             uint32_t minLength, uint32_t maxLength, uint32_t maxTries, uint32_t triesUsed,
                             uint32_t weakAllowed, uint32_t forceChange, const uint8_t* unlockKey,
                             uint32_t unlockKeyLength, uint32_t maxUnlockTries, uint32_t unlockTriesUsed);
/* Creates a credential of the family and type; pairs holds count (service,
 * access right) pairs of 32-bit values, read, and on success written back as
 * the module answered them (never more than count). DRXH_BAD_PARAM for a
 * null identifier or pairs or a count of 0. */
DRXH_API int32_t DRXHInitCredential(DRXHCnxHandle handle, int32_t family, int32_t type, uint32_t* credential,
                                    int32_t* pairs, uint32_t count);
/* Changes the unlock code (values passed to the module unchanged);
 * DRXH_UNKNOWN_CARD for a module without the operation. */
DRXH_API int32_t DRXHChangeUnlockCode(DRXHCnxHandle handle, const uint8_t* code, uint32_t codeLength,
                                      const uint8_t* newCode, uint32_t newCodeLength, uint32_t flags);

/* ---- card operations ----------------------------------------------------
 * Each runs one card-module operation inside the card's PC/SC transaction.
 * Operations that may need the PIN ask the module for the access right of
 * the action first and authenticate (PIN from the cache or a prompt) when it
 * is 205, 206, 207 or 215, then log out again afterwards; a card that denies
 * the operation (DRXH_NOT_AUTHENTICATED) gets one authentication and one more
 * call. Common results beside each block's: DRXH_BAD_PARAM (the checks
 * named), DRXH_INVALID_HANDLE, the authentication's failure (DRXH_CANCELLED,
 * DRXH_BAD_AUTH, DRXH_CARD_LOCKED ...), DRXH_INSUFFICIENT_BUFFER (with the
 * needed length written back), DRXH_ERROR for a module without the operation,
 * or the module's code mapped. Counts and lengths are in/out: capacity in,
 * entries or bytes written (or needed) out. Families, types, attributes,
 * services and rights are in the API's numbering. */

/* Pairs of DRXHGetCredentialProperties. */
typedef struct DRXH_SERVICE_RIGHT {
  int32_t service;
  int32_t accessRight;
} DRXH_SERVICE_RIGHT;

/* Five pointers to the caller's CPLC group records (DRXHGetCardUIDData). */
typedef struct DRXH_CARD_UID_DATA {
  void* groups[5];
} DRXH_CARD_UID_DATA;

/* Credentials. DRXHDeleteCredential refuses identifier 0xFFFFFFFF;
 * DRXHDeleteCredentialList needs a list and a nonzero count. Both mark the
 * card's content modified. */
DRXH_API int32_t DRXHDeleteCredential(DRXHCnxHandle handle, uint32_t credentialId);
DRXH_API int32_t DRXHDeleteCredentialList(DRXHCnxHandle handle, int32_t family, const uint32_t* list,
                                          uint32_t count);
/* Clears the card (PIN by default), drops its cached PINs, marks it
 * modified and forgets the PIN rules remembered for it. */
DRXH_API int32_t DRXHClearCard(DRXHCnxHandle handle);
/* One attribute of a credential (buffer NULL: the length); length needed. */
DRXH_API int32_t DRXHCredentialAttrRead(DRXHCnxHandle handle, uint32_t credentialId, int32_t attribute,
                                        uint8_t* buffer, uint32_t* length);
/* One attribute of a single-sign-on entry; a module without single sign-on
 * answers 0 with length 0. */
DRXH_API int32_t DRXHHalvernUsernameRead(DRXHCnxHandle handle, uint32_t entryId, int32_t attribute,
                                         uint8_t* buffer, uint32_t* length);
/* Writes one attribute with its access right (-1: the module's default);
 * marks the card modified; attributes 212 to 214 also forget the PIN rules
 * remembered for the card. */
DRXH_API int32_t DRXHCredentialAttrUpdate(DRXHCnxHandle handle, uint32_t credentialId, int32_t attribute,
                                          int32_t accessRight, const uint8_t* data, uint32_t length);
/* The selected container's data objects by one-byte tag. DRXHUpdateValue
 * needs data. DRXHCheckDataPresence: *present nonzero when the object is
 * there (0 from a module that cannot tell), *cached nonzero when it came
 * from the card-data cache. The static buffers answer DRXH_NOT_IMPLEMENTED
 * for a module without them. */
DRXH_API int32_t DRXHDataCreate(DRXHCnxHandle handle, uint8_t tag, const uint8_t* data, uint32_t length);
DRXH_API int32_t DRXHDataDelete(DRXHCnxHandle handle, uint8_t tag);
DRXH_API int32_t DRXHReadTagList(DRXHCnxHandle handle, uint8_t* tags, uint32_t* count);
DRXH_API int32_t DRXHReadValue(DRXHCnxHandle handle, uint8_t tag, uint8_t* out, uint32_t* length);
DRXH_API int32_t DRXHUpdateValue(DRXHCnxHandle handle, uint8_t tag, const uint8_t* data, uint32_t length);
DRXH_API int32_t DRXHGetStaticBuffer(DRXHCnxHandle handle, uint8_t* tags, uint32_t* tagLength, uint8_t* values,
                                     uint32_t* valueLength);
DRXH_API int32_t DRXHSetStaticBuffer(DRXHCnxHandle handle, const uint8_t* tags, uint32_t tagLength,
                                     const uint8_t* values, uint32_t valueLength);
DRXH_API int32_t DRXHCheckDataPresence(DRXHCnxHandle handle, uint8_t tag, uint32_t* present, uint32_t* cached);
/* The tag of an application identifier's attribute; DRXH_NOT_IMPLEMENTED
 * for a module without it. */
DRXH_API int32_t DRXHGetTagFromAID(DRXHCnxHandle handle, const uint8_t* aid, uint32_t aidLength, int32_t attribute,
                                   uint8_t* tag, uint32_t* length);
/* RSA private-key operations with the credential's key (PIN by default):
 * data, a nonzero data length and the output length needed; out NULL: the
 * length. The raw form takes input already padded. */
DRXH_API int32_t DRXHRSAPrivateSign(DRXHCnxHandle handle, uint32_t credentialId, const uint8_t* data,
                                    uint32_t dataLength, uint8_t* out, uint32_t* outLength);
DRXH_API int32_t DRXHRSAPrivateDecrypt(DRXHCnxHandle handle, uint32_t credentialId, const uint8_t* data,
                                       uint32_t dataLength, uint8_t* out, uint32_t* outLength);
DRXH_API int32_t DRXHRSARawPrivateSign(DRXHCnxHandle handle, uint32_t credentialId, const uint8_t* data,
                                       uint32_t dataLength, uint8_t* out, uint32_t* outLength);
/* PIV data objects, GENERAL AUTHENTICATE and key generation;
 * DRXH_NOT_IMPLEMENTED for a module without them. */
DRXH_API int32_t DRXHPivGetData(DRXHCnxHandle handle, const uint8_t* tag, uint32_t tagLength, uint8_t* out,
                                uint32_t* outLength);
DRXH_API int32_t DRXHPivPutData(DRXHCnxHandle handle, const uint8_t* tag, uint32_t tagLength, const uint8_t* data,
                                uint32_t dataLength);
DRXH_API int32_t DRXHGeneralAuthenticate(DRXHCnxHandle handle, uint8_t algorithm, uint8_t keyReference,
                                         const uint8_t* data, uint32_t dataLength, uint8_t* out,
                                         uint32_t* outLength);
DRXH_API int32_t DRXHPIVGenerateKey(DRXHCnxHandle handle, uint8_t algorithm, uint8_t keyReference,
                                    const uint8_t* parameters, uint32_t parametersLength, uint8_t* out,
                                    uint32_t* outLength);

/* ---- card queries (no PIN) --------------------------------------------- */

/* The identifiers of the credentials of a family and type (-1: any); ids
 * NULL counts only; each of the family and type arrays given receives the
 * credentials' values. count needed. */
DRXH_API int32_t DRXHListCredentials(DRXHCnxHandle handle, int32_t family, int32_t type, uint32_t* ids,
                                     int32_t* families, int32_t* types, uint32_t* count);
/* Single-sign-on entries; a module without them answers 0 with count 0. */
DRXH_API int32_t DRXHListHalvernUsernames(DRXHCnxHandle handle, uint32_t* ids, uint32_t* count);
/* The card's CPLC data into the five group records; record needed. */
DRXH_API int32_t DRXHGetCardUIDData(DRXHCnxHandle handle, DRXH_CARD_UID_DATA* record);
/* Family, type, {service, access right} pairs and state (0, 1, or -1 for a
 * value the layer does not know) of a credential, each may be NULL; pairs
 * need count. DRXH_NO_MEMORY. */
DRXH_API int32_t DRXHGetCredentialProperties(DRXHCnxHandle handle, uint32_t credentialId, int32_t* family,
                                             int32_t* type, DRXH_SERVICE_RIGHT* pairs, uint32_t* count,
                                             int32_t* state);
/* DRXCARD_STATIC_LABEL records (drxcard.h) of the static credentials of a
 * type; labels NULL: the count. count needed. */
DRXH_API int32_t DRXHGetStaticLabels(DRXHCnxHandle handle, int32_t type, void* labels, uint32_t* count);
/* The card manager's state (1 open, 2 locked). */
DRXH_API int32_t DRXHGetCardManagerState(DRXHCnxHandle handle, uint32_t* state);
/* The selected container's properties, each output may be NULL. */
DRXH_API int32_t DRXHGetContainerProperties(DRXHCnxHandle handle, uint32_t* family, uint32_t* type,
                                            uint32_t* ruleIds, uint32_t* sizes, uint8_t* version,
                                            uint32_t* versionLength, uint32_t* keySize, uint32_t* counter,
                                            uint32_t* tagType);
/* The same in one DRXCARD_CONTAINER_PROPERTIES record (drxcard.h), preset
 * by the layer (words 0xFFFFFFFF, byte fields cleared, capacities 10, 32
 * and 32) before anything else; a field the container lacks keeps it. */
DRXH_API int32_t DRXHGetContainerPropertiesEx(DRXHCnxHandle handle, void* record);
/* The PIN container's record; DRXH_UNKNOWN_CARD for a module without it. */
DRXH_API int32_t DRXHGetPinContainerProperties(DRXHCnxHandle handle, uint32_t reserved1, uint32_t reserved2,
                                               uint32_t* record);
DRXH_API int32_t DRXHGetContainerCertificate(DRXHCnxHandle handle, uint8_t* out, uint32_t* length);
DRXH_API int32_t DRXHGetCurrentContainer(DRXHCnxHandle handle, uint8_t* out, uint32_t* length);
/* DRXCARD_CONTAINER_ENTRY records (drxcard.h). */
DRXH_API int32_t DRXHGetContainerList(DRXHCnxHandle handle, void* entries, uint32_t* count);
/* External authentication of the host to the current container and the
 * check of a cryptogram (method 1 or 2; key or cryptogram needed), and the
 * card's challenge. word is passed to the module as it is. */
DRXH_API int32_t DRXHExternalAuth(DRXHCnxHandle handle, uint32_t word, int32_t method, const uint8_t* key,
                                  uint32_t keyLength);
DRXH_API int32_t DRXHAuthCheckCode(DRXHCnxHandle handle, uint32_t word, int32_t method, const uint8_t* cryptogram,
                                   uint32_t length);
DRXH_API int32_t DRXHGetChallenge(DRXHCnxHandle handle, uint32_t word, uint8_t* out, uint32_t* length);
DRXH_API int32_t DRXHUpdateCardVersion(DRXHCnxHandle handle, uint32_t value1, uint32_t value2);
/* DRXCARD_DEMOGRAPHIC_APPLET records; a module without them: count 0. */
DRXH_API int32_t DRXHGetDemographicAppletList(DRXHCnxHandle handle, void* list, uint32_t* count);
/* The default certificate's credential, and the flag that disables it
 * (outputs needed). */
DRXH_API int32_t DRXHGetDefaultCertCredential(DRXHCnxHandle handle, uint32_t* credentialId);
DRXH_API int32_t DRXHGetDisableDefaultCertificate(DRXHCnxHandle handle, uint32_t* flag);
DRXH_API int32_t DRXHSetDisableDefaultCertificate(DRXHCnxHandle handle, uint32_t flag);
DRXH_API int32_t DRXHCleanPIVRegistry(DRXHCnxHandle handle);
DRXH_API int32_t DRXHGetCardProfileUID(DRXHCnxHandle handle, uint8_t* out, uint32_t* length);
/* Selects a card application (answer and its length may be NULL);
 * DRXH_NOT_IMPLEMENTED for a module without it. */
DRXH_API int32_t DRXHSelectCardApplication(DRXHCnxHandle handle, const uint8_t* aid, uint32_t aidLength,
                                           uint8_t* answer, uint32_t* answerLength);
/* The card's data-model text. */
DRXH_API int32_t DRXHGetDataModel(DRXHCnxHandle handle, char* out, uint32_t* length);

/* ---- container selection ----------------------------------------------- */

/* Records the container identifier (at most 40 bytes, else DRXH_BAD_PARAM
 * with the selection unchanged) and has the module select it; a refused
 * selection leaves no container selected. With a NULL identifier or length
 * 0: no container selected, no card command, and with logout nonzero the
 * PIN authentication ends (the logout's result). */
DRXH_API int32_t DRXHSelectContainerEx(DRXHCnxHandle handle, const uint8_t* id, uint32_t length, int32_t logout);
/* DRXHSelectContainerEx with logout 0. */
DRXH_API int32_t DRXHSelectContainer(DRXHCnxHandle handle, const uint8_t* id, uint32_t length);
/* Has the module select the container holding the service (0 to 24); a
 * failure leaves no container selected; DRXH_INVALID_ID for a module without
 * selection by service (the selection unchanged). */
DRXH_API int32_t DRXHSelectContainerByService(DRXHCnxHandle handle, int32_t service);

/* ---- card version, card data, device type ------------------------------ */

/* required[0..1] receive the version the layer requires (1, 2), also when
 * the card cannot be reached; the module is asked for the card's. Both
 * pointers needed. */
DRXH_API int32_t DRXHCheckCardVersion(DRXHCnxHandle handle, uint32_t* cardVersion, uint32_t* required);
/* *needed: whether the card needs an update for value (output needed). */
DRXH_API int32_t DRXHUpdateCardNeeded(DRXHCnxHandle handle, uint32_t value, uint8_t* needed);
/* Sends a raw command after the module forgot the card's data and the
 * content was marked modified; the single byte 0x00 only does those two.
 * Command, nonzero length and response length needed. */
DRXH_API int32_t DRXHPassThru(DRXHCnxHandle handle, const uint8_t* command, uint32_t length, uint8_t* response,
                              uint32_t* responseLength);
/* The module forgets the card's data and the content is marked modified;
 * handle DRXH_NO_CONNECTION: the first connection of the named reader (name
 * needed; DRXH_INVALID_HANDLE when none). */
DRXH_API int32_t DRXHClearCache(DRXHCnxHandle handle, const char* reader, uint32_t readerLength);
/* *deviceType: 160, 161 or 201 by the card library's Card_Type, -1 for
 * others; a NULL output answers 0 and does nothing. */
DRXH_API int32_t DRXHGetCardInfo(DRXHCnxHandle handle, int32_t* deviceType);

/* ---- authentication and logout ------------------------------------------ */

/* Key references: 1 the cardholder PIN (the card operations use it); 2 is
 * verified without the PIN policy checks. Cache usage: 0 signature, 1
 * decryption, 4 any other use (any value but 0 to 3 counts as 4). A PIN
 * longer than 63 bytes is refused with DRXH_PIN_INVALID_LENGTH before the
 * card sees it.
 *
 * Authenticates the key reference on the connection's card: with the PIN
 * given (pin NULL or pinLength 0: none), else with the PIN kept in the PIN
 * cache (when its policy allows it for the usage), else, when promptAllowed
 * and the connection is not silent, with a PIN typed in the cache daemon's
 * prompt; a prompted PIN that is refused shows the message library's text
 * and prompts again when the user asks, else DRXH_CANCELLED. The PIN is
 * checked against the card's policy first (DRXH_PIN_ALPHA,
 * DRXH_PIN_INVALID_LENGTH) unless "DisablePINPolicyVerificationBeforePINCheck"
 * is set; a card holding a single-sign-on user-name record (static family,
 * type 53) is exempt from the policy: any PIN goes to the card as it is. flag nonzero keeps the PIN for a longer reuse. With PIN caching on
 * the card is logged out again at once and the PIN stays cached. Results:
 * DRXH_BAD_PARAM (DRXH_NO_CONNECTION), DRXH_INVALID_HANDLE, DRXH_BAD_AUTH
 * (wrong PIN: the card's cached PINs are dropped), DRXH_CARD_LOCKED,
 * DRXH_NOT_INITIALIZED (the card has not exactly one PIN),
 * DRXH_NOT_AUTHENTICATED (no PIN and no prompt: not allowed, or none can be
 * shown, as for a process without a display or a terminal of its user's, or
 * no cache daemon; the daemon's standard error says why), DRXH_CANCELLED
 * (the prompt cancelled or timed out), or a mapped module or PIN-cache
 * code. */
DRXH_API int32_t DRXHAuthenticateEx(DRXHCnxHandle handle, int32_t usage, int32_t keyReference, const uint8_t* pin,
                                    uint32_t pinLength, int32_t promptAllowed, int32_t flag);
/* DRXHAuthenticateEx with flag 0. */
DRXH_API int32_t DRXHAuthenticate(DRXHCnxHandle handle, int32_t usage, int32_t keyReference, const uint8_t* pin,
                                  uint32_t pinLength, int32_t promptAllowed);
/* DRXHAuthenticateEx with usage 4, prompting allowed and flag 0. */
DRXH_API int32_t DRXHLogin(DRXHCnxHandle handle, int32_t keyReference, const uint8_t* pin, uint32_t pinLength);
/* DRXHAuthenticate for a local login (the same results). */
DRXH_API int32_t DRXHLocalAuthenticate(DRXHCnxHandle handle, int32_t usage, int32_t keyReference, const uint8_t* pin,
                                       uint32_t pinLength, int32_t promptAllowed);
/* 0 when the key reference is verified on the card, or its PIN is cached for
 * the usage (then *tries is -1, and the card is not asked); else
 * DRXH_NOT_AUTHENTICATED with the tries left, DRXH_CARD_LOCKED with 0 tries,
 * DRXH_NOT_INITIALIZED (no PIN on the card), DRXH_INVALID_HANDLE. tries may
 * be NULL. */
DRXH_API int32_t DRXHPinVerifiedCheckByContext(DRXHCnxHandle handle, int32_t keyReference, int32_t* tries,
                                               int32_t usage);
/* DRXHPinVerifiedCheckByContext with usage 4. */
DRXH_API int32_t DRXHPinVerifiedCheck(DRXHCnxHandle handle, int32_t keyReference, int32_t* tries);
/* The single-sign-on login is not offered: DRXH_NOT_IMPLEMENTED. */
DRXH_API int32_t HalvernLogin(void);

/* Logs the key reference out on the card (through every connection of the
 * process that holds it, the first usable one; a module without logout
 * resets the card) and drops every cached PIN of the card. DRXH_BAD_PARAM
 * for DRXH_NO_CONNECTION, DRXH_INVALID_HANDLE, or the logout's mapped code. */
DRXH_API int32_t DRXHLogoutByContext(DRXHCnxHandle handle, int32_t keyReference, int32_t usage);
/* DRXHLogoutByContext with usage 4. */
DRXH_API int32_t DRXHLogout(DRXHCnxHandle handle, int32_t keyReference);
/* DRXHLogout answering the logout's failure, else the PIN-cache flush's. */
DRXH_API int32_t DRXHLocalLogout(DRXHCnxHandle handle, int32_t keyReference);
/* The logout that follows an operation which verified the PIN: with PIN
 * caching on the card is logged out and the PIN stays cached; with caching
 * off, or while an application or container is selected on the connection,
 * nothing is done (0). */
DRXH_API int32_t DRXHCardLogout(DRXHCnxHandle handle, int32_t keyReference);
/* Another component reports a change of a card (identifier of length bytes,
 * a prefix of it, or NULL for every connection): event 1 its data (the
 * card's data kept in the cache daemon is dropped and looked up again),
 * 2 to 5 its PIN state (with PIN caching on its login data is dropped, with
 * caching off the card is logged out, whose result is answered). Another
 * event is DRXH_BAD_PARAM when a connection matches; with none, 0. */
DRXH_API int32_t DRXHNotifyEvent(const uint8_t* cardId, uint32_t length, int32_t event);

#ifdef __cplusplus
}
#endif

#endif /* TOLVANE_DRXHAT_H */
