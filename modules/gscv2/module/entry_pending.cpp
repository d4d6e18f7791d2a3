// Entry points whose behaviour comes with later parts of the module. Each is
// a weak definition that answers DRXCARD_NOTSUPPORTED, so that the binding
// table is whole; the real entry point, wherever it is defined in the module
// or in tl_gscv2core (linked whole), replaces it. The stubs read no argument,
// so they are declared without parameters and without drxcard.h.
#include <cstdint>

namespace {
constexpr int32_t kNotSupported = -20003;  // DRXCARD_NOTSUPPORTED
}  // namespace

#define TL_PENDING_ENTRY(name) \
  extern "C" __attribute__((visibility("default"), weak)) int32_t name() { return kNotSupported; }

