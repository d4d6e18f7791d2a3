// The registry of the PIV module's tests: the GSC-IS family's fixture with a
// PIV AID and the PIV data model.
#pragma once

#include "registry_fixture.h"

namespace tl::piv::testing {

// The PIV data model of the discovery configuration (data model 0x10).
inline tl::gsc::testing::RegistryFixture PivRegistry() {
  tl::gsc::testing::RegistryFixture reg;
  reg.pivAids = {{0, "A0000003080000100001 00"}};
  reg.models = {{"PIV",
                 0x10,
                 {{"DB00", "GC-CCC"},
                  {"3000", "GC-CHUID"},
                  {"6010", "GC-Fingerprints"},
                  {"3001", "GC-Printed-Information"},
                  {"6030", "GC-Card-Holder-Facial-Image"},
                  {"0101", "PKI-PIV-Authentication"},
                  {"0100", "PKI-Digital-Signature"},
                  {"0102", "PKI-Key-Management"},
                  {"0500", "PKI-Card-Authentication"},
                  {"9000", "GC-Security-Object"}},
                 true}};
  return reg;
}

}  // namespace tl::piv::testing
