// The cache daemon's store: 8 card slots, each with its list of items.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "users.h"
#include "uxcache.h"

namespace tl::cached {

using ItemId = uint32_t[UXC_ID_WORDS];
using CardId = uint8_t[UXC_CARD_ID_BYTES];

// Every operation takes the store mutex and answers a client status of
// uxcache.h. An item belongs to the uid that stored it: another uid neither
// sees nor replaces it (its set makes its own item), so one user's card data
// never steers another's access rights or comes back to it as card content.
// Only the items that say what the card is doing now are shared by every uid
// (SharedItem: the change records and the selected-applet records). A PIN
// item is seen only by the process named in its word 1, and only while that
// pid is the process that stored it (same start time): the items of a
// process that is gone are dropped. A clear of one item reaches the items the
// caller sees; a clear of a type or a card reaches every uid's card data
// (types 1 and 3: the card changed, no copy may stay) but only the caller's
// own items of the other types. FreeAll (the card went away) drops everything.
// Each limited uid (users.h), and each of its users with all their uids
// together, creates at most kUserSlots card slots and holds at most
// kUserItemBytes of items (kItemOverhead counted per item); the items of
// every uid together hold at most kMachineItemBytes. Over a limit a new or
// replacing item gets UXC_NO_MEMORY and what is stored stays as it was.
class Store {
 public:
  using StartTimeOf = uint64_t (*)(pid_t);
  // Draws the item key from the CSPRNG (aborts when none can be had). Tests
  // pass their own process start times, and a smaller machine total.
  explicit Store(StartTimeOf startTimeOf = ProcessStartTime, size_t machineItemBytes = kMachineItemBytes);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  int GetEntry(const CardId card, uint32_t type, uint32_t* handle);
  int NewEntry(const Peer& peer, const CardId card, uint32_t type, uint32_t* handle);
  // GetEntry, then NewEntry when the card is unknown (command 6), atomically.
  int GetOrNewEntry(const Peer& peer, const CardId card, uint32_t type, uint32_t* handle);
  int SetData(const Peer& peer, uint32_t handle, const ItemId id, const uint8_t* data, uint32_t size);
  int CheckData(const Peer& peer, uint32_t handle, const ItemId id, uint32_t* size);
  // out receives the item's plain bytes (type 4 decrypted); its previous
  // content is wiped. UXC_OK, UXC_NOT_FOUND, UXC_BAD_HANDLE, UXC_NO_MEMORY.
  int GetData(const Peer& peer, uint32_t handle, const ItemId id, std::vector<uint8_t>* out);
  int FreeItem(const Peer& peer, uint32_t handle, const ItemId id);
  int FreeCacheType(const Peer& peer, uint32_t handle);
  // Clears the card's items of the type (command 3); *handle is the card's
  // handle when found.
  int ClearCard(const Peer& peer, const CardId card, uint32_t type, uint32_t* handle);
  // Every item of every owner (the card went away).
  int FreeAll();

  // Number of slots in use and items held (tests).
  int SlotsInUse();
  size_t ItemCount();

 private:
  struct Item {
    ItemId id;
    uint32_t type;
    uint32_t encrypted;
    uid_t owner;          // who stored it (shared items: who stored them last)
    Users users;          // the owner's users, charged with it
    uint64_t start = 0;   // PIN items: start time of the process in word 1
    time_t touched;
    std::vector<uint8_t> bytes;  // ciphertext for type 4
  };
  using ItemList = std::list<Item>;
  using IdKey = std::array<uint32_t, UXC_ID_WORDS>;
  struct IdHash {
    size_t operator()(const IdKey& key) const;
  };
  // A card slot's items in the order they were stored, and an index from
  // the identifier words to that id's items (of every type and owner) in the
  // same order: a look-up walks only those, and finds what a walk of the
  // whole list would find first.
  struct Slot {
    CardId card;
    bool inUse = false;
    uid_t creator = 0;
    Users creatorUsers;
    ItemList items;
    std::unordered_map<IdKey, std::vector<ItemList::iterator>, IdHash> byId;
    size_t pinItems = 0;  // items of type 4 among them
  };

  bool ValidSlot(uint32_t handle) const;
  bool Visible(const Item& item, const Peer& peer) const;
  // What a type or card clear by the peer takes.
  static bool Clearable(const Item& item, const Peer& peer);
  static bool Matches(const Item& item, uint32_t type, const ItemId id);
  static IdKey KeyOf(const ItemId id);
  // The slot's items with these identifier words, oldest first.
  static const std::vector<ItemList::iterator>& ItemsWithId(const Slot& slot, const ItemId id);
  int GetEntryLocked(const CardId card, uint32_t type, uint32_t* handle);
  int NewEntryLocked(const Peer& peer, const CardId card, uint32_t type, uint32_t* handle);
  // Drops the slot's items of the type (all, or those the peer may clear)
  // and frees the slot when it is left empty.
  void FreeTypeLocked(uint32_t slot, uint32_t type, const Peer* peer);
  ItemList::iterator EraseLocked(Slot& slot, ItemList::iterator it);
  void DropDeadPinItemsLocked();
  // Slots created by the uid or by the uids of the user.
  int CreatedLocked(uid_t user) const;
  size_t UsageLocked(uid_t user) const;
  // Adds the bytes to (or takes them from) the owner, its users and the
  // machine's total.
  void ChargeLocked(uid_t owner, const Users& users, size_t bytes);
  void RefundLocked(uid_t owner, const Users& users, size_t bytes);
  bool Encrypt(const uint8_t* data, uint32_t size, std::vector<uint8_t>* out);
  bool Decrypt(const std::vector<uint8_t>& in, std::vector<uint8_t>* out);

  std::mutex mutex_;
  Slot slots_[UXC_MAX_SLOTS];
  std::map<uid_t, size_t> usage_;  // bytes charged per uid and user (items + overhead)
  size_t total_ = 0;               // bytes of every item
  const size_t machineItemBytes_;
  StartTimeOf startTimeOf_;
  uint8_t key_[32];
};

// Items every uid sees and replaces: the change records and the card-data
// records of the selected applet (uxcache.h).
bool SharedItem(uint32_t type, const ItemId id);

// Overwrites a byte vector before it is cleared.
void WipeVector(std::vector<uint8_t>* v);

}  // namespace tl::cached
