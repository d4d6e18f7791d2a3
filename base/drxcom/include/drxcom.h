/*
 * libdrxcom: the PC/SC communication layer.
 *
 * Callers never see a PC/SC context or card handle. They hold a DRXCOMCONTEXT
 * (context table entry index + 10; the first one handed out is 10) and, per
 * connected card, a VirtualCardDataID (entry index x 20 + card slot 0..19).
 * Every card function takes both; a card handle that does not belong to the
 * given context is refused with DRXCOM_INVALID_HANDLE. All contexts of a
 * process share one PC/SC context for card I/O; every blocking state wait
 * runs on a PC/SC context of its own, so a long wait never delays another
 * thread's APDUs, and drxcomCancel ends every wait of the process.
 *
 * Every function answers a drxcom code (DRXCOM_* below). Argument errors
 * answer DRXCOM_BAD_PARAM and touch nothing. Sizes are in/out: the capacity
 * in, the bytes written (or needed) out.
 *
 * "Reconnect rule": begin/end transaction, presence, protocol, ATR (with a
 * buffer) and reader control retry once after a card reset: when PC/SC
 * answers SCARD_W_RESET_CARD or SCARD_E_INVALID_VALUE the card is reconnected
 * (shared, leaving the card, the recorded protocol) and the call made again;
 * a failed reconnect answers DRXCOM_CARD_RESET.
 */
#ifndef DRXCOM_H
#define DRXCOM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DRXCOM_API __attribute__((visibility("default")))

typedef int32_t DRXCOMCONTEXT;
typedef int32_t VirtualCardDataID;
typedef uint32_t DRXCOMRESULT;

/* drxcom codes. */
#define DRXCOM_SUCCESS 0
#define DRXCOM_BAD_PARAM 1              /* also SCARD_E_INVALID_PARAMETER/_VALUE */
#define DRXCOM_INSUFFICIENT_BUFFER 2
#define DRXCOM_INVALID_HANDLE 3
#define DRXCOM_NO_MEMORY 4              /* also: no free card slot */
#define DRXCOM_UNKNOWN_READER 5
#define DRXCOM_CARD_REMOVED 6
#define DRXCOM_CARD_RESET 7             /* also: a failed automatic reconnect */
#define DRXCOM_NOT_TRANSACTED 8
#define DRXCOM_INTERNAL_9 9
#define DRXCOM_INTERNAL_10 10
#define DRXCOM_CANCELLED 11             /* SCARD_E_CANCELLED, SCARD_E_SYSTEM_CANCELLED */
#define DRXCOM_UNKNOWN_INFO_KIND 12
#define DRXCOM_NO_SERVICE 13
#define DRXCOM_SERVICE_STOPPED 14
#define DRXCOM_TIMEOUT 15
#define DRXCOM_SHARING_VIOLATION 16
#define DRXCOM_INTERNAL_17 17
#define DRXCOM_READER_UNAVAILABLE 18
#define DRXCOM_READER_UNSUPPORTED 19
#define DRXCOM_DUPLICATE_READER 20
#define DRXCOM_INTERNAL_21 21
#define DRXCOM_RESERVED_22 22
#define DRXCOM_RESERVED_23 23
#define DRXCOM_NOT_OFFERED 24           /* dialogs, provider names */
#define DRXCOM_NO_STATE_MEMORY 25       /* drxcomGetMultipleCardsStates */
#define DRXCOM_UNRESPONSIVE_CARD 27
#define DRXCOM_PCSC_ERROR 100           /* any other PC/SC failure */

/* PC/SC values callers pass through unchanged. */
#define DRXCOM_PROTOCOL_T0 1
#define DRXCOM_PROTOCOL_T1 2
#define DRXCOM_SHARE_EXCLUSIVE 1
#define DRXCOM_SHARE_SHARED 2
#define DRXCOM_LEAVE_CARD 0
#define DRXCOM_RESET_CARD 1
#define DRXCOM_UNPOWER_CARD 2
/* Reader state bits (classify on state & 0xFFFF: bits 16-31 carry the
 * reader's event counter). */
