/*
 * uxcache.h - the cache daemon's wire protocol and its client (UXCache*).
 *
 * Client and daemon talk over one UNIX stream socket of the machine. Every
 * message starts with a 64-byte header (UXCHeader below, host byte order);
 * only a set request (command 2) and the replies to get (1) and PIN prompt
 * (8) carry a payload after it. A command above the last is skipped without
 * a reply.
 *
 * Every UXCache* function answers a client status (UXC_* below). The client
 * keeps no connection of its own: the socket belongs to the caller. One
 * request mutex per library copy serialises every exchange and guards the
 * request counter, so the first request of a process carries number 1.
 *
 * The code is compiled into each user (static library, hidden visibility), so
 * every library copy has its own counter, mutex and cached paths.
 */
#ifndef UXCACHE_H
#define UXCACHE_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- client status (the daemon's reply status uses the same numbers) ---- */

#define UXC_OK 0
#define UXC_BAD_PARAM 1         /* missing or bad argument */
#define UXC_NO_CONNECTION 2     /* socket 0 or negative */
#define UXC_IO_ERROR 3          /* failed or short transfer */
#define UXC_CONNECT_FAILED 4    /* no daemon listening */
#define UXC_NO_MEMORY 5         /* daemon out of memory or of card slots */
#define UXC_BAD_HANDLE 6        /* slot out of range or not in use */
#define UXC_PROTOCOL_ERROR 7    /* bad magic, wrong direction, number or command */
#define UXC_NOT_FOUND 8         /* no such item or card */
#define UXC_BUFFER_TOO_SMALL 9  /* the needed length is written back */
#define UXC_NO_PROMPT 10        /* command 8: no prompt could be shown to the requester */

/* Name of a status for messages and tests ("UXC_NOT_FOUND"); "?" if unknown. */
const char* UXCacheStatusName(int status);

/* ---- commands ---------------------------------------------------------- */

#define UXC_CMD_CHECK 0        /* handle, item id -> size */
#define UXC_CMD_GET 1          /* handle, item id, capacity -> item bytes */
#define UXC_CMD_SET 2          /* handle, item id, 1..65535 bytes */
#define UXC_CMD_CLEAR_CARD 3   /* type << 16, card identifier: drop the card's items of the type */
#define UXC_CMD_CLEAR_ITEM 4   /* handle, item id */
#define UXC_CMD_CLEAR_TYPE 5   /* handle: drop the slot's items of its type */
#define UXC_CMD_GET_HANDLE 6   /* type << 16, card identifier -> handle */
#define UXC_CMD_DISCONNECT 7   /* no reply */
#define UXC_CMD_PIN_PROMPT 8   /* word 0 = 1, word 1 = requester's pid -> encrypted PIN */
#define UXC_CMD_MAKE_USER_DIR 9 /* -> the peer's run/user/<uid> made; handle = folder status */
#define UXC_CMD_LAST 9

/* ---- cache handles and item types --------------------------------------- */

/* cache handle = item type * 65536 + card slot (0..7). Type 0 in a handle
 * stands for every type when items are looked up or dropped. */
#define UXC_TYPE_ANY 0
#define UXC_TYPE_CHANGE 1    /* shared by every process (change records) */
#define UXC_TYPE_LOGIN 2     /* login data: served only to the user that stored it */
#define UXC_TYPE_CARD 3      /* card data: served only to the user that stored it */
#define UXC_TYPE_PIN 4       /* PIN items: encrypted in the daemon, owner only */

/* Card-data items (type 3, word 0; the other words 0) that only record which
 * applet is selected on the card now: every user's processes share them, as
 * they share the change records. No access right and no card content is
 * taken from them. Every other item belongs to the user that stored it. */
#define UXC_ID_SELECTED_APPLET 0x10100u
#define UXC_ID_V1_SELECTED_APPLET 0x501000u

#define UXC_MAX_SLOTS 8
#define UXC_MAX_ITEM_SIZE 65535u
#define UXC_HANDLE(type, slot) (((uint32_t)(type) << 16) + (uint32_t)(slot))
#define UXC_HANDLE_TYPE(handle) ((uint32_t)(handle) >> 16)
#define UXC_HANDLE_SLOT(handle) ((uint32_t)(handle) & 0xFFFFu)

/* ---- the 64-byte header -------------------------------------------------- */

#define UXC_HEADER_SIZE 64
#define UXC_ID_WORDS 8
#define UXC_CARD_ID_BYTES 32   /* bytes of a card identifier sent in commands 3, 6 */
#define UXC_DIR_CLIENT 0       /* magic "UXCC" */
#define UXC_DIR_DAEMON 1       /* magic "UXCS" */

