// pcsc-lite's SCard* ABI answered from the in-process model.
#include <reader.h>
#include <winscard.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "world.h"

// Answers the SCard* calls from a shared World object instead of a daemon. A function opens a
// CallScope, enters it by context, by card handle or free of both, does its work under the World
// mutex and returns through Done; the scope's destructor then logs the call. Locks go in a fixed
// order, the context's mutex before World::mu, and a card's io mutex is taken after mu has been
// let go, so slow card work does not hold up the model. Handles and contexts come from
// SCardConnect and SCardEstablishContext, and blocked calls wait on World::changed until Notify.
#define FAKE_API extern "C" __attribute__((visibility("default")))

using tl::fakepcsc::Bytes;
using tl::fakepcsc::Call;
using tl::fakepcsc::Fn;
using tl::fakepcsc::internal::Handle;
using tl::fakepcsc::internal::InsertedCard;
using tl::fakepcsc::internal::Reader;
using tl::fakepcsc::internal::World;

// A namespace-scope const would have internal linkage; the extern "C" in FAKE_API makes these
// linkable, as the SCARD_PCI_* macros take their addresses. SCardTransmit compares their
// dwProtocol with the handle's.
FAKE_API const SCARD_IO_REQUEST g_rgSCardT0Pci = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
FAKE_API const SCARD_IO_REQUEST g_rgSCardT1Pci = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
FAKE_API const SCARD_IO_REQUEST g_rgSCardRawPci = {SCARD_PROTOCOL_RAW, sizeof(SCARD_IO_REQUEST)};

namespace {

// The escapes spell \\?PnP?\Notification, the pseudo-reader that callers watch for readers coming
// and going. Evaluate answers it before any reader lookup.
constexpr char kPnpReader[] = "\\\\?PnP?\\Notification";
// Bits whose difference counts as news. SCARD_STATE_CHANGED is left out, so a caller that passes
// the last dwEventState back as its current state is not woken by that flag.
constexpr uint32_t kComparedBits = SCARD_STATE_UNKNOWN | SCARD_STATE_UNAVAILABLE | SCARD_STATE_EMPTY |
                                   SCARD_STATE_PRESENT | SCARD_STATE_EXCLUSIVE | SCARD_STATE_INUSE |
                                   SCARD_STATE_MUTE | SCARD_STATE_UNPOWERED;
// State pcsc-lite reports through SCardStatus for a powered card with a
// negotiated protocol.
constexpr DWORD kStatusPowered = SCARD_PRESENT | SCARD_POWERED | SCARD_SPECIFIC;

// One SCard* call: takes the lock of the context it works on (as pcsc-lite
// does, for the whole call), then the model's lock. Logs the call at the end.
class CallScope {
 public:
  explicit CallScope(Fn fn) : w_(World::Get()) { call_.fn = fn; }
  // The model lock may be gone here, because the entry failed or the function dropped it for card
  // work. It is taken again since the log is shared.
  ~CallScope() {
    if (!model_.owns_lock()) model_ = std::unique_lock(w_.mu);
    w_.Record(std::move(call_));
  }

  // Enters the call on a context; SCARD_S_SUCCESS or an error to answer.
  long EnterContext(SCARDCONTEXT ctx) {
    call_.handle = ctx;
    // Injected results come before the lookup, so they are answered even for an unknown context,
    // and without waiting for its lock.
    if (long injected; Injected(&injected)) return injected;
    std::shared_ptr<std::mutex> lock;
    {
      // Held for the lookup alone. Waiting for the context lock with mu held would deadlock, as
      // the call that owns that lock needs mu to finish.
      std::lock_guard g(w_.mu);
      auto it = w_.contexts.find(ctx);
      if (it == w_.contexts.end()) return SCARD_E_INVALID_HANDLE;
      lock = it->second.lock;
    }
    context_lock_ = std::unique_lock(*lock);
    model_ = std::unique_lock(w_.mu);
    // Looked up again because another thread may have released the context while this one waited
    // for its lock.
    return w_.contexts.count(ctx) ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
  }

  // Enters the call on a card handle and checks the card behind it.
  long EnterCard(SCARDHANDLE h, Handle** handle, Reader** reader) {
    call_.handle = h;
    if (long injected; Injected(&injected)) return injected;
    std::shared_ptr<std::mutex> lock;
    {
      std::lock_guard g(w_.mu);
      auto it = w_.handles.find(h);
      if (it == w_.handles.end()) return SCARD_E_INVALID_HANDLE;
      auto ctx = w_.contexts.find(it->second.context);
      if (ctx == w_.contexts.end()) return SCARD_E_INVALID_HANDLE;
      lock = ctx->second.lock;
      // Noted before the handle check, so the log names the reader even when the call fails on a
      // reset or removed card.
      call_.reader = it->second.reader;
    }
    context_lock_ = std::unique_lock(*lock);
    model_ = std::unique_lock(w_.mu);
    return w_.CheckHandle(h, handle, reader);
  }

