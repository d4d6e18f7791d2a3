// Preference objects of the PIN cache client: a process-wide table of 16
// slots under one mutex; a slot holds numbered entries of a fixed kind. String
// copies (PINs among them) are wiped with zeros before their memory goes.
#include <openssl/crypto.h>

#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "pincache.h"

namespace tl::drxh {
namespace {

enum class Kind : uint8_t { kDword = 1, kBool = 2, kStr = 3, kPvoid = 4 };

// The kind says which member counts. Changing the kind leaves the other members as they were, but
// Find refuses a read under a kind that is not the current one, so a stale number is not handed
// out.
struct Entry {
  uint32_t number = 0;
  Kind kind = Kind::kDword;
  uint32_t dword = 0;
  int32_t boolean = 0;
  void* pvoid = nullptr;
  std::vector<uint8_t> str;

  // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is not read
  // again. The clear keeps the capacity, so the zeroed block may serve the next value.
  void WipeStr() {
    if (!str.empty()) OPENSSL_cleanse(str.data(), str.size());
    str.clear();
  }
};

struct Slot {
  bool inUse = false;
  std::vector<Entry> entries;

  void Clear() {
    for (Entry& e : entries) e.WipeStr();
    entries.clear();
    inUse = false;
  }
};

std::mutex gTableMutex;
Slot gTable[kPreferenceObjects];

// The caller holds gTableMutex. The range is tested first, so an object number past the table is
// never used as an index.
Slot* SlotOf(uint32_t object) {
  if (object >= kPreferenceObjects || !gTable[object].inUse) return nullptr;
  return &gTable[object];
}

// The entry of the number, made at the end when missing; null when the
// object is invalid or the entry cannot be made. A new kind replaces the old
// one (a string copy is wiped).
Entry* Put(uint32_t object, uint32_t number, Kind kind) {
  Slot* slot = SlotOf(object);
  if (slot == nullptr) return nullptr;
  Entry* entry = nullptr;
  for (Entry& e : slot->entries)
    if (e.number == number) entry = &e;
  if (entry == nullptr) {
    try {
      // Growing the vector moves the entries, and a moved string hands over its buffer, so no
      // unwiped copy is left in the old block. Pointers to entries do not survive this step and
      // must not be kept after the lock is released.
      entry = &slot->entries.emplace_back();
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    entry->number = number;
  }
  // This must run before the kind changes hands: a PIN under a number that is then set as a DWORD
  // would otherwise stay in memory until the slot is cleared.
  if (entry->kind != kind) entry->WipeStr();
  entry->kind = kind;
  return entry;
}

// The entry of the number when it has the kind; else the failure.
int32_t Find(uint32_t object, uint32_t number, Kind kind, const Entry** out) {
  Slot* slot = SlotOf(object);
  if (slot == nullptr) return kZnvFailure;
  for (const Entry& e : slot->entries)
    if (e.number == number) {
      if (e.kind != kind) return kZnvFailure;
      *out = &e;
      return kZnvOk;
    }
  return kZnvFailure;
}

// The member pointer picks the field and must belong to the given kind, since nothing here checks
// that the two agree.
template <typename T>
int32_t SetValue(uint32_t object, uint32_t number, Kind kind, T Entry::*field, T value) {
  std::lock_guard<std::mutex> lock(gTableMutex);
  Entry* e = Put(object, number, kind);
  if (e == nullptr) return kZnvFailure;
  e->*field = value;
  return kZnvOk;
}

template <typename T>
int32_t GetValue(uint32_t object, uint32_t number, Kind kind, T Entry::*field, T* value) {
  if (value == nullptr) return kZnvNullPointer;
  std::lock_guard<std::mutex> lock(gTableMutex);
  const Entry* e = nullptr;
  // On failure the caller's variable is left untouched.
  if (int32_t rc = Find(object, number, kind, &e); rc != kZnvOk) return rc;
  *value = e->*field;
  return kZnvOk;
}

}  // namespace

int32_t ZNVAuthCreatePreferenceObject(uint32_t* object) {
  if (object == nullptr) return kZnvNullPointer;
  std::lock_guard<std::mutex> lock(gTableMutex);
  // The lowest free slot wins, so a destroyed object's number is soon given out again and an old
  // copy of it then names the new object.
  for (uint32_t i = 0; i < kPreferenceObjects; ++i)
    if (!gTable[i].inUse) {
      gTable[i].Clear();
      gTable[i].inUse = true;
      *object = i;
      return kZnvOk;
    }
  return kZnvNoMemory;
}

int32_t ZNVAuthDestroyPreferenceObject(uint32_t object) {
  std::lock_guard<std::mutex> lock(gTableMutex);
  Slot* slot = SlotOf(object);
  if (slot == nullptr) return kZnvFailure;
  slot->Clear();
  return kZnvOk;
}

int32_t ZNVAuthSetPreferenceDWORD(uint32_t object, uint32_t number, uint32_t value) {
  return SetValue(object, number, Kind::kDword, &Entry::dword, value);
}
int32_t ZNVAuthSetPreferenceBOOL(uint32_t object, uint32_t number, int32_t value) {
  return SetValue(object, number, Kind::kBool, &Entry::boolean, value);
}
int32_t ZNVAuthSetPreferencePVOID(uint32_t object, uint32_t number, void* value) {
  return SetValue(object, number, Kind::kPvoid, &Entry::pvoid, value);
}

int32_t ZNVAuthSetPreferenceSTR(uint32_t object, uint32_t number, const uint8_t* bytes, uint32_t length) {
  if (bytes == nullptr && length != 0) return kZnvNullPointer;
  std::lock_guard<std::mutex> lock(gTableMutex);
  Entry* e = Put(object, number, Kind::kStr);
  if (e == nullptr) return kZnvFailure;
  // Wiping comes before the assignment because a shorter value may reuse the buffer: 5 new bytes
  // over a 28-byte PIN would leave 23 old ones behind.
  e->WipeStr();
  // An empty string is a real entry: reading it succeeds with length 0, while a missing number
  // fails.
  if (length == 0) return kZnvOk;
  try {
    e->str.assign(bytes, bytes + length);
  } catch (const std::bad_alloc&) {
    // The entry stays, as an empty string; the earlier value is already gone.
    return kZnvNoMemory;
  }
  return kZnvOk;
}

int32_t ZNVAuthGetPreferenceDWORD(uint32_t object, uint32_t number, uint32_t* value) {
  return GetValue(object, number, Kind::kDword, &Entry::dword, value);
}
int32_t ZNVAuthGetPreferenceBOOL(uint32_t object, uint32_t number, int32_t* value) {
  return GetValue(object, number, Kind::kBool, &Entry::boolean, value);
}
int32_t ZNVAuthGetPreferencePVOID(uint32_t object, uint32_t number, void** value) {
  return GetValue(object, number, Kind::kPvoid, &Entry::pvoid, value);
}

int32_t ZNVAuthGetPreferenceSTR(uint32_t object, uint32_t number, uint8_t* buffer, uint32_t* length) {
  if (length == nullptr) return kZnvNullPointer;
  std::lock_guard<std::mutex> lock(gTableMutex);
  const Entry* e = nullptr;
  if (int32_t rc = Find(object, number, Kind::kStr, &e); rc != kZnvOk) return rc;
  const uint32_t size = static_cast<uint32_t>(e->str.size());
  // A null buffer works as a size query. For 9 stored bytes and room for 8, nothing is copied, the
  // length becomes 9 and the call can be repeated. An empty string needs no buffer at all.
  if (size > 0 && (buffer == nullptr || *length < size)) {
    *length = size;
    return kZnvBufferTooSmall;
  }
  if (size > 0) std::memcpy(buffer, e->str.data(), size);
  *length = size;
  return kZnvOk;
}

}  // namespace tl::drxh
