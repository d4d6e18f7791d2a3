// PKCS#1 v1.5 type 2 removal against a plain reading of the rule.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "gscv2rsa.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 12 || size > tl::gsc::kMaxRsaKeyBytes) return 0;
  const uint32_t k = static_cast<uint32_t>(size);
  bool good = data[0] == 0 && data[1] == 2;
  uint32_t separator = 0;
  // Stopping at k - 2 leaves at least one message byte after the separator.
  for (uint32_t i = 2; i <= k - 2 && separator == 0; ++i) {
    if (data[i] == 0) separator = i;
  }
  // This amounts to separator >= 10, so at least eight padding bytes: with k = 12 only separator
  // 10 passes, with a one-byte message.
  good = good && separator != 0 && k - separator - 1 + 11 <= k;
  uint32_t offset = 0, length = 0;
  const bool got = tl::gsc::Pkcs1Type2Unpad(data, k, &offset, &length);
  if (got != good) std::abort();
  if (good && (offset != separator + 1 || length != k - separator - 1)) std::abort();
  return 0;
}
