// Secure messaging with the card's applets (session opening, reuse and
// closing, protected commands) and the PIN operations of the access-control
// applet: verification, change, unblock, verified-state query, logout, the
// PIN-pad headers, the change-PIN flag and the unlock key.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gscv2access.h"
#include "gscv2buffers.h"
#include "gscv2core.h"

namespace tl::gsc {

// ---- secure messaging (sm.cpp) -----------------------------------------------

// Session record in the cache (applet data of the secure-messaging applet,
// sub-id kSubSmSession): key reference, encryption key, MAC key, chaining
// value, level flags. It holds live session keys, so it is login data,
// served only to the uid that stored it: the processes of one user share
// the session, another user's process opens its own.
constexpr CacheKind kSmSessionKind = kLoginData;
constexpr uint32_t kSmRecordSize = 42;
constexpr uint32_t kSmRecordChainOffset = 33;
constexpr uint32_t kSmKeySize = 16;
constexpr uint32_t kSmChainSize = 8;
constexpr uint32_t kSmChallengeSize = 24;
constexpr uint32_t kMaxSmAid = 16;
constexpr uint32_t kMaxSmModulus = 256;
constexpr uint32_t kSmExponentSize = 4;
constexpr uint32_t kMaxPublicKeyItem = 32768;
constexpr uint32_t kSubPublicKeyItem = 0x6900;
constexpr uint32_t kSubCertificate = 0x7000;
constexpr uint8_t kLevelMac = 0x01;
constexpr uint8_t kLevelEncrypt = 0x02;

inline constexpr Template kGeneralAuthenticate{0x00, 0x86, 0x00, 0x00, 0x00};
inline constexpr Template kManageSma{0x84, 0x2A, 0x00, 0x00, 0x09};
inline constexpr Template kSmGetChallenge{0x80, 0x84, 0x00, 0x00, 0x18};
inline constexpr Template kSmGetProperties{0x80, 0x56, 0x40, 0x00, 0x00};
inline constexpr Template kGetChallenge{0x80, 0x84, 0x00, 0x00, 0x08};
inline constexpr Template kExternalAuthenticate{0x80, 0x82, 0x00, 0x00, 0x08};

// Keys and chaining value of one session, wiped (0xFF) when they go.
struct SmSession {
  uint8_t encKey[kSmKeySize];
  uint8_t macKey[kSmKeySize];
  uint8_t chain[kSmChainSize];
  uint8_t level = 0;
  SmSession();
  ~SmSession();
  SmSession(const SmSession&) = delete;
  SmSession& operator=(const SmSession&) = delete;
};

// Opens a session with the secure-messaging applet for keyReference, or
// hands out the one the cache holds for it (no card command then). mac and
// chain also serve as input when the card reports a session of its own.
[[nodiscard]] int32_t OpenSMA(DRXCARDContext* ctx, const uint8_t* smAid, uint32_t smAidLength, uint8_t keyReference,
                              uint8_t* encKey, uint8_t* macKey, uint8_t* chain, uint8_t* level);
// Ends a session on the card (84 2A); leaves the session record alone.
[[nodiscard]] int32_t CloseSMA(DRXCARDContext* ctx, const uint8_t* smAid, uint32_t smAidLength, const uint8_t* macKey,
                               const uint8_t* chain, uint8_t level);
// Ends the session of the first applet whose session record the card-data
// cache holds (CloseSMA with the record's MAC key, chaining value and level);
// leaves the record alone. DRXCARD_BADAID when no record is held,
// DRXCARD_UNKNOWNATT for a record that is not 42 bytes long.
[[nodiscard]] int32_t CloseCachedSMA(DRXCARDContext* ctx);
// Key exchange: K1 || K2 || challenge[0..7] RSA-encrypted (PKCS#1 v1.5) under
// the card's key, the session keys derived under challenge[8..23], the
// answer's MAC checked. DRXCARD_BADAUTHENTICATION for an answer that is not
// exactly flags || MAC || SW or whose MAC differs; DRXCARD_INVALIDKEY for a
// modulus whose cryptogram cannot fit one short command.
[[nodiscard]] int32_t GeneralAuthenticate(DRXCARDContext* ctx, uint8_t keyReference, const uint8_t* k1,
                                          const uint8_t* k2, uint8_t* encKey, uint8_t* macKey, const uint8_t* chain,
                                          const uint8_t* challenge, uint8_t p2, const uint8_t* modulus,
                                          uint32_t modulusLength, const uint8_t* exponent, uint32_t exponentLength,
                                          uint8_t* level);
// GET CHALLENGE of a session (80 84 kr 00 18). Null out: length only.
[[nodiscard]] int32_t GetSMAChallenge(DRXCARDContext* ctx, uint8_t keyReference, uint8_t* out, uint32_t* length);
// GET CHALLENGE of the selected applet (80 84 00 00 08): a null output only
// gets the length (the command is sent all the same); a short one
// DRXCARD_BUFFERTOOSMALL.
[[nodiscard]] int32_t GetChallenge(DRXCARDContext* ctx, uint8_t* out, uint32_t* length);
// EXTERNAL AUTHENTICATE (80 82 00 kr Lc cryptogram) to the selected applet,
// sent once; 69 83 gives DRXCARD_KEYNOTINITIALIZED; a cryptogram of 256
// bytes or more DRXCARD_BADPARAM.
[[nodiscard]] int32_t TLExternalAuthenticate(DRXCARDContext* ctx, const uint8_t* cryptogram, uint32_t length,
                                             uint8_t keyReference);
// Properties of the secure-messaging applet; every output optional.
struct SmProperties {
  uint8_t* item3A = nullptr;
  uint32_t* item3ALength = nullptr;  // in/out
  uint8_t* keyContainer = nullptr;   // item 3E
  uint32_t* keyContainerLength = nullptr;  // in/out
  bool* keyContainerFound = nullptr;       // set when item 3E is there
  uint32_t* state0 = nullptr;        // item 3D byte 0
  uint32_t* sessionOpen = nullptr;   // item 3D byte 1
  uint32_t* sessionLevel = nullptr;  // item 3D byte 2
};
[[nodiscard]] int32_t GetSMAProperties(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength,
                                       const SmProperties& out, bool alreadySelected);
// The public secure-messaging key of a key container: modulus most
// significant byte first, exponent right-aligned in 4 bytes.
[[nodiscard]] int32_t GetPKIAttributesForSMA(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength,
                                             uint8_t* modulus, uint32_t* modulusLength, uint8_t* exponent,
                                             uint32_t* exponentLength);
// Walks a public-key item (records type LE32 || length LE32 || bytes, least
// significant first): modulus 0x120, exponent 0x122 (at most 4 bytes).
// DRXCARD_CORRUPTEDCARD for a record running past the item or an exponent
// longer than 4 bytes.
[[nodiscard]] int32_t ParsePublicKeyItem(const uint8_t* item, uint32_t itemLength, uint8_t* modulus,
                                         uint32_t* modulusLength, uint8_t* exponent, uint32_t* exponentLength);
// The cryptogram of a challenge: two-key Triple-DES ECB under a 16-byte key,
// single DES under an 8-byte key, the challenge zero-padded to 8-byte
// blocks. DRXCARD_BADPARAM for null arguments or another key length;
// DRXCARD_BUFFERTOOSMALL (with the needed length) when out is short.
[[nodiscard]] int32_t ComputeCryptogram(const uint8_t* challenge, uint32_t challengeLength, const uint8_t* key,
                                        uint32_t keyLength, uint8_t* out, uint32_t* outLength);

// Protection of one command inside a session: flags bit 0 MAC, bit 1
// encryption. The command in b (header and plain data, P3 = data length) is
// rewritten in place; with a MAC, chain takes the new MAC and the cached
// session record of smAid follows it.
[[nodiscard]] int32_t WrapCommand(DRXCARDContext* ctx, ApduBuffers* b, uint8_t flags, const uint8_t* smAid,
                                  uint32_t smAidLength, const SmSession& keys, uint8_t* chain);

// ---- PIN operations (pin.cpp) ------------------------------------------------

inline constexpr Template kPinVerify{0x80, 0x20, 0x00, 0x00, 0x08};
inline constexpr Template kIsPinVerified{0x80, 0x20, 0x00, 0x00, 0x00};
inline constexpr Template kPinSet{0x80, 0x24, 0x01, 0x00, 0x10};
inline constexpr Template kUnblockPin{0x80, 0x2C, 0x02, 0x00, 0x00};
inline constexpr Template kLogout{0x80, 0x5A, 0x00, 0x00, 0x00};
inline constexpr Template kUpdateChangePin{0x80, 0x26, 0x00, 0x00, 0x01};
inline constexpr Template kPinPutClearKey{0x80, 0xD8, 0x00, 0x00, 0x00};

constexpr uint32_t kMaxPinField = 16;
constexpr uint32_t kDefaultPinField = 8;
constexpr int32_t kRightExternalAuth = 202;

// PIN field length as read (card property 30, profile field 6): 1..16 as it
// stands, anything else the default 8.
uint32_t PinFieldLength(uint32_t raw);
// Formats a PIN into exactly fieldLength bytes.
[[nodiscard]] int32_t DRXHashPIN(const uint8_t* pin, uint32_t pinLength, uint8_t* out, uint32_t fieldLength);
// The verified-state query with secure messaging and retry; triesLeft
// optional.
[[nodiscard]] int32_t IsPinVerified(DRXCARDContext* ctx, uint32_t* triesLeft);
// LOGOUT to the selected applet.
[[nodiscard]] int32_t Logout(DRXCARDContext* ctx);
[[nodiscard]] int32_t UpdateChangePinFlag(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength,
                                          const uint8_t* value, uint32_t valueLength);
[[nodiscard]] int32_t PutUnlockKey(DRXCARDContext* ctx, const CARD_URL& url, const uint8_t* key, uint32_t keyLength);
// 1 when creating a PKI credential with these services and rights needs a
// verified PIN.
int32_t PKIIsPinRequired(const int32_t services[6], const int32_t rights[6], int32_t containerRight);
// Drops the card's login-data items and opens a fresh entry.
void RenewLoginData(DRXCARDContext* ctx);

// The PIN entry points (module/entry_pin.cpp exports them). References 1
// and 2 are accepted; 2 names nothing on this card edge.
[[nodiscard]] int32_t PinLogin(DRXCARDContext* ctx, int32_t reference, const uint8_t* pin, uint32_t pinLength);
[[nodiscard]] int32_t PinVerifiedCheck(DRXCARDContext* ctx, int32_t reference, uint32_t* triesLeft);
[[nodiscard]] int32_t PinChange(DRXCARDContext* ctx, int32_t reference, const uint8_t* oldPin, uint32_t oldLength,
                                const uint8_t* newPin, uint32_t newLength);
[[nodiscard]] int32_t PinGetUnlockChallenge(DRXCARDContext* ctx, uint8_t* out, uint32_t* length);
[[nodiscard]] int32_t PinUnlock(DRXCARDContext* ctx, const uint8_t* response, uint32_t responseLength,
                                const uint8_t* newPin, uint32_t newLength);
[[nodiscard]] int32_t PinLogout(DRXCARDContext* ctx, int32_t reference, uint32_t keepLoginData);
// VERIFY (change false) or CHANGE REFERENCE DATA header for a PIN-pad reader;
// a null header asks for the length (5) without a card command.
[[nodiscard]] int32_t PinPadHeader(DRXCARDContext* ctx, int32_t reference, bool change, uint8_t* header,
                                   uint32_t* length);
// Result of a verification that a PIN-pad reader carried out.
[[nodiscard]] int32_t PinPadLoginResponse(DRXCARDContext* ctx, uint16_t statusWord);

}  // namespace tl::gsc
