// Control side of the fake PC/SC library and the shared model helpers.
#include <thread>

#include "world.h"

namespace tl::fakepcsc {
namespace internal {

// One process-wide model, built on first use; C++ makes that first initialization thread-safe.
// Every public function below goes through it and locks mu before touching its state.
World& World::Get() {
  static World* world = new World();  // never destroyed: calls may come late
  return *world;
}

// Names match exactly, and the result is null when no reader has the name. The pointer aims into
// readers, so use it only while mu is held and no reader is added or removed.
Reader* World::FindReader(const std::string& name) {
  for (Reader& r : readers)
    if (r.name == name) return &r;
  return nullptr;
}

// Call with mu held after changing the model. The generation grows before the wake-up, so a woken
// thread can tell a real change from a spurious wake.
void World::Notify() {
  ++generation;
  changed.notify_all();
}

void World::Record(Call call) { log.push_back(std::move(call)); }

// Takes the oldest queued result for fn. With nothing queued it returns false and leaves *result
// untouched, so the call should run normally.
bool World::TakeInjected(Fn fn, long* result) {
  auto it = injected.find(fn);
  if (it == injected.end() || it->second.empty()) return false;
  *result = it->second.front();
  it->second.pop_front();
  return true;
}

// Checks from the outside in: unknown handle, missing reader, card gone, then pending reset.
// Removal therefore wins over a reset on the same handle. Except for an unknown handle, *handle
// and *reader are filled even on failure, and *reader may be null.
long World::CheckHandle(SCARDHANDLE h, Handle** handle, Reader** reader) {
  auto it = handles.find(h);
  if (it == handles.end()) return SCARD_E_INVALID_HANDLE;
  *handle = &it->second;
  Reader* r = FindReader(it->second.reader);
  *reader = r;
  if (r == nullptr) return SCARD_E_READER_UNAVAILABLE;
  // Compares the insertion, not the card's content: InsertCard makes a new InsertedCard each time,
  // so an old handle stays removed even when the same card object returns.
  if (r->card != it->second.card || !it->second.card) return SCARD_W_REMOVED_CARD;
  if (it->second.reset_pending) return SCARD_W_RESET_CARD;
  return SCARD_S_SUCCESS;
}

// Marks each handle on this insertion except the given one. ResetCard passes 0 to spare none.
void World::ResetOthers(const std::shared_ptr<InsertedCard>& card, SCARDHANDLE except) {
  for (auto& [id, h] : handles)
    if (id != except && h.card == card) h.reset_pending = true;
}

// Clears ownership in whichever reader the handle holds, then wakes waiters so that one of them
// can go on.
void World::ReleaseTransactionsOf(SCARDHANDLE h) {
  for (Reader& r : readers)
    if (r.transaction_owner == h) r.transaction_owner = 0;
  Notify();
}

// Computed from the handle table on each call, so connects and disconnects show without separate
// bookkeeping. Handles left over from an earlier card don't count.
uint32_t World::ReaderBits(const Reader& reader) const {
  if (!reader.card) return SCARD_STATE_EMPTY | reader.flags;
  uint32_t bits = SCARD_STATE_PRESENT | reader.flags;
  for (const auto& [id, h] : handles) {
    if (h.card != reader.card) continue;
    bits |= h.share == SCARD_SHARE_EXCLUSIVE ? SCARD_STATE_EXCLUSIVE : SCARD_STATE_INUSE;
  }
  return bits;
}

namespace {

// A card made of an ATR and a function from command to answer.
class ScriptedCard : public sim::Card {
 public:
  ScriptedCard(Bytes atr, Answer answer) : atr_(std::move(atr)), answer_(std::move(answer)) {}
  Bytes Atr() const override { return atr_; }
  void SetProtocol(int) override {}
  // Calling an empty std::function would throw, so a card without a script answers status 6D 00
  // (instruction not supported) instead.
  Bytes Transmit(const Bytes& command) override { return answer_ ? answer_(command) : Bytes{0x6D, 0x00}; }
  void Reset() override {}

