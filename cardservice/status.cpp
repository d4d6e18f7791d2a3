// Card status and monitoring: whether a connection's or a reader's card is
// there, the monitor contexts with their ten slots, the blocking waits (one
// reader against its first reading, one reader against a wanted state,
// several readers against the caller's states), their cancel through
// "MonitorMutex", and the half-second clock. The waits block inside the
// PC/SC layer on PC/SC contexts of their own, so card I/O of other threads
// goes on meanwhile.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "layer.h"
#include "pinpad.h"
#include "tlmutex.h"

static_assert(sizeof(DRXH_READERSTATE) == sizeof(DRXCOM_READERSTATE), "reader-state records");
static_assert(offsetof(DRXH_READERSTATE, rgbAtr) == offsetof(DRXCOM_READERSTATE, rgbAtr), "reader-state records");
static_assert(DRXH_ATR_BYTES == DRXCOM_ATR_BYTES, "reader-state records");

namespace tl::drxh {
namespace {

constexpr uint32_t kStatusNameLimit = 254;  // reader names of the status calls
constexpr int32_t kRetryPauseMs = 750;      // between two rounds of DRXHMonitor after a failure
constexpr uint32_t kCancelMutexWaitMs = 5000;
constexpr int32_t kCancelDelayMs = 20;
constexpr uint32_t kNoTimeLimit = 0xFFFFFFFFu;

// The two states a wait tells apart; kNeither for any other reading.
enum class Reduced { kNeither, kEmpty, kPresent };

bool EmptyOrMute(uint32_t state) { return (state & DRXCOM_STATE_BITS & (DRXCOM_STATE_EMPTY | DRXCOM_STATE_MUTE)) != 0; }
bool Present(uint32_t state) { return (state & DRXCOM_STATE_BITS & DRXCOM_STATE_PRESENT) != 0; }

// A mute card counts as no card.
Reduced Reduce(uint32_t state) {
  if ((state & DRXCOM_STATE_BITS & DRXCOM_STATE_MUTE) != 0) return Reduced::kEmpty;
  if (Present(state)) return Reduced::kPresent;
  if ((state & DRXCOM_STATE_BITS & DRXCOM_STATE_EMPTY) != 0) return Reduced::kEmpty;
  return Reduced::kNeither;
}

// "MonitorMutex", taken for a scope; a wait that does not take it (time-out
// or no mutex) lets the caller go on without it.
class MonitorMutexHold {
 public:
  explicit MonitorMutexHold(uint32_t timeoutMs) {
    taken_ = L().monitorMutex != nullptr && WaitForSingleObject(L().monitorMutex, timeoutMs) == TL_WAIT_TAKEN;
  }
  ~MonitorMutexHold() { Release(); }
  MonitorMutexHold(const MonitorMutexHold&) = delete;
  MonitorMutexHold& operator=(const MonitorMutexHold&) = delete;
  void Release() {
    if (taken_) (void)ReleaseMutex(L().monitorMutex);
    taken_ = false;
  }

