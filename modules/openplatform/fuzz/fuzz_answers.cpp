// The Open Platform module's answers on the unit tests' fake ports and
// fixture card (a PKI, an SKI and a static credential recorded in the public
// data applet, user-name records in the certificate applet, the PIN
// verified): every card answer after the first `skip` comes from the input
// (the script format of tl/fuzz/scripted_card.h); the others are the
// simulated card's. Input: the path byte, the skip byte, the script. Paths:
//   0  the single-sign-on user names listed;
//   1  one user name read;
//   2  the single-sign-on values preloaded;
//   3  a static value (its access record found, the tag buffer walked, the
//      value read and decoded);
//   4  one attribute read (PKI, SKI, static value, PIN; which one from the
//      path byte / 6);
//   5  SKI: properties, counter, answer length, keys in use, a one-time code.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "op_data.h"
#include "op_rig.h"
#include "tl/fuzz/fuzz_root.h"
#include "tl/fuzz/card_answers.h"

namespace {

using namespace tl::op;
using tl::op::testing::PutKeyRecord;
using tl::op::testing::PutStaticRecord;
using tl::op::testing::PutValue;
using tl::op::testing::Text;

constexpr uint32_t kPki = 0x01140000;     // PKI, type 20, counter 0
constexpr uint32_t kSki = 0x00170000;     // SKI, type 23, counter 0
constexpr uint32_t kStatic = 0x021AFF00;  // static, type 26, counter 0
constexpr uint32_t kUser = 0x0235FF00;    // user-name record (type 53)

struct Rig {
  Rig() {
    tl::fuzz::WriteRootFile("reg/tlregdef.reg",
                            testing::DrxhKey() + tl::sim::OpProfileRegistry("SimOP", tl::sim::OpProfileContainers()));
    if (LoadProfiles() != 0) std::abort();
    PutKeyRecord(*op.data, kPki, tl::sim::kOpPkiAid, {200, 200, 206});
    PutKeyRecord(*op.data, kSki, tl::sim::kOpSkiAid, {200, 208, 206});
    PutStaticRecord(*op.data, kStatic);
    PutValue(*op.data, kStatic, 200, Text("static value"));
    PutValue(*op.cert, kUser, 200, Text("ann"));
    op.ski->key = tl::sim::FromHex("0123456789ABCDEFFEDCBA9876543210");
    op.ski->Properties()[35] = 1;
  }
  tl::sim::OpCard op = tl::sim::MakeOpCard();
  tl::fuzz::CardAnswers<tl::gsc::testing::FakePorts> answers{op.sim};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig rig;
  if (!rig.answers.Start(data, size)) return 0;
  rig.op.security->pinVerified = true;
  DRXCARDContext ctx = tl::gsc::testing::MakeContext(testing::kCuid);
  tl::gsc::InitializeProfileCommon(&ctx, 0, 0, nullptr, 0, nullptr, 0);
  rig.answers.ports.items[ctx.dataCacheHandle][tl::gsc::CACHE_ID_V1_APPLET_LIST] =
      tl::sim::OpSeedAppletList(tl::sim::kCardManagerAid, tl::sim::kOpPinAid);
  std::vector<uint8_t> out(4096);
  uint32_t length = static_cast<uint32_t>(out.size());
  const uint8_t* ski = tl::sim::kOpSkiAid.data();
  const auto skiLength = static_cast<uint32_t>(tl::sim::kOpSkiAid.size());
  switch (data[0] % 6) {
    case 0: {
      uint32_t ids[8];
      uint32_t count = 8;
      (void)tl::op::DRXCARDEnumHalvernUsernames(&ctx, ids, &count);
      break;
    }
    case 1:
      (void)tl::op::DRXCARDHalvernUsernameRead(&ctx, kUser, 200, out.data(), &length);
      break;
    case 2:
      (void)PreloadHalvernInfo(&ctx);
      break;
    case 3: {
      const std::vector<uint8_t> tag = tl::op::testing::Tag(kStatic, 200);
      (void)ReadStaticValue(&ctx, tl::sim::kOpDataAid.data(), static_cast<uint32_t>(tl::sim::kOpDataAid.size()),
                            tag.data(), static_cast<uint32_t>(tag.size()), out.data(), &length, false);
      break;
    }
    case 4: {
      // Attributes of each family, each read on its own answers.
      constexpr std::pair<uint32_t, int32_t> kReads[] = {
          {kPki, 100}, {kPki, 102}, {kPki, 104}, {kPki, 105}, {kPki, 114}, {kSki, 150}, {kSki, 152},
          {kSki, 154}, {kSki, 155}, {kSki, 159}, {kStatic, 200}, {kPinCredentialId, 210}, {kPinCredentialId, 211}};
      const auto& [id, attribute] = kReads[(data[0] / 6) % std::size(kReads)];
      (void)tl::op::DRXCARDDataTypeRead(&ctx, id, attribute, out.data(), &length);
      break;
    }
    default: {
      uint8_t b = 0;
      for (int32_t attribute : {152, 153, 154, 158, 159}) {
        uint32_t value = 0;
        (void)ReadSKIProperty(&ctx, ski, skiLength, attribute, &value);
      }
      length = static_cast<uint32_t>(out.size());
      (void)ReadCounter(&ctx, ski, skiLength, out.data(), &length);
      length = 1;
      (void)ReadRespLen(&ctx, ski, skiLength, &b, &length);
      (void)ReadSKIKeyUsed(&ctx, ski, skiLength, &b);
      const uint8_t challenge[8] = {1, 2, 3, 4, 5, 6, 7, 8};
      length = static_cast<uint32_t>(out.size());
      (void)tl::op::DRXCARDGetAuthCode(&ctx, kSki, challenge, sizeof challenge, out.data(), &length);
      break;
    }
  }
  return 0;
}