  // Enters a call that needs no context (SCardEstablishContext).
  long EnterFree() {
    // SCardCancel enters this way too, as it must not wait for a context lock.
    if (long injected; Injected(&injected)) return injected;
    model_ = std::unique_lock(w_.mu);
    return SCARD_S_SUCCESS;
  }

  // Every return goes through here: it turns the marker back into the injected value and stores
  // the result for the log.
  long Done(long result) {
    if (result == kInjectedMarker) result = injected_;
    call_.result = result;
    return result;
  }

  // Lets SCardControl and SCardTransmit zero the caller's length when the result was injected, as
  // no answer bytes are written then.
  bool injected() const { return was_injected_; }

  World& world() { return w_; }
  Call& call() { return call_; }
  std::unique_lock<std::mutex>& model() { return model_; }

 private:
  // An injected result travels as kInjectedMarker until Done(), so that an
  // injected SCARD_S_SUCCESS also ends the call at once.
  bool Injected(long* result) {
    // Takes mu itself, and the mutex is not recursive, so this has to run before model_ is locked.
    std::lock_guard g(w_.mu);
    if (!w_.TakeInjected(call_.fn, &injected_)) return false;
    was_injected_ = true;
    *result = kInjectedMarker;
    return true;
  }

  // With an injected 0, the entry returns this value, the caller's test against SCARD_S_SUCCESS
  // fails, and Done answers 0 without any work done. It must therefore differ from every real
  // result.
  static constexpr long kInjectedMarker = 0x7FABCDEF;
  long injected_ = 0;
  bool was_injected_ = false;

