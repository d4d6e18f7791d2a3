// The layer's PIN cache client (ZNVAuth*): numbered preference objects that
// describe one request, the PIN-cache policy, PIN items kept encrypted in
// the cache daemon (item type 4, per card, key reference and process), the
// windows within which a cached PIN may be used, and the PIN prompt that the
// cache daemon shows (command 8) with its encrypted reply.
//
// Users are the layer's authentication, logout, PIN-change, cache-flush and
// card-removal drivers: each builds one preference object per request, calls
// one operation, destroys the object and maps the result with DBICodeRet.
// The client calls back into the driver for the card work (verify, logout,
// change); a callback's layer code comes back unchanged.
#pragma once

#include <stdint.h>

namespace tl::drxh {

// ---- results ----------------------------------------------------------------
// Besides these, an operation passes on unchanged any layer code (DRXH_*)
// that its callback returned, and DRXH_PIN_INVALID_LENGTH for a PIN longer
// than kMaxCachedPin.
enum PinCacheResult : int32_t {
  kZnvOk = 0,
  kZnvNullPointer = -4,      // a required output or input pointer is null
  kZnvNoPin = -5,            // the PIN prompt was cancelled or timed out
  kZnvNoPrompt = -6,         // no PIN prompt could be shown (none for this process, or no daemon)
  kZnvNoMemory = -7,         // out of memory; the daemon out of memory or slots
  kZnvFailure = -9,          // no such object or entry, entry of another kind, other failures
  kZnvNoPinChange = -11,     // old or new PIN missing in a PIN change
  kZnvBufferTooSmall = -12,  // output too small (needed length written back)
  kZnvNotFound = -51,        // the daemon answered bad handle or item not found
  kZnvNoDaemon = -59,        // the daemon cannot be reached
};

// The longest PIN the cache accepts (a PIN of 64 bytes pads to 72 and could
// not be fetched back into the 64-byte PIN buffer). Longer PINs are refused
// with DRXH_PIN_INVALID_LENGTH before any callback runs.
inline constexpr uint32_t kMaxCachedPin = 63;
// Longest card identifier (preference 6).
inline constexpr uint32_t kMaxCardIdentifier = 64;
// Preference objects of the process at once.
inline constexpr uint32_t kPreferenceObjects = 16;

// ---- preference numbers (kind fixed per number) -------------------------------
enum PreferenceNumber : uint32_t {
  kPrefEmpty = 0,              // STR, always the empty string
  kPrefContext = 1,            // PVOID handed back to the callback
  kPrefUsage = 2,              // DWORD cache usage (kUsage* below)
  kPrefPromptAllowed = 3,      // BOOL the user may be prompted (missing: yes)
  kPrefPin = 4,                // STR the PIN
  kPrefCallback = 5,           // PVOID ZNVVerifyCallback or ZNVChangeCallback
  kPrefCardIdentifier = 6,     // STR card identifier, at most 64 bytes
  kPrefKeyRef = 7,             // DWORD key reference of the PIN
  kPrefEvent = 8,              // DWORD 4 from the card-removal notice
  kPrefMode = 9,               // DWORD 0 authenticate, nonzero logout (callback without a PIN)
  kPrefOldPin = 10,            // STR old PIN (change)
  kPrefNewPin = 11,            // STR new PIN (change)
  kPrefMinLength = 13,         // DWORD minimum PIN length hint
  kPrefMaxLength = 14,         // DWORD maximum PIN length hint
  kPrefWeakCheck = 15,         // BOOL weak-PIN check in force
  kPrefNumericOnly = 16,       // BOOL numeric PINs only
  kPrefDriverFlag = 17,        // BOOL a flag of the driver
  kPrefLookAgain = 18,         // BOOL look in the cache once more before prompting
  kPrefCallerParameter = 19,   // DWORD the connection's caller parameter
  kPrefCallerFlag = 20,        // BOOL a flag of the driver's caller
  kPrefCacheType = 21,         // DWORD cache type 1, 2 or 3 (anything else: none)
  kPrefSamePinPrevention = 22, // BOOL
  kPrefNoCancelChange = 23,    // BOOL the PIN change at first use may not be cancelled
  kPrefReaderName = 24,        // STR reader name
  kPrefCallerFlag2 = 25,       // BOOL a flag of the driver's caller
};

// Cache usage (preference 2): 0 to 3 as the caller gives them, anything else
// 4. Only 0, 1 and 4 can be allowed to reuse a cached PIN.
enum PinCacheUsage : uint32_t {
  kUsageSignature = 0,
  kUsageDecryption = 1,
  kUsageOther = 4,
};

// Cache type (preference 21) and the flag it sets on the PIN identifier.
enum PinCacheType : uint32_t {
  kCacheTypeNone = 0,
  kCacheTypeUnlimited = 1,   // bit 31: no single-use deadline
  kCacheTypeTwoSeconds = 2,  // bit 29: usable 2 seconds after a store or fetch
  kCacheTypeLiftsLimit = 3,  // bit 30: a PIN stored so lifts the single-use limit
};

// Mode (preference 9).
inline constexpr uint32_t kModeAuthenticate = 0;
inline constexpr uint32_t kModeLogout = 1;

// Callbacks, called with the context of preference 1. Verify or logout: in
// logout mode the PIN is null and its length 0. Both answer a layer code.
using ZNVVerifyCallback = int32_t (*)(void* context, const uint8_t* cardId, uint32_t cardIdLength, uint32_t keyRef,
                                      const uint8_t* pin, uint32_t pinLength);
using ZNVChangeCallback = int32_t (*)(void* context, const uint8_t* cardId, uint32_t cardIdLength, uint32_t keyRef,
                                      const uint8_t* oldPin, uint32_t oldLength, const uint8_t* newPin,
                                      uint32_t newLength);

// ---- preference objects ---------------------------------------------------------
// An object is a slot index 0 to 15.
// First free slot; -4 for a null output; -7 when all 16 are taken.
[[nodiscard]] int32_t ZNVAuthCreatePreferenceObject(uint32_t* object);
// Frees every entry (string copies wiped) and the slot; -9 for an index
// above 15 or a slot not in use.
int32_t ZNVAuthDestroyPreferenceObject(uint32_t object);
// Create or replace the numbered entry (a value of another kind replaces the
// kind); -9 for an invalid object or when the entry cannot be made.
[[nodiscard]] int32_t ZNVAuthSetPreferenceDWORD(uint32_t object, uint32_t number, uint32_t value);
[[nodiscard]] int32_t ZNVAuthSetPreferenceBOOL(uint32_t object, uint32_t number, int32_t value);
[[nodiscard]] int32_t ZNVAuthSetPreferencePVOID(uint32_t object, uint32_t number, void* value);
// Copies the bytes (length 0 stores no data); -4 for null bytes with a
// nonzero length, -7 when the copy cannot be had (the entry then holds
// length 0), -9 as above. A replaced copy is wiped.
[[nodiscard]] int32_t ZNVAuthSetPreferenceSTR(uint32_t object, uint32_t number, const uint8_t* bytes,
                                              uint32_t length);
// -4 for a null output; -9 for an invalid object, a missing number or an
// entry of another kind.
[[nodiscard]] int32_t ZNVAuthGetPreferenceDWORD(uint32_t object, uint32_t number, uint32_t* value);
[[nodiscard]] int32_t ZNVAuthGetPreferenceBOOL(uint32_t object, uint32_t number, int32_t* value);
[[nodiscard]] int32_t ZNVAuthGetPreferencePVOID(uint32_t object, uint32_t number, void** value);
// Copies the bytes and sets the length; -12 with the needed length when the
// buffer is smaller; -4 for a null length; -9 as above.
[[nodiscard]] int32_t ZNVAuthGetPreferenceSTR(uint32_t object, uint32_t number, uint8_t* buffer,
                                              uint32_t* length);

// ---- operations -------------------------------------------------------------------
// Always 0 (-4 for a null output); cached is 1 when the usage is 0, 1 or 4,
// the policy switch of that usage ("Sign", "Decrypt", "Other") is nonzero and
// the PIN item of this process for the card and key reference exists and is
// inside its use windows.
[[nodiscard]] int32_t ZNVAuthIsCached(uint32_t object, int32_t* cached);
// Logout mode: the callback without a PIN. Else verify the given PIN, a
// cached one, or one typed in the cache daemon's prompt, and store it after
// the callback's success when the policy's "Allow" is set. When the prompt
// gives no PIN the key reference's item is dropped: -5 cancel or time-out,
// -6 no prompt could be shown, -59 the daemon's answer failed,
// DRXH_PIN_INVALID_LENGTH a PIN longer than kMaxCachedPin.
[[nodiscard]] int32_t ZNVAuthAuthenticate(uint32_t object);
// Change the PIN through the change callback (lengths as stored) and store
// the new PIN when "Allow" is set; -11 without both PINs.
[[nodiscard]] int32_t ZNVChangePIN(uint32_t object);
// Store the PIN of preference 4 as the key reference's item (no "Allow" check).
[[nodiscard]] int32_t ZNVAuthUpdateCache(uint32_t object);
// Drop the card's item of the key reference for this process, or every PIN
// item of the card without a key reference; closes the daemon connection.
// 0 without a card identifier.
int32_t ZNVAuthFlushCache(uint32_t object);
// A card was removed or changed: ZNVAuthFlushCache.
int32_t ZNVAuthSystemEvent(uint32_t object);

// ---- for tests ----------------------------------------------------------------------
// Seconds clock of the use windows (null: the system clock).
using PinCacheClock = uint32_t (*)();
void SetPinCacheClock(PinCacheClock clock);
// Forgets the policy read, the use windows and the stored-item key, and
// closes the daemon connection, as at process start.
void ResetPinCacheState();

}  // namespace tl::drxh
