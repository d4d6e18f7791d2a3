/*
 * libtlregistry: a Windows-style registry kept in .reg text files under the
 * install root.
 *
 * A key handle (HKEY) is the key's full path as text: a root name, then each
 * subkey name, separated by "\". A root is passed as one of the literal root
 * names (HKEY_LOCAL_MACHINE below is that text). Paths compare without regard
 * to case and hold at most 128 characters; value names compare with regard to
 * case and hold at most 64 characters; "@" is the key's default value.
 *
 * The file that holds a key follows from its path (case-insensitive
 * substring tests, in this order):
 *   ...HKEY_LOCAL_MACHINE\SOFTWARE\Marrowby\Tolvane\Cards...  <user dir>/tlregcard.reg
 *                                    (or the tlRegSetRegFileName override)
 *   ...HKEY_LOCAL_MACHINE\SOFTWARE\Marrowby\Tolvane\Admin...  reg/tlregadmin.reg
 *   anything else                                             reg/tlregdef.reg
 *
 * The card file holds per-card settings that steer security, so it is the
 * user's own: it lives in the user's own folder (tl::paths::UserDir; while
 * that folder is refused, every card key is missing), is created mode 0600,
 * and is read or written only when it is a regular file with one link, owned
 * by the caller (effective uid) and writable by neither group nor others;
 * otherwise its keys are missing and nothing is written to it. The same
 * checks apply to an override, whose folder is the caller's choice.
 *
 * Each process loads a file whole on the first touch of one of its keys and
 * keeps the copy. Changes reach the file at tlRegCloseKey (tlRegDeleteKey:
 * at once); the write merges this process's unwritten changes into the
 * current file under a lock, so changes of other processes are kept.
 *
 * Results: ERROR_SUCCESS 0, TLREG_FAILURE 1 (bad argument, missing key or
 * value, no memory, file not written), ERROR_MORE_DATA 234 (buffer too small,
 * the needed size written back), ERROR_NO_MORE_ITEMS 259 (enumeration index
 * past the end); tlRegSHDeleteKey answers ERROR_FILE_NOT_FOUND 2 for a
 * missing key. Sizes are in/out; a NULL data pointer asks for the size.
 */
#ifndef TLREGISTRY_H
#define TLREGISTRY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TLREG_API __attribute__((visibility("default")))

typedef const char* HKEY;
typedef HKEY* PHKEY;

/* Roots: the root names themselves. */
#define HKEY_CLASSES_ROOT ((HKEY) "HKEY_CLASSES_ROOT")
#define HKEY_CURRENT_USER ((HKEY) "HKEY_CURRENT_USER")
#define HKEY_LOCAL_MACHINE ((HKEY) "HKEY_LOCAL_MACHINE")
#define HKEY_USERS ((HKEY) "HKEY_USERS")

/* Value types. Types 5, 6 and above 7 are refused. The type of a stored
 * value follows from its stored text, so REG_EXPAND_SZ reads back as REG_SZ. */
#ifndef REG_NONE
#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7
#endif

/* Results. */
#ifndef ERROR_SUCCESS
#define ERROR_SUCCESS 0
#endif
#define TLREG_FAILURE 1
#ifndef ERROR_FILE_NOT_FOUND
#define ERROR_FILE_NOT_FOUND 2
#endif
#ifndef ERROR_MORE_DATA
#define ERROR_MORE_DATA 234
#endif
#ifndef ERROR_NO_MORE_ITEMS
#define ERROR_NO_MORE_ITEMS 259
#endif

/* tlRegCreateKeyEx dispositions. */
#ifndef REG_CREATED_NEW_KEY
#define REG_CREATED_NEW_KEY 1
#define REG_OPENED_EXISTING_KEY 2
#endif

/* Access masks and options: accepted and ignored. */
#ifndef KEY_READ
#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_ALL_ACCESS 0xF003F
#endif
#ifndef REG_OPTION_NON_VOLATILE
#define REG_OPTION_NON_VOLATILE 0
#endif

/* tlRegSetRegFileName flag that sets the card-file override. */
#define TLREG_SET_CARD_FILE 1

/*
 * Opens parent\subkey. With subkey NULL the parent handle itself comes back.
 * 1: parent or out NULL, reserved nonzero, key missing (an empty subkey names
 * "parent\" and fails), no memory.
 */
TLREG_API int32_t tlRegOpenKeyEx(HKEY parent, const char* subkey, uint32_t reserved,
                                 uint32_t access, PHKEY out);
TLREG_API int32_t tlRegOpenKeyExA(HKEY parent, const char* subkey, uint32_t reserved,
                                  uint32_t access, PHKEY out);

/*
 * Creates the key parent\subkey (one section, however many components the
 * subkey has) when it is missing, then opens it. The parent's own key must
 * exist in the file chosen for the new key. disposition (may be NULL):
 * REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY. cls, options, access and
 * security are ignored. 1: a NULL argument, reserved nonzero, the parent
 * missing, a path over 128 characters or holding a line break.
 */
TLREG_API int32_t tlRegCreateKeyEx(HKEY parent, const char* subkey, uint32_t reserved, char* cls,
                                   uint32_t options, uint32_t access, void* security, PHKEY out,
                                   uint32_t* disposition);