  World& w_;
  Call call_;
  // Declared before model_ so that it is destroyed after it: locks are released in the reverse of
  // the order they were taken.
  std::unique_lock<std::mutex> context_lock_;
  std::unique_lock<std::mutex> model_;
};

// Writes a multi-string or text answer under pcsc-lite's buffer rules:
// null buffer = size query, SCARD_AUTOALLOCATE = allocate for the caller.
long WriteOut(const std::string& text, char* buffer, DWORD* length) {
  // The text carries its own terminators, so its size is the full byte count to report; nothing is
  // added here.
  DWORD needed = static_cast<DWORD>(text.size());
  if (buffer == nullptr) {
    *length = needed;
    return SCARD_S_SUCCESS;
  }
  // In this mode buffer is really the address of a char*, which receives the new block. malloc
  // pairs with the free in SCardFreeMemory.
  if (*length == SCARD_AUTOALLOCATE) {
    char* mem = static_cast<char*>(std::malloc(needed));
    if (mem == nullptr) return SCARD_E_NO_MEMORY;
    std::memcpy(mem, text.data(), needed);
    *reinterpret_cast<char**>(buffer) = mem;
    *length = needed;
    return SCARD_S_SUCCESS;
  }
  // Nothing is copied on a short buffer; the caller learns the size and can ask again.
  if (*length < needed) {
    *length = needed;
    return SCARD_E_INSUFFICIENT_BUFFER;
  }
  std::memcpy(buffer, text.data(), needed);
  *length = needed;
  return SCARD_S_SUCCESS;
}

// T=0 wins when both sides allow both. Offered 3 (T0|T1) with preferred 2 gives T1; offered 2 with
// preferred 1 gives 0, which callers answer as SCARD_E_PROTO_MISMATCH.
DWORD Negotiate(uint32_t offered, DWORD preferred) {
  uint32_t common = offered & preferred;
  if (common & SCARD_PROTOCOL_T0) return SCARD_PROTOCOL_T0;
  if (common & SCARD_PROTOCOL_T1) return SCARD_PROTOCOL_T1;
  return 0;
}

// PC/SC uses bit values, the simulator the plain number: SCARD_PROTOCOL_T0 (1) becomes 0 and
// SCARD_PROTOCOL_T1 (2) becomes 1.
int SimProtocol(DWORD protocol) { return protocol == SCARD_PROTOCOL_T1 ? 1 : 0; }

// Fills one reader-state record; true when it differs from what the caller
// knows (pcsc-lite's rule: state bits, and the event counter when the
// caller's current state carries one).
bool Evaluate(World& w, SCARD_READERSTATE& rs) {
  // An ignored record never ends a wait, whatever happens to its reader.
  if (rs.dwCurrentState & SCARD_STATE_IGNORE) {
    rs.dwEventState = SCARD_STATE_IGNORE;
    return false;
  }
  DWORD current = rs.dwCurrentState;
  if (rs.szReader != nullptr && std::strcmp(rs.szReader, kPnpReader) == 0) {
    // The upper half of the state word carries the event count, cut to 16 bits. With a count of 3
    // the event state is 0x00030000, and a caller still passing 0 is told of a change at once.
    uint32_t count = w.reader_list_events & 0xFFFF;
    rs.dwEventState = count << 16;
    bool changed = ((current >> 16) & 0xFFFF) != count;
    if (changed) rs.dwEventState |= SCARD_STATE_CHANGED;
    return changed;
  }
  Reader* r = rs.szReader ? w.FindReader(rs.szReader) : nullptr;
  if (r == nullptr) {
    rs.dwEventState = SCARD_STATE_UNKNOWN | SCARD_STATE_CHANGED | SCARD_STATE_IGNORE;
    rs.cbAtr = 0;
    // An unknown reader is news once: a caller that already passes SCARD_STATE_UNKNOWN goes on
    // waiting.
    return (current & SCARD_STATE_UNKNOWN) == 0;
  }
  uint32_t bits = w.ReaderBits(*r);
  uint32_t counter = r->counter & 0xFFFF;
  bool changed = (current & kComparedBits) != (bits & kComparedBits);
  // A zero upper half means the caller does not track events. Otherwise the counter catches a
  // quick swap: current 0x00020020 against counter 4 is a change, though a card is present both
  // times.
  if ((current & 0xFFFF0000) != 0 && ((current >> 16) & 0xFFFF) != counter) changed = true;
  // A present card (0x20) with counter 4 and a change gives 0x00040022.
  rs.dwEventState = bits | (counter << 16) | (changed ? SCARD_STATE_CHANGED : 0);
  if (r->card) {
    Bytes atr = r->card->card->Atr();
    // Clipped to the fixed array in the caller's record, so a long ATR cannot write past it.
    size_t n = std::min(atr.size(), sizeof(rs.rgbAtr));
    std::memcpy(rs.rgbAtr, atr.data(), n);
    rs.cbAtr = static_cast<DWORD>(n);
  } else {
    rs.cbAtr = 0;
  }
  return changed;
}

}  // namespace

FAKE_API LONG SCardEstablishContext(DWORD dwScope, LPCVOID, LPCVOID, LPSCARDCONTEXT phContext) {
  CallScope c(Fn::EstablishContext);
  long rv = c.EnterFree();
  if (rv != SCARD_S_SUCCESS) return c.Done(rv);
  if (phContext == nullptr) return c.Done(SCARD_E_INVALID_PARAMETER);
  if (dwScope > SCARD_SCOPE_GLOBAL) return c.Done(SCARD_E_INVALID_VALUE);
  SCARDCONTEXT id = c.world().next_context++;
  // The lookup itself creates the entry, with a fresh mutex and both flags false.
  c.world().contexts[id];
  *phContext = id;
  // EnterFree has no handle to note, so the new context is logged here, on success.
  c.call().handle = id;
  return c.Done(SCARD_S_SUCCESS);
}

// Closes the context's card handles and ends their transactions before the context goes. The cards
// are not reset. A status wait on the same context holds its lock, so this call waits for that to
// end.
FAKE_API LONG SCardReleaseContext(SCARDCONTEXT hContext) {
  CallScope c(Fn::ReleaseContext);
  long rv = c.EnterContext(hContext);
  if (rv != SCARD_S_SUCCESS) return c.Done(rv);
  World& w = c.world();
  for (auto it = w.handles.begin(); it != w.handles.end();) {
    if (it->second.context == hContext) {
      // The key is copied first because erase destroys the map node it lives in.
      SCARDHANDLE h = it->first;
      it = w.handles.erase(it);
      w.ReleaseTransactionsOf(h);
    } else {
      ++it;
    }
  }
  w.contexts.erase(hContext);
  // Wakes other contexts' calls, such as a SCardBeginTransaction that waited for one of the closed
  // handles.
  w.Notify();
  return c.Done(SCARD_S_SUCCESS);
}