#define DRXCOM_STATE_UNAWARE 0x0000
#define DRXCOM_STATE_IGNORE 0x0001
#define DRXCOM_STATE_CHANGED 0x0002
#define DRXCOM_STATE_UNKNOWN 0x0004
#define DRXCOM_STATE_UNAVAILABLE 0x0008
#define DRXCOM_STATE_EMPTY 0x0010
#define DRXCOM_STATE_PRESENT 0x0020
#define DRXCOM_STATE_ATRMATCH 0x0040
#define DRXCOM_STATE_EXCLUSIVE 0x0080
#define DRXCOM_STATE_INUSE 0x0100
#define DRXCOM_STATE_MUTE 0x0200
#define DRXCOM_STATE_UNPOWERED 0x0400
#define DRXCOM_STATE_BITS 0xFFFF

/* Reader-state record of drxcomGetMultipleCardsStates (the layer converts it
 * field by field to and from PC/SC's own record). */
#define DRXCOM_ATR_BYTES 36
#define DRXCOM_ATR_COPIED 33
typedef struct {
  const char* szReader;
  void* pvUserData;
  uint32_t dwCurrentState;
  uint32_t dwEventState;
  uint32_t cbAtr;
  uint8_t rgbAtr[DRXCOM_ATR_BYTES];
} DRXCOM_READERSTATE;

/* Records of drxcomCardTransmitList. */
#define DRXCOM_APDU_BYTES 260
typedef struct {
  uint32_t length;
  uint8_t bytes[DRXCOM_APDU_BYTES];
} DRXCOM_APDU;                       /* command and response record */

#define DRXCOM_ANSWER_TO_COLLECTOR 0xFFFFFFFFu  /* response length: see collector */

/* Rule match kinds and actions. */
#define DRXCOM_MATCH_ANY 0
#define DRXCOM_MATCH_SW1 1
#define DRXCOM_MATCH_SW2 2
#define DRXCOM_MATCH_SW1_SW2 3
#define DRXCOM_ACTION_NONE 0
#define DRXCOM_ACTION_GET_RESPONSE 2
#define DRXCOM_ACTION_RESEND 3
#define DRXCOM_ACTION_COLLECT_GET_RESPONSE 12
#define DRXCOM_ACTION_COLLECT_RESEND 13
typedef struct {
  uint32_t match;
  uint32_t unused1;
  uint8_t sw1;
  uint8_t sw2;
  uint32_t action;
  uint32_t unused2;
} DRXCOM_SW_RULE;                    /* 20 bytes */

typedef struct {
  int32_t count;
  DRXCOM_SW_RULE* rules;
} DRXCOM_SW_RULE_LIST;

#define DRXCOM_COLLECTOR_BYTES 8192
typedef struct {
  uint32_t length;
  uint8_t bytes[DRXCOM_COLLECTOR_BYTES];
} DRXCOM_COLLECTOR;

/* ---- Contexts ---------------------------------------------------------- */

/* Opens a context (the process's shared PC/SC context is established on the
 * first one). BAD_PARAM: context NULL; NO_MEMORY; a mapped PC/SC failure. */
DRXCOM_API DRXCOMRESULT drxcomEstablishContext(DRXCOMCONTEXT* context);

/* Frees the context and every card slot in it (cards are not disconnected).
 * BAD_PARAM: handle below 10 or past the table; INVALID_HANDLE: negative or
 * free. */
DRXCOM_API DRXCOMRESULT drxcomReleaseContext(DRXCOMCONTEXT context);

/* Ends every blocking state wait of the process (they answer CANCELLED). */
DRXCOM_API DRXCOMRESULT drxcomCancel(DRXCOMCONTEXT context);

/* ---- Readers and card types -------------------------------------------- */

/* Reader names as a multi-string. readers NULL: size query. No reader at all
 * is an empty list ("\0", length 1). When a name ending in "[1]" is listed,
 * names ending in "[2]" are left out. INSUFFICIENT_BUFFER with the needed
 * length written back. */
DRXCOM_API DRXCOMRESULT drxcomListReaders(DRXCOMCONTEXT context, const char* groups, char* readers,
                                          uint32_t* length);

/* Card-type names whose stored ATR matches atr under the stored mask (every
 * name when atr is NULL), as a multi-string. atrLength bounds the bytes read
 * from atr (0: the stored ATR's length is read). cards NULL: size query.
 * INSUFFICIENT_BUFFER with the needed length; PCSC_ERROR when the database
 * cannot be read. */
DRXCOM_API DRXCOMRESULT drxcomListCards(DRXCOMCONTEXT context, const uint8_t* atr, uint32_t atrLength,
                                        char* cards, uint32_t* length);

/* Adds (or replaces) a card type: ATR of `length` bytes and an optional mask
 * of the same length. BAD_PARAM: name or atr NULL, empty name, negative
 * length, length 0 without a mask; PCSC_ERROR: the name does not fit a
 * registry key or the registry refused the write. */
