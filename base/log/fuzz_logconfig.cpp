// Feeds outside bytes to the configuration parser and the byte dump.
#include <cstdio>

#include "log_config.h"
#include "log_dump.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 1 << 16) return 0;
  std::FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (in != nullptr) {
    tl::log::Config config;
    tl::log::ParseConfig(in, &config);
    std::fclose(in);
  }
  tl::log::FormatDump(data, size, tl::log::SecretField(data, size));
  return 0;
}
