// The public-key item walk of the secure-messaging key container.
#include <cstddef>
#include <cstdint>

#include "gscv2pin.h"

// Feeds the raw input to the parser as one item, skipping inputs above the largest item size.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > tl::gsc::kMaxPublicKeyItem) return 0;
  uint8_t modulus[tl::gsc::kMaxSmModulus];
  // Both lengths start as the capacities of their buffers.
  uint32_t modulusLength = sizeof modulus;
  uint8_t exponent[tl::gsc::kSmExponentSize] = {};
  uint32_t exponentLength = sizeof exponent;
  (void)tl::gsc::ParsePublicKeyItem(data, static_cast<uint32_t>(size), modulus, &modulusLength, exponent,
                                    &exponentLength);
  return 0;
}
