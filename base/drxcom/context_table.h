// The layer's context table: DRXCOMCONTEXT = entry index + 10, card handle
// (VirtualCardDataID) = entry index x 20 + slot. Every operation runs under
// the table mutex and copies records in or out; nobody keeps a pointer into
// the table.
#pragma once

#include <winscard.h>

#include <cstddef>
#include <cstdint>

#include "drxcom.h"

namespace tl::drxcom {

inline constexpr int kTableGrowth = 100;
inline constexpr int kSlotsPerContext = 20;
inline constexpr int kHandleBase = 10;
inline constexpr int kReaderNameBytes = 260;

// Table results.
enum TableResult : int {
  kTableOk = 100,
  kTableBadParam = 101,
  kTableBadContext = 102,
  kTableBadCard = 103,
  kTableNoMemory = 104,
  kTableNoFreeSlot = 105,
};

enum EntryState : int32_t { kFree = 0, kReserved = -1, kInUse = 1 };

struct ContextRecord {
  int32_t state = kFree;
  SCARDCONTEXT pcsc = -1;
};

struct CardSlot {
  int32_t state = kFree;
  SCARDHANDLE handle = -1;
  int32_t protocol = -1;
  char reader[kReaderNameBytes] = {};
};

[[nodiscard]] int CONTEXT_InitTable();
int CONTEXT_FreeTable();
[[nodiscard]] int CONTEXT_GetNewContext(DRXCOMCONTEXT* handle, ContextRecord* record);
[[nodiscard]] int CONTEXT_GetContext(DRXCOMCONTEXT handle, ContextRecord* record, int* index = nullptr);
[[nodiscard]] int CONTEXT_SetContext(DRXCOMCONTEXT handle, const ContextRecord& record);
[[nodiscard]] int CONTEXT_FreeContext(DRXCOMCONTEXT handle);
[[nodiscard]] int CONTEXT_GetFreeCardDataIdInContext(DRXCOMCONTEXT handle, int* slot);
// A card handle is refused (103) when it is negative, not below
// 21 x length - 1, or names a slot of another context than `handle`.
[[nodiscard]] int CONTEXT_GetCardData(DRXCOMCONTEXT handle, VirtualCardDataID card, CardSlot* slot);
[[nodiscard]] int CONTEXT_SetCardData(DRXCOMCONTEXT handle, VirtualCardDataID card, const CardSlot& slot);
VirtualCardDataID CONTEXT_GetVirtualCardDataID(int index, int slot);
int CONTEXT_GetTrueCardDataID(VirtualCardDataID card);
// Current length of the table (0 before it exists).
int ContextTableLength();

// Table result to drxcom code: 100 -> 0, 101 -> 1, 102/103 -> 3,
// 104/105 -> 4, anything else 100.
[[nodiscard]] DRXCOMRESULT TableCode(int result);

// The process's one PC/SC context for card I/O.
LONG SCardEstablishContextMacOSX(DWORD scope, LPCVOID reserved1, LPCVOID reserved2, SCARDCONTEXT* context);
LONG SCardReleaseContextMacOSX(SCARDCONTEXT context);
LONG SCardCloseContextMacOSX(SCARDCONTEXT context);

// Constant stubs kept for the layer's other platforms.
int MUTEX_RequestOwnership(const void* handle);
int MUTEX_ReleaseOwnership(const void* handle);
int LoadDynamicWtsapi32();
int IsTServicesEnabled();
int GetUniqueClientID(char* text, size_t size);

}  // namespace tl::drxcom
