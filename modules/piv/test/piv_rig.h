// A PIV module test rig: the registry written under a TempRoot and loaded,
// fake ports (in-memory cache, the simulated PIV card answering transmits)
// and a context with the card's identifier and both cache handles.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fake_ports.h"
#include "gscv2core.h"
#include "pivcore.h"
#include "registry_fixture.h"
#include "tl/sim/card_manager.h"
#include "tl/sim/piv_card.h"
#include "tl/test_support.h"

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

struct PivRig {
  explicit PivRig(const tl::gsc::testing::RegistryFixture& reg = PivRegistry(),
                  const tl::sim::PivOptions& options = {}) {
    reg.Write(root);
    LoadRegistryInfo();
    card = tl::sim::MakePivCard(options);
    ports.SetCard(card.sim);
    ctx = tl::gsc::testing::MakeContext(card.sim->Manager().GetCplc().Cuid());
    ctx.profile[tl::gsc::kUpdateBlockSize] = 150;
  }
  ~PivRig() { FreeRegistryInfo(); }

  // Commands the card received (INS bytes), the filler included.
  std::vector<uint8_t> Instructions() const {
    std::vector<uint8_t> out;
    for (const auto& e : card.sim->Log()) out.push_back(e.command.size() > 1 ? e.command[1] : 0);
    return out;
  }
  size_t Commands() const { return card.sim->Log().size(); }

  tl::testing::TempRoot root;
  tl::gsc::testing::FakePorts ports;
  tl::sim::PivCard card;
  DRXCARDContext ctx{};
};

}  // namespace tl::piv::testing
