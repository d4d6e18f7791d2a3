// In-process model behind the fake SCard* functions: readers, cards,
// contexts, card handles, injected results and the call log.
#pragma once

#include <winscard.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tl/fakepcsc.h"

namespace tl::fakepcsc::internal {

// A card sitting in a reader. Replaced (not reused) by every insertion, so a
// handle can tell that its card went away even when another one came in.
struct InsertedCard {
  std::shared_ptr<sim::Card> card;
  uint32_t protocols = kT1;
  std::mutex io;  // one APDU at a time per card
};

struct Reader {
  std::string name;
  std::shared_ptr<InsertedCard> card;  // null: empty
  uint32_t counter = 0;                // insertions and removals
  uint32_t flags = 0;                  // extra state bits set by the test
  ControlAnswer control;
  long transaction_owner = 0;          // card handle holding the transaction
};

struct Context {
  std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
  bool waiting = false;
  bool cancelled = false;
};

struct Handle {
  SCARDCONTEXT context = 0;
  std::string reader;
  std::shared_ptr<InsertedCard> card;
  DWORD protocol = 0;
  DWORD share = 0;
  bool reset_pending = false;
};

class World {
 public:
  static World& Get();

  std::mutex mu;
  std::condition_variable changed;  // any event a blocked call may wait for
  uint64_t generation = 0;          // bumped with every notify

  std::vector<Reader> readers;      // in insertion order
  uint32_t reader_list_events = 0;
  std::map<SCARDCONTEXT, Context> contexts;
  std::map<SCARDHANDLE, Handle> handles;
  std::map<Fn, std::deque<long>> injected;
  std::vector<Call> log;
  int blocked_waits = 0;
  long next_context = 0x01000000;
  long next_handle = 0x02000000;

  Reader* FindReader(const std::string& name);
  void Notify();
  void Record(Call call);
  // Pops an injected result for fn; false when none is queued.
  bool TakeInjected(Fn fn, long* result);
  // SCARD_S_SUCCESS when the handle may talk to its card, else the error.
  long CheckHandle(SCARDHANDLE h, Handle** handle, Reader** reader);
  // Marks every other handle on the card as reset.
  void ResetOthers(const std::shared_ptr<InsertedCard>& card, SCARDHANDLE except);
  void ReleaseTransactionsOf(SCARDHANDLE h);
  uint32_t ReaderBits(const Reader& reader) const;
};

}  // namespace tl::fakepcsc::internal