DRXCOM_API DRXCOMRESULT drxcomAddCardType(DRXCOMCONTEXT context, const char* cardName, const uint8_t* atr,
                                          const uint8_t* atrMask, int32_t length);

/* Removes a card type. PCSC_ERROR when the registry refused. */
DRXCOM_API DRXCOMRESULT drxcomRemoveCardType(DRXCOMCONTEXT context, const char* cardName);

/* Reader groups are not kept: 0 for valid arguments. */
DRXCOM_API DRXCOMRESULT drxcomAddReaderToGroup(DRXCOMCONTEXT context, const char* readerName,
                                               const char* groupName);
DRXCOM_API DRXCOMRESULT drxcomRemoveReaderFromGroup(DRXCOMCONTEXT context, const char* readerName,
                                                    const char* groupName);

/* ---- Monitoring -------------------------------------------------------- */

/* Waits (timeout in ms, -1 infinite) until the reader's state differs from
 * *state, then writes the new event state. TIMEOUT, CANCELLED. */
DRXCOM_API DRXCOMRESULT drxcomGetCardState(DRXCOMCONTEXT context, int32_t timeout, const char* readerName,
                                           uint32_t* state);

/* The same for `count` readers; each record receives its event state, ATR
 * length and 33 ATR bytes; current states are not changed.
 * NO_STATE_MEMORY when the working copy cannot be allocated. */
DRXCOM_API DRXCOMRESULT drxcomGetMultipleCardsStates(DRXCOMCONTEXT context, int32_t timeout, int32_t count,
                                                     DRXCOM_READERSTATE* states);

/* ---- Cards ------------------------------------------------------------- */

/* Connects to the card in readerName (protocols 0 mean T=0 or T=1).
 * NO_MEMORY when the context's 20 card slots are taken. */
DRXCOM_API DRXCOMRESULT drxcomCardConnectProtocol(DRXCOMCONTEXT context, VirtualCardDataID* card,
                                                  uint32_t shareMode, uint32_t protocols,
                                                  const char* readerName);
DRXCOM_API DRXCOMRESULT drxcomCardConnect(DRXCOMCONTEXT context, VirtualCardDataID* card, uint32_t shareMode,
                                          const char* readerName);

/* initialisation: 0 leave, 1 reset, 2 unpower; above 2 BAD_PARAM. */
DRXCOM_API DRXCOMRESULT drxcomCardReconnectProtocol(DRXCOMCONTEXT context, VirtualCardDataID card,
                                                    uint32_t shareMode, uint32_t protocols,
                                                    uint32_t initialisation);
DRXCOM_API DRXCOMRESULT drxcomCardReconnect(DRXCOMCONTEXT context, VirtualCardDataID card, uint32_t shareMode,
                                            uint32_t initialisation);

/* Disconnects (leaving the card) and frees the slot, whatever PC/SC says. */
DRXCOM_API DRXCOMRESULT drxcomCardDisconnect(DRXCOMCONTEXT context, VirtualCardDataID card);

DRXCOM_API DRXCOMRESULT drxcomCardBeginTransaction(DRXCOMCONTEXT context, VirtualCardDataID card);
DRXCOM_API DRXCOMRESULT drxcomCardEndTransaction(DRXCOMCONTEXT context, VirtualCardDataID card);

/* 0 while the card is present and usable; CARD_REMOVED, CARD_RESET, ... */
DRXCOM_API DRXCOMRESULT drxcomCardIsPresent(DRXCOMCONTEXT context, VirtualCardDataID card);

/* The active protocol (DRXCOM_PROTOCOL_T0/T1); *protocol is 0 on failure. */
DRXCOM_API DRXCOMRESULT drxcomCardGetProtocol(DRXCOMCONTEXT context, VirtualCardDataID card, uint32_t* protocol);

/* The card's ATR. atr NULL: only the length is written. */
DRXCOM_API DRXCOMRESULT drxcomCardGetATR(DRXCOMCONTEXT context, VirtualCardDataID card, uint8_t* atr,
                                         uint32_t* length);

/* One APDU exchange. Under T=1 a command with data and no Le (Lc = length -
 * 5, Lc not 0) gets a trailing Le 00. The answer (status word included) and
 * its length come back in answer / *answerLength (capacity in).
 * BAD_PARAM also for a command that does not fit the 512-byte buffer (512
 * bytes, 511 when Le is appended). No reconnect: a reset card answers
 * CARD_RESET. */
