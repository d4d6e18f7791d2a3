#include "store.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

namespace tl::cached {

void WipeVector(std::vector<uint8_t>* v) {
  if (!v->empty()) OPENSSL_cleanse(v->data(), v->size());
  v->clear();
}

Store::Store() {
  if (RAND_bytes(key_, sizeof key_) != 1) std::abort();
}

Store::~Store() {
  FreeAll();
  OPENSSL_cleanse(key_, sizeof key_);
}

bool Store::ValidSlot(uint32_t handle) const {
  uint32_t slot = UXC_HANDLE_SLOT(handle);
  return slot < UXC_MAX_SLOTS && slots_[slot].inUse;
}

bool Store::Visible(const Item& item, const Peer& peer) const {
  if (!OwnedType(item.type)) return true;
  if (item.owner != peer.uid) return false;
  // A PIN item names its process in word 1.
  return item.type != UXC_TYPE_PIN || static_cast<pid_t>(item.id[1]) == peer.pid;
}

bool Store::Matches(const Item& item, uint32_t type, const ItemId id) {
  return (type == UXC_TYPE_ANY || item.type == type) && std::memcmp(item.id, id, sizeof(ItemId)) == 0;
}

int Store::GetEntryLocked(const CardId card, uint32_t type, uint32_t* handle) {
  for (uint32_t i = 0; i < UXC_MAX_SLOTS; ++i) {
    if (slots_[i].inUse && std::memcmp(slots_[i].card, card, sizeof(CardId)) == 0) {
      *handle = UXC_HANDLE(type, i);
      return UXC_OK;
    }
  }
  return UXC_NOT_FOUND;
}

int Store::NewEntryLocked(const CardId card, uint32_t type, uint32_t* handle) {
  for (uint32_t i = 0; i < UXC_MAX_SLOTS; ++i) {
    if (!slots_[i].inUse) {
      std::memcpy(slots_[i].card, card, sizeof(CardId));
      slots_[i].inUse = true;
      slots_[i].items.clear();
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

int Store::NewEntry(const CardId card, uint32_t type, uint32_t* handle) {
  if (card == nullptr || handle == nullptr) return UXC_BAD_PARAM;
  std::lock_guard<std::mutex> lock(mutex_);
  return NewEntryLocked(card, type, handle);
}

int Store::GetOrNewEntry(const CardId card, uint32_t type, uint32_t* handle) {
  if (card == nullptr || handle == nullptr) return UXC_BAD_PARAM;
  std::lock_guard<std::mutex> lock(mutex_);
  int rc = GetEntryLocked(card, type, handle);
  if (rc == UXC_NOT_FOUND) rc = NewEntryLocked(card, type, handle);
  return rc;
}

bool Store::Encrypt(const uint8_t* data, uint32_t size, std::vector<uint8_t>* out) {
  static const uint8_t kZeroIv[16] = {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return false;
  bool ok = false;
  try {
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
    out->assign(in.size() + 16, 0);
    int n1 = 0, n2 = 0;
    ok = EVP_DecryptInit_ex2(ctx, EVP_aes_256_cbc(), key_, kZeroIv, nullptr) == 1 &&
         EVP_DecryptUpdate(ctx, out->data(), &n1, in.data(), static_cast<int>(in.size())) == 1 &&
         EVP_DecryptFinal_ex(ctx, out->data() + n1, &n2) == 1;
    if (ok) {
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

int Store::SetData(const Peer& peer, uint32_t handle, const ItemId id, const uint8_t* data,
                   uint32_t size) {
  if (id == nullptr || data == nullptr || size == 0 || size > UXC_MAX_ITEM_SIZE) return UXC_BAD_PARAM;
  uint32_t type = UXC_HANDLE_TYPE(handle);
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
  auto& items = slots_[UXC_HANDLE_SLOT(handle)].items;
  for (auto& item : items) {
    if (item.type == type && std::memcmp(item.id, id, sizeof(ItemId)) == 0 &&
        (!OwnedType(type) || item.owner == peer.uid)) {
      WipeVector(&item.bytes);
      item.bytes.swap(bytes);
      item.touched = time(nullptr);
      return UXC_OK;
    }
  }
  try {
    Item item;
    std::memcpy(item.id, id, sizeof(ItemId));
    item.type = type;
    item.encrypted = type == UXC_TYPE_PIN ? 1 : 0;
    item.owner = peer.uid;
    item.touched = time(nullptr);
    item.bytes.swap(bytes);
    items.push_back(std::move(item));
  } catch (const std::bad_alloc&) {
    return UXC_NO_MEMORY;
  }
  return UXC_OK;
}

int Store::CheckData(const Peer& peer, uint32_t handle, const ItemId id, uint32_t* size) {
  if (id == nullptr || size == nullptr) return UXC_BAD_PARAM;
  uint32_t type = UXC_HANDLE_TYPE(handle);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ValidSlot(handle)) return UXC_BAD_HANDLE;
  for (const auto& item : slots_[UXC_HANDLE_SLOT(handle)].items) {
    if (Matches(item, type, id) && Visible(item, peer)) {
      *size = static_cast<uint32_t>(item.bytes.size());
      return UXC_OK;
    }
  }
  return UXC_NOT_FOUND;
}

int Store::GetData(const Peer& peer, uint32_t handle, const ItemId id, std::vector<uint8_t>* out) {
  if (id == nullptr || out == nullptr) return UXC_BAD_PARAM;
  WipeVector(out);
  uint32_t type = UXC_HANDLE_TYPE(handle);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ValidSlot(handle)) return UXC_BAD_HANDLE;
  for (auto& item : slots_[UXC_HANDLE_SLOT(handle)].items) {
    if (!Matches(item, type, id) || !Visible(item, peer)) continue;
    item.touched = time(nullptr);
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
  auto& items = slots_[UXC_HANDLE_SLOT(handle)].items;
  // The caller's own match first, so that a clear never takes another
  // user's item while the caller holds one of the same words.
  auto found = items.end();
  for (auto it = items.begin(); it != items.end(); ++it) {
    if (!Matches(*it, type, id)) continue;
    if (Visible(*it, peer)) {
      found = it;
      break;
    }
    if (found == items.end()) found = it;
  }
  if (found == items.end()) return UXC_NOT_FOUND;
  WipeVector(&found->bytes);
  items.erase(found);
  return UXC_OK;
}

void Store::FreeTypeLocked(uint32_t slot, uint32_t type) {
  auto& items = slots_[slot].items;
  for (auto it = items.begin(); it != items.end();) {
    if (type == UXC_TYPE_ANY || it->type == type) {
      WipeVector(&it->bytes);
      it = items.erase(it);
    } else {
      ++it;
    }
  }
  if (items.empty()) {
    slots_[slot].inUse = false;
    std::memset(slots_[slot].card, 0, sizeof(CardId));
  }
}

int Store::FreeCacheType(uint32_t handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ValidSlot(handle)) return UXC_BAD_HANDLE;
  FreeTypeLocked(UXC_HANDLE_SLOT(handle), UXC_HANDLE_TYPE(handle));
  return UXC_OK;
}

int Store::ClearCard(const CardId card, uint32_t type, uint32_t* handle) {
  if (card == nullptr || handle == nullptr) return UXC_BAD_PARAM;
  std::lock_guard<std::mutex> lock(mutex_);
  int rc = GetEntryLocked(card, type, handle);
  if (rc != UXC_OK) return rc;
  FreeTypeLocked(UXC_HANDLE_SLOT(*handle), type);
  return UXC_OK;
}

int Store::FreeAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (uint32_t i = 0; i < UXC_MAX_SLOTS; ++i)
    if (slots_[i].inUse) FreeTypeLocked(i, UXC_TYPE_ANY);
  return UXC_OK;
}

int Store::SlotsInUse() {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (const auto& s : slots_) n += s.inUse ? 1 : 0;
  return n;
}

size_t Store::ItemCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto& s : slots_) n += s.items.size();
  return n;
}

}  // namespace tl::cached