FAKE_API LONG SCardIsValidContext(SCARDCONTEXT hContext) {
  CallScope c(Fn::IsValidContext);
  // The entry check is the whole answer. It also waits for any call that is running on the
  // context.
  return c.Done(c.EnterContext(hContext));
}

FAKE_API LONG SCardListReaderGroups(SCARDCONTEXT hContext, LPSTR mszGroups, LPDWORD pcchGroups) {
  CallScope c(Fn::ListReaderGroups);
  long rv = c.EnterContext(hContext);
  if (rv != SCARD_S_SUCCESS) return c.Done(rv);
  if (pcchGroups == nullptr) return c.Done(SCARD_E_INVALID_PARAMETER);
  // The length is given because a plain C string would stop at the first NUL: 20 characters and
  // two terminators make 22.
  static const std::string kGroups("SCard$DefaultReaders\0\0", 22);
  return c.Done(WriteOut(kGroups, mszGroups, pcchGroups));
}

FAKE_API LONG SCardListReaders(SCARDCONTEXT hContext, LPCSTR, LPSTR mszReaders, LPDWORD pcchReaders) {
  CallScope c(Fn::ListReaders);
  long rv = c.EnterContext(hContext);
  if (rv != SCARD_S_SUCCESS) return c.Done(rv);
  if (pcchReaders == nullptr) return c.Done(SCARD_E_INVALID_PARAMETER);
  if (c.world().readers.empty()) return c.Done(SCARD_E_NO_READERS_AVAILABLE);
  std::string multi;
  // Each name ends in a NUL and one more ends the list, so readers "A" and "B" give "A\0B\0\0", 5
  // bytes.
  for (const Reader& r : c.world().readers) {
    multi += r.name;
    multi.push_back('\0');
  }
  multi.push_back('\0');
  return c.Done(WriteOut(multi, mszReaders, pcchReaders));
}

FAKE_API LONG SCardFreeMemory(SCARDCONTEXT hContext, LPCVOID pvMem) {
  CallScope c(Fn::FreeMemory);
  long rv = c.EnterContext(hContext);
  if (rv != SCARD_S_SUCCESS) return c.Done(rv);
  // Fits blocks that WriteOut allocated; a null pointer does nothing.
  std::free(const_cast<void*>(pvMem));
  return c.Done(SCARD_S_SUCCESS);
}

FAKE_API LONG SCardConnect(SCARDCONTEXT hContext, LPCSTR szReader, DWORD dwShareMode,
                           DWORD dwPreferredProtocols, LPSCARDHANDLE phCard, LPDWORD pdwActiveProtocol) {
  CallScope c(Fn::Connect);
  // Set before the entry, so refused and injected calls are logged with their protocols as well.
  c.call().detail = static_cast<uint32_t>(dwPreferredProtocols);
  long rv = c.EnterContext(hContext);
  if (rv != SCARD_S_SUCCESS) return c.Done(rv);
  if (szReader == nullptr || phCard == nullptr || pdwActiveProtocol == nullptr)
    return c.Done(SCARD_E_INVALID_PARAMETER);
  c.call().reader = szReader;
  if (dwShareMode < SCARD_SHARE_EXCLUSIVE || dwShareMode > SCARD_SHARE_DIRECT)
    return c.Done(SCARD_E_INVALID_VALUE);
  World& w = c.world();
  Reader* r = w.FindReader(szReader);
  if (r == nullptr) return c.Done(SCARD_E_UNKNOWN_READER);
  // Applies to every share mode, so SCARD_SHARE_DIRECT needs a card here too.
  if (!r->card) return c.Done(SCARD_E_NO_SMARTCARD);
  for (const auto& [id, h] : w.handles) {
    // Compares the inserted card, not the reader name, so handles left over from a removed card do
    // not block a new one.
    if (h.card != r->card) continue;
    // Exclusive works both ways: an exclusive handle keeps out everyone, and an exclusive request
    // fails if any handle is open on the card.
    if (h.share == SCARD_SHARE_EXCLUSIVE || dwShareMode == SCARD_SHARE_EXCLUSIVE)
      return c.Done(SCARD_E_SHARING_VIOLATION);
  }
  DWORD protocol = Negotiate(r->card->protocols, dwPreferredProtocols);
  if (protocol == 0) return c.Done(SCARD_E_PROTO_MISMATCH);
  SCARDHANDLE id = w.next_handle++;
  // Keeps the reader by name, since Reader objects live in a vector and may move, and shares
  // ownership of the card, so the handle outlives a removal.
  w.handles[id] = Handle{.context = hContext, .reader = szReader, .card = r->card,
                         .protocol = protocol, .share = dwShareMode};
  r->card->card->SetProtocol(SimProtocol(protocol));
  *phCard = id;
  *pdwActiveProtocol = protocol;
  w.Notify();  // the reader is now in use
  return c.Done(SCARD_S_SUCCESS);
}

