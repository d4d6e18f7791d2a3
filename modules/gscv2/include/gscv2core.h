// Shared code of the GSC-IS v2 card module, compiled into every card module
// that speaks these applets (GSC-IS v2, PIV, Open Platform, the card-edge
// identifier): result codes and maps, the profile area, APDU transport,
// applet selection, the card-data cache, the module configuration and the
// card capability container. Everything here is internal to one module
// (hidden visibility); only the DRXCARD* entry points are exported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "drxcard.h"

namespace tl::gsc {

// ---- result codes and maps (codes.cpp) ------------------------------------

// Name of a DRXCARD_* code; "Unknown error code" for -20009, -20040, -20042
// and anything outside the table.
const char* DrxcardCodeName(int32_t code);
// PC/SC-layer (drxcom) result -> DRXCARD_* code.
[[nodiscard]] int32_t DRXCOMGetReturnCode(uint32_t drxcomCode);
// Status word (SW1 high) -> DRXCARD_* code.
[[nodiscard]] int32_t STATUSGetReturnCode(uint16_t statusWord);
// Tag/value-buffer result -> DRXCARD_* code.
[[nodiscard]] int32_t TLVGetReturnCode(int tlvResult);
// Diagnostic hook: looks up the code's name and emits nothing.
int32_t TraceError(const char* operation, int32_t code);

// ---- ports: the layers below, swappable by tests (ports.cpp) ---------------

struct Ports {
  // drxcomCardTransmit: a drxcom code.
  uint32_t (*transmit)(uint32_t context, uint32_t card, const uint8_t* command,
                       uint32_t length, uint8_t* answer, uint32_t* answerLength);
  // The cache facade: 0 or a facade code (-12000 .. -12004).
  int32_t (*cacheInit)();
  int32_t (*cacheEnd)();
  int32_t (*cacheLookup)(const uint8_t* cuid, uint32_t length, uint32_t kind, uint32_t* handle);
  int32_t (*cacheGet)(uint32_t id, uint32_t* handle, uint8_t* out, uint32_t* length);
  int32_t (*cacheSet)(uint32_t id, uint32_t* handle, const uint8_t* data, uint32_t length);
  int32_t (*cachePresent)(uint32_t id, uint32_t* handle);
  int32_t (*cacheFree)(uint32_t* handle);
};
// The ports in use; the module starts with the real drxcom and cache facade.
const Ports& CurrentPorts();
// Replaces the ports (tests); null restores the defaults.
void SetPorts(const Ports* ports);
// The real layers (null members where the layer is not linked).
const Ports& DefaultPorts();

// Facade codes.
constexpr int32_t kCacheNotFound = -12000;
constexpr int32_t kCacheBadHandle = -12001;
constexpr int32_t kCacheTooSmall = -12002;
constexpr int32_t kCacheClientError = -12003;
constexpr int32_t kCacheUnknownError = -12004;

// ---- profile area (profile.cpp) --------------------------------------------

enum ProfileField : int {
  kReadBlockSize = 0,
  kUpdateBlockSize = 1,
  kManufacturerLength = 2,
  kManufacturer = 3,
  kModelLength = 4,
  kModel = 5,
  kPinFieldLength = 6,
  kDefaultCertPending = 7,
  kCardManagerAidLength = 8,
  kCardManagerAid = 9,
  kCardCcc = 10,
};
constexpr uint32_t kMaxCardManagerAid = 16;
constexpr uint32_t kMaxProfileText = 255;

// Position of a profile field within the area; 0 for an index above 10.
uint32_t GetIndexOfDrxcardContext(const DRXCARDContext* ctx, int index);
// Steps 1-4 of the context set-up: clears the area, stores the block sizes
// (0 gives 100 and 150) and both texts (length 0 gives "Not Reported"; a text
// longer than 255 bytes is cut to 255).
void InitializeProfileCommon(DRXCARDContext* ctx, uint8_t readBlock, uint8_t updateBlock,
                             const char* manufacturer, uint32_t manufacturerLength,
                             const char* model, uint32_t modelLength);
// Read block size with 0 counted as 100.
uint32_t ReadBlockSize(const DRXCARDContext* ctx);
// Stores the card manager AID in fields 8 and 9 (moving field 10 along);
// refuses (false) an AID longer than 16 bytes.
bool StoreCardManagerAid(DRXCARDContext* ctx, const uint8_t* aid, uint32_t length);
// Bytes left for the parsed capability container (field 10 to the end).
uint32_t CccRoom(const DRXCARDContext* ctx);
uint8_t* CccArea(DRXCARDContext* ctx);
const uint8_t* CccArea(const DRXCARDContext* ctx);

// ---- command templates and buffers (transport.cpp) -------------------------

constexpr size_t kApduBufferSize = 260;

// A named five-byte header.
struct Template {
  uint8_t cla, ins, p1, p2, p3;
};
inline constexpr Template kSelectApplet{0x00, 0xA4, 0x04, 0x00, 0x00};
inline constexpr Template kSelectObject{0x00, 0xA4, 0x02, 0x00, 0x00};
inline constexpr Template kGetResponse{0x00, 0xC0, 0x00, 0x00, 0x00};
inline constexpr Template kGetData{0x80, 0xCA, 0x9F, 0x7F, 0x2D};
inline constexpr Template kReadBuffer{0x80, 0x52, 0x00, 0x00, 0x01};
inline constexpr Template kUpdateBuffer{0x80, 0x58, 0x00, 0x00, 0x00};
inline constexpr Template kGetProperties{0x80, 0x56, 0x00, 0x00, 0x00};
inline constexpr Template kGetAcr{0x80, 0x4C, 0x00, 0x00, 0x00};

// Overwrites secret bytes: OPENSSL_cleanse, then 0xFF, a fill the compiler
// keeps even when the memory goes right after. Null or empty: nothing.
void WipeSecret(void* data, size_t length);

// The size-query rule of every output buffer: a null buffer gets the needed
// size and 0; a buffer smaller than that gets the needed size and
// DRXCARD_BUFFERTOOSMALL; else the bytes are copied and the size set.
[[nodiscard]] int32_t AnswerBytes(const uint8_t* source, uint32_t sourceLength, uint8_t* out,
                                  uint32_t* length);

// A 260-byte command buffer and a 260-byte answer buffer, both cleansed
// (OPENSSL_cleanse) and overwritten with 0xFF when the scope ends, on every
// path; PINs and keys sent or received through them do not survive it.
class ApduBuffers {
 public:
  ApduBuffers();
  ~ApduBuffers();
  ApduBuffers(const ApduBuffers&) = delete;
  ApduBuffers& operator=(const ApduBuffers&) = delete;

