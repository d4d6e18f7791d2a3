#include <gtest/gtest.h>

#include "op_data.h"
#include "op_pki.h"
#include "op_rig.h"

namespace tl::op {
namespace {

using sim::Bytes;
using sim::FromHex;
using testing::OpRig;
using testing::PutKeyRecord;
using testing::PutStaticRecord;
using testing::PutValue;
using testing::Text;

constexpr uint32_t kPki = 0x01120000;     // PKI, type 18 (512 bits), counter 0
constexpr uint32_t kSki = 0x00170000;     // SKI, type 23, counter 0
constexpr uint32_t kStatic = 0x021AFF00;  // static, type 26, counter 0
const Bytes kKey16 = FromHex("0123456789ABCDEFFEDCBA9876543210");

// A card holding a PKI key, an SKI key, credentials recorded in the public
// static applet (the first one anyone may read, the certificate applet of
// the fixture) and a value in each static applet.
struct ClearRig : OpRig {
  explicit ClearRig(Bytes staticRights = {200, 208, 200, 208}) {
    key = testing::NewRsaKey(512);
    card.pki->SetKey(key.get());
    card.ski->key = kKey16;
    card.ski->Properties()[35] = 1;
    PutKeyRecord(*card.cert, kPki, sim::kOpPkiAid, {200, 200, 200});
    PutKeyRecord(*card.cert, kSki, sim::kOpSkiAid, {200, 206, 206});
    PutStaticRecord(*card.cert, kStatic, std::move(staticRights));
    PutValue(*card.cert, kStatic, 200, Text("public"));
    PutValue(*card.sso, kStatic, 201, Text("protected"));
  }
  bool NothingErased() const {
    return card.pki->HasKey() && !card.ski->key.empty() && !card.cert->Buffers().tags.empty() &&
           !card.sso->Buffers().tags.empty();
  }
  testing::Pkey key;
};

TEST(DRXCARDClearCard, EveryKeyAndBothStaticAppletsWithThePinVerified) {
  ClearRig rig;
  rig.card.security->pinVerified = true;
  // A registry copy of the PIN answer and a cached value, both to go.
  Bytes withSw = sim::OpPinProperties();
  withSw.insert(withSw.end(), {0x90, 0x00});
  ASSERT_EQ(WritePinPropertiesInRegistry(&rig.ctx, withSw.data(), static_cast<uint32_t>(withSw.size())), 0);
  ASSERT_EQ(gsc::CacheWriteItem(&rig.ctx, kCardData, 0x123456, withSw.data(), 4), 0);

  ASSERT_EQ(op::DRXCARDClearCard(&rig.ctx), 0);
  EXPECT_FALSE(rig.card.pki->HasKey());
  EXPECT_TRUE(rig.card.ski->key.empty());
  for (auto* applet : {rig.card.cert.get(), rig.card.sso.get()}) {
    EXPECT_TRUE(applet->Buffers().tags.empty()) << applet->Name();
    EXPECT_TRUE(applet->Buffers().values.empty()) << applet->Name();
  }
  EXPECT_EQ(rig.CountSent("8038"), 1u);  // RESET PIN
  uint8_t answer[kPropertiesAnswerSize];
  uint32_t length = sizeof answer;
  EXPECT_EQ(ReadPinPropertiesInRegistry(&rig.ctx, answer, &length), DRXCARD_UNKNOWNATT);
  uint8_t item[4];
  length = sizeof item;
  EXPECT_NE(gsc::CacheReadItem(&rig.ctx, kCardData, 0x123456, item, &length), 0);
}

TEST(DRXCARDClearCard, WithoutThePinNothingIsErased) {
  struct Case {
    const char* name;
    Bytes staticRights;
  } const cases[] = {{"StaticValueReadAfterPin", {206, 208, 200, 208}},
                     // Static rights without PIN: the PKI and SKI records still ask for it.
                     {"SkiRecordAsksThePin", {200, 208, 200, 208}}};
  for (const Case& c : cases) {
    ClearRig rig(c.staticRights);
    EXPECT_EQ(op::DRXCARDClearCard(&rig.ctx), DRXCARD_ACCESSDENIED) << c.name;
    EXPECT_TRUE(rig.NothingErased()) << c.name;
    EXPECT_EQ(rig.CountSent("80D8"), 0u) << c.name;
    EXPECT_EQ(rig.CountSent("8058"), 0u) << c.name;
  }
}

TEST(DRXCARDClearCard, AFailedEraseIsReportedAndTheRestStillErased) {
  ClearRig rig;
  rig.card.security->pinVerified = true;
  // The SKI key write fails once.
  rig.card.sim->AddSwitch(sim::Switch::Of(sim::SwitchKind::kSw).OnPrefix(FromHex("80D80100")).WithSw(0x6581));
  EXPECT_NE(op::DRXCARDClearCard(&rig.ctx), 0);
  EXPECT_FALSE(rig.card.ski->key.empty());
  EXPECT_FALSE(rig.card.pki->HasKey());
  EXPECT_TRUE(rig.card.cert->Buffers().tags.empty());
  EXPECT_TRUE(rig.card.sso->Buffers().tags.empty());
}

TEST(DRXCARDClearCard, AFailedBufferWipeIsReported) {
  ClearRig rig;
  rig.card.security->pinVerified = true;
  rig.card.sim->AddSwitch(sim::Switch::Of(sim::SwitchKind::kSw).OnIns(0x58).After(3).WithSw(0x6581));
  EXPECT_NE(op::DRXCARDClearCard(&rig.ctx), 0);
  EXPECT_FALSE(rig.card.pki->HasKey());
  EXPECT_TRUE(rig.card.ski->key.empty());
}

TEST(DRXCARDClearCard, EmptyKeySlotsAreLeftAlone) {
  ClearRig rig;
  rig.card.security->pinVerified = true;
  rig.card.ski->key.clear();
  rig.card.ski->Properties()[35] = 0;
  // An empty slot refuses to be erased; it is not asked to.
  rig.card.sim->AddSwitch(
      sim::Switch::Of(sim::SwitchKind::kSw).OnPrefix(FromHex("80D80100")).WithSw(0x6985).Persistent());
  EXPECT_EQ(op::DRXCARDClearCard(&rig.ctx), 0);
  EXPECT_EQ(rig.CountSent("80D80100"), 0u);
  EXPECT_FALSE(rig.card.pki->HasKey());
}

}  // namespace
}  // namespace tl::op
