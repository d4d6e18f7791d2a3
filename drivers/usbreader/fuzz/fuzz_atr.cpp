// ATR parsers of the protocol engine (ISO and EMV profiles): the input is the
// ATR as the reader delivered it; the waiting times are computed from what
// the ISO parser found.
#include <cstddef>
#include <cstdint>

#include "engine/engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tl::usbreader::SLOT_INFO slot = [] {
    tl::usbreader::SLOT_INFO s;
    s.Allocate();
    return s;
  }();
  tl::usbreader::SetAtrForParse(slot, {data, size});
  (void)tl::usbreader::SCISOATR_PerformATROperation(slot);
  (void)tl::usbreader::Scard_UpdateParams(slot);
  tl::usbreader::SetAtrForParse(slot, {data, size});
  (void)tl::usbreader::SCEMVATR_PerformATROperation(slot);
  return 0;
}
