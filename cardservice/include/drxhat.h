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
 * (empty or mute reader), DRXH_CARD_STATE_UNAVAILABLE, DRXH_UNKNOWN_CARD (no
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

/* ---- PIN unblocking ------------------------------------------------------- */

/* The card's unlock challenge (buffer, in/out length) for the key
 * reference; remembers the card's PIN lengths and weak-PIN flag for the
 * connection's next unblock. DRXH_INVALID_ID unless the card holds exactly
 * one PIN credential. */
DRXH_API int32_t DRXHUnlockGetChallenge(DRXHCnxHandle handle, int32_t keyReference, uint8_t* challenge,
                                        uint32_t* length);
/* Changes the unlock code (values passed to the module unchanged);
 * DRXH_UNKNOWN_CARD for a module without the operation. */
DRXH_API int32_t DRXHChangeUnlockCode(DRXHCnxHandle handle, const uint8_t* code, uint32_t codeLength,
                                      const uint8_t* newCode, uint32_t newCodeLength, uint32_t flags);

#ifdef __cplusplus
}
#endif

#endif /* TOLVANE_DRXHAT_H */
