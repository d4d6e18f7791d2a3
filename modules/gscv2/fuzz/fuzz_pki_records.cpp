// The record walks over card data: the PKI attribute record list (item 0x67)
// and the label table (item 0x91).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "gscv2props.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  std::vector<tl::gsc::PkiRecord> records;
  (void)tl::gsc::ParsePkiRecords(data, static_cast<uint32_t>(size), &records);
  const uint8_t oid[2] = {size > 0 ? data[0] : uint8_t{0}, size > 1 ? data[1] : uint8_t{0}};
  std::string label;
  (void)tl::gsc::FindLabelInTable(data, static_cast<uint32_t>(size), oid, &label);
  return 0;
}
