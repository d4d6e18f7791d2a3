/*
 * Keeps cached items in memory by card slot and decides, from the calling peer, which items a call
 * may read, replace or remove. A card id is first turned into a handle, which packs an item type
 * with a slot index, and the item calls then take that handle. Public methods lock mutex_ once and
 * work through the helpers ending in Locked, which expect it held and must not lock it again. An
 * item lives in the slot's list, in its byId index and in the usage_ and total_ counts, and these
 * must change together: SetData adds to them and EraseLocked takes away.
 */
#include "store.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <new>

namespace tl::cached {

// The wipe has to come before clear(), which sets the size to 0 but keeps the memory and its old
// bytes. OPENSSL_cleanse is used because a plain memset before a release may be optimized away.
void WipeVector(std::vector<uint8_t>* v) {
  if (!v->empty()) OPENSSL_cleanse(v->data(), v->size());
  v->clear();
}

Store::Store(StartTimeOf startTimeOf, size_t machineItemBytes)
    : machineItemBytes_(machineItemBytes), startTimeOf_(startTimeOf) {
  // The key exists only in this object, so stored PIN ciphertext means nothing to another Store. A
  // constructor has no status to return, and going on would encrypt under a key that was never
  // filled.
  if (RAND_bytes(key_, sizeof key_) != 1) std::abort();
}

Store::~Store() {
  // Goes through EraseLocked for each item, which wipes its bytes; the list's own destructor would
  // release them unwiped.
  FreeAll();
  OPENSSL_cleanse(key_, sizeof key_);
}

// The range test must stay first, since the slot number comes out of the caller's handle and would
// otherwise index past slots_.
bool Store::ValidSlot(uint32_t handle) const {
  uint32_t slot = UXC_HANDLE_SLOT(handle);
  return slot < UXC_MAX_SLOTS && slots_[slot].inUse;
}

bool SharedItem(uint32_t type, const ItemId id) {
  if (type == UXC_TYPE_CHANGE) return true;
  if (type != UXC_TYPE_CARD || (id[0] != UXC_ID_SELECTED_APPLET && id[0] != UXC_ID_V1_SELECTED_APPLET)) return false;
  // The remaining words must be zero: the selected-applet word followed by a 1 is an ordinary
  // item, private to its owner.
  for (size_t i = 1; i < UXC_ID_WORDS; ++i)
    if (id[i] != 0) return false;
  return true;
}

bool Store::Visible(const Item& item, const Peer& peer) const {
  if (SharedItem(item.type, item.id)) return true;
  // For PIN items a start of 0 means an unknown process, so it is refused outright below;
  // otherwise two unknown starts would compare equal.
  if (item.owner != peer.uid) return false;
  // A PIN item names its process in word 1, and belongs to that process
  // only while it is the same process.
  return item.type != UXC_TYPE_PIN ||
         (static_cast<pid_t>(item.id[1]) == peer.pid && peer.start != 0 && item.start == peer.start);
}

// Wider than Visible on purpose of a clear: it takes card data the peer cannot read, and PIN items
// of the peer's uid whichever of its processes stored them.
bool Store::Clearable(const Item& item, const Peer& peer) {
  return item.type == UXC_TYPE_CHANGE || item.type == UXC_TYPE_CARD || item.owner == peer.uid;
}

size_t Store::IdHash::operator()(const IdKey& key) const {
  // Each round takes a whole 32-bit word, not a byte, so the result differs from the usual FNV-1a
  // of the same memory. It only picks a bucket; equality is decided on the full key.
  uint64_t h = 1469598103934665603ull;  // FNV-1a over the words
  for (uint32_t word : key) {
    h ^= word;
    h *= 1099511628211ull;
  }
  return static_cast<size_t>(h);
}

Store::IdKey Store::KeyOf(const ItemId id) {
  IdKey key;
  // An ItemId parameter is really a pointer, so the size must come from the type; sizeof(id) would
  // give the pointer's size.
  std::memcpy(key.data(), id, sizeof(ItemId));
  return key;
}

// An unknown id yields a shared empty vector, so callers can loop without adding an entry to byId.
// The result refers into the index: after EraseLocked on one of its items a caller must stop using
// it.
const std::vector<Store::ItemList::iterator>& Store::ItemsWithId(const Slot& slot, const ItemId id) {
  static const std::vector<ItemList::iterator> kNone;
  auto found = slot.byId.find(KeyOf(id));
  return found == slot.byId.end() ? kNone : found->second;
}

size_t Store::UsageLocked(uid_t user) const {
  auto it = usage_.find(user);
  return it == usage_.end() ? 0 : it->second;
}

// Each account is charged in full but the machine total only once: 100 bytes from an owner with
// two users add 100 to three accounts and 100 to total_. A refund must be given the same owner,
// users and bytes.
void Store::ChargeLocked(uid_t owner, const Users& users, size_t bytes) {
  usage_[owner] += bytes;
  for (uid_t user : users) usage_[user] += bytes;
  total_ += bytes;
}

void Store::RefundLocked(uid_t owner, const Users& users, size_t bytes) {
  const auto refund = [&](uid_t id) {
    auto it = usage_.find(id);
    if (it == usage_.end()) return;
    // An account that reaches zero is removed, and a larger refund than its balance cannot wrap
    // the unsigned count: 300 less 100 leaves 200, 100 less 100 drops the entry.
    if (it->second > bytes)
      it->second -= bytes;
    else
      usage_.erase(it);
  };
  refund(owner);
  for (uid_t user : users) refund(user);
  total_ = total_ > bytes ? total_ - bytes : 0;
}

// Every item's bytes and overhead are charged to its owner and its users.
Store::ItemList::iterator Store::EraseLocked(Slot& slot, ItemList::iterator it) {
  // Must run before the wipe below, which sets bytes.size() to 0 and would leave the item's bytes
  // charged.
  RefundLocked(it->owner, it->users, it->bytes.size() + kItemOverhead);
  auto indexed = slot.byId.find(KeyOf(it->id));
  if (indexed != slot.byId.end()) {
    auto& same = indexed->second;
    for (auto at = same.begin(); at != same.end(); ++at) {
      // Compared by iterator, not by id, because items of other types and owners share this
      // vector. The index entry goes before the list node, whose erasure makes the iterator
      // invalid.
      if (*at == it) {
        same.erase(at);
        break;
      }
    }
    if (same.empty()) slot.byId.erase(indexed);
  }
  if (it->type == UXC_TYPE_PIN && slot.pinItems > 0) --slot.pinItems;
  WipeVector(&it->bytes);
  return slot.items.erase(it);
}

// PIN items of processes that are gone, or whose pid now names another
// process, are dropped.
void Store::DropDeadPinItemsLocked() {
  for (uint32_t i = 0; i < UXC_MAX_SLOTS; ++i) {
    Slot& slot = slots_[i];
    // The pinItems count spares slots without PIN items the walk and its start-time look-ups.
    if (!slot.inUse || slot.pinItems == 0) continue;
    for (auto it = slot.items.begin(); it != slot.items.end();) {
      // SetData refuses a start of 0, so a look-up answering 0 for a missing process never matches
      // a stored item.
      if (it->type == UXC_TYPE_PIN && startTimeOf_(static_cast<pid_t>(it->id[1])) != it->start)
        it = EraseLocked(slot, it);
      else
        ++it;
    }
  }
}

bool Store::Matches(const Item& item, uint32_t type, const ItemId id) {
  return (type == UXC_TYPE_ANY || item.type == type) && std::memcmp(item.id, id, sizeof(ItemId)) == 0;
}

// The type is only packed into the handle, not checked against what is stored: a card in slot 3
// asked for as UXC_TYPE_LOGIN gives UXC_HANDLE(UXC_TYPE_LOGIN, 3). When the card is unknown,
// *handle is left alone.
int Store::GetEntryLocked(const CardId card, uint32_t type, uint32_t* handle) {
  for (uint32_t i = 0; i < UXC_MAX_SLOTS; ++i) {
    if (slots_[i].inUse && std::memcmp(slots_[i].card, card, sizeof(CardId)) == 0) {
      *handle = UXC_HANDLE(type, i);
      return UXC_OK;
    }
  }
  return UXC_NOT_FOUND;
}

// A slot counts for its creator and for each of the creator's users: one made by uid 400001 on
// behalf of user 1000 counts once for either.
int Store::CreatedLocked(uid_t user) const {
  int created = 0;
  for (const auto& slot : slots_)
    created += slot.inUse && (slot.creator == user || slot.creatorUsers.Has(user)) ? 1 : 0;
  return created;
}

// Limits are tested before a free slot is sought, so a user at its limit is refused even while
// slots remain. It does not look for an existing slot of the card; GetOrNewEntry does that first.
int Store::NewEntryLocked(const Peer& peer, const CardId card, uint32_t type, uint32_t* handle) {
  if (Limited(peer.uid) && CreatedLocked(peer.uid) >= kUserSlots) return UXC_NO_MEMORY;
  for (uid_t user : peer.users)
    if (CreatedLocked(user) >= kUserSlots) return UXC_NO_MEMORY;
  for (uint32_t i = 0; i < UXC_MAX_SLOTS; ++i) {
    if (!slots_[i].inUse) {
      std::memcpy(slots_[i].card, card, sizeof(CardId));
      slots_[i].inUse = true;
      slots_[i].creator = peer.uid;
      slots_[i].creatorUsers = peer.users;
      slots_[i].items.clear();
      slots_[i].byId.clear();
      slots_[i].pinItems = 0;
      *handle = UXC_HANDLE(type, i);
      return UXC_OK;
    }
  }
  return UXC_NO_MEMORY;
}

int Store::GetEntry(const CardId card, uint32_t type, uint32_t* handle) {
  if (card == nullptr || handle == nullptr) return UXC_BAD_PARAM;
  std::lock_guard<std::mutex> lock(mutex_);
  return GetEntryLocked(card, type, handle);
}

int Store::NewEntry(const Peer& peer, const CardId card, uint32_t type, uint32_t* handle) {
  if (card == nullptr || handle == nullptr) return UXC_BAD_PARAM;
  std::lock_guard<std::mutex> lock(mutex_);
  return NewEntryLocked(peer, card, type, handle);
}

// One lock spans the search and the creation, so two callers bringing the same new card cannot
// each make a slot for it.
int Store::GetOrNewEntry(const Peer& peer, const CardId card, uint32_t type, uint32_t* handle) {
  if (card == nullptr || handle == nullptr) return UXC_BAD_PARAM;
  std::lock_guard<std::mutex> lock(mutex_);
  int rc = GetEntryLocked(card, type, handle);
  if (rc == UXC_NOT_FOUND) rc = NewEntryLocked(peer, card, type, handle);
  return rc;
}

// Needs no lock, as key_ does not change between construction and destruction; SetData calls it
// before locking.
bool Store::Encrypt(const uint8_t* data, uint32_t size, std::vector<uint8_t>* out) {
  static const uint8_t kZeroIv[16] = {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return false;
  bool ok = false;
  try {
    // CBC padding always adds 1 to 16 bytes, and EVP writes without knowing the buffer's size: 4
    // bytes need 16, and 16 bytes need 32.
    out->assign((size / 16) * 16 + 16, 0);
    int n1 = 0, n2 = 0;
    ok = EVP_EncryptInit_ex2(ctx, EVP_aes_256_cbc(), key_, kZeroIv, nullptr) == 1 &&
         EVP_EncryptUpdate(ctx, out->data(), &n1, data, static_cast<int>(size)) == 1 &&
         EVP_EncryptFinal_ex(ctx, out->data() + n1, &n2) == 1;
    if (ok) out->resize(static_cast<size_t>(n1 + n2));
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

bool Store::Decrypt(const std::vector<uint8_t>& in, std::vector<uint8_t>* out) {
  static const uint8_t kZeroIv[16] = {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return false;
  bool ok = false;
  try {
    // EVP_DecryptUpdate may write up to one block more than its input, hence the extra 16.
    out->assign(in.size() + 16, 0);
    int n1 = 0, n2 = 0;
    ok = EVP_DecryptInit_ex2(ctx, EVP_aes_256_cbc(), key_, kZeroIv, nullptr) == 1 &&
         EVP_DecryptUpdate(ctx, out->data(), &n1, in.data(), static_cast<int>(in.size())) == 1 &&
         EVP_DecryptFinal_ex(ctx, out->data() + n1, &n2) == 1;
    if (ok) {
      // The tail is wiped before resize, since WipeVector later reaches only size() bytes. A
      // 4-byte PIN has 16 bytes of ciphertext and a 32-byte buffer, so 28 bytes are wiped here.
      OPENSSL_cleanse(out->data() + n1 + n2, out->size() - static_cast<size_t>(n1 + n2));
      out->resize(static_cast<size_t>(n1 + n2));
    } else {
      WipeVector(out);
    }
  } catch (const std::bad_alloc&) {
    WipeVector(out);
    ok = false;
  }
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// Prepares the bytes, finds the item they would replace, checks the limits, and only then swaps in
// place or appends.
int Store::SetData(const Peer& peer, uint32_t handle, const ItemId id, const uint8_t* data,
                   uint32_t size) {
  if (id == nullptr || data == nullptr || size == 0 || size > UXC_MAX_ITEM_SIZE) return UXC_BAD_PARAM;
  uint32_t type = UXC_HANDLE_TYPE(handle);
  // Visible would never show such an item to anyone.
  if (type == UXC_TYPE_PIN && peer.start == 0) return UXC_BAD_PARAM;
  // The new bytes are made before the store is touched, so a failure leaves
  // a replaced item as it was.
  std::vector<uint8_t> bytes;
  if (type == UXC_TYPE_PIN) {
    if (!Encrypt(data, size, &bytes)) return UXC_NO_MEMORY;
  } else {
    try {
      bytes.assign(data, data + size);
    } catch (const std::bad_alloc&) {
      return UXC_NO_MEMORY;
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ValidSlot(handle)) return UXC_BAD_HANDLE;
  // Done before the limits are checked, so that bytes held for ended processes are refunded first.
  if (type == UXC_TYPE_PIN) DropDeadPinItemsLocked();
  Slot& slot = slots_[UXC_HANDLE_SLOT(handle)];
  auto& items = slot.items;
  auto found = items.end();
  for (auto it : ItemsWithId(slot, id)) {
    // The type is compared exactly here: UXC_TYPE_ANY is no wildcard when storing, but a type of
    // its own.
    if (it->type == type && Visible(*it, peer)) {
      found = it;
      break;
    }
  }
  // The new bytes are charged to the caller and its users; an item it
  // replaces gives its charge back to whoever stored it.
  const size_t charge = bytes.size() + kItemOverhead;
  const size_t replaced = found != items.end() ? found->bytes.size() + kItemOverhead : 0;
  // Credits the replaced item only to accounts that were charged for it. With 900 used, a replaced
  // 300 and a new charge of 350, the result is 950; without the credit it would be 1250.
  const auto over = [&](uid_t user) {
    size_t used = UsageLocked(user);
    if (found != items.end() && (found->owner == user || found->users.Has(user)))
      used = used > replaced ? used - replaced : 0;
    return used + charge > kUserItemBytes;
  };
  // Limited exempts some uids from their own limit, but the machine total binds every caller.
  bool refused = (Limited(peer.uid) && over(peer.uid)) ||
                 (total_ > replaced ? total_ - replaced : 0) + charge > machineItemBytes_;
  for (uid_t user : peer.users) refused = refused || over(user);
  if (refused) {
    WipeVector(&bytes);
    return UXC_NO_MEMORY;
  }
  if (found != items.end()) {
    // The refund must read the old owner and users before they are overwritten. Replacing in place
    // keeps the item's list position and its iterator in byId.
    RefundLocked(found->owner, found->users, replaced);
    ChargeLocked(peer.uid, peer.users, charge);
    found->owner = peer.uid;
    found->users = peer.users;
    found->start = peer.start;
    WipeVector(&found->bytes);
    found->bytes.swap(bytes);
    found->touched = time(nullptr);
    return UXC_OK;
  }
  try {
    auto& same = slot.byId[KeyOf(id)];
    same.reserve(same.size() + 1);  // nothing below throws once the item is in
    Item item;
    std::memcpy(item.id, id, sizeof(ItemId));
    item.type = type;
    item.encrypted = type == UXC_TYPE_PIN ? 1 : 0;
    item.owner = peer.uid;
    item.users = peer.users;
    item.start = peer.start;
    item.touched = time(nullptr);
    item.bytes.swap(bytes);
    items.push_back(std::move(item));
    same.push_back(std::prev(items.end()));
  } catch (const std::bad_alloc&) {
    // The operator[] above may have made an empty entry for this id; one that already lists other
    // items stays.
    auto indexed = slot.byId.find(KeyOf(id));
    if (indexed != slot.byId.end() && indexed->second.empty()) slot.byId.erase(indexed);
    return UXC_NO_MEMORY;
  }
  if (type == UXC_TYPE_PIN) ++slot.pinItems;
  ChargeLocked(peer.uid, peer.users, charge);
  return UXC_OK;
}

// Reports the stored size, which for a PIN item is the ciphertext's: a 16-byte PIN gives 32.
int Store::CheckData(const Peer& peer, uint32_t handle, const ItemId id, uint32_t* size) {
  if (id == nullptr || size == nullptr) return UXC_BAD_PARAM;
  uint32_t type = UXC_HANDLE_TYPE(handle);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ValidSlot(handle)) return UXC_BAD_HANDLE;
  if (type == UXC_TYPE_PIN || type == UXC_TYPE_ANY) DropDeadPinItemsLocked();
  for (auto it : ItemsWithId(slots_[UXC_HANDLE_SLOT(handle)], id)) {
    const Item& item = *it;
    if (Matches(item, type, id) && Visible(item, peer)) {
      *size = static_cast<uint32_t>(item.bytes.size());
      return UXC_OK;
    }
  }
  return UXC_NOT_FOUND;
}

int Store::GetData(const Peer& peer, uint32_t handle, const ItemId id, std::vector<uint8_t>* out) {
  if (id == nullptr || out == nullptr) return UXC_BAD_PARAM;
  // Wiped before the handle is checked, so a failed call leaves no earlier item in out.
  WipeVector(out);
  uint32_t type = UXC_HANDLE_TYPE(handle);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ValidSlot(handle)) return UXC_BAD_HANDLE;
  if (type == UXC_TYPE_PIN || type == UXC_TYPE_ANY) DropDeadPinItemsLocked();
  for (auto it : ItemsWithId(slots_[UXC_HANDLE_SLOT(handle)], id)) {
    Item& item = *it;
    if (!Matches(item, type, id) || !Visible(item, peer)) continue;
    item.touched = time(nullptr);
    // Any decryption failure is reported as UXC_NO_MEMORY, whatever its cause.
    if (item.encrypted) return Decrypt(item.bytes, out) ? UXC_OK : UXC_NO_MEMORY;
    try {
      out->assign(item.bytes.begin(), item.bytes.end());
    } catch (const std::bad_alloc&) {
      return UXC_NO_MEMORY;
    }
    return UXC_OK;
  }
  return UXC_NOT_FOUND;
}

int Store::FreeItem(const Peer& peer, uint32_t handle, const ItemId id) {
  if (id == nullptr) return UXC_BAD_PARAM;
  uint32_t type = UXC_HANDLE_TYPE(handle);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ValidSlot(handle)) return UXC_BAD_HANDLE;
  if (type == UXC_TYPE_PIN || type == UXC_TYPE_ANY) DropDeadPinItemsLocked();
  Slot& slot = slots_[UXC_HANDLE_SLOT(handle)];
  // Only the caller's own items and the shared ones: another user's items
  // are out of its reach.
  for (auto it : ItemsWithId(slot, id)) {
    if (Matches(*it, type, id) && (it->owner == peer.uid || SharedItem(it->type, it->id))) {
      // Returning at once is required: the erase changes, and may destroy, the vector this loop
      // walks. The slot stays in use even if this was its last item.
      EraseLocked(slot, it);
      return UXC_OK;
    }
  }
  return UXC_NOT_FOUND;
}

// A null peer lifts the ownership test, as FreeAll needs.
void Store::FreeTypeLocked(uint32_t slot, uint32_t type, const Peer* peer) {
  auto& items = slots_[slot].items;
  for (auto it = items.begin(); it != items.end();) {
    if ((type == UXC_TYPE_ANY || it->type == type) && (peer == nullptr || Clearable(*it, *peer)))
      it = EraseLocked(slots_[slot], it);
    else
      ++it;
  }
  // Also true for a slot that held nothing to begin with, so clearing an empty card frees its slot
  // and its creator's share.
  if (items.empty()) {
    slots_[slot].inUse = false;
    slots_[slot].creator = 0;
    slots_[slot].creatorUsers = {};
    std::memset(slots_[slot].card, 0, sizeof(CardId));
  }
}

int Store::FreeCacheType(const Peer& peer, uint32_t handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ValidSlot(handle)) return UXC_BAD_HANDLE;
  FreeTypeLocked(UXC_HANDLE_SLOT(handle), UXC_HANDLE_TYPE(handle), &peer);
  return UXC_OK;
}

// On success *handle is filled even when the clear has just freed the slot it names.
int Store::ClearCard(const Peer& peer, const CardId card, uint32_t type, uint32_t* handle) {
  if (card == nullptr || handle == nullptr) return UXC_BAD_PARAM;
  std::lock_guard<std::mutex> lock(mutex_);
  int rc = GetEntryLocked(card, type, handle);
  if (rc != UXC_OK) return rc;
  FreeTypeLocked(UXC_HANDLE_SLOT(*handle), type, &peer);
  return UXC_OK;
}

int Store::FreeAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (uint32_t i = 0; i < UXC_MAX_SLOTS; ++i)
    if (slots_[i].inUse) FreeTypeLocked(i, UXC_TYPE_ANY, nullptr);
  return UXC_OK;
}

int Store::SlotsInUse() {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (const auto& s : slots_) n += s.inUse ? 1 : 0;
  return n;
}

// Counts PIN items of ended processes too, until a call that touches PIN items sweeps them.
size_t Store::ItemCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto& s : slots_) n += s.items.size();
  return n;
}

}  // namespace tl::cached
