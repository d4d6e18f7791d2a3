// The card-edge identifier's answer parsers on the unit tests' fake ports:
// every card answer after the first `skip` comes from the input (the
// script format of tl/fuzz/scripted_card.h); the others are the simulated
// card's. Input: the path byte, the skip byte, the script. Paths:
//   0     the card identifier (card manager found by the list, CPLC data);
//   1     the access-control applet's properties, every output asked for;
//   2..5  the walk over one configured AID list (ACA, CCC, card manager, PIV);
//   6     the v1/v2 decision from the access-control properties.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "edgeid.h"
#include "fake_ports.h"
#include "registry_fixture.h"
#include "tl/fuzz/fuzz_root.h"
#include "tl/fuzz/card_answers.h"
#include "tl/sim/gscv2_card.h"

namespace {

using namespace tl::edge;

constexpr uint8_t kAcaAid[] = {0xA0, 0x00, 0x00, 0x00, 0x79, 0x10, 0x00};

// The discovery lists as the unit tests' rig has them, numbered from 1.
std::string Registry() {
  tl::gsc::testing::RegistryFixture reg;
  reg.cardManagers = {{1, "A000000151000000"}, {2, "A000000003000000"}};
  reg.cccAids = {{1, "A000000116DB00"}};
  reg.acaAids = {{1, "A0000000791000"}};
  reg.pivAids = {{1, "A000000308000010000100"}};
  return reg.Text();
}

struct Rig {
  Rig() {
    tl::fuzz::WriteRootFile("reg/tlregdef.reg", Registry());
    ForgetCardManagerList();
  }
  tl::fuzz::CardAnswers<tl::gsc::testing::FakePorts> answers{tl::sim::MakeGscV2Card().sim};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig rig;
  if (!rig.answers.Start(data, size)) return 0;
  const uint8_t path = data[0] % 7;
  // Paths 0 and 2..5 start from a card not identified yet; 1 and 6 from one
  // with its cache handles.
  DRXCARDContext ctx = tl::gsc::testing::MakeContext(
      path == 1 || path == 6 ? std::vector<uint8_t>{0x40, 0x90, 0x78, 0x61, 0x01, 0x23, 0x55, 0x66, 0x77, 0x88}
                             : std::vector<uint8_t>{});
  ctx.cardHandle = 1;
  ctx.contextHandle = 1;
  if (path == 0) {
    uint8_t cuid[tl::gsc::kCuidLength];
    uint32_t length = sizeof cuid;
    (void)GetCUID(&ctx, cuid, &length);
  } else if (path == 1) {
    int values[kAcaOutputs] = {};
    int* outputs[kAcaOutputs];
    for (int i = 0; i < kAcaOutputs; ++i) outputs[i] = &values[i];
    uint8_t buffer[64];
    uint32_t length = sizeof buffer;
    (void)GetACAProperties(&ctx, kAcaAid, sizeof kAcaAid, outputs, buffer, &length, false);
  } else if (path <= 5) {
    CAid found;
    (void)SelectAnyAid(&ctx, path - 2, &found);
  } else {
    CAid aca;
    aca.Copy(kAcaAid, sizeof kAcaAid);
    uint32_t edge = 0;
    (void)DetectV1orV2CardEdge(&ctx, aca, &edge);
  }
  return 0;
}
