// Internal interface of the card-service layer: code maps and numbering
// conversions, configuration, the card table, module binding, card
// identification, and the connection, instance and bound-module tables.
// Exported functions are in include/drxhat.h.
#pragma once

#include <stdint.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "drxcard.h"
#include "drxcom.h"
#include "drxhat.h"
#include "entries.h"
#include "tl/libload.h"

namespace tl::drxh {

// ---- result codes and numbering (codes.cpp) -------------------------------
// Where a function was called from, as a default argument: the caller's
// file, line and function (std::source_location is not in every compiler
// the tree builds with).
struct CallSite {
  const char* file;
  unsigned line;
  const char* function;
  static constexpr CallSite Here(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                                 const char* function = __builtin_FUNCTION()) {
    return {file, line, function};
  }
};

// Each map writes one trace line (libtllog module "DRXHAT", error level) when
// it gives a code other than DRXH_OK: where it was called, the lower code and
// the code it became. The trace is off unless the trace log is configured.
// Card-module, PC/SC-layer and cache-facade codes to layer codes; every value
// not in the table (a layer code passed in again among them) is DRXH_ERROR.
[[nodiscard]] int32_t DRXCodeRet(int64_t code, CallSite where = CallSite::Here());
// A layer code (-18999 to -18000) as it is, any other code through DRXCodeRet.
[[nodiscard]] int32_t AsLayerCode(int32_t code, CallSite where = CallSite::Here());
// PIN-cache results to layer codes; layer codes pass unchanged.
[[nodiscard]] int32_t DBICodeRet(int32_t code, CallSite where = CallSite::Here());
// "DRXH_ERROR" ..., "Unknown error code" for a code without a name.
const char* CodeName(int32_t code);
// The trace line of an export's result: written for a code other than
// DRXH_OK that no map of this thread traced since the last export's result
// (a code the export made itself).
void TraceError(const char* function, int32_t code, CallSite where = CallSite::Here());
// Checks the user's own folder once per process and, when it is refused,
// writes the reason to the trace log (user_folder.cpp).
void NoteUserFolder();

// Numbering conversions; a value outside a table converts to -1.
int32_t DRXHtoDRXCARDFamily(int32_t v);
int32_t DRXCARDtoDRXHFamily(int32_t v);
int32_t DRXHtoDRXCARDTypes(int32_t v);
int32_t DRXCARDtoDRXHTypes(int32_t v);
int32_t DRXHtoDRXCARDServices(int32_t v);
int32_t DRXCARDtoDRXHServices(int32_t v);
int32_t DRXHtoDRXCARDKey(int32_t v);
int32_t DRXCARDtoDRXHKey(int32_t v);
int32_t DRXHtoDRXCARDAccessRights(int32_t v);
int32_t DRXCARDtoDRXHAccessRights(int32_t v);
int32_t DRXHtoDRXCARDAttributes(int32_t v);
int32_t DRXHtoDRXCARDAuth(int32_t v);
int32_t DRXCARDtoDRXHTagType(int32_t v);
int32_t DRXCARDtoDRXHState(int32_t v);
int32_t DRXCARDtoDRXHCardManagerState(int32_t v);
int32_t DrxhToDRXCARDContainerService(int32_t v);
uint32_t DrxhatToDrxcomCardState(uint32_t v);
uint32_t DrxcomToDrxhatCardState(uint32_t v);
// Reader ownership always granted (1 for a name, 0 for none); no terminal
// services.
int RequestOwnershipForReader(const char* reader);
int ReleaseOwnershipForReader(const char* reader);
int IsTServicesEnabled();

// ---- configuration (config.cpp) -------------------------------------------
// String table ids used by the layer.
enum StringId : uint32_t {
  kIdSelectedAppletCaching = 1,
  kIdNotice = 6,
  kIdPinPadWord = 7,
  kIdCardTableKey = 10,
  kIdDllName = 11,
  kIdCardName = 12,
  kIdAtr = 13,
  kIdCardType = 14,
  kIdAtrMask = 15,
  kIdGroupName = 18,
  kIdReadersKey = 19,
  kIdMaxInstance = 20,
  kIdMaxCnx = 21,
  kIdMaxLib = 22,
  kIdSettingsKey = 24,
  kIdMaxReadSize = 41,
  kIdMaxUpdateSize = 42,
  kIdManufacturerId = 43,
  kIdCardModel = 44,
  kIdCspName = 50,
  kIdCalaisKey = 51,
  kIdCryptoProvider = 52,
  kIdCardPrefix = 61,
  kIdDefaultNamePrefix = 62,
  kIdPts = 63,
  kIdCspKey = 64,
  kIdPinPolicyKey = 71,
  kIdAllow = 72,
  kIdAlphaPinAllowed = 38,
  kIdSamePinPrevention = 56,
  kIdChooserName = 77,
  kIdDisableCancelChangePin = 79,
  kIdCardManagerList = 82,
  kIdWeakPin = 86,
  kIdMinPinLength = 87,
  kIdMaxPinLength = 88,
};
inline constexpr uint32_t kStringCount = 96;
// Copies the id's text (cut to stay terminated) and answers its length; 0
// for a null buffer, a size below 1, id 55 or an id above 95.
uint32_t LoadString(uint32_t id, char* buffer, uint32_t size);
// The id's text ("" when it has none).
std::string String(uint32_t id);
// A REG_DWORD under the settings key; DRXH_ERROR (out untouched) when
// missing or of another type.
[[nodiscard]] int32_t ReadRegistryDWordValue(uint32_t id, uint32_t* out);
// "GroupName"; buffer null: size query. DRXH_BAD_PARAM without a length.
[[nodiscard]] int32_t getOrvelleReaderGroup(char* buffer, uint32_t* length);
// Per-card discovered values under ...\Cards\<hex>.
[[nodiscard]] int32_t ReadDiscoveredDWordValue(const char* cardHex, uint32_t id, uint32_t* out);
[[nodiscard]] int32_t WriteDiscoveredDWordValue(const char* cardHex, uint32_t id, uint32_t value);
[[nodiscard]] int32_t ReadDiscoveredStringValue(const char* cardHex, uint32_t id, char* buffer, uint32_t* length);
[[nodiscard]] int32_t WriteDiscoveredStringValue(const char* cardHex, uint32_t id, const char* text,
                                                 uint32_t length);
[[nodiscard]] int32_t DeleteDiscoveredValue(const char* cardHex, uint32_t id);
// Upper-case hex of a card identifier ("" for an empty one).
std::string CardHex(const uint8_t* cuid, uint32_t length);

// A registry key closed on every path.
class RegKey {
 public:
  RegKey() = default;
  ~RegKey();
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  // tlRegOpenKeyEx / tlRegCreateKeyEx under HKEY_LOCAL_MACHINE: true on success.
  bool Open(const std::string& path);
  bool Create(const std::string& path, uint32_t* disposition = nullptr);
  const char* get() const { return key_; }

 private:
  const char* key_ = nullptr;
};

// ---- card table (cardtable.cpp) -------------------------------------------
inline constexpr uint32_t kNameField = 256;
inline constexpr uint32_t kAtrField = 33;
inline constexpr uint32_t kModuleNames = 10;

struct CardStruct {
  char keyName[kNameField] = {};
  char cardName[kNameField] = {};
  uint32_t atrLength = 0;
  uint8_t atr[kAtrField] = {};
  uint8_t atrMask[kAtrField] = {};
  uint8_t maxReadSize = 0;
  uint8_t maxUpdateSize = 0;
  char manufacturer[kNameField] = {};
  uint32_t manufacturerLength = 0;  // terminator counted
  char model[kNameField] = {};
  uint32_t modelLength = 0;
};

struct CardLibStruct {
  char keyName[kNameField] = {};
  uint32_t moduleCount = 0;
  char moduleNames[kModuleNames][kNameField] = {};
  char chooserName[kNameField] = {};
  uint32_t cardType = 0;
  std::vector<CardStruct> cards;
};

// The table; empty until built.
std::vector<CardLibStruct>& CardLibraries();
[[nodiscard]] int32_t InitCardStruct();
int32_t ReleaseCardStruct();
// Registers every card of the table with the PC/SC card database and writes
// one name per card as a multi-string into buffer (capacity *length; the
// bytes written come back). DRXH_INSUFFICIENT_BUFFER when the names do not
// fit (nothing is written past the capacity).
[[nodiscard]] int32_t IntroduceCard(DRXCOMCONTEXT context, char* buffer, uint32_t* length);
// The first card whose ATR matches under its mask, and its library; null.
const CardStruct* MatchCard(const uint8_t* atr, uint32_t length, const CardLibStruct** library);

// ---- module binding (binding.cpp) -----------------------------------------
struct ModuleEntries {
#define TL_ENTRY_FIELD(position, name) decltype(&::name) name = nullptr;
  TL_DRXCARD_ENTRY_POINTS(TL_ENTRY_FIELD)
#undef TL_ENTRY_FIELD
};

// The chooser's entry: context, drop-cached-edge flag, force-probing flag,
// out card edge, two words passed as 0 (the chooser's own signature, tljscrfs.h:
// the two flags are int).
using CardEdgeIdentifierFn = int32_t (*)(PDRXCARDContext, int32_t, int32_t, uint32_t*, uint32_t, uint32_t);
using CacheEndFn = int32_t (*)(void);

struct DRXCARDFunc {
  uint32_t cardType = UINT32_MAX;
  uint32_t moduleIndex = UINT32_MAX;
  tl::Library* library = nullptr;  // kept for good: never unbound
  ModuleEntries entries;
};

struct DRXCARDChooserFunc {
  uint32_t cardType = UINT32_MAX;
  tl::Library* library = nullptr;
  CardEdgeIdentifierFn identify = nullptr;
  CacheEndFn cacheEnd = nullptr;
};

// Binds the module of the library with this Card_Type for the card edge.
[[nodiscard]] int32_t LoadDRXCARDLibrary(uint32_t cardType, uint32_t moduleIndex, int32_t* index);
// Binds the library's chooser.
[[nodiscard]] int32_t LoadDRXCARDChooserLibrary(uint32_t cardType, int32_t* index);
void InitializeDRXCARDFunc(uint32_t index);
void InitializeDRXCARDChooserFunc(uint32_t index);

// ---- identification (identify.cpp) ----------------------------------------
[[nodiscard]] int32_t GetCardType(const uint8_t* atr, uint32_t atrLength, DRXCARDContext* context,
                                  uint32_t* cardType, uint32_t* edge, CardStruct* card, uint32_t* chooserFlag);
[[nodiscard]] int32_t RefreshCardEdge(int32_t cnx, DRXCARDContext* context, int initialise);
[[nodiscard]] int32_t SearchCardInQuenholdRegistry(const uint8_t* atr, uint32_t atrLength, char* name,
                                                   uint32_t nameSize);
[[nodiscard]] int32_t AddCardInMSCalais(DRXCOMCONTEXT context, const uint8_t* atr, uint32_t atrLength,
                                        const char* name);
[[nodiscard]] int32_t AddCspProvider(DRXCOMCONTEXT context, const char* name);
[[nodiscard]] int32_t SelectCardManager(DRXCOMCONTEXT context, char* state, const char* reader);
[[nodiscard]] int32_t VerifyAndGetDefaultCardName(DRXCOMCONTEXT context, const char* name, char* out,
                                                  uint32_t outSize);

// ---- tables (tables.cpp) --------------------------------------------------
inline constexpr uint32_t kContainerField = 40;
inline constexpr uint32_t kReaderField = 256;
inline constexpr uint32_t kMonitorSlots = 10;
inline constexpr uint32_t kTableCap = 4096;  // upper bound of a configured table size

struct DRXInstance {
  uint8_t cuid[256] = {};
  int32_t cuidLength = -1;
  DRXCOMCONTEXT context = 0;
  uint32_t references = 0;
  uint32_t readerChecked = 0;
};

struct DRXCnx {
  uint32_t cardHandle = UINT32_MAX;
  int32_t module = -1;
  int32_t instance = -1;
  uint32_t changeCounter = 0;
  uint32_t changeTag = 0;
  uint8_t container[kContainerField] = {};
  uint32_t containerLength = 0;
  uint8_t profile[DRXCARD_PROFILE_SIZE] = {};
  uint8_t cuid[256] = {};
  int32_t cuidLength = -1;
  char reader[kReaderField + 1] = {};
  uint32_t readerLength = 0;
  uint32_t dataCacheHandle = UINT32_MAX;
  uint32_t loginCacheHandle = UINT32_MAX;
  uint8_t flag = 0xFF;
  uint32_t silent = 0;
  uint32_t cacheParameter = 0;
  uint32_t protocols = 1;
  uint32_t shared = 1;
  int32_t pinPolicy[3] = {-1, -1, -1};
};

struct MonitorContext {
  int32_t context = -1;
  uint32_t ended = 0;
  uint32_t cancel = 0;
};

// The per-card change record in the cache daemon (item 1 of kind 2).
struct CardChangeRecord {
  uint32_t cardType;
  uint32_t counter;
  uint32_t connection;
  uint32_t setupCount;
  uint32_t tag;
};
static_assert(sizeof(CardChangeRecord) == 20, "change record layout");

struct Layer {
  std::atomic<bool> ready{false};  // set-up finished
  std::vector<DRXInstance> instances;
  std::vector<DRXCnx> cnx;
  std::vector<DRXCARDFunc> modules;
  std::vector<DRXCARDChooserFunc> choosers;
  void* monitorMutex = nullptr;
  MonitorContext monitors[kMonitorSlots];
  // Monitor contexts opened while every slot was taken; released by their
  // DRXHEndMonitor. The slots and this list change under monitorLock.
  std::vector<int32_t> unslottedMonitors;
  std::mutex monitorLock;
  // Connect, disconnect and every change of the tables (binding, clean-up,
  // reconnection) run under it.
  std::recursive_mutex connectLock;
};
Layer& L();

void InitializeDRXInstance(uint32_t index);
void InitializeDRXCnx(uint32_t index);
void InitDRXCARDContext(DRXCOMCONTEXT context, uint32_t card, DRXCARDContext* out);
[[nodiscard]] int32_t GetDRXCARDContext(int32_t cnx, DRXCARDContext* out);
[[nodiscard]] int32_t SetDRXCARDContext(int32_t cnx, const DRXCARDContext* in);
[[nodiscard]] int32_t SearchCnx(uint32_t handle, const char* reader, int32_t* index);
// The connection's bound module, or null.
DRXCARDFunc* ModuleOf(int32_t cnx);
[[nodiscard]] int32_t InitializeStrucTable(DRXCARDContext* context, int32_t module, const char* reader,
                                           uint32_t readerLength, uint32_t cardType, uint32_t freshCard,
                                           uint32_t protocols, int32_t* index);
void ClearUnusedStrucTable(int32_t cnx, int presenceCheck);
void ClearUnusedStrucTableByReader(int32_t spare, const char* reader, uint32_t readerLength, int presenceCheck);
// Frees one record: disconnect, drop the instance reference, reset.
void FreeCnx(int32_t cnx);
// Drops one reference of an instance (releasing its context at 0).
void DropInstance(int32_t instance);
[[nodiscard]] int32_t CheckIfCardAbsent(int32_t code, int32_t cnx);
[[nodiscard]] int32_t CardContentModified(int32_t cnx);
[[nodiscard]] int32_t CheckReadersStates(std::vector<std::pair<std::string, uint32_t>>* states);
uint32_t GetPreviousReaderState(const std::vector<std::pair<std::string, uint32_t>>& states,
                                const char* reader);
int IsPinCachingAllowed();
[[nodiscard]] int32_t InitializeSharedMemory();
// A random 32-bit value from the CSPRNG.
uint32_t RandomTag();

// ---- readers (readers.cpp) -------------------------------------------------
// A temporary PC/SC-layer context released on every path.
class TempContext {
 public:
  TempContext() { rc_ = DRXCodeRet(drxcomEstablishContext(&context_)); }
  ~TempContext() {
    if (rc_ == 0) (void)drxcomReleaseContext(context_);
  }
  TempContext(const TempContext&) = delete;
  TempContext& operator=(const TempContext&) = delete;
  int32_t rc() const { return rc_; }
  DRXCOMCONTEXT get() const { return context_; }