FAKE_API LONG SCardReconnect(SCARDHANDLE hCard, DWORD dwShareMode, DWORD dwPreferredProtocols,
                             DWORD dwInitialization, LPDWORD pdwActiveProtocol) {
  CallScope c(Fn::Reconnect);
  c.call().detail = static_cast<uint32_t>(dwPreferredProtocols);
  Handle* h = nullptr;
  Reader* r = nullptr;
  long rv = c.EnterCard(hCard, &h, &r);
  // A pending reset is let through, because reconnecting is how a caller clears it; other errors
  // end the call.
  if (rv != SCARD_S_SUCCESS && rv != SCARD_W_RESET_CARD) return c.Done(rv);
  if (pdwActiveProtocol == nullptr) return c.Done(SCARD_E_INVALID_PARAMETER);
  // Allows leave (0), reset (1) and unpower (2); eject is refused.
  if (dwInitialization > SCARD_UNPOWER_CARD) return c.Done(SCARD_E_INVALID_VALUE);
  DWORD protocol = Negotiate(h->card->protocols, dwPreferredProtocols);
  if (protocol == 0) return c.Done(SCARD_E_PROTO_MISMATCH);
  h->reset_pending = false;
  h->protocol = protocol;
  h->share = dwShareMode;
  std::shared_ptr<InsertedCard> card = h->card;
  // Done while mu is still held, as it changes other handles. This handle is excepted, since its
  // owner asked for the reset.
  if (dwInitialization != SCARD_LEAVE_CARD) c.world().ResetOthers(card, hCard);
  c.model().unlock();
  {
    std::lock_guard io(card->io);
    if (dwInitialization != SCARD_LEAVE_CARD) card->card->Reset();
    card->card->SetProtocol(SimProtocol(protocol));
  }
  *pdwActiveProtocol = protocol;
  return c.Done(SCARD_S_SUCCESS);
}

FAKE_API LONG SCardDisconnect(SCARDHANDLE hCard, DWORD dwDisposition) {
  CallScope c(Fn::Disconnect);
  Handle* h = nullptr;
  Reader* r = nullptr;
  long rv = c.EnterCard(hCard, &h, &r);
  if (rv == SCARD_E_INVALID_HANDLE) return c.Done(rv);
  // An injected result leaves h null and ends here, with the handle still open.
  if (h == nullptr) return c.Done(rv);
  std::shared_ptr<InsertedCard> card = h->card;
  // A handle whose card was reset or removed is still closed with success, but does not reset the
  // card again.
  bool reset = rv == SCARD_S_SUCCESS && dwDisposition != SCARD_LEAVE_CARD;
  World& w = c.world();
  // h dangles from here on, which is why the card was copied above.
  w.handles.erase(hCard);
  w.ReleaseTransactionsOf(hCard);
  if (reset) w.ResetOthers(card, hCard);
  c.model().unlock();
  if (reset) {
    std::lock_guard io(card->io);
    card->card->Reset();
  }
  return c.Done(SCARD_S_SUCCESS);
}

FAKE_API LONG SCardBeginTransaction(SCARDHANDLE hCard) {
  CallScope c(Fn::BeginTransaction);
  Handle* h = nullptr;
  Reader* r = nullptr;
  long rv = c.EnterCard(hCard, &h, &r);
  if (rv != SCARD_S_SUCCESS) return c.Done(rv);
  World& w = c.world();
  // Another handle's transaction blocks this one until it ends.
  while (r->transaction_owner != 0 && r->transaction_owner != hCard) {
    // Lets go of mu while waiting but keeps the context lock, so other calls on this context wait
    // as well, apart from SCardCancel.
    w.changed.wait(c.model());
    // The handle may have been reset, closed or lost its card during the wait, so both pointers
    // are fetched afresh.
    rv = w.CheckHandle(hCard, &h, &r);
    if (rv != SCARD_S_SUCCESS) return c.Done(rv);
  }
  // The owner may begin again and succeeds at once. Begins are not counted, so a single end
  // releases the reader.
  r->transaction_owner = hCard;
  return c.Done(SCARD_S_SUCCESS);
}

