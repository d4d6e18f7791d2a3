// Allocation failures on demand: this test program's operator new fails the
// nth allocation of the calling thread with std::bad_alloc.
#pragma once

namespace tl::tokend::testing {

// Arms the failure of the nth operator new from now on, on this thread (1:
// the next one); 0 disarms.
void FailNthAllocation(unsigned nth);
// True when the failure armed last has happened.
bool AllocationFailed();

// While one lives, this thread's allocations neither count nor fail (for the
// scripted card, which stands for a C library that throws nothing).
class AllocationPause {
 public:
  AllocationPause();
  ~AllocationPause();
  AllocationPause(const AllocationPause&) = delete;
  AllocationPause& operator=(const AllocationPause&) = delete;
};

}  // namespace tl::tokend::testing
