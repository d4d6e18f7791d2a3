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

// Stale PC/SC contexts (a pcscd restart). Every context the layer
// establishes, shared or for a wait, takes the next order number. A context
// that answers SCARD_E_NO_SERVICE or SCARD_E_SERVICE_STOPPED belongs to a
// pcscd that is gone, and so does every context established before it.
uint64_t NextContextOrder();
[[nodiscard]] bool IsServiceLost(LONG result);

// What a call on the PC/SC context `context` (an entry's copy of the shared
// context) answered. When the result shows that context gone (service lost,
// or SCARD_E_INVALID_HANDLE from a call on the context itself, not on a card
// handle) and it is still the shared context, the shared context is closed
// so that the next establish opens a new one; card handles and entries of
// the old one stay invalid. After a lost service the idle wait contexts are
// released as well. Answers `result`.
LONG NoteContextResult(SCARDCONTEXT context, LONG result, bool cardHandleCall);
// A wait context of order `order` found its service gone: the shared context
// when it is not younger, and the idle wait contexts, are closed.
void ServiceLostUpTo(uint64_t order);
// Releases the shared context and every wait context (library unload).
void ReleaseProcessContexts();

// Constant stubs kept for the layer's other platforms.
int MUTEX_RequestOwnership(const void* handle);
int MUTEX_ReleaseOwnership(const void* handle);
int LoadDynamicWtsapi32();
int IsTServicesEnabled();
int GetUniqueClientID(char* text, size_t size);

}  // namespace tl::drxcom
