// A container item as the card holds it: the tag-buffer walk and the stored
// form's decoding (flag byte, zlib stream inflating to at most 32,768 bytes).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "gscv2buffers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65535) return 0;
  std::vector<uint8_t> item(data, data + size);  // exact size: overreads are caught
  std::vector<uint8_t> tags;
  (void)tl::gsc::ListTags(item.data(), static_cast<uint32_t>(item.size()), &tags);
  tl::gsc::WipedBytes decoded;
  if (tl::gsc::DecodeStoredValue(item.data(), static_cast<uint32_t>(item.size()), &decoded) == 0 &&
      decoded.size() > tl::gsc::kMaxInflated) {
    __builtin_trap();
  }
  tl::gsc::WipedBytes encoded;
  if (tl::gsc::EncodeStoredValue(item.data(), static_cast<uint32_t>(item.size()), &encoded) == 0) {
    tl::gsc::WipedBytes back;
    if (item.size() <= tl::gsc::kMaxInflated &&
        (tl::gsc::DecodeStoredValue(encoded.data(), static_cast<uint32_t>(encoded.size()), &back) != 0 ||
         back.size() != item.size() || (size > 0 && std::memcmp(back.data(), item.data(), size) != 0))) {
      __builtin_trap();
    }
  }
  return 0;
}