FAKE_API LONG SCardEndTransaction(SCARDHANDLE hCard, DWORD dwDisposition) {
  CallScope c(Fn::EndTransaction);
  Handle* h = nullptr;
  Reader* r = nullptr;
  long rv = c.EnterCard(hCard, &h, &r);
  if (rv != SCARD_S_SUCCESS) return c.Done(rv);
  // Also covers a reader with no transaction, where the owner is 0.
  if (r->transaction_owner != hCard) return c.Done(SCARD_E_NOT_TRANSACTED);
  std::shared_ptr<InsertedCard> card = h->card;
  c.world().ReleaseTransactionsOf(hCard);
  if (dwDisposition != SCARD_LEAVE_CARD) {
    c.world().ResetOthers(card, hCard);
    // The card is reset outside the model lock; the scope's destructor takes mu again for the log.
    c.model().unlock();
    std::lock_guard io(card->io);
    card->card->Reset();
  }
  return c.Done(SCARD_S_SUCCESS);
}

FAKE_API LONG SCardStatus(SCARDHANDLE hCard, LPSTR szReaderName, LPDWORD pcchReaderLen, LPDWORD pdwState,
                          LPDWORD pdwProtocol, LPBYTE pbAtr, LPDWORD pcbAtrLen) {
  CallScope c(Fn::Status);
  Handle* h = nullptr;
  Reader* r = nullptr;
  long rv = c.EnterCard(hCard, &h, &r);
  if (rv != SCARD_S_SUCCESS) return c.Done(rv);
  if (pdwState) *pdwState = kStatusPowered;
  if (pdwProtocol) *pdwProtocol = h->protocol;
  if (pcchReaderLen != nullptr) {
    // The extra byte takes in the terminator, so "R1" reports 3. If this buffer is short the call
    // stops here, with state and protocol already written and the ATR untouched.
    rv = WriteOut(std::string(r->name.c_str(), r->name.size() + 1), szReaderName, pcchReaderLen);
    if (rv != SCARD_S_SUCCESS) return c.Done(rv);
  }
  if (pcbAtrLen != nullptr) {
    Bytes atr = h->card->card->Atr();
    rv = WriteOut(std::string(atr.begin(), atr.end()), reinterpret_cast<char*>(pbAtr), pcbAtrLen);
    if (rv != SCARD_S_SUCCESS) return c.Done(rv);
  }
  return c.Done(SCARD_S_SUCCESS);
}

FAKE_API LONG SCardGetStatusChange(SCARDCONTEXT hContext, DWORD dwTimeout, SCARD_READERSTATE* rgReaderStates,
                                   DWORD cReaders) {
  CallScope c(Fn::GetStatusChange);
  c.call().detail = static_cast<uint32_t>(dwTimeout);
  long rv = c.EnterContext(hContext);
  if (rv != SCARD_S_SUCCESS) return c.Done(rv);
  if (rgReaderStates == nullptr && cReaders > 0) return c.Done(SCARD_E_INVALID_PARAMETER);
  World& w = c.world();
  for (DWORD i = 0; i < cReaders; ++i)
    if (rgReaderStates[i].szReader == nullptr) return c.Done(SCARD_E_INVALID_VALUE);
  if (cReaders == 1) c.call().reader = rgReaderStates[0].szReader;

  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwTimeout);
  bool infinite = dwTimeout == INFINITE;
  // Drops a cancel left from an earlier wait, so it cannot end this one.
  w.contexts[hContext].cancelled = false;
  for (;;) {
    bool any = false;
    // The |= does not short-circuit, so every record is filled in even after the first change is
    // found.
    for (DWORD i = 0; i < cReaders; ++i) any |= Evaluate(w, rgReaderStates[i]);
    if (any) return c.Done(SCARD_S_SUCCESS);
    // Tested after the records, so a timeout of 0 polls once without blocking, and a change right
    // at the deadline is still reported.
    if (!infinite && std::chrono::steady_clock::now() >= deadline) return c.Done(SCARD_E_TIMEOUT);
    // Block until the model changes, the caller cancels or time runs out.
    auto& ctx = w.contexts[hContext];
    ctx.waiting = true;
    ++w.blocked_waits;
    // Read under the same hold of mu as the records above, so no event can slip in between. The
    // predicate then ignores wakeups without a new generation or a cancel.
    uint64_t seen = w.generation;
    auto woken = [&] { return w.generation != seen || w.contexts[hContext].cancelled; };
    if (infinite)
      w.changed.wait(c.model(), woken);
    else
      w.changed.wait_until(c.model(), deadline, woken);
    --w.blocked_waits;
    auto it = w.contexts.find(hContext);
    if (it == w.contexts.end()) return c.Done(SCARD_E_INVALID_HANDLE);
    it->second.waiting = false;
    // Checked before the next evaluation, so a cancel wins over a reader change that arrived with
    // it.
    if (it->second.cancelled) {
      it->second.cancelled = false;
      return c.Done(SCARD_E_CANCELLED);
    }
  }
}