  // Copies a template, sets P3 and appends data (length checked).
  [[nodiscard]] bool Build(const Template& t, uint8_t p3, const uint8_t* data, uint32_t dataLength);
  uint8_t cmd[kApduBufferSize];
  uint32_t cmdLength = 0;
  uint8_t ans[kApduBufferSize];
  uint32_t ansLength = 0;
  // The answer's status word (0 when it holds fewer than two bytes).
  uint16_t Sw() const;
  uint8_t Sw1() const { return static_cast<uint8_t>(Sw() >> 8); }
};

// One command on the context's card; 6D 00 on the first transmission makes
// it restore the remembered selection and send once more.
[[nodiscard]] int32_t SendApdu(DRXCARDContext* ctx, const uint8_t* command, uint32_t length,
                               uint8_t* answer, uint32_t* answerLength);
// drxcomCardTransmit straight, mapped.
[[nodiscard]] int32_t TransmitRaw(DRXCARDContext* ctx, const uint8_t* command, uint32_t length,
                                  uint8_t* answer, uint32_t* answerLength);
// The command in b with the 61/6C rule: 61 xx -> GET RESPONSE with P3 xx,
// 6C xx -> the header `resend` again with P3 xx, once. Leaves the final
// answer in b; the result is 0 for 90 00, else the status word's code, the
// transport code, or DRXCARD_COMMUNICATIONERROR for an answer without a
// status word.
[[nodiscard]] int32_t SendWith61And6C(DRXCARDContext* ctx, ApduBuffers* b, const Template& resend);
// One READ BUFFER (80 52 offset, data kind n) of the selected applet; the
// answer must bring exactly n bytes (DRXCARD_READFAILED otherwise). offset
// is the card offset of the first byte.
[[nodiscard]] int32_t ReadBufferBlock(DRXCARDContext* ctx, uint8_t kind, uint32_t offset, uint8_t n, uint8_t* out);
// The same for length bytes, in blocks of the read block size.
[[nodiscard]] int32_t ReadBufferBlocks(DRXCARDContext* ctx, uint8_t kind, uint32_t offset, uint32_t length,
                                       uint8_t* out);

// ---- card URLs and the capability container (ccc.cpp) --------------------

// One parsed card URL (20 bytes): present flag, then the 16 card bytes.
struct CARD_URL {
  uint32_t present;
  uint8_t rid[5];
  uint8_t appType;
  uint8_t objectId[2];
  uint8_t appId[2];
  uint8_t accessProfile;
  uint8_t pinId;
  uint8_t keyInfo[4];
};
static_assert(sizeof(CARD_URL) == 20);
static_assert(offsetof(CARD_URL, rid) == 4 && offsetof(CARD_URL, objectId) == 10 &&
              offsetof(CARD_URL, appId) == 12 && offsetof(CARD_URL, keyInfo) == 16);

// Header of the parsed container in the profile area. The two lists are
// positions (bytes from the start of the header), never pointers: the area is
// copied in and out of every call. Accessed through memcpy (the header lies at
// any byte position of the area).
struct CARD_CCC {
  uint32_t parsed[2];
  uint8_t cardId[21];
  uint8_t ccVersion;
  uint8_t grammarVersion;
  uint8_t reserved0;
  uint32_t f3Position;
  uint32_t f3Count;
  uint8_t f4;
  uint8_t dataModel;
  uint8_t aca[17];  // length byte, then up to 16 AID bytes
  uint8_t errorDetection;
  uint32_t e3Position;
  uint32_t e3Count;
  uint8_t reserved1[12];
};
static_assert(sizeof(CARD_CCC) == 80);
static_assert(offsetof(CARD_CCC, cardId) == 8 && offsetof(CARD_CCC, f3Position) == 32 &&
              offsetof(CARD_CCC, f3Count) == 36 && offsetof(CARD_CCC, f4) == 40 &&
              offsetof(CARD_CCC, dataModel) == 41 && offsetof(CARD_CCC, aca) == 42 &&
              offsetof(CARD_CCC, errorDetection) == 59 && offsetof(CARD_CCC, e3Position) == 60 &&
              offsetof(CARD_CCC, e3Count) == 64);
constexpr uint32_t kCccHeaderSize = sizeof(CARD_CCC);
constexpr uint32_t kMaxCccBuffer = 32768;

// Parses a tag buffer and a value buffer into out (room bytes); room returns
// the size used. DRXCARD_BADPARAM for null buffers, DRXCARD_BUFFERTOOSMALL
// when the record does not fit, DRXCARD_UNKNOWN_ERROR for a truncated tag
// entry or a value past the end of the value buffer.
[[nodiscard]] int32_t LoadCCCFromGSC_ISBuffer(const uint8_t* tags, uint32_t tagLength,
                                              const uint8_t* values, uint32_t valueLength,
                                              uint8_t* out, uint32_t* room);

// A read-only view of a parsed container (copies out of the area).
class CccView {
 public:
  explicit CccView(const uint8_t* area, uint32_t room);
  bool Parsed() const { return parsed_; }
  const CARD_CCC& Header() const { return header_; }
  uint32_t Count() const { return count_; }
  // Card URL by position: the F3 list, then the E3 list.
  CARD_URL Url(uint32_t index) const;

