// Test rig of the module's code: fake ports (in-memory cache daemon, the
// simulated Open Platform card answering transmits), a registry with the
// fixture card's profile under a TempRoot, the profiles loaded, and a context
// whose applet list is seeded as the card-edge identifier seeds it.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fake_ports.h"
#include "opmodule.h"
#include "tl/sim/card_manager.h"
#include "tl/sim/op_card.h"
#include "tl/test_support.h"

namespace tl::op::testing {

inline const std::vector<uint8_t> kCuid = {0x40, 0x90, 0x78, 0x61, 0x01, 0x23, 0x55, 0x66, 0x77, 0x88};

inline std::string DrxhKey(bool disableObfuscation = false) {
  return std::string("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenhold\\Tolvane\\DRXH]\n") +
         "\"DisableSCardPINObfuscation\"=dword:0000000" + (disableObfuscation ? "1" : "0") + "\n\n" +
         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Marrowby\\Tolvane\\Card Discovery\\Profiles]\n\n";
}

struct OpRig {
  tl::testing::TempRoot root;
  gsc::testing::FakePorts fake;
  sim::OpCard card;
  DRXCARDContext ctx{};

  // profiles: the registry text after the DRXH key (the fixture profile by
  // default); seed: item 0x800000 holds the card manager and PIN entries.
  explicit OpRig(std::string profiles = sim::OpProfileRegistry("SimOP", sim::OpProfileContainers()),
                 bool seed = true, bool disableObfuscation = false) {
    root.WriteFile("reg/tlregdef.reg", DrxhKey(disableObfuscation) + profiles);
    (void)LoadProfiles();
    card = sim::MakeOpCard();
    fake.SetCard(card.sim);
    ctx = gsc::testing::MakeContext(kCuid);
    gsc::InitializeProfileCommon(&ctx, 0, 0, nullptr, 0, nullptr, 0);
    if (seed) SeedAppletList(sim::OpSeedAppletList(sim::kCardManagerAid, sim::kOpPinAid));
  }
  ~OpRig() { FreeProfiles(); }

  void SeedAppletList(const std::vector<uint8_t>& list) { fake.items[ctx.dataCacheHandle][CACHE_ID_V1_APPLET_LIST] = list; }
  // Drops every card-data item and seeds the applet list again, as a new
  // identification of the card does (after the test changed the card).
  void DropCardData() {
    fake.items.erase(ctx.dataCacheHandle);
    SeedAppletList(sim::OpSeedAppletList(sim::kCardManagerAid, sim::kOpPinAid));
  }

  // Commands the card received, as hex, since the last ClearLog.
  std::vector<std::string> Sent() const {
    std::vector<std::string> out;
    for (const auto& e : card.sim->Log()) out.push_back(sim::Hex(e.command));
    return out;
  }
  size_t CountSent(const std::string& prefix) const {
    const auto sent = Sent();
    return static_cast<size_t>(std::count_if(sent.begin(), sent.end(),
                                             [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
  }
  void ClearLog() { card.sim->ClearLog(); }
};

inline std::string SelectHex(const std::vector<uint8_t>& aid) {
  return sim::Hex({0x00, 0xA4, 0x04, 0x00, static_cast<uint8_t>(aid.size())}) + sim::Hex(aid);
}

}  // namespace tl::op::testing