 private:
  Bytes atr_;
  Answer answer_;
};

// An existing reader is returned unchanged; only a real addition counts as a reader-list event.
Reader& ReaderOrAdd(World& w, const std::string& name) {
  if (Reader* r = w.FindReader(name)) return *r;
  Reader reader;
  reader.name = name;
  w.readers.push_back(std::move(reader));
  ++w.reader_list_events;
  return w.readers.back();
}

}  // namespace
}  // namespace internal

using internal::World;

const char* FnName(Fn fn) {
  switch (fn) {
    case Fn::EstablishContext: return "SCardEstablishContext";
    case Fn::ReleaseContext: return "SCardReleaseContext";
    case Fn::IsValidContext: return "SCardIsValidContext";
    case Fn::ListReaders: return "SCardListReaders";
    case Fn::ListReaderGroups: return "SCardListReaderGroups";
    case Fn::Connect: return "SCardConnect";
    case Fn::Reconnect: return "SCardReconnect";
    case Fn::Disconnect: return "SCardDisconnect";
    case Fn::BeginTransaction: return "SCardBeginTransaction";
    case Fn::EndTransaction: return "SCardEndTransaction";
    case Fn::Status: return "SCardStatus";
    case Fn::GetStatusChange: return "SCardGetStatusChange";
    case Fn::Control: return "SCardControl";
    case Fn::Transmit: return "SCardTransmit";
    case Fn::Cancel: return "SCardCancel";
    case Fn::GetAttrib: return "SCardGetAttrib";
    case Fn::SetAttrib: return "SCardSetAttrib";
    case Fn::FreeMemory: return "SCardFreeMemory";
  }
  // Reached only by a value that is no enumerator. With no default label, compilers can warn when
  // a new Fn lacks a case.
  return "?";
}

void Reset() {
  World& w = World::Get();
  std::lock_guard lock(w.mu);
  w.readers.clear();
  w.handles.clear();
  w.injected.clear();
  w.log.clear();
  // This count and the generation go on growing rather than restart at zero, so a waiter comparing
  // with an earlier value still sees a change.
  ++w.reader_list_events;
  w.Notify();
}

void AddReader(const std::string& name) {
  World& w = World::Get();
  std::lock_guard lock(w.mu);
  internal::ReaderOrAdd(w, name);
  w.Notify();
}

void RemoveReader(const std::string& name) {
  World& w = World::Get();
  std::lock_guard lock(w.mu);
  // Handles on the reader stay in the table; CheckHandle then fails to find the reader by name and
  // reports it unavailable.
  std::erase_if(w.readers, [&](const internal::Reader& r) { return r.name == name; });
  ++w.reader_list_events;
  w.Notify();
}

void InsertCard(const std::string& reader, std::shared_ptr<sim::Card> card, uint32_t protocols) {
  auto inserted = std::make_shared<internal::InsertedCard>();
  // Powers the card up before it becomes visible in the reader, and outside the model lock.
  card->Reset();
  inserted->card = std::move(card);
  inserted->protocols = protocols;
  World& w = World::Get();
  std::lock_guard lock(w.mu);
  internal::Reader& r = internal::ReaderOrAdd(w, reader);
  r.card = std::move(inserted);
  // A transaction begun on the previous card must not block users of the new one.
  r.transaction_owner = 0;
  ++r.counter;
  w.Notify();
}

void InsertCard(const std::string& reader, const Bytes& atr, Answer answer, uint32_t protocols) {
  InsertCard(reader, std::make_shared<internal::ScriptedCard>(atr, std::move(answer)), protocols);
}

void RemoveCard(const std::string& reader) {
  World& w = World::Get();
  std::lock_guard lock(w.mu);
  internal::Reader* r = w.FindReader(reader);
  // Removing nothing is no event: the counter stays and no waiter wakes.
  if (r == nullptr || !r->card) return;
  r->card.reset();
  r->transaction_owner = 0;
  ++r->counter;
  w.Notify();
}

// Works in two steps: under mu every handle is marked and the transaction dropped, then the card
// itself is reset under its own io lock.
void ResetCard(const std::string& reader) {
  World& w = World::Get();
  std::shared_ptr<internal::InsertedCard> card;
  {
    std::lock_guard lock(w.mu);
    internal::Reader* r = w.FindReader(reader);
    if (r == nullptr || !r->card) return;
    card = r->card;
    w.ResetOthers(card, 0);
    r->transaction_owner = 0;
    w.Notify();
  }
  // Taken after mu is released, so a slow card exchange doesn't stall the whole model. The shared
  // pointer keeps the card alive if it is removed meanwhile.
  std::lock_guard io(card->io);
  card->card->Reset();
}

void SetStateFlags(const std::string& reader, uint32_t flags) {
  World& w = World::Get();
  std::lock_guard lock(w.mu);
  if (internal::Reader* r = w.FindReader(reader)) {
    // Replaces the earlier extra bits rather than adding to them; an unknown reader is ignored.
    r->flags = flags;
    w.Notify();
  }
}

void SetControlAnswer(const std::string& reader, ControlAnswer answer) {
  World& w = World::Get();
  std::lock_guard lock(w.mu);
  internal::ReaderOrAdd(w, reader).control = std::move(answer);
}

void Inject(Fn fn, long result, int times) {
  World& w = World::Get();
  std::lock_guard lock(w.mu);
  // Appends behind results already queued, so several Inject calls play out in order. A count of
  // zero or less queues nothing.
  for (int i = 0; i < times; ++i) w.injected[fn].push_back(result);
}

std::vector<Call> Log() {
  World& w = World::Get();
  std::lock_guard lock(w.mu);
  return w.log;
}

void ClearLog() {
  World& w = World::Get();
  std::lock_guard lock(w.mu);
  w.log.clear();
}

std::vector<Call> Calls(Fn fn) {
  std::vector<Call> out;
  // Log() hands back a copy, so moving entries out leaves the real log intact.
  for (Call& c : Log())
    if (c.fn == fn) out.push_back(std::move(c));
  return out;
}

// Commands answered by an injected result never reached the card and are left out.
std::vector<Bytes> Sent(const std::string& reader) {
  std::vector<Bytes> out;
  for (Call& c : Calls(Fn::Transmit))
    if (c.reader == reader && c.reached_card) out.push_back(std::move(c.data));
  return out;
}

uint32_t EventCounter(const std::string& reader) {
  World& w = World::Get();
  std::lock_guard lock(w.mu);
  internal::Reader* r = w.FindReader(reader);
  return r ? r->counter : 0;
}

int BlockedWaits() {
  World& w = World::Get();
  std::lock_guard lock(w.mu);
  return w.blocked_waits;
}

// Checks the count before the deadline, so a condition already met succeeds even with a zero
// bound. The model lock is free between polls, which lets the awaited threads get in and block.
bool WaitForBlockedWaits(int n, std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (BlockedWaits() < n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

int OpenContexts() {
  World& w = World::Get();
  std::lock_guard lock(w.mu);
  return static_cast<int>(w.contexts.size());
}

}  // namespace tl::fakepcsc
