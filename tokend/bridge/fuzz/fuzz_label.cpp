// The label walk over attribute-103 records as a card might answer them.
#include <cstddef>
#include <cstdint>

#include "bridge.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string label = tl::tokend::LabelFromAttribute(data, size);
  if (label.size() > tl::tokend::kLabelMax) __builtin_trap();
  return 0;
}
