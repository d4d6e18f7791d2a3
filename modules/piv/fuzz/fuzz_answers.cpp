// The PIV module's answers on the unit tests' fake ports: every card answer
// after the first `skip` comes from the input (the script format of
// tl/fuzz/scripted_card.h); the others are the simulated PIV card's. Input:
// the path byte, the skip byte, the script. Paths:
//   0  the card identifier of a card not identified yet (card manager
//      selection, CPLC data);
//   1  the PIV application's selection from the configured AIDs;
//   2  the PKI credential list (each container's properties);
//   3  the default container (certificates read, compressed or not, and
//      their container names);
//   4  a credential found by its container name.
// Paths 2 to 4 run on the container list that the module synthesises for a
// PIV card, with all four key containers.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fake_ports.h"
#include "piv_registry.h"
#include "pivcore.h"
#include "pivpki.h"
#include "tl/fuzz/fuzz_root.h"
#include "tl/fuzz/card_answers.h"
#include "tl/sim/piv_card.h"

namespace {

const std::vector<uint8_t> kCuid = {0x40, 0x90, 0x78, 0x61, 0x01, 0x23, 0x55, 0x66, 0x77, 0x88};

struct Rig {
  Rig() {
    tl::fuzz::WriteRootFile("reg/tlregdef.reg", tl::piv::testing::PivRegistry().Text());
    tl::piv::LoadRegistryInfo();
  }
  tl::fuzz::CardAnswers<tl::gsc::testing::FakePorts> answers{tl::sim::MakePivCard().sim};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig rig;
  if (!rig.answers.Start(data, size)) return 0;
  const uint8_t path = data[0] % 5;
  DRXCARDContext ctx = tl::gsc::testing::MakeContext(path == 0 ? std::vector<uint8_t>{} : kCuid);
  tl::gsc::InitializeProfileCommon(&ctx, 0, 0, nullptr, 0, nullptr, 0);
  if (path >= 2) {
    const std::vector<uint8_t> ccc = tl::piv::SynthesiseCCC(true, true, true, true);
    uint32_t room = tl::gsc::CccRoom(&ctx);
    if (tl::piv::LoadCCCFromPIVBuffer(&ctx, ccc.data(), static_cast<uint32_t>(ccc.size()), tl::gsc::CccArea(&ctx),
                                      &room) != 0) {
      return 0;
    }
  }
  std::vector<uint8_t> out(tl::piv::kGatherSize);
  uint32_t length = static_cast<uint32_t>(out.size());
  switch (path) {
    case 0:
      (void)tl::piv::GetCUID(&ctx, out.data(), &length);
      break;
    case 1:
      (void)tl::piv::GetPIVAidAndSelectIt(&ctx, nullptr, 0, false);
      break;
    case 2:
      (void)tl::piv::GetFamilyCredentialList(&ctx, DRXCARD_FAMILY_PKI, out.data(), &length);
      break;
    case 3:
      (void)tl::piv::ComputeDefaultContainer(&ctx, out.data(), &length);
      break;
    default: {
      const uint8_t name[] = {'K', 'e', 'y', ' ', '1'};
      uint32_t credential = 0;
      (void)tl::piv::FindPKICredentialFromContainerInfo(&ctx, name, sizeof name, &credential);
      break;
    }
  }
  return 0;
}
