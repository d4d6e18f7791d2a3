// The token socket's request parser on any payload.
#include <cstddef>
#include <cstdint>

#include "tokend/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (auto request = Tokend::protocol::ParseRequest(data, size)) {
    const Tokend::protocol::Bytes again = Tokend::protocol::EncodeRequest(*request);
    if (again.size() != size) __builtin_trap();  // the parser accepts exactly what the encoder writes
  }
  (void)Tokend::protocol::ParseFound(data, size);
  return 0;
}
