/*
 * tlcache.h - the cache facade (Cache*): card data, login data and change
 * records kept in the cache daemon, addressed by a card identifier, a kind
 * of data and a data id.
 *
 * Each library copy that compiles the facade in owns one daemon connection,
 * opened by the first CacheLookupDataID (or CacheInit) and closed by
 * CacheEnd. Only CacheInit and CacheLookupDataID connect; the others answer
 * CACHE_CLIENT_ERROR while the connection is closed, and after the daemon
 * went away until CacheEnd and a new lookup reconnect.
 *
 * An item's identifier words are (data id, 0); the second word argument of
 * the data functions is not used.
 */
#ifndef TLCACHE_H
#define TLCACHE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- facade codes ---------------------------------------------------------- */
#define CACHE_OK 0
#define CACHE_NOT_FOUND (-12000)        /* item or card entry absent (client 8) */
#define CACHE_BAD_HANDLE (-12001)       /* bad cache handle (client 6) */
#define CACHE_BUFFER_TOO_SMALL (-12002) /* needed length written back (client 9) */
#define CACHE_CLIENT_ERROR (-12003)     /* client 1-5 or 7, or a bad argument */
#define CACHE_UNKNOWN_ERROR (-12004)    /* any other value */

/* Kinds of data for CacheLookupDataID and the item types they select. */
#define CACHE_KIND_CARD_DATA 0   /* item type 3 */
#define CACHE_KIND_LOGIN_DATA 1  /* item type 2 */
#define CACHE_KIND_CHANGE 2      /* item type 1 */

/* Name of a facade code ("CACHE_NOT_FOUND"); "?" if unknown. */
const char* CacheCodeName(int code);

/* Maps a client status (uxcache.h) to a facade code. */
int CacheMapStatus(int status);

/* Connects when not connected: 0, or CACHE_CLIENT_ERROR when no daemon
 * answers (the connection stays closed, the next call tries again). When
 * the process's user folder is the fallback run/user/<uid> and not made yet,
 * the new connection asks the daemon to make it (UXCacheMakeUserDir), so
 * that the card stack finds its card file's folder. */
int CacheInit(void);

/* Sends the disconnect and closes the connection; CACHE_CLIENT_ERROR when it
 * was not open or the send failed. */
int CacheEnd(void);

/* Finds or creates the card's entry for the kind and writes its handle.
 * CACHE_CLIENT_ERROR: missing identifier or out, identifier length 0, a kind
 * other than 0, 1, 2 (nothing is connected then), no daemon, or all card
 * slots of the daemon taken. */
int CacheLookupDataID(const uint8_t* cardId, uint32_t cardIdLength, int kind, uint32_t* handle);

/* Reads item (dataId, 0). *length in: capacity, out: the item's size.
 * CACHE_NOT_FOUND, CACHE_BUFFER_TOO_SMALL (needed length written back, the
 * connection stays usable), CACHE_CLIENT_ERROR (null handle pointer, ...). */
int CacheGetData(uint32_t dataId, uint32_t unused, const uint32_t* handle, uint8_t* buffer,
                 uint32_t* length);

/* Stores item (dataId, 0). Length 0 drops it. A null data pointer stands for
 * zero bytes: with a length of 1 to 5 it stores that many zero bytes; with a
 * longer length it is refused with CACHE_CLIENT_ERROR. */
int CacheSetData(uint32_t dataId, uint32_t unused, const uint32_t* handle, const uint8_t* data,
                 uint32_t length);

/* 0 when item (dataId, 0) exists, CACHE_NOT_FOUND when not. */
int CacheIsDataPresent(uint32_t dataId, uint32_t unused, const uint32_t* handle);

/* Drops every item of the handle's type for the card and frees the card's
 * entry when it holds nothing else. */
int CacheFree(const uint32_t* handle);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif /* TLCACHE_H */