/*
 * Writes this process's unwritten changes to the key's file, then releases
 * the handle (root names and handles this library did not allocate are never
 * freed). When the key no longer exists the pending changes are written and
 * the cached copy is dropped. 1: the write failed; the handle stays valid and
 * a later close writes again.
 */
TLREG_API int32_t tlRegCloseKey(HKEY key);

/*
 * Reads a value. type, data and size may each be NULL; data needs a size.
 * Sizes needed: REG_SZ text length + 1, REG_BINARY byte count, REG_DWORD 4.
 * REG_SZ data comes back with its terminator and size = text length.
 * 1: key or value missing, data without size, undecodable stored text;
 * 234: buffer too small, needed size written back.
 */
TLREG_API int32_t tlRegQueryValueEx(HKEY key, const char* name, uint32_t* reserved,
                                    uint32_t* type, void* data, uint32_t* size);
TLREG_API int32_t tlRegQueryValueExA(HKEY key, const char* name, uint32_t* reserved,
                                     uint32_t* type, void* data, uint32_t* size);

/*
 * Stores a value in the cached copy (written at close). REG_SZ: the text up
 * to its terminator within size bytes; REG_DWORD: 4 bytes (0 when data is
 * NULL); REG_BINARY: size bytes; REG_MULTI_SZ: size bytes up to the first
 * zero. 1: key missing, name NULL, over 64 characters or holding "=" or a line
 * break, type refused, a REG_DWORD with data shorter than 4 bytes, text with a
 * line break, or a value whose file line would reach 1024 characters.
 */
TLREG_API int32_t tlRegSetValueEx(HKEY key, const char* name, uint32_t reserved, uint32_t type,
                                  const void* data, uint32_t size);

/*
 * Value slot `index` of the key. A free slot answers an empty name and type
 * 0 (1 when data is asked for). 259 at or past the number of slots; 234 when
 * the name (or data) does not fit, the needed size written back.
 * reserved must be NULL.
 */
TLREG_API int32_t tlRegEnumValue(HKEY key, uint32_t index, char* name, uint32_t* nameSize,
                                 uint32_t* reserved, uint32_t* type, void* data,
                                 uint32_t* dataSize);

/*
 * Direct subkey `index` (file order). 234 when *nameSize is below the
 * subkey's full path length + 1 (that size written back); else the last
 * component is copied and its length written back. 259 past the last.
 * reserved, cls, clsSize and lastWrite are ignored.
 */
TLREG_API int32_t tlRegEnumKeyEx(HKEY key, uint32_t index, char* name, uint32_t* nameSize,
                                 uint32_t* reserved, char* cls, uint32_t* clsSize,
                                 void* lastWrite);
/* tlRegEnumKeyEx with an in-only size; 1 when name is NULL or size 0. */
TLREG_API int32_t tlRegEnumKey(HKEY key, uint32_t index, char* name, uint32_t nameSize);

/*
 * Counts (each out pointer may be NULL): direct subkeys, used value slots,
 * longest value name and longest stored text over the key and its direct
 * subkeys. cls, clsSize, maxSubKeyLen, maxClassLen, securitySize and
 * lastWrite are not filled.
 */
TLREG_API int32_t tlRegQueryInfoKey(HKEY key, char* cls, uint32_t* clsSize, uint32_t* reserved,
                                    uint32_t* subKeys, uint32_t* maxSubKeyLen,
                                    uint32_t* maxClassLen, uint32_t* values,
                                    uint32_t* maxValueNameLen, uint32_t* maxValueLen,
                                    uint32_t* securitySize, void* lastWrite);

/* Removes key\subkey and writes the file at once. 1: missing, has subkeys,
 * or the write failed. */
TLREG_API int32_t tlRegDeleteKey(HKEY key, const char* subkey);

/* Removes a value from the cached copy (written at close). 1: missing. */
TLREG_API int32_t tlRegDeleteValue(HKEY key, const char* name);

/* Removes key\subkey and every key below it. 2: missing; 1: other failure. */
TLREG_API int32_t tlRegSHDeleteKey(HKEY key, const char* subkey);

/* machine must be NULL; opens the root (its section must exist in the
 * default file). */
TLREG_API int32_t tlRegConnectRegistry(const char* machine, HKEY root, PHKEY out);

/* Drops this process's cached copy of the key's file without writing it,
 * whether or not the copy holds the key (so that a key another process has
 * added since is seen). 1: the key does not exist in the copy. */
TLREG_API int32_t tlRegClearCache(HKEY key);

/* With flag TLREG_SET_CARD_FILE and a path of at most 255 characters, the
 * path replaces the card file for the rest of the process (the token daemon
 * names <user dir>/tlregtdcard.reg). */
TLREG_API void tlRegSetRegFileName(const char* path, int flag);

/*
 * INI reader: the value of `key` in `[section]` of `file`. A value that fits
 * (length < size) is copied and its length answered; a longer one is not
 * copied and its length answered. Missing file, section or key, or an empty
 * value: the default (NULL counts as "") is copied, cut to fit with a
 * terminator, and its length answered. NULL section or key: 0.
 */
TLREG_API uint32_t tlGetPrivateProfileString(const char* section, const char* key,
                                             const char* defaultText, char* buffer,
                                             uint32_t size, const char* file);

#ifdef __cplusplus
}
#endif

#endif /* TLREGISTRY_H */