 private:
  const uint8_t* area_;
  uint32_t room_;
  CARD_CCC header_{};
  bool parsed_ = false;
  uint32_t count_ = 0;
};
CccView ContextCcc(const DRXCARDContext* ctx);

[[nodiscard]] int32_t LoadCCCFromCache(DRXCARDContext* ctx, bool force);
[[nodiscard]] int32_t ReadCCCOnCard(DRXCARDContext* ctx, uint8_t* tags, uint32_t* tagLength,
                                    uint8_t* values, uint32_t* valueLength);
[[nodiscard]] int32_t ReadCCCFromRegistry(DRXCARDContext* ctx, uint8_t* tags, uint32_t* tagLength,
                                          uint8_t* values, uint32_t* valueLength);
[[nodiscard]] int32_t WriteCCCInRegistry(DRXCARDContext* ctx, const uint8_t* tags, uint32_t tagLength,
                                         const uint8_t* values, uint32_t valueLength);

[[nodiscard]] int32_t GetCardURLFromOID(const DRXCARDContext* ctx, const uint8_t oid[2], CARD_URL* out);
[[nodiscard]] int32_t GetCardURLFromAppletAid(const DRXCARDContext* ctx, const uint8_t* aid,
                                              uint32_t length, CARD_URL* out);
[[nodiscard]] int32_t GetCardURLFromService(const DRXCARDContext* ctx, int32_t service, CARD_URL* out);
[[nodiscard]] int32_t GetNextCardURL(const DRXCARDContext* ctx, int32_t type, uint32_t* index,
                                     CARD_URL* out);
[[nodiscard]] int32_t GetPKILabelFromOID(const DRXCARDContext* ctx, const CARD_URL& url, char* text,
                                         size_t textSize);
uint8_t GetV2TagFromV1Attribute(int32_t attribute);
// The access-control applet identifier of the parsed container (F6): length
// byte capped at 16; false when absent.
bool CccAcaAid(const DRXCARDContext* ctx, uint8_t* aid, uint32_t* length);

// ---- module configuration (config.cpp, percard.cpp) ------------------------

struct AidRecord {
  uint8_t aid[256];
  uint32_t length;
};
static_assert(sizeof(AidRecord) == 260);

struct ServiceInfo {
  std::string label;
  int32_t serviceId;  // 1..24, 0 for a label outside the table
  uint8_t objectId[2];
};
struct DataModelInfo {
  uint8_t number;
  std::vector<ServiceInfo> services;
};
struct RegistryInfo {
  bool disablePinObfuscation = false;
  std::vector<AidRecord> cardManagers;
  std::vector<AidRecord> pivAids;
  std::vector<AidRecord> cccAids;
  std::vector<AidRecord> acaAids;
  std::vector<DataModelInfo> dataModels;
};

// The string table: copies text id into buffer (at most size bytes, cleared
// first) and answers its length; 0 for an unknown id or no buffer.
int LoadString(void* instance, uint32_t id, char* buffer, int size);
std::string TableString(uint32_t id);
// Service id of a data-model label (exact match), 0 when none.
int32_t ServiceIdOfLabel(const std::string& label);

void LoadRegistryInfo();
void FreeRegistryInfo();
const RegistryInfo& Config();
const DataModelInfo* DataModelOf(uint8_t number);

[[nodiscard]] int32_t GetContainerListFromRegistry(const std::string& keyPath, const char* pattern,
                                                   std::vector<AidRecord>* list);
[[nodiscard]] int32_t GetContainerFromRegistry(const std::string& keyPath, const char* name,
                                               AidRecord* record);

// Per-card key "SOFTWARE\Marrowby\Tolvane\Cards\<CUID hex>".
[[nodiscard]] int32_t PerCardKeyPath(const DRXCARDContext* ctx, std::string* path);
[[nodiscard]] int32_t ReadCardManagerContainerFromRegistry(const DRXCARDContext* ctx, AidRecord* rec);
[[nodiscard]] int32_t ReadCCCContainerFromRegistry(const DRXCARDContext* ctx, AidRecord* rec);
[[nodiscard]] int32_t ReadACAContainerFromRegistry(const DRXCARDContext* ctx, AidRecord* rec);
[[nodiscard]] int32_t WriteCardManagerContainerInRegistry(const DRXCARDContext* ctx, const AidRecord& rec);
[[nodiscard]] int32_t WriteCCCContainerInRegistry(const DRXCARDContext* ctx, const AidRecord& rec);
[[nodiscard]] int32_t WriteACAContainerInRegistry(const DRXCARDContext* ctx, const AidRecord& rec);

// ---- card-data cache (cache.cpp, localcache.cpp) ---------------------------

constexpr uint32_t CACHE_ID_FAMILY_OTHER = 0x10000;
constexpr uint32_t CACHE_ID_SELECTED_APPLET = 0x10100;
constexpr uint32_t CACHE_ID_CARD_MANAGER_AID = 0x10200;
constexpr uint32_t CACHE_ID_CARD_EDGE = 0x10400;
constexpr uint32_t CACHE_ID_APPLET_INDEX_TAGS = 0x10500;
constexpr uint32_t CACHE_ID_APPLET_INDEX_VALUES = 0x10600;
constexpr uint32_t CACHE_ID_DEFAULT_CONTAINER = 0x10700;
constexpr uint32_t CACHE_ID_PIN_CREDENTIALS = 0x10800;
constexpr uint32_t CACHE_ID_PKI_CREDENTIALS = 0x10900;
constexpr uint32_t CACHE_ID_SKI_CREDENTIALS = 0x10A00;
constexpr uint32_t CACHE_ID_STATIC_CREDENTIALS = 0x10B00;
constexpr uint32_t CACHE_ID_CM_STATE = 0x10C00;
constexpr uint32_t CACHE_ID_DISABLE_DEFAULT_CERT = 0x10D00;
constexpr uint32_t CACHE_ID_V1_SELECTED_APPLET = 0x501000;
constexpr uint32_t CACHE_ID_V1_APPLET_LIST = 0x800000;
constexpr uint32_t CACHE_ID_APPLET_DATA = 0x20000;
constexpr uint32_t CACHE_ID_CARDURL_DATA = 0x30000;

constexpr uint32_t kSubProperties = 0x100;
constexpr uint32_t kSubAppletNotFound = 0xA00;
constexpr uint32_t kSubTagBuffer = 0xB00;
constexpr uint32_t kSubValueBuffer = 0xC00;
constexpr uint32_t kSubSmSession = 0xD00;

constexpr uint32_t kDirectoryMaxBytes = 1024;  // each buffer, prefix included
constexpr uint32_t kDirectoryKeySize = 16;

enum CacheKind : uint32_t { kCardData = 0, kLoginData = 1 };

// Which of the context's handles an item lives under.
uint32_t* HandleOf(DRXCARDContext* ctx, CacheKind kind);
// Looks the handle of that kind up again from the card identifier.
void RenewHandle(DRXCARDContext* ctx, CacheKind kind);
// Looks up each handle that is still -1 (the layer starts every connection
// with -1), when the card identifier is known.
void EnsureHandles(DRXCARDContext* ctx);
// Renews the handle after -12004, -12003 or -12001.
void RenewOnError(DRXCARDContext* ctx, CacheKind kind, int32_t cacheResult);

// Card-wide items (handle -1: not found). Reads fill at most *length bytes.
[[nodiscard]] int32_t CacheReadItem(DRXCARDContext* ctx, CacheKind kind, uint32_t id, uint8_t* out,
                                    uint32_t* length);
int32_t CacheWriteItem(DRXCARDContext* ctx, CacheKind kind, uint32_t id, const uint8_t* data,
                       uint32_t length);

// An applet-index directory: the card-data items holding its tag buffer and
// its value buffer (16-byte zero-padded keys -> one-byte indexes).
struct DirectoryItems {
  uint32_t tags;
  uint32_t values;
};
inline constexpr DirectoryItems kAppletIndexDirectory{CACHE_ID_APPLET_INDEX_TAGS, CACHE_ID_APPLET_INDEX_VALUES};

// Item `item + index of key` under a directory, through the handle of kind.
// 0 with the bytes; DRXCARD_BUFFERTOOSMALL with the item's length when it is
// longer than *length; DRXCARD_BADAID when the directory, the key or the item
// is missing, the key is empty or over 16 bytes, or the cache fails.
[[nodiscard]] int32_t GetDirectoryItem(DRXCARDContext* ctx, const DirectoryItems& items, const uint8_t* key,
                                       uint32_t keyLength, uint32_t item, CacheKind kind, uint8_t* out,
                                       uint32_t* length);
// Stores it, giving a new key the smallest free index. 0, also when the
// item write itself fails; DRXCARD_BADAID for an empty key, a key over 16
// bytes or a full directory (1024 bytes, 256 indexes), which is left intact.
[[nodiscard]] int32_t SetDirectoryItem(DRXCARDContext* ctx, const DirectoryItems& items, const uint8_t* key,
                                       uint32_t keyLength, uint32_t item, CacheKind kind, const uint8_t* data,
                                       uint32_t length);

// Applet and card-URL items, keyed through the applet-index directory.
[[nodiscard]] int32_t GetCacheAppletData(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength,
                                         uint32_t base, uint32_t subId, CacheKind kind, uint8_t* out,
                                         uint32_t* length);
[[nodiscard]] int32_t SetCacheAppletData(DRXCARDContext* ctx, const uint8_t* aid, uint32_t aidLength,
                                         uint32_t base, uint32_t subId, CacheKind kind,
                                         const uint8_t* data, uint32_t length);
[[nodiscard]] int32_t GetCacheCardURLData(DRXCARDContext* ctx, const CARD_URL& url, bool withObject,
                                          uint32_t base, uint32_t subId, CacheKind kind, uint8_t* out,
                                          uint32_t* length);
[[nodiscard]] int32_t SetCacheCardURLData(DRXCARDContext* ctx, const CARD_URL& url, bool withObject,
                                          uint32_t base, uint32_t subId, CacheKind kind,
                                          const uint8_t* data, uint32_t length);
[[nodiscard]] int32_t IsCacheCardURLDataPresent(DRXCARDContext* ctx, const CARD_URL& url,
                                                bool withObject, uint32_t base, uint32_t subId,
                                                CacheKind kind);
[[nodiscard]] int32_t SearchCacheAppletData(DRXCARDContext* ctx, uint32_t base, uint32_t subId,
                                            CacheKind kind, uint8_t* key, uint32_t* keyLength,
                                            uint8_t* data, uint32_t* dataLength);
// Key of a card URL: RID, application id and, with the object, object id.
uint32_t CardURLKey(const CARD_URL& url, bool withObject, uint8_t key[9]);

// The per-call local copy of cache items. One per thread; null outside the
// entry points that make one.
struct LocalCache;
LocalCache* InitLocalCache();
void FreeLocalCache(LocalCache* cache);
LocalCache* CurrentLocalCache();
void SetCurrentLocalCache(LocalCache* cache);
// The item's data, or null.
const std::vector<uint8_t>* GetLocalCacheItem(LocalCache* cache, const uint8_t* key, uint32_t keyLength,
                                              uint32_t base, uint32_t subId, CacheKind kind);
[[nodiscard]] int32_t SetLocalCacheItem(LocalCache* cache, const uint8_t* key, uint32_t keyLength,
                                        uint32_t base, uint32_t subId, CacheKind kind,
                                        const uint8_t* data, uint32_t length);
// Makes a local copy for the length of one entry-point call.
class LocalCacheScope {
 public:
  LocalCacheScope();
  ~LocalCacheScope();
  LocalCacheScope(const LocalCacheScope&) = delete;
  LocalCacheScope& operator=(const LocalCacheScope&) = delete;

