// Access control of the GSC-IS v2 module: the access-control applet's
// properties and rule tables, which access-rule id governs a card command on a
// container, whether a rule admits an access right, whether it needs a
// secure-messaging session; and the X9.17 session-key generator.
//
// Every table the card gives is walked with bounds on the buffer and on each
// declared length: an item, record or entry cut short is corrupt card data
// (DRXCARD_CORRUPTEDCARD), never read past. Rule tables are read from the card
// once per card and kept in the card-data cache as applet data of the
// access-control applet. Internal to the module (hidden visibility).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "gscv2core.h"

namespace tl::gsc {

// ---- numbering (access_maps.cpp) -------------------------------------------

constexpr int32_t kRightUnknown = -1;
// The rights a rule can be found to demand, in the order they are tried.
inline constexpr int32_t SupportedDrxcardAR[] = {200, 201, 202, 204, 206, 209};

// Interface right -> applet rule code (total: unknown rights give 1, -1 gives 16).
int32_t DRXCARDToApplet_AR(int32_t right);
// Applet rule code -> interface right (-1 for a code outside the map).
int32_t AppletToDRXCARD_AR(int32_t code);

// Command numbers 0..14 (see GetAPDUProperties).
constexpr uint32_t kCommandSign = 0, kCommandGenerateKey = 1, kCommandImportKey = 2, kCommandGetCode = 3,
                   kCommandImportSymmetricKey = 4, kCommandReadTags = 5, kCommandReadValues = 6,
                   kCommandUpdateTags = 7, kCommandUpdateValues = 8, kCommandGetCertificate = 9,
                   kCommandPinChange = 10, kCommandPinVerify = 11, kCommandPinUnblock = 12,
                   kCommandPinImportKey = 13, kCommandPinState = 14;
constexpr uint32_t kLastCommandNumber = 14;

// The four bytes under which the rule tables list a command: INS, P1, P2 and
// the data-byte key (buffer kind for READ/UPDATE BUFFER, else 0). Every
// output is required (DRXCARD_BADPARAM); DRXCARD_UNKNOWN_ERROR for a number
// above 14.
[[nodiscard]] int32_t GetAPDUProperties(uint32_t command, uint8_t* ins, uint8_t* p1, uint8_t* p2,
                                        uint8_t* dataKey);

// ---- table parsing (acr_parse.cpp): pure walks over one buffer --------------
// Each returns 0, DRXCARD_UNKNOWNATT (not listed) or DRXCARD_CORRUPTEDCARD
// (an item, record or entry running past its buffer or its parent's length),
// DRXCARD_BADPARAM for a null required pointer.

// Command list [INS][mask][P1 b0][P2 b1][data b2][rule id]...: the rule id of
// the first entry matching INS and the parameters it carries.
[[nodiscard]] int32_t GetAPDUACRID(const uint8_t* list, uint32_t length, uint8_t ins, uint8_t p1, uint8_t p2,
                                   uint8_t dataKey, uint8_t* acrId);

// Applet tables: the short applet id of the applet whose AID equals aid.
[[nodiscard]] int32_t FindStandardShortAppletId(const uint8_t* table, uint32_t length, const uint8_t* aid,
                                                uint32_t aidLength, uint8_t* sid);
[[nodiscard]] int32_t FindPrivateShortAppletId(const uint8_t* table, uint32_t length, const uint8_t* aid,
                                               uint32_t aidLength, uint8_t* sid);

// Object tables: the command list of object oid of applet sid (a view into
// the table).
[[nodiscard]] int32_t FindStandardObjectCommands(const uint8_t* table, uint32_t length, uint8_t sid,
                                                 const uint8_t oid[2], const uint8_t** list, uint32_t* listLength);
[[nodiscard]] int32_t FindPrivateObjectCommands(const uint8_t* table, uint32_t length, uint8_t sid,
                                                const uint8_t oid[2], const uint8_t** list, uint32_t* listLength);

// A rule found in a rule table.
struct StandardRule {
  uint8_t type = 0;
  const uint8_t* methods = nullptr;  // methodCount entries of [method][parameter]
  uint32_t methodCount = 0;
};
struct PrivateRule {
  const uint8_t* methodList = nullptr;  // method bytes (with their parameters)
  uint32_t methodListLength = 0;
  const uint8_t* expression = nullptr;  // two-byte entries, the last without bit 7
  uint32_t expressionLength = 0;
};
[[nodiscard]] int32_t FindStandardRule(const uint8_t* table, uint32_t length, uint8_t acrId, StandardRule* rule);
[[nodiscard]] int32_t FindPrivateRule(const uint8_t* table, uint32_t length, uint8_t acrId, PrivateRule* rule);

// One plug-in record.
struct PluginRecord {
  const uint8_t* smAid = nullptr;
  uint32_t smAidLength = 0;
  uint8_t smByte = 0;       // bit 7: works through secure messaging
  uint8_t inForceByte = 0;  // 0: its secure messaging is in force
};
[[nodiscard]] int32_t FindPlugin(const uint8_t* table, uint32_t length, uint8_t pluginId, PluginRecord* record);

// Rule evaluation. admits(method, parameter) tells whether one method
// admits the right in question; it returns 1 / 0, or a negative code that
// ends the evaluation.
struct MethodCheck {
  int32_t (*admits)(void* state, uint8_t method, uint8_t parameter);
  void* state;
};
// *admitted = 1 when the rule admits the right.
[[nodiscard]] int32_t EvaluateStandardRule(const StandardRule& rule, const MethodCheck& check, uint32_t* admitted);
[[nodiscard]] int32_t EvaluatePrivateRule(const PrivateRule& rule, const MethodCheck& check, uint32_t* admitted);

// Rights a known method admits; false for a plug-in id (any number other
// than 0, 1, 29, 30, 31), which the plug-in table decides.
bool KnownMethodAdmits(uint8_t method, uint8_t parameter, int32_t right, bool* admitted);

// ---- access-control applet properties and rule tables (acr_tables.cpp) -----

constexpr uint32_t kMaxAcrTable = 32768;

struct AcrTable {
  uint8_t p1;
  uint32_t subId;  // applet data of the access-control applet
  bool oneAnswer;
};
inline constexpr AcrTable kStandardAppletTable{0x21, 0x400, true};
inline constexpr AcrTable kPrivateAppletTable{0x61, 0x700, true};
inline constexpr AcrTable kStandardObjectTable{0x10, 0x200, false};
inline constexpr AcrTable kPrivateObjectTable{0x50, 0x500, false};
inline constexpr AcrTable kStandardRuleTable{0x00, 0x300, false};
inline constexpr AcrTable kPrivateRuleTable{0x40, 0x600, false};
inline constexpr AcrTable kPluginTable{0x60, 0x800, false};
constexpr uint32_t kSubChangePinFlag = 0x1100;
constexpr uint8_t kPrivateEncodingKind = 0x10;
constexpr uint8_t kAcaShortAppletId = 0x1F;

// A rule table's content, wiped (0xFF) when it goes.
class AcrTableData {
 public:
  AcrTableData() = default;
  ~AcrTableData();
  AcrTableData(const AcrTableData&) = delete;
  AcrTableData& operator=(const AcrTableData&) = delete;
  const uint8_t* data() const { return bytes_.data(); }
  uint32_t size() const { return static_cast<uint32_t>(bytes_.size()); }
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// Reads one table: from the cache, else from the card (selects the
// access-control applet, GET ACR with 61/6C handling) and stores it in the
// cache. One-answer tables are kept with their status word and handed out
// without it. DRXCARD_CORRUPTEDCARD for a table past 32,768 bytes; transport
// codes as they are; refusing status words through STATUSGetReturnCode.
[[nodiscard]] int32_t ReadAcrTable(DRXCARDContext* ctx, const uint8_t* aca, uint32_t acaLength,
                                   const AcrTable& table, AcrTableData* out);

// The outputs of GetACAProperties, each optional; absent items give the
// defaults noted (kind and version are left as the caller set them).
struct AcaPropertyOutputs {
  uint32_t* kind = nullptr;            // item 01 byte 0 (0x10: private encoding)
  uint32_t* version = nullptr;         // item 01 bytes 1-4, one host-order word
  uint32_t* containerProps0 = nullptr; // item 2A byte 0 (0)
  uint32_t* containerProps1 = nullptr; // item 2A byte 1 (0)
  uint32_t* pinAttr213 = nullptr;      // item 31 byte 1 (8)
  uint32_t* pinAttr214 = nullptr;      // item 31 byte 0 (6)
  uint32_t* pinAttr212 = nullptr;      // item 31 byte 2 (0)
  uint32_t* changePinFlag = nullptr;   // item 31 byte 3 (0), cached apart
  uint32_t* pinAttr211 = nullptr;      // item 32 byte 2 (-1)
  uint32_t* item32Byte3 = nullptr;     // item 32 byte 3 (-1)
  uint32_t* pinAttr215 = nullptr;      // item 32 byte 0 (3)
  uint32_t* pinAttr216 = nullptr;      // item 32 byte 1 (3)
  uint32_t* pinAttr219 = nullptr;      // item 20 byte 1 (1)
  uint32_t* pinFieldLength = nullptr;  // item 30 byte 0 (8)
  uint32_t* item21 = nullptr;          // item 21 byte 0 (1)
  uint32_t* item25 = nullptr;          // item 25 byte 0 (1)
  uint8_t* profileId = nullptr;        // item 23 whole
  uint32_t* profileIdLength = nullptr; // in/out (0 when absent)
};

// The access-control applet's properties: the registry copy ("PinProperties")
// or the card (GET PROPERTIES P1 40, then P1 01), the change-PIN flag from the
// cache when it holds it. alreadySelected: the caller has just selected the
// applet. DRXCARD_BUFFERTOOSMALL with the needed length for a short profile
// buffer. Items are read only where they lie inside the answer.
[[nodiscard]] int32_t GetACAProperties(DRXCARDContext* ctx, const uint8_t* aca, uint32_t acaLength,
                                       const AcaPropertyOutputs& out, bool alreadySelected);

// ---- lookups and rights on the card (access.cpp) ----------------------------
// ACA = the access-control applet's AID as GetACAAppletAid gives it.

[[nodiscard]] int32_t GetShortAppletID(DRXCARDContext* ctx, const uint8_t* aca, uint32_t acaLength,
                                       const uint8_t* aid, uint32_t aidLength, uint8_t* sid);
[[nodiscard]] int32_t GetPrivateShortAppletID(DRXCARDContext* ctx, const uint8_t* aca, uint32_t acaLength,
                                              const uint8_t* aid, uint32_t aidLength, uint8_t* sid);
[[nodiscard]] int32_t GetCardURLShortAppletID(DRXCARDContext* ctx, const uint8_t* aca, uint32_t acaLength,
                                              const CARD_URL& url, uint8_t* sid);
[[nodiscard]] int32_t GetPrivateCardURLShortAppletID(DRXCARDContext* ctx, const uint8_t* aca,
                                                     uint32_t acaLength, const CARD_URL& url, uint8_t* sid);

[[nodiscard]] int32_t GetAppletIDACRID(DRXCARDContext* ctx, const uint8_t* aca, uint32_t acaLength, uint8_t sid,
                                       const uint8_t oid[2], uint8_t ins, uint8_t p1, uint8_t p2, uint8_t dataKey,
                                       uint8_t* acrId);
[[nodiscard]] int32_t GetPrivateAppletIDACRID(DRXCARDContext* ctx, const uint8_t* aca, uint32_t acaLength,
                                              uint8_t sid, const uint8_t oid[2], uint8_t ins, uint8_t p1,
                                              uint8_t p2, uint8_t dataKey, uint8_t* acrId);

// Container AID (the access-control applet itself is short id 1F, object
// FF FF) or card URL; the encoding follows the applet kind byte.
[[nodiscard]] int32_t GetAppletACRID(DRXCARDContext* ctx, const uint8_t* aca, uint32_t acaLength,
                                     const uint8_t* aid, uint32_t aidLength, uint8_t ins, uint8_t p1, uint8_t p2,
                                     uint8_t dataKey, uint8_t* acrId);
[[nodiscard]] int32_t GetCardURLACRID(DRXCARDContext* ctx, const uint8_t* aca, uint32_t acaLength,
                                      const CARD_URL& url, uint8_t ins, uint8_t p1, uint8_t p2, uint8_t dataKey,
                                      uint8_t* acrId);
// The same by command number (acrId required: DRXCARD_BADPARAM).
[[nodiscard]] int32_t GetAppletAPDUACRID(DRXCARDContext* ctx, const uint8_t* aca, uint32_t acaLength,
                                         const uint8_t* aid, uint32_t aidLength, uint32_t command, uint8_t* acrId);
[[nodiscard]] int32_t GetCardURLAPDUACRID(DRXCARDContext* ctx, const uint8_t* aca, uint32_t acaLength,
                                          const CARD_URL& url, uint32_t command, uint8_t* acrId);

// 1 when the two-byte method entry admits the right (0 otherwise, also when
// a plug-in check fails).
int32_t IsAccessRightSupportedByACR(DRXCARDContext* ctx, const uint8_t* aca, uint32_t acaLength, int32_t right,
                                    const uint8_t method[2]);
// *flag (required) = 1 when rule acrId admits the right.
[[nodiscard]] int32_t IsAccessRightSupportedByACRID(DRXCARDContext* ctx, const uint8_t* aca, uint32_t acaLength,
                                                    int32_t right, uint8_t acrId, uint32_t* flag);
// Whether the rule of command on the card URL admits the right (-1: flag 1 at once).
[[nodiscard]] int32_t IsAccessRightSupportedByCardURLAPDU(DRXCARDContext* ctx, const uint8_t* aca,
                                                          uint32_t acaLength, const CARD_URL& url, uint32_t command,
                                                          int32_t right, uint32_t* flag);
// The right the command's rule demands: the first admitted entry of
// SupportedDrxcardAR, else 201.
[[nodiscard]] int32_t GetCardURLAPDUAccessRight(DRXCARDContext* ctx, const uint8_t* aca, uint32_t acaLength,
                                                const CARD_URL& url, uint32_t command, int32_t* right);

// Plug-in secure messaging: *flag 1 when the plug-in works through secure
// messaging in force (left as the caller set it when it is not in force),
// the secure-messaging applet's AID into aid (optional; DRXCARD_BUFFERTOOSMALL
// with the needed length when short).
[[nodiscard]] int32_t CheckSMAFromPluginID(DRXCARDContext* ctx, const uint8_t* aca, uint32_t acaLength,
                                           uint8_t pluginId, uint32_t* flag, uint8_t* aid, uint32_t* aidLength);
// Whether a command under rule acrId needs a secure-messaging session (private
// rule table, whatever the kind byte), the applet's AID and the session's key
// reference. flag and aidLength required.
[[nodiscard]] int32_t CheckSMAFromACRID(DRXCARDContext* ctx, const uint8_t* aca, uint32_t acaLength, uint8_t acrId,
                                        uint32_t* flag, uint8_t* aid, uint32_t* aidLength, uint8_t* keyReference);

// ---- X9.17 session-key generator (x917.cpp) ---------------------------------

constexpr int32_t kX917NullArgument = -13000;
constexpr int32_t kX917NotAKey = -13001;
constexpr int32_t kX917XorFailed = -13002;
constexpr int32_t kX917HexFailed = -13003;
constexpr int32_t kX917DesFailed = -13004;
constexpr size_t kX917HexLength = 16;

// Seconds since the epoch as a 32-bit value.
using X917Clock = uint32_t (*)();
uint32_t X917SystemClock();

// One generator step with the given time source (tlsecrGenerateX917Key uses
// the system clock).
[[nodiscard]] int32_t GenerateX917KeyWithClock(char* seed, const char* key, X917Clock clock);

// A fresh 16-digit seed (and NUL) drawn from the CSPRNG, so that a chain does
// not start from a value fixed in the binary. DRXCARD_UNKNOWN_ERROR when the
// generator fails; seed is then wiped.
[[nodiscard]] int32_t NewX917Seed(char seed[kX917HexLength + 1]);

// Session key material: four chained steps from a fresh seed, the four 8-byte
// results joined. Returns 0, a generator code, or DRXCARD_UNKNOWN_ERROR when
// the CSPRNG fails; out is wiped on failure.
[[nodiscard]] int32_t GenerateX917SessionKeyMaterial(const char* key, uint8_t out[32],
                                                     X917Clock clock = X917SystemClock);

}  // namespace tl::gsc

extern "C" {
// 1 when text is not null, at least n characters long and hexadecimal to its end.
int IsDesKey(const char* text, int n);
// One X9.17 step: seed (16 hex digits, buffer of at least 17 bytes) becomes the
// next value, 16 upper-case digits. 0, or -13000 .. -13004.
int32_t tlsecrGenerateX917Key(char* seed, const char* key);
}