FAKE_API LONG SCardCancel(SCARDCONTEXT hContext) {
  // No context lock: cancel must reach a wait that holds it.
  CallScope c(Fn::Cancel);
  c.call().handle = hContext;
  long rv = c.EnterFree();
  if (rv != SCARD_S_SUCCESS) return c.Done(rv);
  World& w = c.world();
  auto it = w.contexts.find(hContext);
  if (it == w.contexts.end()) return c.Done(SCARD_E_INVALID_HANDLE);
  if (it->second.waiting) {  // pcsc-lite forgets a cancel with no wait running
    it->second.cancelled = true;
    // The flag alone wakes nobody; the notify makes the waiting call test it.
    w.Notify();
  }
  return c.Done(SCARD_S_SUCCESS);
}

FAKE_API LONG SCardControl(SCARDHANDLE hCard, DWORD dwControlCode, LPCVOID pbSendBuffer, DWORD cbSendLength,
                           LPVOID pbRecvBuffer, DWORD cbRecvLength, LPDWORD lpBytesReturned) {
  CallScope c(Fn::Control);
  c.call().detail = static_cast<uint32_t>(dwControlCode);
  Handle* h = nullptr;
  Reader* r = nullptr;
  long rv = c.EnterCard(hCard, &h, &r);
  if (c.injected() && lpBytesReturned != nullptr) *lpBytesReturned = 0;
  if (rv != SCARD_S_SUCCESS) return c.Done(rv);
  if (lpBytesReturned == nullptr || (pbSendBuffer == nullptr && cbSendLength > 0))
    return c.Done(SCARD_E_INVALID_PARAMETER);
  Bytes input;
  if (cbSendLength > 0) {
    const uint8_t* in = static_cast<const uint8_t*>(pbSendBuffer);
    input.assign(in, in + cbSendLength);
  }
  // Logged before the handler check, so a control code sent to a reader without one still shows
  // its input.
  c.call().data = input;
  if (!r->control) return c.Done(SCARD_E_UNSUPPORTED_FEATURE);
  // Copied because r must not be used once the model is unlocked. The handler then runs without mu
  // and does not stall other contexts.
  tl::fakepcsc::ControlAnswer control = r->control;
  c.model().unlock();
  Bytes answer = control(static_cast<uint32_t>(dwControlCode), input);
  c.call().reached_card = true;
  // The handler has already run by now, so its effects stand although the caller gets an error and
  // no length.
  if (answer.size() > cbRecvLength || (pbRecvBuffer == nullptr && !answer.empty()))
    return c.Done(SCARD_E_INSUFFICIENT_BUFFER);
  if (!answer.empty()) std::memcpy(pbRecvBuffer, answer.data(), answer.size());
  *lpBytesReturned = static_cast<DWORD>(answer.size());
  return c.Done(SCARD_S_SUCCESS);
}

