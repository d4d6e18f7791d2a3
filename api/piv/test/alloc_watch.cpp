/*
 * Sends the replaced operator new and delete through malloc and free, so that a test can inspect
 * freed memory or make one allocation fail. Release scans a block before freeing it, while its
 * bytes may still be read. FreedScan and FailNextNothrowAllocation only set the globals that these
 * paths consult, so the process has a single pattern, count and armed size, and scans must not
 * overlap.
 */
#include "alloc_watch.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

std::atomic<bool> gScan{false};
char gPattern[64];
size_t gPatternLength = 0;
std::atomic<int> gFreedWithPattern{0};
std::atomic<size_t> gFailSize{0};

void ScanBlock(void* p) {
  if (p == nullptr || !gScan.load()) return;
  // The usable size can exceed the size requested, so the slack at the end is searched too.
  const size_t size = malloc_usable_size(p);
  const char* bytes = static_cast<const char*>(p);
  for (size_t i = 0; i + gPatternLength <= size; ++i)
    if (std::memcmp(bytes + i, gPattern, gPatternLength) == 0) {
      ++gFreedWithPattern;
      // A block counts once, however often it holds the pattern.
      return;
    }
}

void* Allocate(std::size_t size) { return std::malloc(size != 0 ? size : 1); }
void* AllocateNothrow(std::size_t size) {
  size_t armed = size;
  // The exchange disarms the failure as it fires: with 48 armed, a request for 32 passes and the
  // first for 48 gets null. Zero means disarmed, so requests of size zero must skip the exchange.
  if (size != 0 && gFailSize.compare_exchange_strong(armed, 0)) return nullptr;
  return Allocate(size);
}
void Release(void* p) {
  ScanBlock(p);
  std::free(p);
}

}  // namespace

namespace tl::api::testing {

FreedScan::FreedScan(std::string_view pattern) {
  gPatternLength = pattern.size() < sizeof gPattern ? pattern.size() : sizeof gPattern - 1;
  std::memcpy(gPattern, pattern.data(), gPatternLength);
  gFreedWithPattern = 0;
  // Armed last, once pattern and count are ready. An empty pattern would match every block and
  // therefore stays off.
  gScan = gPatternLength != 0;
}
FreedScan::~FreedScan() { gScan = false; }
int FreedScan::FreedWithPattern() const { return gFreedWithPattern.load(); }

void FailNextNothrowAllocation(std::size_t size) { gFailSize = size; }

}  // namespace tl::api::testing

// Every unaligned form is replaced, so both ends of a block agree (a
// sanitizer checks the pairing); out of line, so no call pairs with an
// inlined free.
__attribute__((noinline)) void* operator new(std::size_t size) {
  if (void* p = Allocate(size)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void* operator new[](std::size_t size) {
  if (void* p = Allocate(size)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return AllocateNothrow(size);
}
__attribute__((noinline)) void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return AllocateNothrow(size);
}
__attribute__((noinline)) void operator delete(void* p) noexcept { Release(p); }
__attribute__((noinline)) void operator delete[](void* p) noexcept { Release(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { Release(p); }
__attribute__((noinline)) void operator delete[](void* p, std::size_t) noexcept { Release(p); }
__attribute__((noinline)) void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
__attribute__((noinline)) void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }
