// Allocation watch for the API tests: this library replaces operator new and
// delete in the test program. While a pattern is armed, every block freed is
// searched for it (a secret copy freed unwiped is counted); a failure can be
// armed for the next nothrow allocation of a given size.
#pragma once

#include <cstddef>
#include <string_view>

namespace tl::api::testing {

class FreedScan {
 public:
  // Arms the scan for the pattern (at most 63 bytes) until the scan goes.
  explicit FreedScan(std::string_view pattern);
  ~FreedScan();
  FreedScan(const FreedScan&) = delete;
  FreedScan& operator=(const FreedScan&) = delete;
  // Blocks freed since the scan began that still held the pattern.
  int FreedWithPattern() const;
};

// The next operator new (nothrow) of exactly size bytes answers null.
void FailNextNothrowAllocation(std::size_t size);

}  // namespace tl::api::testing