typedef struct UXCHeader {
  char magic[4];                 /* "UXCC" client, "UXCS" daemon */
  uint32_t zero0;
  uint32_t request;              /* client's counter, echoed */
  uint32_t command;              /* 0..9 */
  uint32_t handle;
  uint32_t id[UXC_ID_WORDS];     /* item id, card identifier or prompt request */
  uint32_t status;               /* 0 in requests */
  uint32_t length;               /* payload bytes, or the client's capacity (1, 8) */
  uint32_t zero1;
} UXCHeader;

/* Fills 64 bytes: zeroed, then every field; a null id leaves 32 zero bytes. */
void UXCFillHeaderPacket(uint8_t out[UXC_HEADER_SIZE], int direction, uint32_t request,
                         uint32_t command, uint32_t handle, const uint32_t* id,
                         uint32_t status, uint32_t length);

/* Reads 64 bytes. Answers UXC_PROTOCOL_ERROR when the magic is neither
 * "UXCC" (direction 0) nor "UXCS" (direction 1), else UXC_OK. Every out
 * pointer may be null; id receives 8 words. */
int UXCParseHeaderPacket(const uint8_t in[UXC_HEADER_SIZE], int* direction, uint32_t* request,
                         uint32_t* command, uint32_t* handle, uint32_t* id, uint32_t* status,
                         uint32_t* length);

/* ---- paths (under tl::paths::RunDir(), built on first use) --------------- */

const char* get_prefix(void);                   /* <run dir>/TLCache */
const char* cacheparam_get_cache_dir(void);     /* <run dir> */
const char* cacheparam_get_cache_socket(void);  /* <run dir>/TLCache.sock */
const char* cacheparam_get_cache_pidfile(void); /* <run dir>/TLCache.pid */
/* Remembers a card unique identifier of at most 63 characters (longer ones
 * are cut) and forgets the built paths; the identifier never enters a path. */
void cacheparam_set_CUID(const char* cuid);

/* ---- exact transfers ------------------------------------------------------ */

/* Moves exactly count bytes, retrying after EINTR. readn answers fewer at end
 * of stream and -1 on another error; writen answers count, or -1 when a write
 * fails (a write of 0 bytes counts as failed). */
ssize_t readn(int fd, void* buffer, size_t count);
ssize_t writen(int fd, const void* buffer, size_t count);

/* ---- connection ---------------------------------------------------------- */

/* SIGPIPE handler: re-installs itself and does nothing else, so that a write
 * to a closed connection fails instead of ending the process. */
void sig_pipe(int signo);

/* Connects a new AF_UNIX stream socket to path. 1 when an argument is missing,
 * 2 when no socket can be had, 4 when the connect fails (socket set to -1). */
int CacheConnectBySockName(int* sock, const char* path);
/* Connects to cacheparam_get_cache_socket(): 0, 1, 2 or 4. */
int UXCacheConnect(int* sock);
/* Remembers the identifier (cacheparam_set_CUID), then connects: 0, 1, 2, 4. */
int UXCacheConnectWithCUID(int* sock, const char* cuid);
/* Sends command 7 and closes the socket; answers the send's status
 * (2 for a socket below 1, 3 for a failed send). */
int UXCacheDisconnect(int sock);

/* ---- requests (a socket below 1 answers 2 without sending) --------------- *
 * Common results: 3 failed or short transfer, 7 a reply that is not the
 * daemon's answer to this request (the caller reconnects). */

/* 0 with the stored size in *size (may be null); 8 when absent or the slot
 * is not in use; 1 bad argument. */
int UXCacheCheckData(int sock, uint32_t handle, uint32_t word0, uint32_t word1, uint32_t* size);

/* *length in: capacity (at least 1), out: the item's size. 0 with the bytes;
 * 9 when it does not fit (nothing written to buffer, the socket stays
 * usable); 8 absent or bad slot; 1 missing length or capacity 0; 5. */
int UXCacheGetData(int sock, uint32_t handle, uint32_t word0, uint32_t word1, uint32_t* length,
                   uint8_t* buffer);

/* Stores 1..65535 bytes: 0, 1, 3, 5, 6. A null data pointer or length 0 is
 * UXCacheClearData; a length above 65535 answers 1 without sending. */
int UXCacheSetData(int sock, uint32_t handle, uint32_t word0, uint32_t word1, uint32_t length,
                   const uint8_t* data);

/* Drops one item: 0, 1, 6, 8. */
int UXCacheClearData(int sock, uint32_t handle, uint32_t word0, uint32_t word1);

