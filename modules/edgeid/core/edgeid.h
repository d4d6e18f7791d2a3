// The card-edge identifier's own code (namespace tl::edge). Functions that
// share a name with tl_gscv2core's (tl::gsc) behave as this module needs:
// its SELECT records the selection for both module families, its status-word
// map reads 6D 00 as a communication error (the identification relies on
// it), and its card manager comes from the list built at the first call.
// What behaves the same is called from tl_gscv2core.
#pragma once

#include <cstdint>
#include <cstdarg>

#include "drxcard.h"
#include "gscv2core.h"
#include "tlregistry.h"

namespace tl::edge {

// ---- string, pointer-array and AID buffer classes (cstring.cpp, ptrarray.cpp, aid.cpp)

// String table ids (registry key and value names, below HKEY_LOCAL_MACHINE).
enum StringId : uint32_t {
  kIdCardKey = 9000,          // per-card key, %s = card identifier in hex
  kIdAcaList = 9001,
  kIdValueName = 9002,        // "Value %d"
  kIdCccList = 9003,
  kIdCardManagerList = 9004,
  kIdPivList = 9005,
  kIdCm = 9006,
  kIdAca = 9007,
  kIdCcc = 9008,
  kIdAidPiv = 9009,
  kIdCccBufferTag = 9010,
  kIdCccBufferValue = 9011,
  kIdCardEdgeKey = 9012,
  kIdDefaultCardEdge = 9013,
};

// A text of at most 260 characters in a fixed buffer (no heap).
class CString {
 public:
  static constexpr int kMaxLength = 260;

  CString();
  // Empty when the text is null or 261 characters or longer.
  explicit CString(const char* text);
  CString(const CString& other) = default;
  CString& operator=(const CString& other);

  // Null clears; a longer text is cut at 260 characters.
  void SetString(const char* text);
  char* GetBuffer(int size);
  void ReleaseBuffer() {}
  int GetLength() const;
  const char* Text() const { return buffer_; }
  // Ids 9000 to 9013 replace the content; any other id leaves it.
  void LoadString(uint32_t id);
  // printf into the string, cut at 260 characters.
  void Format(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // The text of the id with its one %d (or %s) replaced by the argument.
  void Format(uint32_t id, unsigned long number);
  void Format(uint32_t id, const CString& text);

 private:
  void Substitute(uint32_t id, const char* conversion, const char* argument);
  char buffer_[kMaxLength + 1];
};

// A growable array of pointers; owns its slot array, not what the slots
// point to.
class CPtrArray {
 public:
  CPtrArray() = default;
  ~CPtrArray();
  CPtrArray(const CPtrArray&) = delete;
  CPtrArray& operator=(const CPtrArray&) = delete;

  // New size; grow-by -1 keeps the stored one (0 = automatic steps).
  // False when memory runs out (the array is unchanged).
  bool SetSize(int newSize, int growBy = -1);
  int GetSize() const { return size_; }
  int GetUpperBound() const { return size_ - 1; }
  void** GetData() { return data_; }
  int GetCapacity() const { return capacity_; }
  // Null for an index outside 0 .. size - 1.
  void* GetAt(int index) const;
  void* operator[](int index) const { return GetAt(index); }
  // Index inside the array.
  void SetAt(int index, void* p) { data_[index] = p; }
  void*& ElementAt(int index) { return data_[index]; }
  void SetAtGrow(int index, void* p);
  // The new slot's index; -1 when memory runs out.
  int Add(void* p);
  int Append(const CPtrArray& other);
  void Copy(const CPtrArray& other);
  void InsertAt(int index, void* p, int count = 1);
  void InsertAt(int index, const CPtrArray& other);
  void RemoveAt(int index, int count = 1);
  void RemoveAll();
  void FreeExtra();
  int GetIndex(const void* p) const;

