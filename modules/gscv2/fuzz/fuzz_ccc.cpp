// Capability-container parser: the first two bytes split the input into the
// tag buffer and the value buffer; the third picks the room left in the area.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "gscv2core.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const size_t split = static_cast<size_t>(data[0] | data[1] << 8) % (size - 2 + 1);
  const uint32_t room = 80u + data[2] * 4u;
  const uint8_t* rest = data + 3;
  const size_t restSize = size - 3;
  const size_t tagLength = split < restSize ? split : restSize;
  std::vector<uint8_t> tags(rest, rest + tagLength);
  std::vector<uint8_t> values(rest + tagLength, rest + restSize);
  std::vector<uint8_t> area(room);
  uint32_t used = room;
  if (tl::gsc::LoadCCCFromGSC_ISBuffer(tags.data(), static_cast<uint32_t>(tags.size()), values.data(),
                                       static_cast<uint32_t>(values.size()), area.data(), &used) == 0) {
    tl::gsc::CccView view(area.data(), room);
    for (uint32_t i = 0; i < view.Count(); ++i) (void)view.Url(i);
  }
  return 0;
}
