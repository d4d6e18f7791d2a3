// Code of the PIV card module libtljscpiv: configuration and per-card
// values, certificate compression, the PIV command layer, the synthesised
// card capability container with the PIV application's selection, and the
// PIV objects with their card-data cache. Everything here is internal to the
// module (hidden visibility).
//
// The module compiles the GSC-IS family's shared code (tl_gscv2core) and the
// card exchange shared with the Open Platform module (tl_opexchange). Names
// that tl::gsc also has but that behave otherwise here (SelectApplet,
// STATUSGetReturnCode, LoadCCCFromCache, GetCardManagerAid, GetCUID ...) live
// in tl::piv; where the behaviour is the same, tl::gsc's is called.
//
// Every function returns a DRXCARD_* code unless it says otherwise. Output
// buffers with an in/out length follow the size-query rule (tl::gsc::
// AnswerBytes): a null buffer gets the needed size and 0; a smaller one gets
// the needed size and DRXCARD_BUFFERTOOSMALL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "drxcard.h"
#include "gscv2core.h"

namespace tl::piv {

using tl::gsc::CARD_URL;

// ---- configuration and per-card values (config.cpp, percard.cpp) -----------

// The module's string table, ids 0 to 30: clears size bytes of buffer,
// copies the text (cut to size - 1) and answers its length; 0 for a null
// buffer, a size under 1 or an unknown id.
int LoadString(void* instance, uint32_t id, char* buffer, int size);
std::string TableString(uint32_t id);

// PIN switches read at load under SOFTWARE\Quenhold\Tolvane\DRXH (each a
// REG_DWORD; the default when missing or of another type).
struct PinSettings {
  uint32_t disablePinObfuscation = 0;  // no 0xFF filler after PIN commands
  uint32_t minPinLength = 6;           // reported as PIN attribute 214
  uint32_t weakPinFlag = 1;            // reported as PIN attribute 212
};
// Reads the PIN switches, then the discovery lists and data models through
// tl::gsc::LoadRegistryInfo (same keys, same order, same stopping rules).
void LoadRegistryInfo();
void FreeRegistryInfo();
const PinSettings& PinConfig();

// Per-card binary values under the card's key. Read: DRXCARD_UNKNOWNATT when
// the key or value is missing, not REG_BINARY or unreadable;
// DRXCARD_UNKNOWN_ERROR without a card identifier. Write: creates the key;
// DRXCARD_UNKNOWN_ERROR on any failure.
[[nodiscard]] int32_t ReadPerCardValue(const DRXCARDContext* ctx, const char* name, uint8_t* out,
                                       uint32_t* length);
[[nodiscard]] int32_t ReadPKIContainerInRegistry(const DRXCARDContext* ctx, uint32_t credentialId, uint8_t* out,
                                                 uint32_t* length);
[[nodiscard]] int32_t WritePKIContainerInRegistry(const DRXCARDContext* ctx, uint32_t credentialId,
                                                  const uint8_t* data, uint32_t length);
[[nodiscard]] int32_t ReadDefaultContainerInRegistry(const DRXCARDContext* ctx, uint8_t* out, uint32_t* length);
[[nodiscard]] int32_t WriteDefaultContainerInRegistry(const DRXCARDContext* ctx, const uint8_t* data,
                                                      uint32_t length);
// REG_DWORD; DRXCARD_UNKNOWN_ERROR on any failure (missing, other type).
[[nodiscard]] int32_t ReadDefaultPKICredentialInRegistry(const DRXCARDContext* ctx, uint32_t* credentialId);
[[nodiscard]] int32_t WriteDefaultPKICredentialInRegistry(const DRXCARDContext* ctx, uint32_t credentialId);
// Deletes every REG_BINARY value of the card's key but DefaultContainer and
// DefaultPKICredential; 0, or DRXCARD_UNKNOWN_ERROR when the key cannot be
// made.
[[nodiscard]] int32_t CleanPKIContainerInRegistry(const DRXCARDContext* ctx);

// ---- certificate compression (compress.cpp) --------------------------------
// Results are zlib codes: 0, -5 (room too small), -3 (bad data), -4, -2, and
// -101 for an unknown mode. outLength: room in, bytes written out.

constexpr int kCompressZlib = 1;
constexpr int kCompressGzip = 2;
constexpr int kUnknownCompressionMode = -101;

// One gzip member: header 1F 8B 08 00 00000000 00 FF, raw deflate, CRC-32
// and length least significant byte first.
int compressgz(uint8_t* out, uint32_t* outLength, const uint8_t* in, uint32_t inLength);
// The data of one gzip member; the RFC 1952 header is parsed (FEXTRA, FNAME,
// FCOMMENT, FHCRC), reserved flags and a wrong method are refused (-3).
int uncompressgz(uint8_t* out, uint32_t* outLength, const uint8_t* in, uint32_t inLength);
// Mode 1: zlib stream; mode 2: gzip member.
int tlcompress(uint8_t* out, uint32_t* outLength, const uint8_t* in, uint32_t inLength, int mode);
// gzip when the input begins 1F 8B, else a zlib stream.
int tluncompress(uint8_t* out, uint32_t* outLength, const uint8_t* in, uint32_t inLength);

// ---- PIV command layer (status.cpp, select.cpp, commands.cpp, auth.cpp) ----

constexpr uint32_t kGatherSize = 32768;   // answers gathered over 61/6C rounds
constexpr uint32_t kMaxGatherRounds = 200;  // 61 xx / 6C xx follow-ups per command
constexpr uint32_t kMaxAidLength = 16;

constexpr uint8_t kAlgRsa1024 = 0x06;
constexpr uint8_t kAlgRsa2048 = 0x07;

// Applet items of the selection (with CACHE_ID_APPLET_DATA).
constexpr uint32_t kSubAbsent = 0xA00;
constexpr uint32_t kSubSelectAnswer = 0xF00;
constexpr uint32_t kSubAppletState = 0x1000;
constexpr uint32_t kSubObjectValue = 0xE00;

// PIV status word (SW1 high) -> DRXCARD_* code.
[[nodiscard]] int32_t STATUSGetReturnCode(uint16_t statusWord);

[[nodiscard]] int32_t SelectAppletWithoutCache(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength,
                                               uint8_t* out, uint32_t* length);
[[nodiscard]] int32_t SelectApplet(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, uint8_t* out,
                                   uint32_t* length);

// tag: the object's three-byte tag in the low 24 bits.
[[nodiscard]] int32_t PIVGetData(DRXCARDContext* ctx, uint32_t tag, uint8_t* out, uint32_t* length);
[[nodiscard]] int32_t PIVGetPartialData(DRXCARDContext* ctx, uint32_t tag, uint8_t* out, uint32_t* length);
[[nodiscard]] int32_t PIVPutData(DRXCARDContext* ctx, uint32_t tag, const uint8_t* value, uint32_t length);
[[nodiscard]] int32_t PIVVerify(DRXCARDContext* ctx, const uint8_t* pin, uint32_t pinLength);
[[nodiscard]] int32_t PIVChangeReferenceData(DRXCARDContext* ctx, const uint8_t* oldPin, uint32_t oldLength,
                                             const uint8_t* newPin, uint32_t newLength);
[[nodiscard]] int32_t PIVResetRetryCounter(DRXCARDContext* ctx, const uint8_t* puk, uint32_t pukLength,
                                           const uint8_t* newPin, uint32_t newLength);
// 0 verified; DRXCARD_ACCESSDENIED not verified (tries set); mapped status.
[[nodiscard]] int32_t PIVIsPinVerified(DRXCARDContext* ctx, uint32_t* tries);
int32_t PIVGetLoginApdu(uint8_t* out, uint32_t* length);
int32_t PIVGetChangePinApdu(uint8_t* out, uint32_t* length);
[[nodiscard]] int32_t PIVGenerateKey(DRXCARDContext* ctx, uint8_t keyRef, uint8_t algorithm, const uint8_t* params,
                                     uint32_t paramLength, uint8_t* out, uint32_t* length);
// responseTag 0: the whole answer; else the value of that tag inside 7C.
// length null: nothing handed out.
[[nodiscard]] int32_t PIVGeneralAuthenticate(DRXCARDContext* ctx, uint8_t keyRef, uint8_t algorithm,
                                             const uint8_t* data, uint32_t dataLength, uint8_t responseTag,
                                             uint8_t* out, uint32_t* length);
[[nodiscard]] int32_t PIVGetChallenge(DRXCARDContext* ctx, uint8_t keyRef, uint8_t algorithm, uint8_t* out,
                                      uint32_t* length);
[[nodiscard]] int32_t PIVExternalAuthenticate(DRXCARDContext* ctx, uint8_t keyRef, uint8_t algorithm,
                                              const uint8_t* response, uint32_t responseLength);
[[nodiscard]] int32_t PIVGetAuthCode(DRXCARDContext* ctx, uint8_t keyRef, uint8_t algorithm, const uint8_t* challenge,
                                     uint32_t challengeLength, uint8_t* out, uint32_t* length);
[[nodiscard]] int32_t PIVRSARawPrivateSign(DRXCARDContext* ctx, uint8_t keyRef, uint8_t algorithm, const uint8_t* in,
                                           uint32_t inLength, uint8_t* out, uint32_t* length);
[[nodiscard]] int32_t PIVRSAPrivateSign(DRXCARDContext* ctx, uint8_t keyRef, uint8_t algorithm, const uint8_t* in,
                                        uint32_t inLength, uint8_t* out, uint32_t* length);
[[nodiscard]] int32_t PIVRSAPrivateDecrypt(DRXCARDContext* ctx, uint8_t keyRef, uint8_t algorithm, const uint8_t* in,
                                           uint32_t inLength, uint8_t* out, uint32_t* length);

// Reads a BER length (one byte below 0x80, else 0x81..0x83 and that many
// bytes) at data[*pos], bounded by size; advances *pos. False for anything
// else (indefinite form, more than three length bytes, cut short).
bool ReadBerLength(const uint8_t* data, uint32_t size, uint32_t* pos, uint32_t* length);
// The value of a GET DATA answer (53 L value, L covering exactly the rest):
// offset and length of the value; DRXCARD_UNKNOWN_ERROR when malformed. An
// empty answer is an empty value.
[[nodiscard]] int32_t ParseDataObject(const uint8_t* data, uint32_t size, uint32_t* valueOffset,
                                      uint32_t* valueLength);

// ---- synthesised capability container and selection (ccc.cpp, identity.cpp)

// Key-presence flags; each written (0 or 1) only when the card's answer
// carries the entry. Null outputs are skipped.
[[nodiscard]] int32_t CheckPKIObjectPresence(DRXCARDContext* ctx, uint32_t* pivAuth, uint32_t* digitalSign,
                                             uint32_t* keyManagement, uint32_t* cardAuth);
// The container bytes (one-byte tags; a length byte FF is followed by two
// bytes, low first) parsed into out (room in, bytes used out).
[[nodiscard]] int32_t LoadCCCFromPIVBuffer(DRXCARDContext* ctx, const uint8_t* data, uint32_t length, uint8_t* out,
                                           uint32_t* room);
// The synthesised container for the given key flags (147 to 219 bytes).
std::vector<uint8_t> SynthesiseCCC(bool pivAuth, bool digitalSign, bool keyManagement, bool cardAuth);
// The per-card value CCCBuffer.
[[nodiscard]] int32_t ReadCCCFromRegistry(const DRXCARDContext* ctx, uint8_t* out, uint32_t* length);
[[nodiscard]] int32_t WriteCCCInRegistry(const DRXCARDContext* ctx, const uint8_t* data, uint32_t length);
// Makes the parsed container of the profile area current for this call.
[[nodiscard]] int32_t LoadCCCFromCache(DRXCARDContext* ctx);
// Selects the PIV application (see the Part's rules for aid and check).
[[nodiscard]] int32_t GetPIVAidAndSelectIt(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, bool check);
[[nodiscard]] int32_t GetCardManagerAid(DRXCARDContext* ctx, uint8_t* out, uint32_t* length);
[[nodiscard]] int32_t InitializeDRXCardContext(DRXCARDContext* ctx, uint8_t readBlock, uint8_t updateBlock,
                                               const char* manufacturer, uint32_t manufacturerLength,
                                               const char* model, uint32_t modelLength);
// The card manager's CPLC data (42 bytes). Without a card identifier in the
// context the card manager is selected first, through the cached selection.
[[nodiscard]] int32_t GetCardUIDData(DRXCARDContext* ctx, uint8_t* out, uint32_t* length);
[[nodiscard]] int32_t GetCUID(DRXCARDContext* ctx, uint8_t* out, uint32_t* length);

// ---- objects, card URLs and the card-data cache (objects.cpp) --------------

// What GetProperties gives for a service id.
struct ServiceProperties {
  int32_t serviceId;
  int32_t readRight;
  int32_t updateRight;
  int32_t keyUseRight;  // -1: not a key
  uint32_t maxSize;
  uint32_t objectTag;
  int32_t keyRef;       // -1: not a key
};
const ServiceProperties* ServicePropertiesOf(int32_t serviceId);

[[nodiscard]] int32_t SelectCardURL(DRXCARDContext* ctx, const CARD_URL& url);
[[nodiscard]] int32_t GetCardURLFromCredential(DRXCARDContext* ctx, uint32_t credentialId, int32_t attribute,
                                               CARD_URL* out, uint8_t* tag);
[[nodiscard]] int32_t GetCardURLFromKeyIdentifier(DRXCARDContext* ctx, uint8_t keyRef, int32_t attribute,
                                                  CARD_URL* out, uint8_t* tag);
// Each output may be null. The algorithm is asked of the card (the modulus
// length of the container's certificate, else of its tag 68).
[[nodiscard]] int32_t GetProperties(DRXCARDContext* ctx, const CARD_URL& url, int32_t* readRight,
                                    int32_t* updateRight, int32_t* keyUseRight, uint32_t* maxSize,
                                    uint32_t* objectTag, uint8_t* keyRef, uint8_t* algorithm);
[[nodiscard]] int32_t ReadStaticBuffer(DRXCARDContext* ctx, const CARD_URL* url, uint8_t* out, uint32_t* length);
[[nodiscard]] int32_t ReadPartialStaticBuffer(DRXCARDContext* ctx, const CARD_URL* url, uint8_t* out,
                                              uint32_t* length, uint32_t* fromCache);
[[nodiscard]] int32_t ReadStaticValue(DRXCARDContext* ctx, const CARD_URL* url, uint8_t tag, uint8_t* out,
                                      uint32_t* length);
[[nodiscard]] int32_t UpdateStaticBuffer(DRXCARDContext* ctx, const CARD_URL* url, const uint8_t* value,
                                         uint32_t length, bool sizeCheck);
// mode 0 add or replace, 1 remove.
[[nodiscard]] int32_t UpdateStaticValue(DRXCARDContext* ctx, const CARD_URL* url, uint8_t tag,
                                        const uint8_t* value, uint32_t length, int mode);

}  // namespace tl::piv
