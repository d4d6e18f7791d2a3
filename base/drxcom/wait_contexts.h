// PC/SC contexts for blocking state waits.
//
// pcsc-lite holds a context's lock for the whole of a SCardGetStatusChange,
// and transmit or control on that context waits for it. Each wait therefore
// runs on a context of its own, taken from a process-wide list (idle
// contexts are reused), and CancelAllWaits() cancels every wait in the list.
#pragma once

#include <winscard.h>

#include <cstddef>
#include <cstdint>

namespace tl::drxcom {

class WaitContext {
 public:
  WaitContext();
  ~WaitContext();
  WaitContext(const WaitContext&) = delete;
  WaitContext& operator=(const WaitContext&) = delete;

  // SCardGetStatusChange on the wait's own context. SCARD_E_CANCELLED when
  // a cancel came in before the wait started. A context that answers a lost
  // service takes the older contexts of the process with it
  // (ServiceLostUpTo).
  [[nodiscard]] LONG Wait(DWORD timeout, SCARD_READERSTATE* states, DWORD count);

 private:
  size_t id_ = 0;
  LONG setup_ = SCARD_S_SUCCESS;
  bool keep_ = true;
};

// Cancels every wait in progress; SCARD_S_SUCCESS or the first failure.
LONG CancelAllWaits();

// Releases every idle wait context (after a lost service: those of the old
// pcscd are dead, and new ones cost one connection each).
void DropIdleWaitContexts();
// Releases every wait context; a wait still running on one answers a PC/SC
// error (library unload).
void ReleaseWaitContexts();

}  // namespace tl::drxcom
