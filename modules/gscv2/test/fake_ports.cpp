/*
 * Stands in for the cache and the card transport with functions that work on one in-memory object.
 * Constructing a FakePorts publishes it through a static pointer and installs the function table;
 * the destructor undoes both. Code under test then reaches the table's functions, which count
 * calls, answer a forced failure code if one is set, and otherwise use the maps or the simulated
 * card. An instance must therefore be alive before any of these functions is called.
 */
#include "fake_ports.h"

#include <cstring>
#include <stdexcept>

namespace tl::gsc::testing {

// The ports are plain function pointers with no user argument, so they find their instance here.
FakePorts* FakePorts::current = nullptr;

namespace {

// The call is counted before any failure is answered. On entry answerLength holds the room in the
// buffer, on success the bytes written; an answer that does not fit gives 2 and copies nothing.
uint32_t Transmit(uint32_t, uint32_t, const uint8_t* command, uint32_t length, uint8_t* answer, uint32_t* answerLength) {
  FakePorts* f = FakePorts::current;
  ++f->transmits;
  if (f->failTransmit != 0) return f->failTransmit;
  if (!f->card_) return 6;
  sim::Bytes a = f->card_->Transmit(sim::Bytes(command, command + length));
  if (a.size() > *answerLength) return 2;
  if (!a.empty()) std::memcpy(answer, a.data(), a.size());  // an empty answer has no data()
  *answerLength = static_cast<uint32_t>(a.size());
  return 0;
}

int32_t Init() { return 0; }
int32_t End() { return 0; }

int32_t Lookup(const uint8_t* cuid, uint32_t length, uint32_t kind, uint32_t* handle) {
  FakePorts* f = FakePorts::current;
  ++f->lookups;
  if (f->failCache != 0) return f->failCache;
  auto key = std::make_pair(std::string(reinterpret_cast<const char*>(cuid), length), kind);
  auto it = f->handles.find(key);
  // The map's size keeps handles distinct, as entries are never removed: kind 0 looked up first
  // gives 0x20000, then kind 1 gives 0x30001.
  if (it == f->handles.end()) it = f->handles.emplace(key, (kind + 2) << 16 | static_cast<uint32_t>(f->handles.size())).first;
  *handle = it->second;
  return 0;
}

int32_t Get(uint32_t id, uint32_t* handle, uint8_t* out, uint32_t* length) {
  FakePorts* f = FakePorts::current;
  ++f->gets;
  if (f->failCache != 0) return f->failCache;
  auto h = f->items.find(*handle);
  if (h == f->items.end()) return kCacheNotFound;
  auto it = h->second.find(id);
  if (it == h->second.end()) return kCacheNotFound;
  // Reports the size needed and leaves the buffer untouched, so the caller can retry with more
  // room.
  if (it->second.size() > *length) {
    *length = static_cast<uint32_t>(it->second.size());
    return kCacheTooSmall;
  }
  if (!it->second.empty()) std::memcpy(out, it->second.data(), it->second.size());
  *length = static_cast<uint32_t>(it->second.size());
  return 0;
}

int32_t Set(uint32_t id, uint32_t* handle, const uint8_t* data, uint32_t length) {
  FakePorts* f = FakePorts::current;
  if (f->failCache != 0) return f->failCache;
  // Writing zero bytes deletes the item, so a later Get answers not found and not an empty value.
  if (length == 0) {
    f->items[*handle].erase(id);
  } else {
    f->items[*handle][id].assign(data, data + length);
  }
  return 0;
}

int32_t Present(uint32_t id, uint32_t* handle) {
  FakePorts* f = FakePorts::current;
  if (f->failCache != 0) return f->failCache;
  return f->Has(*handle, id) ? 0 : kCacheNotFound;
}

int32_t Free(uint32_t* handle) {
  FakePorts* f = FakePorts::current;
  if (f->failCache != 0) return f->failCache;
  // Only the items go. The handle stays registered, so the next Lookup returns the same number
  // with nothing under it.
  f->items.erase(*handle);
  return 0;
}

// Filled by position, so the order must follow the members of Ports.
const Ports kFake{Transmit, Init, End, Lookup, Get, Set, Present, Free};

}  // namespace

FakePorts::FakePorts() {
  current = this;
  SetPorts(&kFake);
}

FakePorts::~FakePorts() {
  SetPorts(nullptr);
  current = nullptr;
}

bool FakePorts::Has(uint32_t handle, uint32_t id) const {
  auto h = items.find(handle);
  return h != items.end() && h->second.count(id) != 0;
}

std::vector<uint8_t> FakePorts::Item(uint32_t handle, uint32_t id) const {
  auto h = items.find(handle);
  if (h == items.end()) return {};
  auto it = h->second.find(id);
  return it == h->second.end() ? std::vector<uint8_t>{} : it->second;
}

DRXCARDContext MakeContext(const std::vector<uint8_t>& cuid, bool withHandles) {
  DRXCARDContext ctx{};
  ctx.dataCacheHandle = DRXCARD_NO_CACHE_HANDLE;
  ctx.loginCacheHandle = DRXCARD_NO_CACHE_HANDLE;
  ctx.layerFlag = -1;
  // Checked before the copy, which would otherwise run past the array inside the context.
  if (cuid.size() > sizeof ctx.cuid) throw std::invalid_argument("card identifier too long");
  if (!cuid.empty()) std::memcpy(ctx.cuid, cuid.data(), cuid.size());  // an empty vector's data() may be null
  ctx.cuidLength = static_cast<uint32_t>(cuid.size());
  if (withHandles && !cuid.empty()) {
    // Goes through the installed ports, so a FakePorts must exist by now.
    RenewHandle(&ctx, kCardData);
    RenewHandle(&ctx, kLoginData);
  }
  return ctx;
}

}  // namespace tl::gsc::testing
