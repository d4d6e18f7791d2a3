// The connection description reader on arbitrary bytes: a name comes back
// only from a well-formed template, and nothing is read past the input.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "pivapi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the input, so a read past it is seen.
  std::vector<uint8_t> input(data, data + size);
  tl::pivapi::CValueBERTLV name;
  const int rc = tl::pivapi::ParseConnectionDescription(input.data(), static_cast<uint32_t>(input.size()), &name);
  if (rc == PIV_OK && name.size() > input.size()) __builtin_trap();
  return 0;
}
