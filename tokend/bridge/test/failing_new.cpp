// The replaceable global allocation functions of this test program, over
// malloc and free, with a failure that a test arms.
#include "failing_new.h"

#include <cstdlib>
#include <new>

namespace {

// Allocations left until the armed failure, counting the one that fails; 0 means none is armed.
thread_local unsigned t_countdown = 0;
thread_local bool t_failed = false;
// A depth rather than a flag, so pauses can nest: counting resumes when the last one on this
// thread is gone.
thread_local unsigned t_paused = 0;

void* Allocate(std::size_t size) {
  // The order of the tests matters: a paused thread leaves the countdown as it is. Armed with 3,
  // two allocations take it to 2 and 1, and the third reaches 0 and throws. At 0 it is disarmed,
  // so later allocations succeed again.
  if (t_countdown != 0 && t_paused == 0 && --t_countdown == 0) {
    t_failed = true;
    throw std::bad_alloc();
  }
  // malloc(0) may return null, which would look like exhausted memory here.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

namespace tl::tokend::testing {

void FailNthAllocation(unsigned nth) {
  t_countdown = nth;
  t_failed = false;
}

bool AllocationFailed() { return t_failed; }

AllocationPause::AllocationPause() { ++t_paused; }
AllocationPause::~AllocationPause() { --t_paused; }

}  // namespace tl::tokend::testing

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
// Shares the countdown with the throwing forms, so an armed failure shows up here as null.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