 private:
  DRXCOMCONTEXT context_ = 0;
  int32_t rc_;
};
// The readers of the configured group ("GroupName"; all when missing) on a
// context, as a multi-string; buffer null: the size.
[[nodiscard]] int32_t ListReaders(DRXCOMCONTEXT context, char* buffer, uint32_t* length);
// Their number; DRXH_READER_UNAVAILABLE when there is none.
[[nodiscard]] int32_t CountReaders(DRXCOMCONTEXT context, uint32_t* count);

// ---- fresh-card judgment (fresh_card.cpp) ---------------------------------
// A connect judges the card fresh (present, used by no one) and then sends
// its removal notice, which drops the PINs that every process of the user
// cached for it. The user's processes do both one at a time per reader: a
// process that connects while another does finds the card in use and leaves
// the PIN the other caches right after alone.
// The named mutex (libtlmutex, per user) of the reader: "DRXHFreshCard" and
// the first 8 bytes of the name's SHA-256 in hex; "" for an empty name or
// one longer than kReaderField.
std::string FreshCardMutexName(const char* reader);
// Holds the reader's mutex from construction (waiting up to 30 s for
// another process's connect; without it, or without the mutex, the connect
// judges the card as it stands) to Release() or destruction.
class FreshCardHold {
 public:
  explicit FreshCardHold(const char* reader);
  ~FreshCardHold() { Release(); }
  FreshCardHold(const FreshCardHold&) = delete;
  FreshCardHold& operator=(const FreshCardHold&) = delete;
  void Release();

