// The card-table entry that binds libtljscpiv to the simulated PIV card by
// its ATR (card type 2, one card edge), as the layer's registry holds it.
#pragma once

#include "card_table_fixture.h"

namespace tl::piv::testing {

inline const char* const kSimPivAtr = "3B8A01544C53494D2D5049563197";

inline tl::drxh::testing::LibraryDef SimPivLibrary() {
  return {"SimPIV",
          2,
          {{0, "libtljscpiv"}},
          "",
          {{"T1", "Tolvane Sim PIV T=1", kSimPivAtr, tl::drxh::testing::kFullMask14, ""}}};
}

}  // namespace tl::piv::testing
