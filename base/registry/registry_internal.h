// Internal entry points of the registry library used by its tests and
// benchmarks (not exported).
#pragma once

namespace tl::registry {

// Forgets every cached file without writing and clears the card-file
// override, as at library load.
void ResetForTesting();

}  // namespace tl::registry