 private:
  bool taken_ = false;
};

// A reader name of the caller as a text: at most `limit` bytes, cut at the
// first zero byte; empty when it is longer.
bool ReaderText(const char* name, uint32_t length, uint32_t limit, std::string* out) {
  if (length > limit) return false;
  out->assign(name, strnlen(name, length));
  return true;
}

// Whether the connection's card is there: 0, or the PC/SC layer's answer
// mapped.
int32_t CardPresence(DRXHCnxHandle handle, int32_t* cnx) {
  if (int32_t rc = SearchCnx(handle, nullptr, cnx); rc != 0) return rc;
  DRXCARDContext dc;
  if (int32_t rc = GetDRXCARDContext(*cnx, &dc); rc != 0) return rc;
  return DRXCodeRet(drxcomCardIsPresent(static_cast<DRXCOMCONTEXT>(dc.contextHandle),
                                        static_cast<VirtualCardDataID>(dc.cardHandle)));
}

int32_t StatusByHandle(DRXHCnxHandle handle, uint8_t* atr, uint32_t* atrLength) {
  int32_t cnx = -1;
  if (int32_t rc = CardPresence(handle, &cnx); rc != 0) return cnx < 0 ? rc : CheckIfCardAbsent(rc, cnx);
  if (atrLength == nullptr) return DRXH_OK;
  DRXCARDContext dc;
  if (int32_t rc = GetDRXCARDContext(cnx, &dc); rc != 0) return rc;
  return DRXCodeRet(drxcomCardGetATR(static_cast<DRXCOMCONTEXT>(dc.contextHandle),
                                     static_cast<VirtualCardDataID>(dc.cardHandle), atr, atrLength));
}

int32_t StatusByReader(const char* name, uint32_t length) {
  TempContext context;
  if (context.rc() != 0) return context.rc();
  std::string reader;
  if (name == nullptr || !ReaderText(name, length, kStatusNameLimit, &reader)) return DRXH_BAD_PARAM;
  uint32_t state = DRXCOM_STATE_UNAWARE;  // answered at once
  if (uint32_t rc = drxcomGetCardState(context.get(), -1, reader.c_str(), &state); rc != 0) return DRXCodeRet(rc);
  if (EmptyOrMute(state)) return ReaderEmptied(reader.c_str());
  if (Present(state)) return DRXH_CARD_STATE_PRESENT;
  const uint32_t bits = state & DRXCOM_STATE_BITS;
  if (bits == 0 || (bits & (DRXCOM_STATE_IGNORE | DRXCOM_STATE_UNKNOWN | DRXCOM_STATE_UNAVAILABLE |
                            DRXCOM_STATE_UNPOWERED)) != 0)
    return DRXH_ERROR;
  return DRXH_OK;
}

int32_t WaitCardStatus(DRXHCnxHandle handle, int32_t monitor, const char* name, uint32_t length, int32_t timeout) {
  MonitorMutexHold hold(kNoTimeLimit);
  if (monitor == -1) return DRXH_BAD_PARAM;
  if (handle != DRXH_NO_CONNECTION) {
    hold.Release();
    int32_t cnx = -1;
    return CardPresence(handle, &cnx);
  }
  std::string reader;
  if (name == nullptr || !ReaderText(name, length, kStatusNameLimit, &reader)) return DRXH_BAD_PARAM;
  // The first reading, under the mutex: a cancel waits for it and so reaches
  // the blocking wait that follows.
  uint32_t state = DRXCOM_STATE_UNAWARE;
  if (uint32_t rc = drxcomGetCardState(monitor, timeout, reader.c_str(), &state); rc != 0) return DRXCodeRet(rc);
  hold.Release();
  const bool wasEmpty = EmptyOrMute(state);
  for (;;) {
    if (uint32_t rc = drxcomGetCardState(monitor, timeout, reader.c_str(), &state); rc != 0) return DRXCodeRet(rc);
    if (EmptyOrMute(state) && !wasEmpty) return ReaderEmptied(reader.c_str());
    // Only a card seen present counts as arrived: a reader that went away
    // (unknown, unavailable) is no card.
    if (Present(state) && !EmptyOrMute(state) && wasEmpty) return DRXH_CARD_STATE_PRESENT;
  }
}

int32_t Monitor(DRXHCnxHandle handle, int32_t monitor, const char* name, uint32_t length, uint32_t wanted,
                int32_t timeout) {
  Reduced target = Reduced::kNeither;
  if (wanted == 1 || wanted == DRXCOM_STATE_EMPTY) target = Reduced::kEmpty;
  if (wanted == 2 || wanted == DRXCOM_STATE_PRESENT) target = Reduced::kPresent;
  if (monitor == -1 || target == Reduced::kNeither) return DRXH_BAD_PARAM;
  std::string reader;
  if (name != nullptr) {
    if (!ReaderText(name, length, kReaderField, &reader)) return DRXH_BAD_PARAM;
  } else {
    if (handle == DRXH_NO_CONNECTION) return DRXH_BAD_PARAM;
    int32_t size = 0;
    if (int32_t rc = DRXHGetReaderByHandle(handle, nullptr, &size); rc != 0) return rc;
    std::vector<char> buffer(static_cast<size_t>(size) + 1, '\0');
    if (int32_t rc = DRXHGetReaderByHandle(handle, buffer.data(), &size); rc != 0) return rc;
    reader = buffer.data();
  }
  // Each round's full state is the next round's current one; the first
  // round (state 0) answers at once. A failed round is tried once more
  // after a pause; a second failure in a row ends the call, whatever it is.
  uint32_t state = DRXCOM_STATE_UNAWARE;
  int32_t previous = DRXH_OK;
  for (;;) {
    const int32_t rc = DRXCodeRet(drxcomGetCardState(monitor, timeout, reader.c_str(), &state));
    if (rc == DRXH_CANCELLED) return rc;
    if (rc != 0) {
      if (previous != 0) return rc;
      previous = rc;
      (void)msSleep(kRetryPauseMs);
      continue;
    }
    previous = DRXH_OK;
    if (Reduce(state) == target) break;
  }
  if (target != Reduced::kEmpty || handle == DRXH_NO_CONNECTION) return DRXH_OK;
  int32_t cnx = -1;
  if (int32_t rc = SearchCnx(handle, nullptr, &cnx); rc != 0) return rc;
  return CardRemovalCleanup(cnx, DRXH_OK);
}

int32_t InitMonitor(int32_t* monitor) {
  if (monitor == nullptr) return DRXH_BAD_PARAM;
  *monitor = -1;
  Layer& layer = L();
  std::vector<DRXCOMCONTEXT> ended;
  {
    std::lock_guard lock(layer.monitorLock);
    for (MonitorContext& slot : layer.monitors) {
      if (slot.context != -1 && slot.ended != 0) {
        ended.push_back(slot.context);
        slot = MonitorContext{};
      }
    }
  }
  for (DRXCOMCONTEXT context : ended) (void)drxcomReleaseContext(context);
  DRXCOMCONTEXT fresh = -1;
  if (int32_t rc = DRXCodeRet(drxcomEstablishContext(&fresh)); rc != 0) return rc;
  *monitor = fresh;
  std::lock_guard lock(layer.monitorLock);
  for (MonitorContext& slot : layer.monitors) {
    if (slot.context == -1) {
      slot = MonitorContext{fresh, 0, 0};
      return DRXH_OK;
    }
  }
  layer.unslottedMonitors.push_back(fresh);
  return DRXH_OK;
}

void EndMonitor(int32_t monitor) {
  if (monitor == -1) return;
  Layer& layer = L();
  {
    std::lock_guard lock(layer.monitorLock);
    for (MonitorContext& slot : layer.monitors) {
      if (slot.context == monitor) {
        slot.ended = 1;
        return;
      }
    }
    auto& extra = layer.unslottedMonitors;
    auto it = std::find(extra.begin(), extra.end(), monitor);
    if (it == extra.end()) return;  // not a monitor context of this layer: left alone
    extra.erase(it);
  }
  (void)drxcomReleaseContext(monitor);
}

int32_t MonitorReaders(int32_t monitor, int32_t timeout, DRXH_READERSTATE* records, int32_t count) {
  if (records == nullptr || count < 1) return DRXH_BAD_PARAM;
  std::unique_ptr<DRXCOM_READERSTATE[]> copy(new (std::nothrow) DRXCOM_READERSTATE[static_cast<size_t>(count)]);
  if (!copy) return DRXH_NO_MEMORY;
  for (int32_t i = 0; i < count; ++i) {
    copy[i].szReader = records[i].szReader;
    copy[i].pvUserData = records[i].pvUserData;
    copy[i].dwCurrentState = records[i].dwCurrentState;
    copy[i].dwEventState = records[i].dwEventState;
    copy[i].cbAtr = records[i].cbAtr;
    std::memcpy(copy[i].rgbAtr, records[i].rgbAtr, DRXH_ATR_BYTES);
  }
  if (uint32_t rc = drxcomGetMultipleCardsStates(monitor, timeout, count, copy.get()); rc != 0)
    return DRXCodeRet(rc);
  for (int32_t i = 0; i < count; ++i) {
    if (copy[i].szReader != records[i].szReader) return DRXH_ERROR;
    records[i].pvUserData = copy[i].pvUserData;
    records[i].cbAtr = copy[i].cbAtr;
    std::memcpy(records[i].rgbAtr, copy[i].rgbAtr, DRXH_ATR_BYTES);
    records[i].dwEventState = copy[i].dwEventState;
  }
  return DRXH_OK;
}

}  // namespace

int32_t CardRemovalCleanup(int32_t cnx, int32_t own) {
  std::lock_guard lock(L().connectLock);
  DRXCARDContext dc;
  if (int32_t rc = GetDRXCARDContext(cnx, &dc); rc != 0) return rc;
  DRXCARDFunc* module = ModuleOf(cnx);
  const int32_t answer = module != nullptr && module->entries.DRXCARDCardRemoval != nullptr
                             ? module->entries.DRXCARDCardRemoval(&dc)
                             : DRXH_ERROR;
  const int32_t rc = CheckIfCardAbsent(answer, cnx);
  if (rc != 0) return AsLayerCode(rc);
  (void)SetDRXCARDContext(cnx, &dc);
  return own;
}

int32_t ReaderEmptied(const char* reader) {
  std::lock_guard lock(L().connectLock);
  int32_t cnx = -1;
  if (SearchCnx(DRXH_NO_CONNECTION, reader, &cnx) != 0) return DRXH_CARD_STATE_EMPTY;
  return CardRemovalCleanup(cnx, DRXH_CARD_STATE_EMPTY);
}

}  // namespace tl::drxh

