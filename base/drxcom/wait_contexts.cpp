#include "wait_contexts.h"

#include <list>
#include <mutex>

namespace tl::drxcom {
namespace {

struct WaitSlot {
  size_t id;
  SCARDCONTEXT context;
  bool busy;
  bool cancelled;
};

std::mutex g_waitMutex;
std::list<WaitSlot> g_waits;
size_t g_nextId = 1;

WaitSlot* Find(size_t id) {
  for (WaitSlot& w : g_waits)
    if (w.id == id) return &w;
  return nullptr;
}

}  // namespace

WaitContext::WaitContext() {
  {
    std::lock_guard lock(g_waitMutex);
    for (WaitSlot& w : g_waits) {
      if (!w.busy) {
        w.busy = true;
        w.cancelled = false;
        id_ = w.id;
        return;
      }
    }
  }
  SCARDCONTEXT context = -1;
  setup_ = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
  if (setup_ != SCARD_S_SUCCESS) return;
  std::lock_guard lock(g_waitMutex);
  id_ = g_nextId++;
  g_waits.push_back(WaitSlot{id_, context, true, false});
}

WaitContext::~WaitContext() {
  if (id_ == 0) return;
  SCARDCONTEXT drop = -1;
  {
    std::lock_guard lock(g_waitMutex);
    WaitSlot* w = Find(id_);
    if (w == nullptr) return;
    if (keep_) {
      w->busy = false;
      w->cancelled = false;
      return;
    }
    drop = w->context;
    g_waits.remove_if([this](const WaitSlot& s) { return s.id == id_; });
  }
  SCardReleaseContext(drop);
}

LONG WaitContext::Wait(DWORD timeout, SCARD_READERSTATE* states, DWORD count) {
  if (setup_ != SCARD_S_SUCCESS) return setup_;
  SCARDCONTEXT context;
  {
    std::lock_guard lock(g_waitMutex);
    WaitSlot* w = Find(id_);
    if (w->cancelled) return SCARD_E_CANCELLED;
    context = w->context;
  }
  LONG rv = SCardGetStatusChange(context, timeout, states, count);
  // A context that failed otherwise (service gone, handle lost) is not reused.
  if (rv != SCARD_S_SUCCESS && rv != SCARD_E_TIMEOUT && rv != SCARD_E_CANCELLED) keep_ = false;
  return rv;
}

LONG CancelAllWaits() {
  std::lock_guard lock(g_waitMutex);
  LONG first = SCARD_S_SUCCESS;
  for (WaitSlot& w : g_waits) {
    if (!w.busy) continue;
    w.cancelled = true;
    LONG rv = SCardCancel(w.context);
    if (rv != SCARD_S_SUCCESS && first == SCARD_S_SUCCESS) first = rv;
  }
  return first;
}

}  // namespace tl::drxcom