 private:
  void* mutex_ = nullptr;
  bool taken_ = false;
};

// ---- card status and monitoring (status.cpp) -------------------------------
// The removal clean-up of a connection whose card was seen gone: the module
// learns it (DRXCARDCardRemoval; a missing entry point answers DRXH_ERROR) and
// CheckIfCardAbsent judges the answer. 0 keeps the connection, with the
// context the module left stored back, and answers `own`; removed or reset
// clears the connection; every failure comes back as a layer code.
[[nodiscard]] int32_t CardRemovalCleanup(int32_t cnx, int32_t own);
// The clean-up for the first connection on a reader seen empty; answers
// DRXH_CARD_STATE_EMPTY when there is none or the module keeps it.
[[nodiscard]] int32_t ReaderEmptied(const char* reader);

// ---- set-up and transactions (setup.cpp) ----------------------------------
// The module initialiser's and finaliser's work; Setup answers the step's
// failure and leaves the layer not ready.
int32_t Setup();
void Teardown();
[[nodiscard]] int32_t BeginTransaction(uint32_t handle);
[[nodiscard]] int32_t EndTransaction(uint32_t handle, int forgetApplet);
int msSleep(int32_t milliseconds);

// ---- PIN policy checks (policy.cpp) ----------------------------------------
// A PIN of at most two bytes, or whose successive bytes all differ by one
// step (modulo 256).
bool IsWeakPin(const uint8_t* pin, uint32_t length);
[[nodiscard]] int32_t CheckAlphaPin(int32_t cnx, DRXCARDContext* context, const uint8_t* pin, uint32_t length);
[[nodiscard]] int32_t CheckSamePin(int32_t cnx, DRXCARDContext* context, const uint8_t* oldPin, uint32_t oldLength,
                                   const uint8_t* newPin, uint32_t newLength);
[[nodiscard]] int32_t CheckPinLenAndWeak(int32_t cnx, DRXCARDContext* context, const uint8_t* pin, uint32_t length,
                                         int weakTest);
[[nodiscard]] int32_t GetPinLenAndWeak(int32_t cnx, DRXCARDContext* context, int32_t* minLength, int32_t* maxLength,
                                       int32_t* weak, uint32_t* numericOnly, uint32_t* samePinPrevention);
[[nodiscard]] int32_t GetForceChangePINatFirstUse(int32_t cnx, DRXCARDContext* context, uint32_t* flag);
int32_t DeleteDiscoveredPINPoliciesValues(int32_t cnx);

// ---- authentication (auth.cpp) and logout (logout.cpp) --------------------
// Authentication and logout drivers. Every handle is a connection handle;
// usage is the API's cache usage; the flush and retry flags change nothing.
[[nodiscard]] int32_t AuthAuthenticate(int32_t handle, int32_t usage, int32_t keyRef, const uint8_t* pin,
                                       uint32_t pinLength, int32_t promptAllowed, int32_t cacheType,
                                       int32_t flushFlag, int32_t retryFlag);
int32_t AuthFlushCache(int32_t handle, int32_t flushFlag);
int32_t AuthUpdatePinCache(int32_t handle, int32_t keyRef, const uint8_t* pin, uint32_t pinLength);
int32_t AuthIsCached(int32_t handle, int32_t usage, int32_t keyRef, int32_t* cached);
int32_t AuthLogout(int32_t handle, int32_t keyRef, int32_t usage, int32_t internal);
int32_t Logout(int32_t handle, int32_t keyRef, int32_t keepLoginData);
// Every cached PIN of the connection's card is dropped (authentication).
int32_t AuthCardRemovalNotify(int32_t cnx);
// PIN-pad reader mode switch and clock synchronisation.
int32_t DRXHSwitchReaderMode(DRXCOMCONTEXT context, int32_t card, uint32_t unused, uint32_t mode);
int32_t DRXHSynchReader(DRXCOMCONTEXT context, int32_t card);

}  // namespace tl::drxh
