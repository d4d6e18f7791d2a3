// GET PROPERTIES answer parser: the well-formedness walk and the item search.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "gscv2core.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> answer(data, data + size);  // exact size: overreads are caught
  const uint32_t length = static_cast<uint32_t>(answer.size());
  (void)tl::gsc::PropertiesWellFormed(answer.data(), length);
  for (uint8_t tag : {0x01, 0x30, 0x31, 0x3A, 0x42, 0x43, 0x51}) {
    const uint8_t* value = nullptr;
    uint32_t valueLength = 0;
    if (tl::gsc::FindPropertiesItem(answer.data(), length, tag, &value, &valueLength)) {
      volatile uint8_t sink = 0;
      for (uint32_t i = 0; i < valueLength; ++i) sink = sink ^ value[i];
    }
  }
  return 0;
}
