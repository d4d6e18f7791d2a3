#include "wait_contexts.h"

#include <atomic>
#include <list>
#include <mutex>
#include <vector>

#include "context_table.h"

namespace tl::drxcom {
namespace {

struct WaitSlot {
  size_t id;
  SCARDCONTEXT context;
  uint64_t order;  // NextContextOrder() when it was established
  bool busy;
  bool cancelled;
};

// Made at first use and deleted by the library's unload
// (ReleaseWaitContexts), which runs after static objects are gone.
struct Pool {
  std::mutex mutex;
  std::list<WaitSlot> waits;
  size_t nextId = 1;
};
std::atomic<Pool*> g_pool{nullptr};

Pool& ThePool() {
  Pool* pool = g_pool.load(std::memory_order_acquire);
  if (pool != nullptr) return *pool;
  auto* fresh = new Pool;
  if (g_pool.compare_exchange_strong(pool, fresh, std::memory_order_acq_rel)) return *fresh;
  delete fresh;  // another thread made it first
  return *pool;
}

WaitSlot* Find(Pool& pool, size_t id) {
  for (WaitSlot& w : pool.waits)
    if (w.id == id) return &w;
  return nullptr;
}

// Takes the matching slots out of the list (caller holds the mutex) and
// answers their contexts, to be released outside it.
template <class Match>
std::vector<SCARDCONTEXT> TakeOut(Pool& pool, Match match) {
  std::vector<SCARDCONTEXT> out;
  for (auto it = pool.waits.begin(); it != pool.waits.end();) {
    if (match(*it)) {
      out.push_back(it->context);
      it = pool.waits.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

void ReleaseAll(const std::vector<SCARDCONTEXT>& contexts) {
  for (SCARDCONTEXT c : contexts) SCardReleaseContext(c);
}

}  // namespace

WaitContext::WaitContext() {
  Pool& pool = ThePool();
  {
    std::lock_guard lock(pool.mutex);
    for (WaitSlot& w : pool.waits) {
      if (!w.busy) {
        w.busy = true;
        w.cancelled = false;
        id_ = w.id;
        return;
      }
    }
  }
  SCARDCONTEXT context = -1;
  const uint64_t order = NextContextOrder();
  setup_ = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
  if (setup_ != SCARD_S_SUCCESS) return;
  std::lock_guard lock(pool.mutex);
  id_ = pool.nextId++;
  pool.waits.push_back(WaitSlot{id_, context, order, true, false});
}

WaitContext::~WaitContext() {
  if (id_ == 0) return;
  Pool& pool = ThePool();
  std::vector<SCARDCONTEXT> drop;
  {
    std::lock_guard lock(pool.mutex);
    WaitSlot* w = Find(pool, id_);
    if (w == nullptr) return;  // released meanwhile
    if (keep_) {
      w->busy = false;
      w->cancelled = false;
      return;
    }
    drop = TakeOut(pool, [this](const WaitSlot& s) { return s.id == id_; });
  }
  ReleaseAll(drop);
}

LONG WaitContext::Wait(DWORD timeout, SCARD_READERSTATE* states, DWORD count) {
  if (setup_ != SCARD_S_SUCCESS) return setup_;
  Pool& pool = ThePool();
  SCARDCONTEXT context;
  uint64_t order;
  {
    std::lock_guard lock(pool.mutex);
    WaitSlot* w = Find(pool, id_);
    if (w == nullptr) return SCARD_E_INVALID_HANDLE;  // released meanwhile
    if (w->cancelled) return SCARD_E_CANCELLED;
    context = w->context;
    order = w->order;
  }
  LONG rv = SCardGetStatusChange(context, timeout, states, count);
  // A context that failed otherwise (service gone, handle lost) is not reused.
  if (rv != SCARD_S_SUCCESS && rv != SCARD_E_TIMEOUT && rv != SCARD_E_CANCELLED) keep_ = false;
  if (IsServiceLost(rv)) ServiceLostUpTo(order);
  return rv;
}

LONG CancelAllWaits() {
  Pool& pool = ThePool();
  std::lock_guard lock(pool.mutex);
  LONG first = SCARD_S_SUCCESS;
  for (WaitSlot& w : pool.waits) {
    if (!w.busy) continue;
    w.cancelled = true;
    LONG rv = SCardCancel(w.context);
    if (rv != SCARD_S_SUCCESS && first == SCARD_S_SUCCESS) first = rv;
  }
  return first;
}

void DropIdleWaitContexts() {
  Pool& pool = ThePool();
  std::vector<SCARDCONTEXT> drop;
  {
    std::lock_guard lock(pool.mutex);
    drop = TakeOut(pool, [](const WaitSlot& s) { return !s.busy; });
  }
  ReleaseAll(drop);
}

void ReleaseWaitContexts() {
  Pool* pool = g_pool.load(std::memory_order_acquire);
  if (pool == nullptr) return;
  std::vector<SCARDCONTEXT> drop;
  bool busy = false;
  {
    std::lock_guard lock(pool->mutex);
    for (const WaitSlot& w : pool->waits) busy |= w.busy;
    drop = TakeOut(*pool, [](const WaitSlot&) { return true; });
  }
  ReleaseAll(drop);
  // A wait still running (a thread the process did not end) keeps the pool.
  if (!busy && g_pool.compare_exchange_strong(pool, nullptr, std::memory_order_acq_rel)) delete pool;
}

}  // namespace tl::drxcom