/* Drops every item of the handle's type in its slot (type 0: all) and frees
 * the slot when it is left empty: 0 or 6. */
int UXCacheTypeClear(int sock, uint32_t handle);

/* Drops the card's items of the type (0: all), whoever stored them. At most
 * the first 32 identifier bytes are sent. 0, 1 (missing identifier or
 * length 0), 6, 8 (card unknown). */
int UXCacheClear(int sock, uint32_t cardIdLength, const uint8_t* cardId, uint32_t type);

/* Finds or takes the card's slot; writes type * 65536 + slot. At most the
 * first 32 identifier bytes are sent (zero-padded). 0, 1, 5 (all 8 slots
 * taken). */
int UXCacheGetHandle(int sock, uint32_t cardIdLength, const uint8_t* cardId, uint32_t type,
                     uint32_t* handle);

/* Command 8. With word0 = 1 and word1 = the caller's own process id the
 * daemon prompts for the PIN and answers 0 with the PIN encrypted for that
 * process (UXCPinTransportDecrypt); 1 when no PIN was entered (cancel,
 * time-out, card removed, word0 not 1, or a process id that is not the
 * caller's); 10 when no prompt could be shown to the caller (no display or
 * terminal of its user's, no pinentry). Lengths as UXCacheGetData. */
int UXCacheGetInfo(int sock, uint32_t word0, uint32_t word1, uint32_t* length, uint8_t* buffer);

/* Command 9: the daemon (root) makes the fallback user folder
 * <install root>/run/user/<uid> for the uid it sees on the socket
 * (SO_PEERCRED): 0700, owned by that uid and its group, no link followed; a
 * folder already there is only checked (tl::paths::MakeSharedUserDir).
 * *dirStatus (may be null) receives the tl::paths::UserDirStatus number of
 * the daemon's answer. 0 when the folder is there as it should be; 1 when
 * it is refused (run/user unsafe, the name taken by something else, or a
 * daemon that is not root). */
int UXCacheMakeUserDir(int sock, uint32_t* dirStatus);

/* The same over a connection of its own (connect, command 9, disconnect), for
 * a caller that tl::paths::PrepareUserDir answered kNotMade: 0, 1, or the
 * status of the failed connect or transfer (2, 3, 4, 7). */
int UXCacheRequestUserDir(uint32_t* dirStatus);

/* ---- PIN item form ----------------------------------------------------------
 * The plain PIN of n bytes padded to (n div 8) * 8 + 8 bytes, every added byte
 * holding n (modulo 256), then two-key TDEA-CBC under the 16-byte key and the
 * 8-byte IV given. Results as the transport below; intermediate buffers are
 * wiped. */
int UXCPinItemEncrypt(const uint8_t* key, const uint8_t* iv, const uint8_t* pin, uint32_t pinLength,
                      uint8_t* out, uint32_t* outLength);
int UXCPinItemDecrypt(const uint8_t* key, const uint8_t* iv, const uint8_t* in, uint32_t inLength,
                      uint8_t* pin, uint32_t* pinLength);

/* ---- PIN transport (command 8 reply) ---------------------------------------
 * Two-key TDEA-CBC under a key derived from the requester's process id, with
 * a fixed IV. The plain PIN is padded to (n div 8) * 8 + 8 bytes, every added
 * byte holding n. Both answer a tool result: 0; 1 null argument; 2 bad
 * length or padding; 3 output too small (the needed size written back); 6
 * cipher failure. Intermediate buffers are wiped. */
int UXCPinTransportEncrypt(uint32_t diversifier, const uint8_t* pin, uint32_t pinLength,
                           uint8_t* out, uint32_t* outLength);
int UXCPinTransportDecrypt(uint32_t diversifier, const uint8_t* in, uint32_t inLength,
                           uint8_t* pin, uint32_t* pinLength);

#ifdef __cplusplus
}  /* extern "C" */

#include <cstddef>
static_assert(sizeof(UXCHeader) == UXC_HEADER_SIZE, "UXC header is 64 bytes");
static_assert(offsetof(UXCHeader, request) == 8);
static_assert(offsetof(UXCHeader, command) == 12);
static_assert(offsetof(UXCHeader, handle) == 16);
static_assert(offsetof(UXCHeader, id) == 20);
static_assert(offsetof(UXCHeader, status) == 52);
static_assert(offsetof(UXCHeader, length) == 56);
static_assert(offsetof(UXCHeader, zero1) == 60);
#else
_Static_assert(sizeof(UXCHeader) == UXC_HEADER_SIZE, "UXC header is 64 bytes");
#endif

#endif /* UXCACHE_H */
