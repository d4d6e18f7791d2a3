/*
 * Holds the table behind the drxcom handles and the one PC/SC context that the process shares. An
 * entry goes from free to reserved to in use and back to free, and the card slots inside it use
 * the same states. g_tableMutex guards the table and g_contextMutex the shared context; no
 * function here holds both at once. The shared context is made on first demand and dropped when
 * the service is lost, so the next establish call makes a new one. Load and unload hooks at the
 * end build the table and tear everything down.
 */
#include "context_table.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <new>
#include <vector>

#include "wait_contexts.h"

namespace tl::drxcom {
namespace {

// Entry{} is a free entry, so growing the table and resetting an entry both give entries that can
// be handed out.
struct Entry {
  int32_t state = kFree;
  uint32_t external = 0;
  SCARDCONTEXT pcsc = 0;
  CardSlot slots[kSlotsPerContext];
};

// Not recursive. The helpers Length, IndexOf and CardIndex expect the caller to hold it, and
// calling one of the locking CONTEXT_ functions under it would deadlock.
std::mutex g_tableMutex;
std::vector<Entry>* g_table = nullptr;  // ST_ContextTable; its size is g_nContextTableLen
bool g_firstUse = true;

std::mutex g_contextMutex;  // Contextmutex
SCARDCONTEXT g_hContextMacOSX = -1;
bool g_fContextMacOSXDone = false;
uint64_t g_contextOrder = 0;  // order number of the shared context
// Starts at 1, so an order of 0 is older than each number given out.
std::atomic<uint64_t> g_nextOrder{1};

int Length() { return g_table ? static_cast<int>(g_table->size()) : 0; }

// Entry index of a handle, or a table result when the handle is out of range.
int IndexOf(DRXCOMCONTEXT handle, int* index) {
  // A negative handle ends up as DRXCOM_INVALID_HANDLE, one outside the table as DRXCOM_BAD_PARAM.
  // Without a table Length() is 0, so no handle passes and callers never follow a null g_table.
  if (handle < 0) return kTableBadContext;
  if (handle < kHandleBase || handle - kHandleBase >= Length()) return kTableBadParam;
  *index = handle - kHandleBase;
  return kTableOk;
}

void Reserve(Entry& e) {
  e = Entry{};
  e.state = kReserved;
  // Marks that no PC/SC context belongs to the entry yet.
  e.pcsc = -1;
}

int CardIndex(DRXCOMCONTEXT handle, VirtualCardDataID card, int* index, int* slot) {
  int rc = IndexOf(handle, index);
  if (rc != kTableOk) return rc;
  // Negative handles are refused before the division, which rounds toward zero and could take -1
  // for a card of context 0.
  if (card < 0 || card >= (kSlotsPerContext + 1) * Length() - 1) return kTableBadCard;
  // A card handle names a slot of exactly one context.
  if (card / kSlotsPerContext != *index) return kTableBadCard;
  *slot = CONTEXT_GetTrueCardDataID(card);
  return kTableOk;
}

}  // namespace

// Can be called again at no cost, as each lookup does. The table is published only once it has its
// entries, so other threads find either none or a complete one.
int CONTEXT_InitTable() {
  std::lock_guard lock(g_tableMutex);
  if (g_table != nullptr) return kTableOk;
  auto* table = new (std::nothrow) std::vector<Entry>();
  if (table == nullptr) return kTableNoMemory;
  // resize can throw although the new above cannot; the exception is caught so that it does not
  // leave through the C functions.
  try {
    table->resize(kTableGrowth);
  } catch (const std::bad_alloc&) {
    delete table;
    return kTableNoMemory;
  }
  g_table = table;
  g_firstUse = false;
  return kTableOk;
}

// Afterwards the old handles are out of range until CONTEXT_InitTable builds a new, empty table.
int CONTEXT_FreeTable() {
  std::lock_guard lock(g_tableMutex);
  delete g_table;
  g_table = nullptr;
  g_firstUse = true;
  return kTableOk;
}

int CONTEXT_GetNewContext(DRXCOMCONTEXT* handle, ContextRecord* record) {
  if (handle == nullptr || record == nullptr) return kTableBadParam;
  std::lock_guard lock(g_tableMutex);
  if (g_table == nullptr) return kTableNoMemory;
  int index = -1;
  // Takes the lowest free entry, so the number of a released handle may soon name a new context.
  for (int i = 0; i < Length(); ++i) {
    if ((*g_table)[i].state == kFree) {
      index = i;
      break;
    }
  }
  if (index < 0) {  // every entry taken: grow by 100, old entries kept
    index = Length();
    try {
      // Growing may move the entries, so no pointer into the table may outlive the lock. That is
      // why records and slots are copied out to callers.
      g_table->resize(g_table->size() + kTableGrowth);
    } catch (const std::bad_alloc&) {
      return kTableNoMemory;
    }
  }
  Reserve((*g_table)[index]);
  *handle = index + kHandleBase;
  *record = ContextRecord{kReserved, -1};
  return kTableOk;
}

int CONTEXT_GetContext(DRXCOMCONTEXT handle, ContextRecord* record, int* index) {
  std::lock_guard lock(g_tableMutex);
  int i = 0;
  int rc = IndexOf(handle, &i);
  if (rc != kTableOk) return rc;
  if (record == nullptr) return kTableBadParam;
  const Entry& e = (*g_table)[i];
  // A reserved entry is refused as well, since its PC/SC context is not set yet.
  if (e.state != kInUse) return kTableBadContext;
  *record = ContextRecord{e.state, e.pcsc};
  if (index) *index = i;
  return kTableOk;
}

int CONTEXT_SetContext(DRXCOMCONTEXT handle, const ContextRecord& record) {
  std::lock_guard lock(g_tableMutex);
  int i = 0;
  int rc = IndexOf(handle, &i);
  if (rc != kTableOk) return rc;
  Entry& e = (*g_table)[i];
  // Accepts a reserved entry as well as one in use; this is the step that turns the first into the
  // second.
  if (e.state == kFree) return kTableBadContext;
  e.state = record.state;
  e.pcsc = record.pcsc;
  return kTableOk;
}

int CONTEXT_FreeContext(DRXCOMCONTEXT handle) {
  std::lock_guard lock(g_tableMutex);
  int i = 0;
  int rc = IndexOf(handle, &i);
  if (rc != kTableOk) return rc;
  Entry& e = (*g_table)[i];
  if (e.state == kFree) return kTableBadContext;
  e = Entry{};  // its card slots go with it, without a disconnect
  return kTableOk;
}

// Finds and reserves a slot under one lock, so two threads cannot get the same one. Unlike the
// context table, the slots do not grow: when all are taken, *slot is -1 and the result says so.
int CONTEXT_GetFreeCardDataIdInContext(DRXCOMCONTEXT handle, int* slot) {
  if (slot == nullptr) return kTableBadParam;
  std::lock_guard lock(g_tableMutex);
  int i = 0;
  int rc = IndexOf(handle, &i);
  if (rc != kTableOk) return rc;
  Entry& e = (*g_table)[i];
  if (e.state != kInUse) return kTableBadContext;
  for (int s = 0; s < kSlotsPerContext; ++s) {
    if (e.slots[s].state == kFree) {
      e.slots[s].state = kReserved;
      e.slots[s].handle = -1;
      *slot = s;
      return kTableOk;
    }
  }
  *slot = -1;
  return kTableNoFreeSlot;
}

int CONTEXT_GetCardData(DRXCOMCONTEXT handle, VirtualCardDataID card, CardSlot* slot) {
  if (slot == nullptr) return kTableBadParam;
  std::lock_guard lock(g_tableMutex);
  int i = 0, s = 0;
  int rc = CardIndex(handle, card, &i, &s);
  if (rc != kTableOk) return rc;
  const Entry& e = (*g_table)[i];
  if (e.state != kInUse) return kTableBadContext;
  // A reserved slot has no card connected yet, so only a slot in use is copied out.
  if (e.slots[s].state != kInUse) return kTableBadCard;
  *slot = e.slots[s];
  return kTableOk;
}

int CONTEXT_SetCardData(DRXCOMCONTEXT handle, VirtualCardDataID card, const CardSlot& slot) {
  std::lock_guard lock(g_tableMutex);
  int i = 0, s = 0;
  int rc = CardIndex(handle, card, &i, &s);
  if (rc != kTableOk) return rc;
  Entry& e = (*g_table)[i];
  if (e.state != kInUse) return kTableBadContext;
  // The slot has to be reserved first. The whole slot is replaced, state included, so storing one
  // whose state is kFree gives it back.
  if (e.slots[s].state == kFree) return kTableBadCard;
  e.slots[s] = slot;
  return kTableOk;
}

// With 10 slots per context, index 2 and slot 3 would give 23; 23 / 10 leads back to the context
// and 23 % 10 to the slot. CardIndex relies on this.
VirtualCardDataID CONTEXT_GetVirtualCardDataID(int index, int slot) { return index * kSlotsPerContext + slot; }

int CONTEXT_GetTrueCardDataID(VirtualCardDataID card) { return card % kSlotsPerContext; }

int ContextTableLength() {
  std::lock_guard lock(g_tableMutex);
  return Length();
}

// A bad context and a bad card look the same to the caller, and so do a full context and a failed
// allocation.
DRXCOMRESULT TableCode(int result) {
  switch (result) {
    case kTableOk: return DRXCOM_SUCCESS;
    case kTableBadParam: return DRXCOM_BAD_PARAM;
    case kTableBadContext:
    case kTableBadCard: return DRXCOM_INVALID_HANDLE;
    case kTableNoMemory:
    case kTableNoFreeSlot: return DRXCOM_NO_MEMORY;
    default: return DRXCOM_PCSC_ERROR;
  }
}

// The lock stays held during the PC/SC call, so threads arriving together wait and share one
// context. The arguments count only for the call that creates it. After a failure the flag stays
// false and the next call tries again.
LONG SCardEstablishContextMacOSX(DWORD scope, LPCVOID reserved1, LPCVOID reserved2, SCARDCONTEXT* context) {
  if (context == nullptr) return SCARD_E_INVALID_PARAMETER;
  std::lock_guard lock(g_contextMutex);
  if (!g_fContextMacOSXDone) {
    SCARDCONTEXT fresh = -1;
    // Taken before the call, so the number tells when the attempt began, not when it ended.
    const uint64_t order = NextContextOrder();
    LONG rv = SCardEstablishContext(scope, reserved1, reserved2, &fresh);
    if (rv != SCARD_S_SUCCESS) return rv;
    g_hContextMacOSX = fresh;
    g_contextOrder = order;
    g_fContextMacOSXDone = true;
  }
  *context = g_hContextMacOSX;
  return SCARD_S_SUCCESS;
}

// Does nothing, because others may still use the shared context; SCardCloseContextMacOSX is what
// releases it.
LONG SCardReleaseContextMacOSX(SCARDCONTEXT) { return SCARD_S_SUCCESS; }

LONG SCardCloseContextMacOSX(SCARDCONTEXT) {
  SCARDCONTEXT old;
  {
    std::lock_guard lock(g_contextMutex);
    // Cleared under the lock but released outside it, so a slow PC/SC call does not hold up other
    // threads. The argument is ignored.
    old = g_hContextMacOSX;
    g_hContextMacOSX = -1;
    g_fContextMacOSXDone = false;
  }
  return SCardReleaseContext(old);
}

uint64_t NextContextOrder() { return g_nextOrder.fetch_add(1); }

bool IsServiceLost(LONG result) { return result == SCARD_E_NO_SERVICE || result == SCARD_E_SERVICE_STOPPED; }

// Passes the result through unchanged on each path, so calls can be wrapped in it. Its side effect
// is to drop the shared context when the result shows that it is dead.
LONG NoteContextResult(SCARDCONTEXT context, LONG result, bool cardHandleCall) {
  const bool lost = IsServiceLost(result);
  // On a card handle call an invalid handle speaks of the card, not of the context, so only a lost
  // service counts there.
  if (!lost && (cardHandleCall || result != SCARD_E_INVALID_HANDLE)) return result;
  {
    std::lock_guard lock(g_contextMutex);
    // An older context may fail long after the shared one was replaced.
    if (!g_fContextMacOSXDone || g_hContextMacOSX != context) return result;
    // Comparing and clearing under one lock lets a single thread reach the release below, even
    // when several see the same failure.
    g_hContextMacOSX = -1;
    g_fContextMacOSXDone = false;
  }
  SCardReleaseContext(context);
  // An invalid handle concerns this context alone, so the wait contexts go only when the service
  // itself is lost.
  if (lost) DropIdleWaitContexts();
  return result;
}

void ServiceLostUpTo(uint64_t order) {
  SCARDCONTEXT stale = -1;
  {
    std::lock_guard lock(g_contextMutex);
    // Spares a context made after the failing one. With a shared order of 5, a loss reported for 7
    // drops it, while one reported for 4 leaves it alone.
    if (g_fContextMacOSXDone && g_contextOrder <= order) {
      stale = g_hContextMacOSX;
      g_hContextMacOSX = -1;
      g_fContextMacOSXDone = false;
    }
  }
  if (stale != -1) SCardReleaseContext(stale);
  DropIdleWaitContexts();
}

void ReleaseProcessContexts() {
  ReleaseWaitContexts();
  bool established;
  {
    std::lock_guard lock(g_contextMutex);
    established = g_fContextMacOSXDone;
  }
  // Without this check the close call would pass -1 to PC/SC when no context was ever made.
  if (established) SCardCloseContextMacOSX(-1);
}

// No lock is taken here or in the release: the answer depends only on whether the pointer is null,
// so the pair gives no mutual exclusion.
int MUTEX_RequestOwnership(const void* handle) { return handle ? 200 : 201; }
int MUTEX_ReleaseOwnership(const void* handle) { return handle ? 200 : 201; }
int LoadDynamicWtsapi32() { return 0; }
int IsTServicesEnabled() { return 0; }

int GetUniqueClientID(char* text, size_t size) {
  // The text is cut to fit size, and the result is 1 even when nothing was written.
  if (text != nullptr && size > 0) std::snprintf(text, size, "UCID-%d", static_cast<int>(getpid()));
  return 1;
}

// _drxcom_init / _drxcom_fini
__attribute__((constructor)) static void DrxcomInit() { (void)CONTEXT_InitTable(); }
// Runs at unload: the PC/SC contexts are released first, then the table that refers to them.
__attribute__((destructor)) static void DrxcomFini() {
  ReleaseProcessContexts();
  CONTEXT_FreeTable();
}

}  // namespace tl::drxcom