FAKE_API LONG SCardTransmit(SCARDHANDLE hCard, const SCARD_IO_REQUEST* pioSendPci, LPCBYTE pbSendBuffer,
                            DWORD cbSendLength, SCARD_IO_REQUEST* pioRecvPci, LPBYTE pbRecvBuffer,
                            LPDWORD pcbRecvLength) {
  CallScope c(Fn::Transmit);
  // Copied ahead of the entry so that failed calls are logged with their command; sizes over the
  // limit are not copied.
  if (pbSendBuffer != nullptr && cbSendLength > 0 && cbSendLength <= MAX_BUFFER_SIZE_EXTENDED)
    c.call().data.assign(pbSendBuffer, pbSendBuffer + cbSendLength);
  if (pioSendPci != nullptr) c.call().detail = static_cast<uint32_t>(pioSendPci->dwProtocol);
  Handle* h = nullptr;
  Reader* r = nullptr;
  long rv = c.EnterCard(hCard, &h, &r);
  if (c.injected() && pcbRecvLength != nullptr) *pcbRecvLength = 0;
  if (rv != SCARD_S_SUCCESS) return c.Done(rv);
  if (pioSendPci == nullptr || pbSendBuffer == nullptr || pbRecvBuffer == nullptr || pcbRecvLength == nullptr)
    return c.Done(SCARD_E_INVALID_PARAMETER);
  // Four bytes are the shortest command, CLA INS P1 P2. The upper bound matches the copy above, so
  // what is sent below is the full command.
  if (cbSendLength < 4 || cbSendLength > MAX_BUFFER_SIZE_EXTENDED) return c.Done(SCARD_E_INVALID_PARAMETER);
  if (pioSendPci->dwProtocol != h->protocol) return c.Done(SCARD_E_PROTO_MISMATCH);
  std::shared_ptr<InsertedCard> card = h->card;
  std::string reader = r->name;
  c.model().unlock();
  Bytes answer;
  bool removed = false;
  tl::sim::Card::Fault fault = tl::sim::Card::Fault::kNone;
  {
    // The removed and fault states are read under the same lock as the exchange, so they cannot
    // belong to another handle's command.
    std::lock_guard io(card->io);
    answer = card->card->Transmit(c.call().data);
    removed = card->card->Removed();
    fault = card->card->LastFault();
  }
  c.call().reached_card = true;
  c.model().lock();
  if (!removed && fault == tl::sim::Card::Fault::kReset) {  // a switch reset the card
    // No handle is numbered 0, so the caller's own handle is marked as well and needs a
    // SCardReconnect.
    c.world().ResetOthers(card, 0);
    return c.Done(SCARD_W_RESET_CARD);
  }
  if (!removed && fault == tl::sim::Card::Fault::kMute) return c.Done(SCARD_E_NOT_TRANSACTED);
  if (removed) {  // the card's fault switch took it out
    // Looked up again by name, because readers may have changed while the model was unlocked.
    Reader* now = c.world().FindReader(reader);
    // Acts only if this very card is still in place. A newly inserted card is left alone, and a
    // removal already noted is not counted twice.
    if (now != nullptr && now->card == card) {
      now->card.reset();
      now->transaction_owner = 0;
      ++now->counter;
      c.world().Notify();
    }
    return c.Done(SCARD_W_REMOVED_CARD);
  }
  // The card has carried out the command by now; only its answer is withheld, and the needed size
  // reported.
  if (answer.size() > *pcbRecvLength) {
    *pcbRecvLength = static_cast<DWORD>(answer.size());
    return c.Done(SCARD_E_INSUFFICIENT_BUFFER);
  }
  if (!answer.empty()) std::memcpy(pbRecvBuffer, answer.data(), answer.size());
  *pcbRecvLength = static_cast<DWORD>(answer.size());
  if (pioRecvPci != nullptr) pioRecvPci->dwProtocol = pioSendPci->dwProtocol;
  return c.Done(SCARD_S_SUCCESS);
}

FAKE_API LONG SCardGetAttrib(SCARDHANDLE hCard, DWORD dwAttrId, LPBYTE pbAttr, LPDWORD pcbAttrLen) {
  CallScope c(Fn::GetAttrib);
  c.call().detail = static_cast<uint32_t>(dwAttrId);
  Handle* h = nullptr;
  Reader* r = nullptr;
  long rv = c.EnterCard(hCard, &h, &r);
  if (rv != SCARD_S_SUCCESS) return c.Done(rv);
  if (pcbAttrLen == nullptr) return c.Done(SCARD_E_INVALID_PARAMETER);
  std::string value;
  if (dwAttrId == SCARD_ATTR_ATR_STRING) {
    Bytes atr = h->card->card->Atr();
    value.assign(atr.begin(), atr.end());
  } else if (dwAttrId == SCARD_ATTR_DEVICE_FRIENDLY_NAME) {
    // The name goes out with its terminator, while the ATR above is raw bytes without one.
    value.assign(r->name.c_str(), r->name.size() + 1);
  } else {
    return c.Done(SCARD_E_UNSUPPORTED_FEATURE);
  }
  return c.Done(WriteOut(value, reinterpret_cast<char*>(pbAttr), pcbAttrLen));
}

FAKE_API LONG SCardSetAttrib(SCARDHANDLE hCard, DWORD dwAttrId, LPCBYTE, DWORD) {
  CallScope c(Fn::SetAttrib);
  c.call().detail = static_cast<uint32_t>(dwAttrId);
  Handle* h = nullptr;
  Reader* r = nullptr;
  long rv = c.EnterCard(hCard, &h, &r);
  if (rv != SCARD_S_SUCCESS) return c.Done(rv);
  // Attributes cannot be set, but handle errors and injected results are answered first.
  return c.Done(SCARD_E_UNSUPPORTED_FEATURE);
}
