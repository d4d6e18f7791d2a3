// GET PROPERTIES answers of the Open Platform applets, read by type and
// version.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "opmodule.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> answer(data, data + size);  // exact size: overreads are caught
  const uint32_t length = static_cast<uint32_t>(answer.size());
  tl::op::AppletProperties p;
  if (tl::op::DecodeProperties(answer.data(), length, &p) == 0) {
    volatile uint8_t sink = 0;
    for (uint32_t i = 0; i < p.labelLength; ++i) sink = sink ^ p.label[i];
    for (uint32_t i = 0; i < p.certAidLength; ++i) sink = sink ^ p.certAid[i];
  }
  uint8_t version[4];
  tl::op::PinFields pin;
  (void)tl::op::DecodePinFields(answer.data(), length, version, &pin);
  return 0;
}
