// The library's module initialiser and finaliser.
#include "layer.h"

namespace {

__attribute__((constructor)) void drxhat_init() { (void)tl::drxh::Setup(); }
__attribute__((destructor)) void drxhat_fini() { tl::drxh::Teardown(); }

}  // namespace