 private:
  LocalCache* previous_;
};

// ---- selection and card identity (select.cpp, cardid.cpp) ------------------

// SELECT by AID, straight on the card. With cardManager, 62 83 and 61 xx
// (then GET RESPONSE through send) tell the lock state, written to the cache
// and to state; without it 62 83 is DRXCARD_CM_LOCKED.
using ApduSender = int32_t (*)(DRXCARDContext*, const uint8_t*, uint32_t, uint8_t*, uint32_t*);
[[nodiscard]] int32_t SelectAppletWithoutCache(DRXCARDContext* ctx, const uint8_t* aid, uint32_t length,
                                               bool cardManager, uint32_t* state = nullptr,
                                               ApduSender send = SendApdu);
[[nodiscard]] int32_t SelectApplet(DRXCARDContext* ctx, const uint8_t* aid, uint32_t length,
                                   bool cardManager, bool noRefresh);
[[nodiscard]] int32_t SelectCardURLWithoutCache(DRXCARDContext* ctx, const CARD_URL& url, bool selectApplet,
                                                bool selectObject);
[[nodiscard]] int32_t SelectCardURL(DRXCARDContext* ctx, const CARD_URL& url);
[[nodiscard]] int32_t GetCardManagerAid(DRXCARDContext* ctx, uint8_t* aid, uint32_t* length);
[[nodiscard]] int32_t GetCardManagerState(DRXCARDContext* ctx, uint32_t* state);
[[nodiscard]] int32_t GetCardUIDData(DRXCARDContext* ctx, uint8_t* out, uint32_t* length);
// GET DATA of the CPLC data from the selected card manager (67 00, 61 xx and
// 6C xx followed) through send; the 42 bytes after the 9F 7F header, else
// DRXCARD_NOSN; a final status word other than 90 00 goes through map.
using StatusMapper = int32_t (*)(uint16_t);
[[nodiscard]] int32_t ReadCplcData(DRXCARDContext* ctx, uint8_t* out, uint32_t* length, ApduSender send = SendApdu,
                                   StatusMapper map = STATUSGetReturnCode);
[[nodiscard]] int32_t GetCUID(DRXCARDContext* ctx, uint8_t* out, uint32_t* length);
[[nodiscard]] int32_t RefreshCardModel(DRXCARDContext* ctx);

constexpr uint32_t kCuidLength = 10;
constexpr uint32_t kCplcLength = 42;
// The card identifier from 42 bytes of CPLC data: IC fabricator, IC type,
// IC batch identifier, IC serial number.
void CuidFromCplc(const uint8_t cplc[kCplcLength], uint8_t cuid[kCuidLength]);

// ---- access-control applet hooks used by the context set-up ---------------

// The access-control applet's AID: the per-card value "ACA", the container's
// F6 identifier, then the configured list.
[[nodiscard]] int32_t GetACAAppletAid(DRXCARDContext* ctx, uint8_t* aid, uint32_t* length);
// GET PROPERTIES of the selected applet (P1 40, falling back to P1 01).
[[nodiscard]] int32_t GetAppletProperties(DRXCARDContext* ctx, uint8_t* out, uint32_t* length);
// Walks a GET PROPERTIES answer (status word excluded): true when every item
// of 2 + length bytes lies inside it.
bool PropertiesWellFormed(const uint8_t* data, uint32_t length);
// Finds one item of a well-formed properties answer.
bool FindPropertiesItem(const uint8_t* data, uint32_t length, uint8_t tag, const uint8_t** value,
                        uint32_t* valueLength);
// The access-control applet's properties (selects it, reads and caches the
// answer); field 6 takes the PIN field length (item 30, 1..16; else 8).
[[nodiscard]] int32_t GetACAProperties(DRXCARDContext* ctx);

// Steps of DRXCARDInitialize.
[[nodiscard]] int32_t InitializeDRXCardContext(DRXCARDContext* ctx, uint8_t readBlock, uint8_t updateBlock,
                                               const char* manufacturer, uint32_t manufacturerLength,
                                               const char* model, uint32_t modelLength);

}  // namespace tl::gsc
