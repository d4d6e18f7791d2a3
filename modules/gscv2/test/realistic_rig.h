// The realistic simulated card behind the fake ports, with the registry of
// its data model, for the credential and container tests.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "fake_ports.h"
#include "gscv2core.h"
#include "registry_fixture.h"
#include "tl/sim/gscv2_pin.h"
#include "tl/sim/gscv2_realistic.h"

namespace tl::gsc::testing {

struct RealisticRig {
  tl::testing::TempRoot root;
  FakePorts fake;
  sim::RealisticGscCard real;
  DRXCARDContext ctx;

  // dataModel 02 or 10: the CAC data models; configured false leaves the
  // data model out of the registry.
  explicit RealisticRig(uint8_t dataModel = 0x01, bool configured = true)
      : real(sim::MakeRealisticGscCard({}, dataModel)) {
    RegistryFixture registry;
    registry.models = {{"GSC", dataModel, sim::RealisticGscServices(), true}};
    if (!configured) registry.models.clear();
    registry.Write(root);
    LoadRegistryInfo();
    fake.SetCard(real.card.sim);
    ctx = MakeContext(sim::FromHex("40907861012311223344"));
    InitializeProfileCommon(&ctx, 0, 0, nullptr, 0, nullptr, 0);
    if (LoadCCCFromCache(&ctx, false) != 0) ADD_FAILURE() << "capability container";
    real.card.sim->ClearLog();
    fake.transmits = 0;
  }
  ~RealisticRig() { FreeRegistryInfo(); }

  sim::ContainerApplet& Container(uint16_t oid) {
    for (size_t i = 0; i < std::size(sim::kRealOids); ++i) {
      if (sim::kRealOids[i] == oid) return *real.card.containers[i];
    }
    throw std::logic_error("no such container");
  }
  // Tags in a container's tag buffer, as the card holds it.
  std::vector<uint8_t> Tags(uint16_t oid) {
    const sim::BufferPair& pair = *Container(oid).Object(oid);
    std::vector<uint8_t> tags;
    for (size_t pos = 0; pos + 1 < pair.tags.size(); pos += pair.tags[pos + 1] == 0xFF ? 4 : 2)
      tags.push_back(pair.tags[pos]);
    return tags;
  }
  // The context's current container: a card-URL container by object id.
  void SetCurrent(uint16_t oid) {
    std::memcpy(ctx.currentContainer, sim::kGscRid.data(), 5);
    ctx.currentContainer[5] = static_cast<uint8_t>(oid >> 8);
    ctx.currentContainer[6] = static_cast<uint8_t>(oid);
    ctx.currentContainerLength = 7;
  }
  void SetCurrent(const sim::Bytes& aid) {
    std::memcpy(ctx.currentContainer, aid.data(), aid.size());
    ctx.currentContainerLength = static_cast<uint32_t>(aid.size());
  }
  // Verifies the fixture PIN on the card directly.
  void VerifyPin() {
    sim::Bytes select = sim::FromHex("00 A4 04 00 07");
    select.insert(select.end(), sim::kGscAcaAid.begin(), sim::kGscAcaAid.end());
    (void)real.card.sim->Transmit(select);
    sim::Bytes verify = sim::FromHex("80 20 00 00 08");
    const sim::Bytes field = sim::GscPinField(sim::kGscTestPin);
    verify.insert(verify.end(), field.begin(), field.end());
    if (real.card.sim->Transmit(verify) != sim::FromHex("90 00")) ADD_FAILURE() << "VERIFY";
    // The module's remembered selection no longer holds.
    (void)CacheWriteItem(&ctx, kCardData, CACHE_ID_SELECTED_APPLET, nullptr, 0);
  }
};

}  // namespace tl::gsc::testing
