/*
 * Tests the decoding of GET PROPERTIES answers and the functions that fetch, keep and interpret
 * them. The decoder tests build an answer, change single bytes, append a status word and decode it
 * without a card. The others run against the simulated card of an OpRig, where the log of sent
 * commands shows whether a result came from a cache. Since a kept answer hides later changes on
 * the card, those tests alter properties before the first read or clear the cached items first.
 */
#include <gtest/gtest.h>

#include "op_rig.h"

namespace tl::op {
namespace {

using sim::Bytes;
using testing::OpRig;

// An answer as kept: the bytes and 90 00.
Bytes Kept(Bytes answer) {
  answer.push_back(0x90);
  answer.push_back(0x00);
  return answer;
}

// For answers that should decode. A failure is recorded but does not stop the test, which then
// goes on with an incompletely filled structure.
AppletProperties Decode(const Bytes& answer) {
  AppletProperties p;
  const Bytes kept = Kept(answer);
  EXPECT_EQ(DecodeProperties(kept.data(), static_cast<uint32_t>(kept.size()), &p), 0);
  return p;
}

// Fills in the second and fourth version bytes, the two that the cases vary: Version(0, 0x0A) is
// 01 00 00 0A.
Bytes Version(uint8_t b2, uint8_t b4) { return {0x01, b2, 0x00, b4}; }

TEST(DecodeProperties, PkiModulusOfOneMeans256) {
  Bytes a = sim::OpPkiProperties(sim::kOpCertAid);
  a[28] = 1;
  EXPECT_EQ(Decode(a).byte28, 256u);
  a[28] = 128;
  EXPECT_EQ(Decode(a).byte28, 128u);
  EXPECT_EQ(Decode(a).certAidLength, 7u);
}

TEST(DecodeProperties, StaticSizesByteOrderFollowsTheVersion) {
  // 0A is still read high byte first and 0B is the first version read the other way. The same
  // bytes 01 00 therefore change from 256 to 1.
  Bytes a = sim::OpStaticProperties(0x60, 0x00, 0, 0, Version(0, 0x0A));
  a[28] = 0x01;
  a[29] = 0x00;
  EXPECT_EQ(Decode(a).maxTagSize, 256u);
  a[4] = 0x0B;
  EXPECT_EQ(Decode(a).maxTagSize, 1u);
}

// A PIN version and the values expected after decoding, either from the answer or the default of a
// closed gate. unlockChallenge is compared with b40.
struct GateCase {
  const char* name;
  Bytes version;
  uint8_t unlockParam;
  uint8_t effectiveLength;
  uint8_t unlockChallenge;
  uint8_t standalone;
  uint8_t unlockKeyRule;
};
void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }
class PinGates : public ::testing::TestWithParam<GateCase> {};

TEST_P(PinGates, GatedFieldsTakeTheirDefaults) {
  const GateCase& c = GetParam();
  Bytes a = sim::OpPinProperties(c.version);
  // The bytes written differ from the defaults 8, 0, 4, 1 and 0, so a field read too early or too
  // late shows up. 0x35 holds both unlock values: 3 in the high half and 5 in the low half.
  a[19] = 12;
  a[32] = 0x35;
  a[40] = 0;
  a[44] = 1;
  const AppletProperties p = Decode(a);
  EXPECT_EQ(p.pin.unlockParam, c.unlockParam);
  EXPECT_EQ(p.pin.effectiveLength, c.effectiveLength);
  EXPECT_EQ(p.pin.b40, c.unlockChallenge);
  EXPECT_EQ(p.pin.standalone, c.standalone);
  EXPECT_EQ(p.pin.unlockKeyRule, c.unlockKeyRule);
  EXPECT_EQ(p.labelLength, 0u);
}
// Neighbouring versions pin down each edge. 13 still lacks the unlock parameter because that gate
// is exclusive, 15 opens b40, and 16 opens the standalone fields and the low half of byte 32. Both
// custom versions pass the effective length gate but none of the others.
INSTANTIATE_TEST_SUITE_P(
    Versions, PinGates,
    ::testing::Values(GateCase{"V0D_EffectiveLengthEight", Version(0, 0x0D), 0, 8, 1, 0, 4},
                      GateCase{"V13_NoUnlockParameter", Version(0, 0x13), 0, 12, 1, 0, 4},
                      GateCase{"V14_UnlockParameter", Version(0, 0x14), 3, 12, 1, 0, 4},
                      GateCase{"V15_Identrus", Version(0, 0x15), 3, 12, 0, 0, 4},
                      GateCase{"V16_Standalone", Version(0, 0x16), 3, 12, 0, 1, 5},
                      GateCase{"Custom1_Defaults", Version(0x0D, 0x13), 0, 12, 1, 0, 4},
                      GateCase{"Custom2_Defaults", Version(0x0E, 0x13), 0, 12, 1, 0, 4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeProperties, MalformedAnswers) {
  Bytes pki = sim::OpPkiProperties(sim::kOpCertAid);
  pki[29] = 17;  // beyond the 16-byte field
  Bytes kept = Kept(pki);
  AppletProperties p;
  EXPECT_EQ(DecodeProperties(kept.data(), static_cast<uint32_t>(kept.size()), &p), DRXCARD_CORRUPTEDCARD);
  Bytes ski = sim::OpSkiProperties();
  // The version of this answer reads byte 48, so 49 bytes are needed and 48 must fail, even though
  // an older version would accept them.
  kept = Kept(Bytes(ski.begin(), ski.begin() + 48));  // byte 48 missing
  EXPECT_EQ(DecodeProperties(kept.data(), static_cast<uint32_t>(kept.size()), &p), DRXCARD_CORRUPTEDCARD);
  ski[0] = 7;
  kept = Kept(ski);
  EXPECT_EQ(DecodeProperties(kept.data(), static_cast<uint32_t>(kept.size()), &p), DRXCARD_BADPARAM);
  Bytes data = sim::OpStaticProperties(0x60, 0, 0x100, 0x100);
  data[9] = 40;  // label length beyond the field: cut at 16
  EXPECT_EQ(Decode(data).labelLength, 16u);
}

// The first read fills the cache and an empty log proves that the second needs no card. Dropping
// the card-data items does not affect the PIN answer, which is kept in the registry.
TEST(GetProperties, SecondReadSendsNothingAndThePinAnswerOutlivesTheCache) {
  OpRig rig;
  AppletProperties p;
  ASSERT_EQ(GetProperties(&rig.ctx, sim::kOpPkiAid.data(), 7, kFamilyNumberPki, &p, false), 0);
  EXPECT_EQ(p.type, kTypePki);
  rig.ClearLog();
  ASSERT_EQ(GetProperties(&rig.ctx, sim::kOpPkiAid.data(), 7, kFamilyNumberPki, &p, false), 0);
  EXPECT_TRUE(rig.Sent().empty());

  ASSERT_EQ(GetProperties(&rig.ctx, sim::kOpPinAid.data(), 7, kFamilyNumberPin, &p, false), 0);
  EXPECT_EQ(p.pin.maxLength, 8);
  rig.fake.items.clear();  // card-data items dropped
  rig.ClearLog();
  ASSERT_EQ(GetProperties(&rig.ctx, sim::kOpPinAid.data(), 7, kFamilyNumberPin, &p, false), 0);
  EXPECT_TRUE(rig.Sent().empty());
  uint32_t length = 0;
  // A null buffer asks for the length alone: 49 answer bytes and the status word.
  EXPECT_EQ(ReadPinPropertiesInRegistry(&rig.ctx, nullptr, &length), 0);
  EXPECT_EQ(length, 49u + 2);
}

// The static applet's answer decodes without error, so it is the type check that turns it away.
TEST(GetCertificateAid, PkiAppletNamesItsCertificateAppletAndAStaticAppletHasNone) {
  OpRig rig;
  uint8_t aid[16];
  uint32_t length = sizeof aid;
  ASSERT_EQ(GetCertificateAid(&rig.ctx, sim::kOpPkiAid.data(), 7, aid, &length), 0);
  EXPECT_EQ(Bytes(aid, aid + length), sim::kOpCertAid);
  length = sizeof aid;
  EXPECT_EQ(GetCertificateAid(&rig.ctx, sim::kOpDataAid.data(), 7, aid, &length), DRXCARD_BADAID);
}

// With no current container the applet list supplies the PIN applet. Once a container is set it is
// returned unchecked, here even an AID that is not the PIN applet's.
TEST(GetPinAppletAid, CurrentContainerFirstThenTheAppletList) {
  OpRig rig;
  (void)ReadAppletListInCache(&rig.ctx);
  uint8_t aid[16];
  uint32_t length = sizeof aid;
  ASSERT_EQ(GetPinAppletAid(&rig.ctx, aid, &length), 0);
  EXPECT_EQ(Bytes(aid, aid + length), sim::kOpPinAid);
  std::memcpy(rig.ctx.currentContainer, sim::kOpSsoAid.data(), 7);
  rig.ctx.currentContainerLength = 7;
  length = sizeof aid;
  ASSERT_EQ(GetPinAppletAid(&rig.ctx, aid, &length), 0);
  EXPECT_EQ(Bytes(aid, aid + length), sim::kOpSsoAid);
}

TEST(GetSKIProperties, CodesAndAnUnknownKeyLength) {
  OpRig rig;
  SkiProperties s;
  ASSERT_EQ(GetSKIProperties(&rig.ctx, sim::kOpSkiAid.data(), 7, &s, true), 0);
  EXPECT_EQ(s.keyLengthCode, 2);
  EXPECT_EQ(s.keyTypeCode, 2);
  EXPECT_EQ(s.updateRule, 6);
  // Without this the answer kept by the first call would hide the changed byte. The failing call
  // stores the new answer before it judges the key length, so the last call can use it and
  // succeeds because it does not ask for that length.
  rig.fake.items.clear();
  rig.card.ski->Properties()[28] = 12;
  EXPECT_EQ(GetSKIProperties(&rig.ctx, sim::kOpSkiAid.data(), 7, &s, true), DRXCARD_BADPARAM);
  EXPECT_EQ(GetSKIProperties(&rig.ctx, sim::kOpSkiAid.data(), 7, &s, false), 0);
}

// The byte is set before the first read, since the answer is cached from then on.
TEST(ReadPkiCounter, AnswerByte47) {
  OpRig rig;
  rig.card.pki->Properties()[47] = 5;
  uint32_t counter = 0;
  ASSERT_EQ(ReadPkiCounter(&rig.ctx, sim::kOpPkiAid.data(), 7, &counter), 0);
  EXPECT_EQ(counter, 5u);
}

}  // namespace
}  // namespace tl::op