DRXCOM_API DRXCOMRESULT drxcomCardTransmit(DRXCOMCONTEXT context, VirtualCardDataID card, const uint8_t* command,
                                           uint32_t commandLength, uint8_t* answer, uint32_t* answerLength);

/* Sends `count` (1..128) commands, each followed by what the first matching
 * rule of its rule list asks: GET RESPONSE or a resend with Le = SW2, or a
 * repetition of either whose answers go to the collector (8192 bytes). A
 * command whose status word matches no rule ends the list with 0. */
DRXCOM_API DRXCOMRESULT drxcomCardTransmitList(DRXCOMCONTEXT context, VirtualCardDataID card, uint32_t reserved,
                                               int32_t count, const DRXCOM_APDU* commands,
                                               const DRXCOM_SW_RULE_LIST* ruleLists, DRXCOM_APDU* responses,
                                               DRXCOM_COLLECTOR* collector);

/* Passes input to the card's reader with SCardControl; controlCode is the
 * control code n as decimal text (sent as SCARD_CTL_CODE(n)). The reply's
 * length comes back in *outputLength (capacity in). */
DRXCOM_API DRXCOMRESULT drxcomCardReaderControl(DRXCOMCONTEXT context, VirtualCardDataID card,
                                                const char* controlCode, int32_t controlCodeLength,
                                                const uint8_t* input, uint32_t inputLength, uint8_t* output,
                                                uint32_t* outputLength);

/* Information kinds of drxcomGetContextInfo. */
#define DRXCOM_INFO_CARD_HANDLE 0        /* the 32-bit PC/SC card handle */
#define DRXCOM_INFO_READER_NAME 1
#define DRXCOM_INFO_UNKNOWN_2 2          /* kinds 2..4: the text "Unknown" */
#define DRXCOM_INFO_UNKNOWN_3 3
#define DRXCOM_INFO_UNKNOWN_4 4
/* UNKNOWN_INFO_KIND for other kinds; INSUFFICIENT_BUFFER with the needed
 * size (kinds 0 and 1). */
DRXCOM_API DRXCOMRESULT drxcomGetContextInfo(DRXCOMCONTEXT context, VirtualCardDataID card, int32_t kind,
                                             uint32_t* size, void* buffer);

/* ---- Version, names and stubs ------------------------------------------ */

/* "2.1.0" (text needs 6 bytes) and 0x02010004; either may be NULL. */
DRXCOM_API DRXCOMRESULT drxcomGetVersion(char* text, uint32_t* number);

/* Name of a drxcom code ("DRXCOM_CARD_RESET"); "DRXCOM_UNKNOWN_CODE" for
 * values that are no code. */
DRXCOM_API const char* drxcomCodeName(DRXCOMRESULT code);

/* Not offered on this platform: NOT_OFFERED. */
DRXCOM_API DRXCOMRESULT drxcomCardConnectDialog(DRXCOMCONTEXT context, VirtualCardDataID* card,
                                                uint32_t shareMode, const char* cardName);
DRXCOM_API DRXCOMRESULT drxcomCardConnectDialogProtocol(DRXCOMCONTEXT context, VirtualCardDataID* card,
                                                        uint32_t shareMode, uint32_t protocols,
                                                        const char* cardName);
DRXCOM_API DRXCOMRESULT drxcomSetCardTypeProviderName(DRXCOMCONTEXT context, const char* cardName,
                                                      uint32_t providerKind, const char* providerName);

/* Pipe calls of other platforms: they do nothing and answer 0; the time-out
 * setters answer their second argument. */
DRXCOM_API DRXCOMRESULT drxcomPipeInit(void);
DRXCOM_API DRXCOMRESULT drxcomPipeGetCallsCount(void);
DRXCOM_API DRXCOMRESULT drxcomPipeEnd(void);
DRXCOM_API DRXCOMRESULT drxcomPipeEndEx(void);
DRXCOM_API DRXCOMRESULT drxcomPipeCancel(void);
DRXCOM_API DRXCOMRESULT drxcomPipeMetaCommand(void);
DRXCOM_API DRXCOMRESULT drxcomPipeMetaCommandEx(void);
DRXCOM_API uint32_t drxcomPipeSetTimeOut(uint32_t first, uint32_t second);
DRXCOM_API uint32_t drxcomPipeSetTimeOutEx(uint32_t first, uint32_t second);

#ifdef __cplusplus
}
#endif

#endif /* DRXCOM_H */
