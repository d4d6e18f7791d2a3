// Internal interface of the Open Platform card module libtljavasc: the
// module card-data cache, the applet command layer, applet properties, the
// card-discovery profiles with the applet list and card context, the
// applet lookup for credentials, the credential directory, the PKI applets,
// the static data buffers and the single-sign-on names. Everything here is
// internal to the module (hidden visibility); only the DRXCARD* entry points
// are exported (the tl::op functions of that name are what they call).
//
// Functions named like tl::gsc ones but behaving otherwise live here, in
// tl::op; where the behaviour is the same the module calls tl_gscv2core's
// (DRXHashPIN, the cache helpers). Every command reaches the card through
// SendApdu of the exchange shared with the PIV module (opexchange.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "drxcard.h"
#include "gscv2buffers.h"
#include "gscv2core.h"
#include "opexchange.h"

namespace tl::op {

using gsc::CacheKind;
using gsc::kCardData;
using gsc::kLoginData;

// ---- module card-data cache (opcache.cpp) ------------------------------------

// Families of the item ids (credential family << 20) and sub-ids.
constexpr uint32_t kFamilySki = 0x000000;
constexpr uint32_t kFamilyPki = 0x100000;
constexpr uint32_t kFamilyStatic = 0x200000;
constexpr uint32_t kFamilyPin = 0x300000;
constexpr uint32_t kFamilyContainer = 0x500000;  // current container (family number 5)
constexpr uint32_t kSubProperties = 0x2000;
constexpr uint32_t kSubTagBuffer = 0x4000;
constexpr uint32_t kSubValueBuffer = 0x5000;
constexpr uint32_t kSubAbsentApplet = 0x8000;
constexpr uint32_t kSubPinInitialised = 0x9000;
constexpr uint32_t kSubChangePinFlag = 0xA000;

// The AID directory of this module and the card-wide items it shares with
// the card-edge identifier.
inline constexpr gsc::DirectoryItems kAidDirectory{0x609000, 0x709000};
constexpr uint32_t CACHE_ID_V1_SELECTED_APPLET = gsc::CACHE_ID_V1_SELECTED_APPLET;  // 0x501000
constexpr uint32_t CACHE_ID_V1_APPLET_LIST = gsc::CACHE_ID_V1_APPLET_LIST;          // 0x800000
constexpr uint32_t CACHE_ID_CM_STATE = gsc::CACHE_ID_CM_STATE;                      // 0x10C00
constexpr uint32_t kMaxAid = 16;

// Stores an applet's value as item family | subId | index of the AID, under
// the context's handle of that kind. 0 (also when the value write fails);
// DRXCARD_BADAID for an AID of 0 or over 16 bytes or a full directory.
[[nodiscard]] int32_t SetCacheData(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, uint32_t family,
                                   uint32_t subId, CacheKind kind, const uint8_t* data, uint32_t length);
// Reads it: 0 with the value and its length; DRXCARD_BUFFERTOOSMALL with the
// needed length; DRXCARD_BADAID when it cannot be read.
[[nodiscard]] int32_t GetCacheData(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, uint32_t family,
                                   uint32_t subId, CacheKind kind, uint8_t* out, uint32_t* length);

// ---- command layer (codes.cpp, commands.cpp, select.cpp, buffers.cpp) ------

// Command headers of the applets (class 80 but SELECT and GET RESPONSE).
using gsc::Template;
inline constexpr Template kSelectApplet = gsc::kSelectApplet;    // 00 A4 04 00
inline constexpr Template kGetResponse = gsc::kGetResponse;      // 00 C0 00 00
inline constexpr Template kGetProperties = gsc::kGetProperties;  // 80 56 00 00 00
inline constexpr Template kReadBuffer = gsc::kReadBuffer;        // 80 52 00 00 01
inline constexpr Template kUpdateBuffer = gsc::kUpdateBuffer;    // 80 58 00 00 00
inline constexpr Template kGetData = gsc::kGetData;              // 80 CA 9F 7F 2D
inline constexpr Template kGetChallenge{0x80, 0x84, 0x00, 0x00, 0x08};
inline constexpr Template kTlExternAuth{0x80, 0x42, 0x00, 0x00, 0x00};
inline constexpr Template kPinVerify{0x80, 0x20, 0x00, 0x00, 0x08};
inline constexpr Template kIsPinVerified{0x80, 0x20, 0x00, 0x00, 0x00};
inline constexpr Template kPinSet{0x80, 0x24, 0x01, 0x00, 0x10};
inline constexpr Template kResetPin{0x80, 0x38, 0x00, 0x00, 0x00};
inline constexpr Template kDesGetCode{0x80, 0x46, 0x00, 0x00, 0x00};
inline constexpr Template kPinPutClearKey{0x80, 0xD8, 0x00, 0x00, 0x00};
inline constexpr Template kRsaPutClearKey{0x80, 0xD8, 0x00, 0x00, 0x00};
inline constexpr Template kUpdateSkiProperties{0x80, 0x26, 0x00, 0x00, 0x04};
inline constexpr Template kUpdateIdProperties{0x80, 0x26, 0x01, 0x00, 0x09};
inline constexpr Template kUpdateChangePin{0x80, 0x26, 0x00, 0x00, 0x01};
inline constexpr Template kRsaGenerateKey{0x80, 0x46, 0x00, 0x00, 0x00};
inline constexpr Template kRsaSignature{0x80, 0x42, 0x00, 0x00, 0x00};
inline constexpr Template kGetCertificate{0x80, 0x36, 0x00, 0x00, 0x00};

constexpr uint16_t STR_STATUS_OK = 0x9000;
constexpr uint16_t STR_CM_LOCKED = 0x6283;
constexpr uint16_t STR_STATUS_GND = 0x6700;
constexpr uint8_t STR_MORE_DATA = 0x63;
constexpr uint8_t STR_PIN_REJECTED = 0x63;

// Status word -> DRXCARD_* (this module's map: 69 85 is a wrong PIN).
[[nodiscard]] int32_t STATUSGetReturnCode(uint16_t statusWord);

// The command in b, sent with its answer room set to 260. A reset answer
// forgets the selected applet (another client's reset selects the card
// manager). 0 or the mapped PC/SC-layer code; the answer stays in b.
[[nodiscard]] int32_t Send(DRXCARDContext* ctx, gsc::ApduBuffers* b);
// Send under the answer rule: 90 00 is success; 61 xx -> one GET RESPONSE
// (P3 xx); 6C xx -> the whole command once more with its expected length xx
// (P3 for a command without data, an appended Le otherwise); any other
// status word -> STATUSGetReturnCode; an answer shorter than a status word
// -> DRXCARD_COMMUNICATIONERROR. The final answer stays in b.
[[nodiscard]] int32_t SendWithAnswerRule(DRXCARDContext* ctx, gsc::ApduBuffers* b);

// Clears CACHE_ID_V1_SELECTED_APPLET (renewing the handle after -12001,
// -12003, -12004): after a reset, a pass-through command or a reconnect the
// applet on the card is no longer known.
void ForgetSelectedApplet(DRXCARDContext* ctx);

[[nodiscard]] int32_t SelectAppletWithoutCache(DRXCARDContext* ctx, const uint8_t* aid, uint32_t length,
                                               bool cardManager);
[[nodiscard]] int32_t SelectApplet(DRXCARDContext* ctx, const uint8_t* aid, uint32_t length, bool cardManager,
                                   bool noRefresh);
[[nodiscard]] int32_t SelectAppletForContext(DRXCARDContext* ctx, uint8_t family, uint8_t initCred,
                                             const uint8_t* aid, uint32_t length, bool cardManager);
[[nodiscard]] int32_t TLExternalAuthenticate(DRXCARDContext* ctx, const uint8_t* data, uint32_t length,
                                             uint8_t p1);
[[nodiscard]] int32_t GetChallenge(DRXCARDContext* ctx, uint8_t* out, uint32_t* length);

// Buffer types of READ BUFFER / UPDATE BUFFER.
constexpr uint8_t kTagBuffer = 1;
constexpr uint8_t kValueBuffer = 2;
constexpr uint32_t kMaxStaticBuffer = 32768;

// Reads a static buffer whole (start 0) or the *length bytes at card offset
// start. 0; DRXCARD_BUFFERTOOSMALL with the needed length; DRXCARD_READFAILED
// when a chunk's answer is not exactly the count asked for;
// DRXCARD_ACCESSDENIED for a read rule of 2 or 4; DRXCARD_NOMEMORY.
[[nodiscard]] int32_t ReadBufferOnCard(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, uint8_t type,
                                       uint8_t* out, uint32_t* length, uint32_t start, bool raw);
// Writes a static buffer whole (start 0) or from card offset start to its
// end; the whole data is total bytes. DRXCARD_NOMORESPACE above the
// applet's maximum; DRXCARD_ACCESSDENIED for an update rule of 2 or 4.
[[nodiscard]] int32_t UpdateBufferOnCard(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, uint8_t type,
                                         const uint8_t* data, uint32_t total, uint32_t start, bool raw);

// Drops the cached copies of an applet's two buffers (both handles).
void DropCachedBuffers(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength);

// Chunk sizes from the profile area: the read block size (0 counts as 100)
// and the update block size less one (a size below 2 counts as 150).
uint32_t ReadChunk(const DRXCARDContext* ctx);
uint32_t UpdateChunk(const DRXCARDContext* ctx);

// ---- applet properties (properties.cpp, properties_decode.cpp) ---------------

// Applet versions, compared as 4-byte strings.
inline constexpr uint8_t PkiVersionL4[4] = {0x01, 0x00, 0x00, 0x06};
inline constexpr uint8_t StaticVersion[4] = {0x01, 0x00, 0x00, 0x0A};
inline constexpr uint8_t SKIUpdatePropVersion[4] = {0x01, 0x00, 0x00, 0x0E};
inline constexpr uint8_t SKIExtractBitVersion[4] = {0x01, 0x00, 0x00, 0x0E};
inline constexpr uint8_t EffectivePinLenVersion[4] = {0x01, 0x00, 0x00, 0x0E};
inline constexpr uint8_t KeyPairVerifVersion[4] = {0x01, 0x00, 0x00, 0x12};
inline constexpr uint8_t IDNoUnLockParamVersion[4] = {0x01, 0x00, 0x00, 0x13};
inline constexpr uint8_t IDIdentrusVersion[4] = {0x01, 0x00, 0x00, 0x15};
inline constexpr uint8_t IDStandaloneVersion[4] = {0x01, 0x00, 0x00, 0x16};
inline constexpr uint8_t IDCustomVersion1[4] = {0x01, 0x0D, 0x00, 0x13};
inline constexpr uint8_t IDCustomVersion2[4] = {0x01, 0x0E, 0x00, 0x13};

// version >= gate, first byte most significant.
bool VersionAtLeast(const uint8_t version[4], const uint8_t gate[4]);
bool VersionAbove(const uint8_t version[4], const uint8_t gate[4]);
bool IsCustomVersion(const uint8_t version[4]);

enum AppletType : uint8_t { kTypeSki = 0, kTypePki = 1, kTypeStatic = 2, kTypePin = 3 };
// Family numbers that choose where an answer is kept.
constexpr uint32_t kFamilyNumberSki = 0;
constexpr uint32_t kFamilyNumberPki = 1;
constexpr uint32_t kFamilyNumberStatic = 2;
constexpr uint32_t kFamilyNumberPin = 3;
constexpr uint32_t kFamilyNumberContainer = 5;

constexpr uint32_t kPropertiesAnswerSize = 260;
constexpr uint32_t kProfileUidSize = 12;

// The PIN applet's fields, gated defaults applied.
struct PinFields {
  uint8_t minLength = 0;        // byte 5, attribute 214
  uint8_t maxLength = 0;        // byte 6, attribute 213
  uint8_t weakFlag = 0;         // byte 7, attribute 212
  uint32_t words[2] = {0, 0};   // bytes 8-15, little-endian
  uint8_t changeFlag = 0;       // byte 18, attribute 217
  uint8_t effectiveLength = 8;  // byte 19
  uint8_t uid[kProfileUidSize] = {};
  uint8_t unlockParam = 0;      // byte 32 high
  uint8_t unlockKeyRule = 4;    // byte 32 low
  uint8_t resetRule = 1;        // byte 33 high
  uint8_t furtherRule = 1;      // byte 33 low
  uint8_t b36 = 1, b37 = 1, b38 = 0, b39 = 0, b40 = 1, b41 = 0, b42 = 0;  // bytes 36-42 (40: unlock challenge)
  uint8_t b43 = 1;
  uint8_t standalone = 0;       // byte 44
  int32_t attr215 = -1;         // byte 45
  int32_t attr216 = -1;         // byte 46
};

// Every output of GET PROPERTIES, read according to answer byte 0.
struct AppletProperties {
  uint8_t type = 0;
  uint8_t versionBytes[4] = {};
  uint32_t version = 0;  // bytes 1-4 as a little-endian number
  int32_t a1 = 0, a2 = 0, a3 = 0, a4 = 0;  // PIN: unlock param, unlock-key rule, byte-33 nibbles
  uint8_t label[16] = {};
  uint32_t labelLength = 0;  // cut at 16; 0 for a PIN applet
  uint8_t value26 = 0, value27 = 0;  // PIN: bytes 16, 17
  uint32_t byte28 = 0;       // PKI modulus bytes (1 = 256), SKI key length, static 0
  uint8_t certAid[kMaxAid] = {};
  uint32_t certAidLength = 0;
  uint8_t keyInUse = 0;      // PKI 46, SKI 35
  int32_t keyPairCheck = -1; // PKI 48 above KeyPairVerifVersion
  uint8_t pkiCounter = 0;    // PKI 47
  uint8_t skiFlags = 0;      // SKI 30
  int32_t ski48 = 8;         // SKI 48 from SKIExtractBitVersion on
  uint32_t skiCounter = 0;   // SKI 31-34, most significant first
  uint32_t maxTagSize = 0, maxValueSize = 0;
  uint8_t staticFlag = 0;    // static 32
  PinFields pin;
};

// Reads a kept GET PROPERTIES answer (status word included) by its type
// byte. DRXCARD_BADPARAM for a type other than 0 to 3;
// DRXCARD_CORRUPTEDCARD for an answer shorter than the bytes its type and
// version carry or a certificate-applet AID over 16 bytes.
[[nodiscard]] int32_t DecodeProperties(const uint8_t* answer, uint32_t length, AppletProperties* out);
// The PIN table of an answer whatever its type byte (needs 47 bytes).
[[nodiscard]] int32_t DecodePinFields(const uint8_t* answer, uint32_t length, uint8_t version[4], PinFields* out);

// The kept answer of an applet, else the card's (selected unless raw) kept
// for next time: the per-card registry value for family number 3, else the
// card-data item family << 20 | 0x2000.
[[nodiscard]] int32_t GetPropertiesAnswer(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength,
                                          uint32_t familyNumber, uint8_t* answer, uint32_t* answerLength, bool raw);
[[nodiscard]] int32_t GetProperties(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength,
                                    uint32_t familyNumber, AppletProperties* out, bool raw);
// The PIN applet: registry value, else the card's answer kept in the PIN item.
[[nodiscard]] int32_t GetPinProperties(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength,
                                       uint8_t version[4], PinFields* out);

struct SkiProperties {
  uint8_t version[4] = {};
  int32_t updateRule = 1;  // a2 from SKIUpdatePropVersion on
  int32_t keyLengthCode = 0;  // 1 DES, 2 two-key; only when asked
  uint8_t responseLength = 0;
  int32_t keyTypeCode = 1;  // 2 when bit 0 of byte 30 is set
  uint8_t bit1 = 0, bit2 = 0;
  int32_t byte48 = 8;
};
// DRXCARD_BADPARAM for a key length other than 8 or 16 when wantKeyLength.
[[nodiscard]] int32_t GetSKIProperties(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength,
                                       SkiProperties* out, bool wantKeyLength);
// The certificate applet of a PKI applet; DRXCARD_BADAID for another type.
[[nodiscard]] int32_t GetCertificateAid(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, uint8_t* out,
                                        uint32_t* outLength);
// The current container, else the first PIN applet of the applet list.
[[nodiscard]] int32_t GetPinAppletAid(DRXCARDContext* ctx, uint8_t* out, uint32_t* outLength);
// Byte 47 of a PKI applet's answer (cached).
[[nodiscard]] int32_t ReadPkiCounter(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, uint32_t* counter);

// Per-card registry value "PinProperties" (REG_BINARY). Read: size-query
// rule; DRXCARD_UNKNOWNATT when missing; DRXCARD_UNKNOWN_ERROR without card
// identifier. Write: null/0 deletes the value.
[[nodiscard]] int32_t ReadPinPropertiesInRegistry(const DRXCARDContext* ctx, uint8_t* out, uint32_t* length);
[[nodiscard]] int32_t WritePinPropertiesInRegistry(const DRXCARDContext* ctx, const uint8_t* data, uint32_t length);

// ---- card-discovery profiles, applet list, card context ----------------------

struct ProfileContainer {
  uint8_t aid[kMaxAid] = {};
  uint32_t aidLength = 0;  // 1 to 16
  std::string name;
  std::string friendlyName;
  uint32_t family = 0;    // 0 SKI, 1 PKI, 2 static, 3 PIN, 5 CAC-counted, 6 card manager
  uint32_t initCred = 0;
  uint32_t presence = 0;  // 0 required, 1 optional, 2 on demand
};
struct CardDiscoveryProfile {
  std::vector<ProfileContainer> containers;
  std::string name;
  uint32_t cacProfile = 0;
};

// Module configuration (profiles.cpp), loaded by the module initialiser.
[[nodiscard]] int32_t LoadProfiles();
void FreeProfiles();
const std::vector<CardDiscoveryProfile>& Profiles();
bool PinObfuscationDisabled();
// String table ids 0..17; copies with truncation and answers the length.
int LoadString(void* instance, uint32_t id, char* buffer, int size);
std::string TableString(uint32_t id);

// Per-card "ProfileName" (percard.cpp).
[[nodiscard]] int32_t ReadProfileNameInRegistry(const DRXCARDContext* ctx, std::string* name);
[[nodiscard]] int32_t WriteProfileNameInRegistry(const DRXCARDContext* ctx, const std::string& name);

// Profile area (context.cpp): field i's offset (0 for an index above 12).
enum OpProfileField : int {
  kFieldReadBlock = 0,
  kFieldUpdateBlock = 1,
  kFieldManufacturerLength = 2,
  kFieldManufacturer = 3,
  kFieldModelLength = 4,
  kFieldModel = 5,
  kFieldPinLength = 6,
  kFieldUnlockChallenge = 7,
  kFieldPinVersion = 8,
  kFieldCac = 9,
  kFieldStandalone = 10,
  kFieldAppletCount = 11,
  kFieldAppletEntries = 12,
};
uint32_t GetIndexOfDrxcardContext(const DRXCARDContext* ctx, int index);

// One applet-list entry unpacked (94 bytes, zeroed).
struct AppletListEntry {
  uint8_t aidLength;
  uint8_t aid[40];
  uint8_t initCred;
  uint8_t family;
  uint8_t present;
  uint8_t reserved[50];
};
static_assert(sizeof(AppletListEntry) == 94);
static_assert(offsetof(AppletListEntry, initCred) == 41 && offsetof(AppletListEntry, present) == 43);

// Applet list (appletlist.cpp), packed in the profile area from field 11.
uint32_t GetAppletListLen(const DRXCARDContext* ctx);
uint32_t AppletCount(const DRXCARDContext* ctx);
// Entry i (below the count) unpacked; false past the list.
bool GetContainerInfo(const DRXCARDContext* ctx, uint32_t index, AppletListEntry* entry);
// Appends an entry; false (nothing changed) for an AID of 0 or over 16
// bytes, 255 entries or no room left in the area.
bool AppendAppletListEntry(DRXCARDContext* ctx, const AppletListEntry& entry);
void ClearAppletList(DRXCARDContext* ctx);
// The first present entry of a family; false when there is none.
bool FirstAppletOfFamily(const DRXCARDContext* ctx, uint8_t family, AppletListEntry* entry);
// Index of the AID in the list, or -1.
int32_t FindAppletInList(const DRXCARDContext* ctx, const uint8_t* aid, uint32_t length);
[[nodiscard]] int32_t ReadAppletListInCache(DRXCARDContext* ctx);
[[nodiscard]] int32_t WriteAppletListInCache(DRXCARDContext* ctx);

// Profile matching and the applet walk (walk.cpp).
bool ProfileConsistent(const DRXCARDContext* ctx, const CardDiscoveryProfile& profile);
[[nodiscard]] int32_t CheckAppletCompatibility(const DRXCARDContext* ctx, const uint8_t* aid, uint32_t length);
// Families of a walk besides 0..6.
constexpr int32_t kAnyFamily = -1;
constexpr int32_t kMandatoryOnly = -2;
[[nodiscard]] int32_t GetNextPossibleAppletAid(const DRXCARDContext* ctx, uint32_t* profileCursor, int32_t family,
                                               AppletListEntry* entry, bool onDemand);
[[nodiscard]] int32_t GetNextAppletAid(DRXCARDContext* ctx, uint32_t* listCursor, uint32_t* profileCursor,
                                       int32_t family, AppletListEntry* entry, bool onDemand);
[[nodiscard]] int32_t GetProfileNameFromAppletList(const DRXCARDContext* ctx, std::string* name);

// Card context (context.cpp).
[[nodiscard]] int32_t InitializeDRXCardContext(DRXCARDContext* ctx, uint8_t readBlock, uint8_t updateBlock,
                                               const char* manufacturer, uint32_t manufacturerLength,
                                               const char* model, uint32_t modelLength);
[[nodiscard]] int32_t RefreshCardModel(DRXCARDContext* ctx);
int IsCACProfile(DRXCARDContext* ctx, const char* name);

// ---- applet lookup for credentials (lookup.cpp) ------------------------------

constexpr uint8_t kAttrAccessRecord = 220;
// The applet that holds attribute of credential credId (accessRight -1: none
// given). 0; DRXCARD_UNKNOWNCREDID without record; DRXCARD_BADPARAM;
// DRXCARD_UNKNOWN_ERROR for a CAC PKI credential without key applet.
[[nodiscard]] int32_t GetAppletAid(DRXCARDContext* ctx, uint32_t credId, int32_t attribute, int32_t accessRight,
                                   uint8_t* aid, uint32_t* aidLength);
// Whether a key applet fits a new credential: 0 (some rights at -1 filled);
// DRXCARD_NOMOREID when it does not; DRXCARD_BADPARAM for another family or
// type. services and rights hold count entries (SKI reads 5, PKI 6).
[[nodiscard]] int32_t GetAppletAidByARConf(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength,
                                           int32_t family, int32_t type, const int32_t* services, int32_t* rights,
                                           uint32_t count);

// ---- credential tags (lookup.cpp), access-right map (access_rights.cpp) and
// access conditions (access_conditions.cpp) ----------------------------------

// A credential tag: identifier least significant byte first, then the
// attribute.
constexpr uint32_t kCredentialTagSize = 5;
void MakeCredentialTag(uint32_t credId, uint8_t attribute, uint8_t tag[kCredentialTagSize]);
// Interface right -> applet rule code: 200..207 -> 0..7, 208 and -1 -> 16,
// 215 -> 8, any other value -> -1 (the GSC-IS v2 module answers 1 there).
int32_t DRXCARDToApplet_AR(int32_t right);
// Services and rights of a new PKI (6 entries) or SKI (5 entries)
// credential against the key applet's rules; rights of -1 receive the
// defaults. 1 when every entry passes, else 0.
int PKIIsAccessConditionSatisfied(const int32_t* services, int32_t* rights, int32_t firstRule, int32_t secondRule);
int SKIIsAccessConditionSatisfied(const int32_t* services, int32_t* rights, int32_t firstRule, int32_t secondRule,
                                  int32_t thirdRule);

// ---- static applets (static_find.cpp) ------------------------------------------

// Callers hold at most this many static applets.
constexpr uint32_t kMaxStaticApplets = 10;
struct StaticAppletEntry {
  uint8_t aid[kMaxAid];
  uint32_t aidLength;
};
// Wanted rules: interface rights 200..215 (converted with
// DRXCARDToApplet_AR), applet codes below 200, -1 any; wanted 16 matches a
// rule of 0 or 6. GetStaticAppletAid: the first matching static applet;
// DRXCARD_BADARC when all three are -1; DRXCARD_UNKNOWNATT when none
// matches; other walk errors. GetStaticAppletList: every match in walk order,
// at most kMaxStaticApplets.
[[nodiscard]] int32_t GetStaticAppletAid(DRXCARDContext* ctx, int32_t first, int32_t second, int32_t third,
                                         uint8_t* aid, uint32_t* aidLength);
[[nodiscard]] int32_t GetStaticAppletList(DRXCARDContext* ctx, int32_t first, int32_t second, int32_t third,
                                          std::vector<StaticAppletEntry>* list);

// ---- static buffers and values (static_buffer.cpp, static_value.cpp) ------------

constexpr uint32_t kMaxDecodedValue = 32768;
// A static buffer whole: 32768 bytes first, again at the reported length.
[[nodiscard]] int32_t ReadWholeBuffer(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, uint8_t type,
                                      bool raw, gsc::WipedBytes* out);
// Writes (mode 0) or removes (mode 1) one tag's entry. Without raw the value
// is stored in the compressed-data form and removing a missing tag is
// success. DRXCARD_NOMORESPACE (card unchanged) when a buffer with its
// prefix would pass the applet's maximum; when the value-buffer write fails
// after the tag buffer was written, the old tag buffer is written back and
// both cached buffers are dropped.
[[nodiscard]] int32_t UpdateStaticBuffer(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength,
                                         const uint8_t* tag, uint32_t tagLength, const uint8_t* data,
                                         uint32_t length, int mode, bool raw);
// One tag's value, decoded unless raw; size-query rule; DRXCARD_UNKNOWNCREDID
// for an empty tag buffer or a missing tag.
[[nodiscard]] int32_t ReadStaticBuffer(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength,
                                       const uint8_t* tag, uint32_t tagLength, uint8_t* out, uint32_t* length,
                                       bool raw);
// Where a credential value is cached: item id and handle kind; cached is
// false for a read right that does not allow caching.
struct ValueCachePlace {
  uint32_t id = 0;
  CacheKind kind = kCardData;
  bool cached = true;
};
[[nodiscard]] int32_t ChooseValueCachePlace(DRXCARDContext* ctx, const uint8_t* tag, uint32_t tagLength,
                                            ValueCachePlace* place);
// ReadStaticValue from the cache lookup on, with the caller's cache place.
[[nodiscard]] int32_t ReadValueAt(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, const uint8_t* tag,
                                  uint32_t tagLength, const ValueCachePlace& place, uint8_t* out, uint32_t* length,
                                  bool raw);
[[nodiscard]] int32_t ReadStaticValue(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, const uint8_t* tag,
                                      uint32_t tagLength, uint8_t* out, uint32_t* length, bool raw);
[[nodiscard]] int32_t UpdateStaticValue(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength,
                                        const uint8_t* tag, uint32_t tagLength, const uint8_t* data, uint32_t length,
                                        int mode, bool raw);
// Rights of 208 in a static credential's record replaced by the holding
// applet's rules for attribute 200 or 201.
[[nodiscard]] int32_t UpdateStaticAR(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, uint32_t credId,
                                     int32_t attribute);
// The labels (attribute 201) of the static credentials of a type (-1 all).
// DRXCARD_BUFFERTOOSMALL when the list is full, the count holding the labels
// written; a label over the 256-byte field is cut there.
[[nodiscard]] int32_t GetStaticLabels(DRXCARDContext* ctx, int32_t type, DRXCARD_STATIC_LABEL_LIST* list);
// Entry 24: DRXCARD_BADPARAM for a null context, else the applet list from
// the cache and GetStaticLabels.
[[nodiscard]] int32_t DRXCARDGetStaticLabels(PDRXCARDContext ctx, int32_t type, DRXCARD_STATIC_LABEL_LIST* list,
                                             uint32_t reserved);

// ---- PIN state and key slots (pin_state.cpp, ski_key.cpp) ---------------------

// The PIN state query to the selected PIN applet: 0 verified;
// DRXCARD_ACCESSDENIED (63 xx, tries = xx) not verified; DRXCARD_CARDLOCKED
// with tries 0; DRXCARD_WRONGCARDEDGE for 69 82; other mapped status words.
[[nodiscard]] int32_t IsPinVerified(DRXCARDContext* ctx, int32_t* tries);
// The verified-state check of PIN reference 1 (2: DRXCARD_NOTSUPPORTED).
[[nodiscard]] int32_t PinVerifiedCheck(DRXCARDContext* ctx, uint32_t reference, int32_t* tries);
// 0 when the PIN applet's reset-PIN rule lets the PIN be reset now.
[[nodiscard]] int32_t CheckResetPinAR(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength);
// PUT CLEAR KEY: data 00, key tag, key length, key, 00 (a null key empties
// the slot). DRXCARD_ACCESSDENIED for a fourth rule of 4; keys over 251
// bytes are refused before any command.
[[nodiscard]] int32_t UpdateKey(DRXCARDContext* ctx, uint32_t familyNumber, uint8_t keyTag, uint8_t p1,
                                const uint8_t* aid, uint32_t aidLength, const uint8_t* key, uint32_t keyLength,
                                bool raw);
// PUT CLEAR KEY itself to the selected applet (no rule checked).
[[nodiscard]] int32_t PutClearKey(DRXCARDContext* ctx, uint8_t keyTag, uint8_t p1, const uint8_t* key,
                                  uint32_t keyLength);
// The PIN applet's unlock key (tag 81); DRXCARD_ACCESSDENIED, nothing sent,
// for an unlock-key rule of 4.
[[nodiscard]] int32_t PutUnlockKey(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, const uint8_t* key,
                                   uint32_t keyLength);
// The key-in-use byte (PKI 46, SKI 35) of an applet's GET PROPERTIES answer,
// asked of the card after selecting the applet.
[[nodiscard]] int32_t ReadKeyInUseByte(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, uint32_t byte,
                                       uint8_t* used);
// Byte 35 of the SKI applet's GET PROPERTIES answer, asked of the card.
[[nodiscard]] int32_t ReadSKIKeyUsed(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, uint8_t* used);

// ---- PIN commands and PIN entry points (pin.cpp) ------------------------------

// Clears the login-data items of the card and looks the handle up again.
void DropLoginData(DRXCARDContext* ctx);
// The PIN applet's commands (the caller selected it). A successful one is
// followed by as many 0xFF bytes unless PIN obfuscation is off. VERIFY and
// CHANGE PIN: 63 00 and 69 83 DRXCARD_CARDLOCKED, other 63 xx
// DRXCARD_BADAUTHENTICATION; VERIFY answers 69 82 with DRXCARD_WRONGCARDEDGE.
[[nodiscard]] int32_t PinVerify(DRXCARDContext* ctx, const uint8_t* block, uint32_t length);
[[nodiscard]] int32_t PinSet(DRXCARDContext* ctx, const uint8_t* oldBlock, uint32_t oldLength,
                             const uint8_t* newBlock, uint32_t newLength);
// RESET PIN from IDStandaloneVersion on (not the two custom versions); other
// versions: nothing sent, 0.
[[nodiscard]] int32_t ResetPin(DRXCARDContext* ctx, const uint8_t version[4]);
// The unblock by the PIN applet version of the profile area: up to
// 0x0A000001 the response alone (a new PIN block is refused with
// DRXCARD_NOTSUPPORTED before any command), above it the response and the
// new block, after a challenge unless the unlock-challenge flag is set.
[[nodiscard]] int32_t UnblockPin(DRXCARDContext* ctx, const uint8_t* response, uint32_t responseLength,
                                 const uint8_t* block, uint32_t blockLength);
// Entries 7 to 13 and 47 (DRXCARDGetChangePinAPDU: the change-PIN header).
[[nodiscard]] int32_t DRXCARDLogin(PDRXCARDContext ctx, int32_t reference, const uint8_t* pin, uint32_t pinLength);
[[nodiscard]] int32_t DRXCARDGetLoginAPDU(PDRXCARDContext ctx, int32_t reference, uint8_t* header, uint32_t* length);
[[nodiscard]] int32_t DRXCARDGetChangePinAPDU(PDRXCARDContext ctx, int32_t reference, uint8_t* header,
                                              uint32_t* length);
// Always DRXCARD_NOTSUPPORTED for reference 1: the layer reconnects with a
// reset, which clears the PIN state.
[[nodiscard]] int32_t DRXCARDLogout(PDRXCARDContext ctx, int32_t reference, uint32_t keepLoginData);
[[nodiscard]] int32_t DRXCARDPinVerifiedCheck(PDRXCARDContext ctx, int32_t reference, int32_t* tries);
[[nodiscard]] int32_t DRXCARDPinSet(PDRXCARDContext ctx, int32_t reference, const uint8_t* oldPin,
                                    uint32_t oldLength, const uint8_t* newPin, uint32_t newLength);
[[nodiscard]] int32_t DRXCARDGetUnlockChallenge(PDRXCARDContext ctx, uint8_t* out, uint32_t* length);
// A null new PIN of length 0 only unblocks.
[[nodiscard]] int32_t DRXCARDUnlockPin(PDRXCARDContext ctx, const uint8_t* response, uint32_t responseLength,
                                       const uint8_t* newPin, uint32_t newLength);
[[nodiscard]] int32_t DRXCARDGetLoginResponse(PDRXCARDContext ctx, uint16_t statusWord);

// ---- PIN properties, change-PIN flag, first-time set-up (pin_setup.cpp) ------

// The change-PIN flag (byte 18): the cached item 0xA000, else the card's
// answer kept. A room of 0 with a buffer: DRXCARD_BUFFERTOOSMALL, length 1.
[[nodiscard]] int32_t ReadChangePinFlag(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, uint8_t* flag,
                                        uint32_t* length);
// UPDATE CHANGE PIN (null/0 writes 0); DRXCARD_ACCESSDENIED for a byte-32
// high nibble of 4.
[[nodiscard]] int32_t UpdateChangePinFlag(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength,
                                          const uint8_t* flag, uint32_t flagLength);
// Attributes 212 to 217 and 219 (218 and others: DRXCARD_BADPARAM).
[[nodiscard]] int32_t ReadPinProperty(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, int32_t attribute,
                                      uint32_t* value);
// One property (215 and unknown attributes change nothing) or all of them
// with UPDATE PROPERTIES, then the new answer kept in the cache and the
// registry. DRXCARD_NOTSUPPORTED below the standalone version and for the
// custom versions; DRXCARD_ACCESSDENIED for a byte-33 low nibble of 4.
[[nodiscard]] int32_t UpdatePinProperty(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength,
                                        int32_t attribute, uint32_t value);
[[nodiscard]] int32_t UpdatePinProperties(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, uint32_t byte46,
                                          uint32_t minLength, uint32_t maxLength, uint32_t weak, uint32_t changeFlag,
                                          uint32_t byte40);
// Entry 2 (the words the module ignores left out): on a card with its
// initial PIN, the new PIN set, an unlock key put (the caller's, else 16
// bytes from the CSPRNG, checked by a record in the PIN-protected static
// applet) and the properties written; on a card whose PIN is set, only the
// caller's unlock key and the properties.
[[nodiscard]] int32_t DRXCARDInitPin(PDRXCARDContext ctx, int32_t reference, const uint8_t* pin, uint32_t pinLength,
                                     uint32_t minLength, uint32_t maxLength, uint32_t weak, uint32_t changeFlag,
                                     const uint8_t* unlockKey, uint32_t unlockKeyLength, uint32_t byte46);

// ---- external authentication to the current container (ski_auth.cpp) -------------

// Entries 34, 41 and 42 (the ignored word left out). DRXCARD_BADAID without
// a current container; method goes into P1 of EXTERNAL AUTHENTICATE. The
// cryptogram: two-key Triple-DES for a 16-byte key, else single DES over the
// key's first 8 bytes.
[[nodiscard]] int32_t DRXCARDExternalAuth(PDRXCARDContext ctx, uint8_t method, const uint8_t* key, uint32_t keyLength);
[[nodiscard]] int32_t DRXCARDAuthCheckCode(PDRXCARDContext ctx, uint8_t method, const uint8_t* cryptogram,
                                           uint32_t length);
[[nodiscard]] int32_t DRXCARDGetChallenge(PDRXCARDContext ctx, uint8_t* out, uint32_t* length);

// ---- SKI applets: properties, counter, one-time codes (ski_code.cpp) ------------

// SKI attributes carried by the properties: 154 response length, 155 and 156
// bits 1 and 2 of the flags byte, 157 byte 48, 159 the key-length code (1: an
// 8-byte key, 2: a 16-byte key). The applet is selected by the caller.
// UpdateSKIProperty: UPDATE PROPERTIES with the current values, the named one
// replaced (159: value 1 or 2, else DRXCARD_BADPARAM before any command),
// then the new answer read and kept in the SKI cache item; DRXCARD_NOTSUPPORTED
// below SKIUpdatePropVersion; DRXCARD_ACCESSDENIED for an update rule of 4.
[[nodiscard]] int32_t UpdateSKIProperty(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, int32_t attribute,
                                        uint32_t value);
// Another attribute leaves *value unchanged.
[[nodiscard]] int32_t ReadSKIProperty(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, int32_t attribute,
                                      uint32_t* value);
// The 4-byte counter, asked of the card; out null only reports the length 4.
[[nodiscard]] int32_t ReadCounter(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, uint8_t* out,
                                  uint32_t* length);
// The response length byte (cached answer, else the card's, kept again).
[[nodiscard]] int32_t ReadRespLen(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, uint8_t* out,
                                  uint32_t* length);
// DES GET CODE over the challenge: DRXCARD_BADAID for an applet that is not
// an SKI applet; DRXCARD_KEYNOTINITIALIZED without a key;
// DRXCARD_ACCESSDENIED for a third rule of 2 or 4 (nothing sent); a null out
// still sends the command and reports the length.
[[nodiscard]] int32_t GetCode(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, const uint8_t* challenge,
                              uint32_t challengeLength, uint8_t* out, uint32_t* length, bool raw);
// Entry 14: the one-time code of the current container, else of the
// credential's SKI applet.
[[nodiscard]] int32_t DRXCARDGetAuthCode(PDRXCARDContext ctx, uint32_t credentialId, const uint8_t* challenge,
                                         uint32_t challengeLength, uint8_t* out, uint32_t* length);

// ---- attribute read and write, credential properties, card clearing --------------
// (attributes_read.cpp, attributes_write.cpp, credential_properties.cpp, clear_card.cpp)

// Entries 6 and 5: one attribute of a credential through the attribute
// switch. accessRight -1: none given (the export's byte 0xFF). A read whose
// applet cannot be found, or whose value the card does not hold, answers
// length 0; other errors (transport, access) are returned.
[[nodiscard]] int32_t DRXCARDDataTypeRead(PDRXCARDContext ctx, uint32_t credentialId, int32_t attribute, uint8_t* out,
                                          uint32_t* length);
[[nodiscard]] int32_t DRXCARDDataTypeUpdate(PDRXCARDContext ctx, uint32_t credentialId, int32_t attribute,
                                            int32_t accessRight, const uint8_t* data, uint32_t length);
// Entry 4: services, the access right of each, their count and the state
// word of a credential (every output may be null; count is needed when
// services or rights are asked for).
[[nodiscard]] int32_t DRXCARDGetCredentialProperties(PDRXCARDContext ctx, uint32_t credentialId, int32_t* family,
                                                     int32_t* type, int32_t* services, int32_t* rights,
                                                     uint32_t* count, uint32_t* state);
// Entry 20: every key erased, the two static applets wiped, the PIN reset
// where allowed, the card's caches emptied. Stops at the first failing access
// check before erasing; then goes on past failing writes and answers the
// first real failure (a key slot that holds no key is not erased).
[[nodiscard]] int32_t DRXCARDClearCard(PDRXCARDContext ctx);

// ---- credential identifiers and family lists (credentials_list.cpp) -------------

constexpr uint32_t kPinCredentialId = 0x03180000;
constexpr uint32_t kDefaultContainerCredentialId = 0x0220FF00;
// The credential identifiers of a family, 4 bytes each, least significant
// byte first; a null list only counts (*length grows by 4 per credential).
// Tag-buffer walks refuse entries cut short (DRXCARD_CORRUPTEDCARD).
[[nodiscard]] int32_t GetFamilyCredentialList(DRXCARDContext* ctx, int32_t family, uint8_t* out, uint32_t* length);
// The same identifiers as numbers.
[[nodiscard]] int32_t GetFamilyCredentialIds(DRXCARDContext* ctx, int32_t family, std::vector<uint32_t>* ids);
// Walks a credential tag buffer: entries of a 5-byte tag and a length byte,
// or 0xFF and a 2-byte length (6 or 8 bytes); onEntry gets each tag.
// DRXCARD_CORRUPTEDCARD for an entry cut short.
[[nodiscard]] int32_t WalkCredentialTags(const uint8_t* data, uint32_t length,
                                         const std::function<void(const uint8_t* tag)>& onEntry);
// True when the card's profile is a CAC profile.
bool IsCacCard(const DRXCARDContext* ctx);
// The identifiers (first four bytes of each entry) of a static applet's tag
// buffer, in buffer order.
[[nodiscard]] int32_t ReadDirectoryIds(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength,
                                       std::vector<uint32_t>* ids);
// Free counters of a type: the smallest unused byte 0 (static: in that
// applet; SKI/PKI: in the given public static applet, a slot whose key applet
// holds no key being reused). DRXCARD_NOMOREID when all 256 are taken.
[[nodiscard]] int32_t GetStaticCredentialFreeCounter(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength,
                                                     int32_t type, uint32_t* counter);
[[nodiscard]] int32_t GetSKICredentialFreeCounter(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength,
                                                  int32_t type, uint32_t* counter);
[[nodiscard]] int32_t GetPKICredentialFreeCounter(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength,
                                                  int32_t type, uint32_t* counter);
// Entry 23: identifiers, types and families of a family (-1: PKI, static
// and PIN) filtered by type (-1: all).
[[nodiscard]] int32_t DRXCARDEnumCredentials(PDRXCARDContext ctx, int32_t family, int32_t type, uint32_t* ids,
                                             int32_t* types, int32_t* families, uint32_t* count);

// ---- credential allocation (credentials_new.cpp) --------------------------------

// Allocate a credential and write its access-right record; rights come back
// with defaults and applet rights filled in.
[[nodiscard]] int32_t ComputeSTATICCredentialId(DRXCARDContext* ctx, int32_t type, const int32_t* services,
                                                int32_t* rights, uint32_t* credId);
[[nodiscard]] int32_t ComputeSKICredentialId(DRXCARDContext* ctx, int32_t type, const int32_t* services,
                                             int32_t* rights, uint32_t* credId);
[[nodiscard]] int32_t ComputePKICredentialId(DRXCARDContext* ctx, int32_t type, const int32_t* services,
                                             int32_t* rights, uint32_t* credId);
// Entry 3.
[[nodiscard]] int32_t DRXCARDInitCredential(PDRXCARDContext ctx, int32_t family, int32_t type, int32_t* services,
                                            int32_t* rights, uint32_t* count, uint32_t* credentialId);

// ---- credential deletion (credentials_delete.cpp) -------------------------------

[[nodiscard]] int32_t DeleteCredentialList(DRXCARDContext* ctx, const uint32_t* ids, uint32_t count);
// Every item of the card on both cache handles dropped, the handles looked
// up again.
void DropCardItems(DRXCARDContext* ctx);
// Entries 19 and 46.
[[nodiscard]] int32_t DRXCARDCredentialDelete(PDRXCARDContext ctx, uint32_t credentialId);
[[nodiscard]] int32_t DRXCARDDeleteCredentialList(PDRXCARDContext ctx, int32_t family, const uint32_t* list,
                                                  uint32_t count);

// ---- PKI applets (pki_keys.cpp, pki_sign.cpp, pki_cert.cpp, pki_default.cpp) ---

// Private-key operations: the input as long as the modulus, in blocks of at
// most 255 bytes (P1 80 while more follow). Without an output buffer the
// signature answers the modulus length and sends nothing; the decryption is
// performed and answers the message length. raw: the caller selected the
// applet.
[[nodiscard]] int32_t RSAPrivateSign(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, const uint8_t* data,
                                     uint32_t dataLength, uint8_t* out, uint32_t* length, bool raw);
[[nodiscard]] int32_t RSAPrivateDecrypt(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength,
                                        const uint8_t* data, uint32_t dataLength, uint8_t* out, uint32_t* length,
                                        bool raw);
[[nodiscard]] int32_t RSARawPrivateSign(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength,
                                        const uint8_t* data, uint32_t dataLength, uint8_t* out, uint32_t* length,
                                        bool raw);
// Key generation on the card: the public key (answer bytes reversed) into a
// buffer of *publicLength bytes (at most the key's size); the card manager is
// selected again on every path. Generation data over 255 bytes is refused
// before any command.
[[nodiscard]] int32_t GenerateKey(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, uint32_t keyBits,
                                  const uint8_t* data, uint32_t dataLength, uint8_t* dataOut, uint32_t* dataOutLength,
                                  uint8_t* publicKey, uint32_t* publicLength, bool raw);
// One clear CRT component (most significant byte first, at most 251 bytes);
// null/0 empties the key.
[[nodiscard]] int32_t UpdateRsaComponent(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength,
                                         const uint8_t* component, uint32_t length, bool raw);
// A private key blob body (PRIVATEKEYBLOB without its header) of a PKI type
// 18..21 loaded as five components; no blob empties the key.
[[nodiscard]] int32_t UpdateRSABlob(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, int32_t type,
                                    const uint8_t* blob, uint32_t blobLength, bool raw);
// Byte 46 of the applet's cached properties answers (both places) set.
[[nodiscard]] int32_t SetPkiKeyInUse(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength, uint8_t inUse);
// The current container's certificate (blocks joined up to 32768 bytes,
// inflated when flagged).
[[nodiscard]] int32_t GetContainerCertificate(DRXCARDContext* ctx, uint8_t* out, uint32_t* length);
// A PKI attribute (100, 103, 104, 105, 114) built from the certificate in
// the certificate applet, cached by (attribute, type, counter).
[[nodiscard]] int32_t ReadPKIAttribute(DRXCARDContext* ctx, uint32_t credId, int32_t attribute, const uint8_t* certAid,
                                       uint32_t certAidLength, uint8_t* out, uint32_t* length);
[[nodiscard]] int32_t ComputeDefaultContainer(DRXCARDContext* ctx, uint32_t credId, int32_t attribute, uint8_t* out,
                                              uint32_t* length);
[[nodiscard]] int32_t FindPKICredentialFromContainerInfo(DRXCARDContext* ctx, const uint8_t* name, uint32_t length,
                                                         uint32_t* credId);
// Entries 15 to 18, 43 and 63.
[[nodiscard]] int32_t DRXCARDRSAPrivateSign(PDRXCARDContext ctx, uint32_t credentialId, const uint8_t* data,
                                            uint32_t dataLength, uint8_t* out, uint32_t* length);
[[nodiscard]] int32_t DRXCARDRSAPrivateDecrypt(PDRXCARDContext ctx, uint32_t credentialId, const uint8_t* data,
                                               uint32_t dataLength, uint8_t* out, uint32_t* length);
[[nodiscard]] int32_t DRXCARDRSARawPrivateSign(PDRXCARDContext ctx, uint32_t credentialId, const uint8_t* data,
                                               uint32_t dataLength, uint8_t* out, uint32_t* length);
[[nodiscard]] int32_t DRXCARDSmartCardGenerateKey(PDRXCARDContext ctx, uint32_t credentialId, uint32_t keyBits,
                                                  const uint8_t* data, uint32_t dataLength, uint8_t* dataOut,
                                                  uint32_t* dataOutLength, uint8_t* publicKey,
                                                  uint32_t* publicLength);
[[nodiscard]] int32_t DRXCARDGetContainerCertificate(PDRXCARDContext ctx, uint8_t* out, uint32_t* length);
[[nodiscard]] int32_t DRXCARDGetDefaultCertCredential(PDRXCARDContext ctx, uint32_t* credentialId);

// ---- current-container buffers (static_container.cpp) ---------------------------

// Entries 35 to 39, 51 to 53 on the buffers of the current container
// (one-byte tags, values as given).
[[nodiscard]] int32_t DRXCARDDataCreate(PDRXCARDContext ctx, uint8_t tag, const uint8_t* data, uint32_t length);
[[nodiscard]] int32_t DRXCARDUpdateValue(PDRXCARDContext ctx, uint8_t tag, const uint8_t* data, uint32_t length);
[[nodiscard]] int32_t DRXCARDDataDelete(PDRXCARDContext ctx, uint8_t tag);
[[nodiscard]] int32_t DRXCARDReadValue(PDRXCARDContext ctx, uint8_t tag, uint8_t* out, uint32_t* length);
[[nodiscard]] int32_t DRXCARDReadTagList(PDRXCARDContext ctx, uint8_t* tags, uint32_t* count);
[[nodiscard]] int32_t DRXCARDSetStaticBuffer(PDRXCARDContext ctx, const uint8_t* tags, uint32_t tagLength,
                                             const uint8_t* values, uint32_t valueLength);
[[nodiscard]] int32_t DRXCARDGetStaticBuffer(PDRXCARDContext ctx, uint8_t* tags, uint32_t* tagLength, uint8_t* values,
                                             uint32_t* valueLength);
[[nodiscard]] int32_t DRXCARDGetTagFromAID(PDRXCARDContext ctx, const uint8_t* aid, uint32_t aidLength,
                                           int32_t attribute, uint8_t* tag, uint32_t* length);

// ---- single-sign-on user names (sso.cpp) -----------------------------------------

// The user-name records (4 bytes each) of the first open static applet that
// holds any; a null out only counts.
[[nodiscard]] int32_t GetHalvernUsernameList(DRXCARDContext* ctx, std::vector<uint32_t>* ids);
// Copies the values of type 54 and 56 of the PIN-read static applets into
// the login-data cache.
[[nodiscard]] int32_t PreloadHalvernInfo(DRXCARDContext* ctx);
// Entries 61 and 62.
[[nodiscard]] int32_t DRXCARDEnumHalvernUsernames(PDRXCARDContext ctx, uint32_t* ids, uint32_t* count);
[[nodiscard]] int32_t DRXCARDHalvernUsernameRead(PDRXCARDContext ctx, uint32_t recordId, int32_t attribute,
                                                 uint8_t* out, uint32_t* length);

}  // namespace tl::op
