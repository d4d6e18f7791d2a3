// The cache daemon's store: 8 card slots, each with its list of items.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <list>
#include <mutex>
#include <vector>

#include "uxcache.h"

namespace tl::cached {

// Who asks: the peer's credentials from SO_PEERCRED.
struct Peer {
  uid_t uid = 0;
  gid_t gid = 0;
  pid_t pid = 0;
};

using ItemId = uint32_t[UXC_ID_WORDS];
using CardId = uint8_t[UXC_CARD_ID_BYTES];

// Every operation takes the store mutex and answers a client status of
// uxcache.h. Items of types 2 and 4 belong to the uid that stored them:
// another uid neither sees nor replaces them (its set makes its own item);
// a PIN item is seen only by the process named in its word 1. Clears act on
// every owner's items.
class Store {
 public:
  Store();  // draws the item key from the CSPRNG; aborts when none can be had
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  int GetEntry(const CardId card, uint32_t type, uint32_t* handle);
  int NewEntry(const CardId card, uint32_t type, uint32_t* handle);
  // GetEntry, then NewEntry when the card is unknown (command 6), atomically.
  int GetOrNewEntry(const CardId card, uint32_t type, uint32_t* handle);
  int SetData(const Peer& peer, uint32_t handle, const ItemId id, const uint8_t* data, uint32_t size);
  int CheckData(const Peer& peer, uint32_t handle, const ItemId id, uint32_t* size);
  // out receives the item's plain bytes (type 4 decrypted); its previous
  // content is wiped. UXC_OK, UXC_NOT_FOUND, UXC_BAD_HANDLE, UXC_NO_MEMORY.
  int GetData(const Peer& peer, uint32_t handle, const ItemId id, std::vector<uint8_t>* out);
  int FreeItem(const Peer& peer, uint32_t handle, const ItemId id);
  int FreeCacheType(uint32_t handle);
  // Clears the card's items of the type (command 3); *handle is the card's
  // handle when found.
  int ClearCard(const CardId card, uint32_t type, uint32_t* handle);
  int FreeAll();

  // Number of slots in use and items held (tests).
  int SlotsInUse();
  size_t ItemCount();

 private:
  struct Item {
    ItemId id;
    uint32_t type;
    uint32_t encrypted;
    uid_t owner;
    time_t touched;
    std::vector<uint8_t> bytes;  // ciphertext for type 4
  };
  struct Slot {
    CardId card;
    bool inUse = false;
    std::list<Item> items;
  };

  bool ValidSlot(uint32_t handle) const;
  bool Visible(const Item& item, const Peer& peer) const;
  static bool Matches(const Item& item, uint32_t type, const ItemId id);
  int GetEntryLocked(const CardId card, uint32_t type, uint32_t* handle);
  int NewEntryLocked(const CardId card, uint32_t type, uint32_t* handle);
  void FreeTypeLocked(uint32_t slot, uint32_t type);
  bool Encrypt(const uint8_t* data, uint32_t size, std::vector<uint8_t>* out);
  bool Decrypt(const std::vector<uint8_t>& in, std::vector<uint8_t>* out);

  std::mutex mutex_;
  Slot slots_[UXC_MAX_SLOTS];
  uint8_t key_[32];
};

// Items of these types are served only to the uid that stored them.
constexpr bool OwnedType(uint32_t type) { return type == UXC_TYPE_LOGIN || type == UXC_TYPE_PIN; }

// Overwrites a byte vector before it is cleared.
void WipeVector(std::vector<uint8_t>* v);

}  // namespace tl::cached