 private:
  void** data_ = nullptr;
  int size_ = 0;
  int capacity_ = 0;
  int growBy_ = 0;
};

// An owned buffer of AID bytes (empty: no bytes, length 0). Released with
// the buffer.
class CAid {
 public:
  CAid() = default;
  ~CAid() { Free(); }
  CAid(const CAid&) = delete;
  CAid& operator=(const CAid&) = delete;

  // Replaces the bytes; an allocation failure leaves the buffer empty.
  void Copy(const uint8_t* bytes, uint32_t length);
  void Free();
  bool Empty() const { return length_ == 0; }
  const uint8_t* Bytes() const { return bytes_; }
  uint32_t Length() const { return length_; }

 private:
  uint8_t* bytes_ = nullptr;
  uint32_t length_ = 0;
};

// AIDs taken from the cache or the per-card registry (which any local user
// can write) are used only with 1 to 16 bytes.
constexpr uint32_t kMaxAid = 16;
inline bool PlausibleAid(uint32_t length) { return length >= 1 && length <= kMaxAid; }

// ---- per-card registry values and the card manager list (percard.cpp, cmlist.cpp)

// Applet kinds: the configured lists (0-3) and the per-card value names.
enum AppletType : int {
  kAca = 0,
  kCcc = 1,
  kCardManager = 2,
  kPiv = 3,
  kCccTagBuffer = 4,
  kCccValueBuffer = 5,
};

enum Edge : uint32_t { kEdgeV1 = 0, kEdgeV2 = 1, kEdgePiv = 2 };

// "Software\Marrowby\Tolvane\Cards\<CUID hex>"; false on failure.
bool GetCardRegistryPath(const uint8_t* cuid, uint32_t length, CString* path);
// True when a readable record (a known CardEdge text) exists.
bool FindVersionInRegistry(const uint8_t* cuid, uint32_t length, uint32_t* edge, uint32_t* cmLocked,
                           uint32_t* profilePresent);
// "v1", "v2", "piv" in any case: 0; else DRXCARD_UNKNOWN_ERROR.
[[nodiscard]] int32_t GetAppletVersionFromString(const char* text, uint32_t* edge);
[[nodiscard]] int32_t SetCardEdgeValueInReg(const CString& path, uint32_t edge);
int32_t UpdateBooleanValueInRegistry(const uint8_t* cuid, uint32_t length, const char* name, uint32_t value);
// 0 when the per-card key exists (an AID value of 1..16 bytes read into aid,
// else aid unchanged); DRXCARD_UNKNOWN_ERROR otherwise.
[[nodiscard]] int32_t GetCardAidFromRegistry(const uint8_t* cuid, uint32_t length, CAid* aid, AppletType kind);
int32_t SetCardAidFromRegistry(const uint8_t* cuid, uint32_t length, const CAid& aid, AppletType kind);
// The key with all its subkeys.
int32_t DeleteCardKey(const uint8_t* cuid, uint32_t length);
// The key alone (refused while it has subkeys); always DRXCARD_UNKNOWN_ERROR.
int32_t SetUnknownCard(const uint8_t* cuid, uint32_t length);
uint32_t GetDefaultCardEdgeFromRegistry();
// One REG_BINARY value into aid: the registry's result; a value of another
// type leaves aid unchanged and gives 0.
int32_t ReadAid(HKEY key, const char* name, CAid* aid);

// Builds the card manager list once per process (later callers wait);
// 0, or DRXCARD_UNKNOWN_ERROR when the list key cannot be opened.
int32_t InitializeCardManagerList();
void FreeCardManagerList();
// Frees the list and lets the next identification build it again (tests).
void ForgetCardManagerList();
// The list (entries are CAid*); built by InitializeCardManagerList.
const CPtrArray& CardManagerList();

// ---- shared cache items (cacheitems.cpp)

void V2StoreSelectedApplet(DRXCARDContext* ctx, const uint8_t* aid, uint32_t length);
void V1StoreSelectedApplet(DRXCARDContext* ctx, const uint8_t* aid, uint32_t length);
// The applet list the v1 module starts from: the card manager (kind 06) and,
// when it holds bytes, the access-control applet (kind 03).
void WriteV1AppletListInCache(DRXCARDContext* ctx, const CAid& cardManager, const CAid& aca);

// ---- APDU exchange, selection and card identifier (exchange.cpp, cardid.cpp)

// Status word -> DRXCARD_* code (6D 00 is a communication error here).
[[nodiscard]] int32_t STATUSGetReturnCode(uint16_t statusWord);
// One command; a first answer 6D 00 restores the remembered selection and
// sends once more. 0 whenever the card answered.
[[nodiscard]] int32_t SendApdu(DRXCARDContext* ctx, const uint8_t* command, uint32_t length, uint8_t* answer,
                               uint32_t* answerLength);
// How a 6C xx answer is resent: the header with P3 = xx, or the whole
// command with its last byte (the length asked for) = xx.
enum class Resend { kHeaderLe, kLastByte };
// Sends b's command; 61 xx is followed by GET RESPONSE xx, 6C xx by the
// resend, once (followedUp tells). The final answer stays in b; 0 when the
// card answered (whatever the status word), else the transmission result.
[[nodiscard]] int32_t SendFollowingUp(DRXCARDContext* ctx, tl::gsc::ApduBuffers* b, Resend resend,
                                      bool* followedUp = nullptr);
[[nodiscard]] int32_t SelectAppletWithoutCache(DRXCARDContext* ctx, const uint8_t* aid, uint32_t length, bool check);
[[nodiscard]] int32_t SelectApplet(DRXCARDContext* ctx, const uint8_t* aid, uint32_t length, bool check);
[[nodiscard]] int32_t GetCardManagerAid(DRXCARDContext* ctx, uint8_t* aid, uint32_t* length);
[[nodiscard]] int32_t GetCardUIDData(DRXCARDContext* ctx, uint8_t* out, uint32_t* length);
[[nodiscard]] int32_t GetCUID(DRXCARDContext* ctx, uint8_t* out, uint32_t* length);

// ---- applet probing (probe.cpp, aca.cpp, ccc.cpp)

// Selects the first AID of the kind's configured list that answers.
[[nodiscard]] int32_t SelectAnyAid(DRXCARDContext* ctx, int kind, CAid* found);
// SELECT; with check, a locked card manager (cache state 2) gives
// DRXCARD_CM_LOCKED.
[[nodiscard]] int32_t MySelectApplet(DRXCARDContext* ctx, const uint8_t* aid, uint32_t length, bool check);
[[nodiscard]] int32_t GetACAAppletAidFromCCC(const DRXCARDContext* ctx, CAid* aca);
// Edge 1 when the access-control applet's property 25 is nonzero or
// missing, else 0 (also when its properties cannot be read); always 0.
int32_t DetectV1orV2CardEdge(DRXCARDContext* ctx, const CAid& aca, uint32_t* edge);
constexpr int kAcaOutputs = 16;
// The access-control applet's properties: outputs[i] is output i + 1 (null
// skipped); tag 23 into buffer (its length in/out, null: skipped).
[[nodiscard]] int32_t GetACAProperties(DRXCARDContext* ctx, const uint8_t* aid, uint32_t length,
                                       int* const outputs[kAcaOutputs], uint8_t* buffer, uint32_t* bufferLength,
                                       bool selected);
[[nodiscard]] int32_t ReadCCCOnCard(DRXCARDContext* ctx, const uint8_t* aid, uint32_t length, uint8_t* tags,
                                    uint32_t* tagLength, uint8_t* values, uint32_t* valueLength);
[[nodiscard]] int32_t LoadCCCFromCacheEx(DRXCARDContext* ctx, const CAid& ccc, CAid* tags, CAid* values);

// ---- identification (identify.cpp)

[[nodiscard]] int32_t CardEdgeIdentifier(DRXCARDContext* ctx, bool dropCache, bool forceProbe, uint32_t* edge);

}  // namespace tl::edge
