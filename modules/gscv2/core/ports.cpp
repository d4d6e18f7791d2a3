// The layers below the module: drxcom for APDUs, the cache facade for card
// data. Tests swap them for fakes through SetPorts.
#include <atomic>

#include "gscv2core.h"

#include "drxcom.h"
#include "tlcache.h"

namespace tl::gsc {
namespace {

// The result is cast to the unsigned type of the port table, so a negative code would appear as a
// large value.
uint32_t RealTransmit(uint32_t context, uint32_t card, const uint8_t* command, uint32_t length,
                      uint8_t* answer, uint32_t* answerLength) {
  return static_cast<uint32_t>(drxcomCardTransmit(context, card, command, length, answer, answerLength));
}

int32_t RealInit() { return CacheInit(); }
int32_t RealEnd() { return CacheEnd(); }
int32_t RealLookup(const uint8_t* cuid, uint32_t length, uint32_t kind, uint32_t* handle) {
  return CacheLookupDataID(cuid, length, static_cast<int>(kind), handle);
}
// The 0 is fixed here and in the set and presence calls, so users of the table cannot vary that
// argument.
int32_t RealGet(uint32_t id, uint32_t* handle, uint8_t* out, uint32_t* length) {
  return CacheGetData(id, 0, handle, out, length);
}
int32_t RealSet(uint32_t id, uint32_t* handle, const uint8_t* data, uint32_t length) {
  return CacheSetData(id, 0, handle, data, length);
}
int32_t RealPresent(uint32_t id, uint32_t* handle) { return CacheIsDataPresent(id, 0, handle); }
int32_t RealFree(uint32_t* handle) { return CacheFree(handle); }

// The entries are matched by position and must follow the member order of Ports.
constexpr Ports kDefault{RealTransmit, RealInit, RealEnd, RealLookup, RealGet, RealSet, RealPresent, RealFree};

// Starts at a constant address, so the ports are usable before any SetPorts call.
std::atomic<const Ports*> g_ports{&kDefault};

}  // namespace

const Ports& DefaultPorts() { return kDefault; }
const Ports& CurrentPorts() { return *g_ports.load(); }
// Null restores the defaults. Only the pointer is kept, so a fake table must outlive its use.
void SetPorts(const Ports* ports) { g_ports.store(ports != nullptr ? ports : &kDefault); }

}  // namespace tl::gsc