using namespace tl::drxh;

extern "C" {

DRXH_API int32_t DRXHGetClock(uint32_t unused, uint32_t* clock) {
  (void)unused;
  if (!L().ready) return DRXH_ERROR;
  if (clock == nullptr) return DRXCARD_BADPARAM;
  *clock = ReaderClock(static_cast<uint64_t>(std::time(nullptr)));
  return DRXH_OK;
}

DRXH_API int32_t DRXHGetCardStatus(DRXHCnxHandle handle, const char* readerName, uint32_t nameLength, uint8_t* atr,
                                   uint32_t* atrLength) {
  if (!L().ready) return DRXH_ERROR;
  const int32_t rc =
      handle != DRXH_NO_CONNECTION ? StatusByHandle(handle, atr, atrLength) : StatusByReader(readerName, nameLength);
  TraceError("DRXHGetCardStatus", rc);
  return rc;
}

DRXH_API int32_t DRXHWaitCardStatus(DRXHCnxHandle handle, int32_t monitorContext, const char* readerName,
                                    uint32_t nameLength, int32_t timeout) {
  if (!L().ready) return DRXH_ERROR;
  const int32_t rc = WaitCardStatus(handle, monitorContext, readerName, nameLength, timeout);
  TraceError("DRXHWaitCardStatus", rc);
  return rc;
}

DRXH_API int32_t DRXHInitMonitor(int32_t* monitorContext) {
  if (!L().ready) return DRXH_ERROR;
  const int32_t rc = InitMonitor(monitorContext);
  TraceError("DRXHInitMonitor", rc);
  return rc;
}

DRXH_API int32_t DRXHMonitor(DRXHCnxHandle handle, int32_t monitorContext, const char* readerName,
                             uint32_t nameLength, uint32_t wanted, int32_t timeout) {
  if (!L().ready) return DRXH_ERROR;
  const int32_t rc = Monitor(handle, monitorContext, readerName, nameLength, wanted, timeout);
  TraceError("DRXHMonitor", rc);
  return rc;
}

DRXH_API int32_t DRXHCancelMonitor(int32_t monitorContext) {
  if (!L().ready) return DRXH_ERROR;
  MonitorMutexHold hold(kCancelMutexWaitMs);  // the cancel goes on when the wait times out
  (void)msSleep(kCancelDelayMs);
  const int32_t rc = DRXCodeRet(drxcomCancel(monitorContext));
  TraceError("DRXHCancelMonitor", rc);
  return rc;
}

DRXH_API int32_t DRXHEndMonitor(int32_t monitorContext) {
  if (!L().ready) return DRXH_ERROR;
  EndMonitor(monitorContext);
  return DRXH_OK;
}

DRXH_API int32_t DRXHMonitorReaders(int32_t monitorContext, int32_t timeout, DRXH_READERSTATE* readers,
                                    int32_t count) {
  if (!L().ready) return DRXH_ERROR;
  const int32_t rc = MonitorReaders(monitorContext, timeout, readers, count);
  TraceError("DRXHMonitorReaders", rc);
  return rc;
}

DRXH_API int32_t DRXHGetMonitorReadersCount(int32_t monitorContext, uint32_t* count) {
  if (!L().ready) return DRXH_ERROR;
  if (monitorContext == -1 || count == nullptr) return DRXH_BAD_PARAM;
  const int32_t rc = CountReaders(monitorContext, count);
  TraceError("DRXHGetMonitorReadersCount", rc);
  return rc;
}

}
