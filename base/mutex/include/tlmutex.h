/* Named mutexes and events shared between processes, with Win32 names and
 * shapes. Each named object is one System V semaphore, found through a key
 * file "<named-object folder>/<name>.pip" (the folder is
 * tl::paths::NamedObjectDir(), /var/tmp by default). The semaphore's value is
 * the object's state: 1 free or signalled, 0 held or not signalled.
 *
 * Every failure is silent: create and open functions answer NULL, a wait
 * answers TL_WAIT_FAILED, the others answer 0 whatever happens.
 *
 * Names: non-empty, without "/", and short enough that the key file's path
 * fits in 1024 bytes with its terminator. */
#ifndef TLMUTEX_H
#define TLMUTEX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TL_MUTEX_API __attribute__((visibility("default")))

typedef void* HANDLE;

/* Results of WaitForSingleObject (these are not the Win32 numbers). */
#define TL_WAIT_TIMEOUT 0u
#define TL_WAIT_TAKEN 1u
#define TL_WAIT_FAILED 2u

/* Opens the mutex of that name, creating it when no process has it yet. A
 * mutex created here starts held by the caller when initialOwner is nonzero
 * (given back if the caller dies), free otherwise; an existing one keeps its
 * state. NULL for a NULL, empty or unusable name, or when the semaphore cannot
 * be had. securityAttributes is ignored. */
TL_MUTEX_API HANDLE CreateMutex(void* securityAttributes, int initialOwner, const char* name);

/* The handle of an existing mutex; NULL when none exists for the name.
 * access and inherit are ignored. */
TL_MUTEX_API HANDLE OpenMutex(uint32_t access, int inherit, const char* name);

/* Gives the mutex back. A mutex that is not held stays free (its value never
 * goes above 1). NULL is ignored. Answers 0. */
TL_MUTEX_API int ReleaseMutex(HANDLE handle);

/* As CreateMutex; an event created here starts signalled when initialState
 * is nonzero. Every event resets itself when a wait takes it (manualReset is
 * ignored). */
TL_MUTEX_API HANDLE CreateEvent(void* securityAttributes, int manualReset, int initialState,
                                const char* name);

/* As OpenMutex. */
TL_MUTEX_API HANDLE OpenEvent(uint32_t access, int inherit, const char* name);

/* Signal (1) or clear (0) the event. NULL is ignored. Answer 0. */
TL_MUTEX_API int SetEvent(HANDLE handle);
TL_MUTEX_API int ResetEvent(HANDLE handle);

/* Takes the object: TL_WAIT_TAKEN at once when it is free or signalled;
 * else retries every 50 ms until timeoutMs (counted as 50 ms per round) is
 * spent, then TL_WAIT_TIMEOUT. TL_WAIT_FAILED for a NULL handle or a
 * semaphore that is gone. The take is undone by the system when the process
 * ends while holding it. 0xFFFFFFFF is a plain count (about 49.7 days). */
TL_MUTEX_API uint32_t WaitForSingleObject(HANDLE handle, uint32_t timeoutMs);

/* Does nothing; answers 0. */
TL_MUTEX_API uint32_t WaitForMultipleObjects(uint32_t count, const HANDLE* handles, int waitAll,
                                             uint32_t timeoutMs);

/* Frees the handle. The key file and the semaphore stay, so every later
 * create or open of the name reaches the same object. NULL answers 0.
 * Answers 0. */
TL_MUTEX_API int CloseHandle(HANDLE handle);

#ifdef __cplusplus
}
#endif

#endif /* TLMUTEX_H */
