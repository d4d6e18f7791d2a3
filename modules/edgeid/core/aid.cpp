// CAid: an owned buffer of AID bytes.
#include <cstring>
#include <new>

#include "edgeid.h"

namespace tl::edge {

void CAid::Free() {
  delete[] bytes_;
  bytes_ = nullptr;
  length_ = 0;
}

void CAid::Copy(const uint8_t* bytes, uint32_t length) {
  // The source may be this buffer's own bytes.
  uint8_t* fresh = nullptr;
  if (length > 0 && bytes != nullptr) {
    fresh = new (std::nothrow) uint8_t[length];
    if (fresh != nullptr) std::memcpy(fresh, bytes, length);
  }
  Free();
  if (fresh == nullptr) return;
  bytes_ = fresh;
  length_ = length;
}

}  // namespace tl::edge
