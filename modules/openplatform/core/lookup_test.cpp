/*
 * Runs the applet lookup and the applet fit check against a simulated card. OpRig supplies the
 * context, card and cache, while LaterParts stands in for the static-data operations with three
 * tables: the applets listed, the values stored by applet and tag, and the applets found by rule.
 * A test fills these tables, calls through the fixture, and compares the AID or the return code.
 * LaterParts is one shared object, so the fixture clears it before and after each test.
 */
#include <gtest/gtest.h>

#include "later_parts_fake.h"
#include "op_rig.h"

namespace tl::op {
namespace {

using sim::Bytes;
using testing::LaterParts;
using testing::OpRig;

std::vector<uint8_t> Tag(uint32_t credId, uint8_t attribute) {
  uint8_t tag[kCredentialTagSize];
  MakeCredentialTag(credId, attribute, tag);
  return std::vector<uint8_t>(tag, tag + kCredentialTagSize);
}

class AppletLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    LaterParts::Get().Clear();
    ASSERT_EQ(InitializeDRXCardContext(&rig.ctx, 0, 0, nullptr, 0, nullptr, 0), 0);
  }
  void TearDown() override { LaterParts::Get().Clear(); }
  // Gives an empty result on failure, so a test that expects an error looks at rc instead.
  Bytes Lookup(uint32_t credId, int32_t attribute, int32_t right, int32_t* rc) {
    uint8_t aid[16];
    uint32_t length = 0;
    *rc = GetAppletAid(&rig.ctx, credId, attribute, right, aid, &length);
    return *rc == 0 ? Bytes(aid, aid + length) : Bytes{};
  }
  OpRig rig;
};

TEST_F(AppletLookup, CredentialTagIsTheIdentifierLeastSignificantFirstThenTheAttribute) {
  EXPECT_EQ(Tag(0x03180000, 210), sim::FromHex("00001803D2"));
}

TEST_F(AppletLookup, CacCardFindsThePkiAppletByKeySizeAndCounter) {
  rig.ctx.profile[GetIndexOfDrxcardContext(&rig.ctx, kFieldCac)] = 1;
  // Property byte 47 feeds the counter, which has to equal the low byte of the identifiers below.
  rig.card.pki->Properties()[47] = 4;
  int32_t rc = 0;
  EXPECT_EQ(Lookup(0x01140004, 106, -1, &rc), sim::kOpPkiAid);   // type 20: 128-byte modulus
  EXPECT_EQ(Lookup(0x01140004, 102, -1, &rc), sim::kOpCertAid);  // certificate attributes
  (void)Lookup(0x01150004, 106, -1, &rc);                         // type 21: 256 bytes
  EXPECT_EQ(rc, DRXCARD_UNKNOWN_ERROR);
  (void)Lookup(0x01140003, 106, -1, &rc);                         // another counter
  EXPECT_EQ(rc, DRXCARD_UNKNOWN_ERROR);
}

TEST_F(AppletLookup, PkiRecordTakesTheCallersRightOnceAndKeepsIt) {
  const uint32_t cred = 0x01140001;
  auto& parts = LaterParts::Get();
  // The record is stored only under the second applet, so the search must go past the first one,
  // which has none.
  parts.staticApplets = {sim::kOpDataAid, sim::kOpCertAid};
  // The record is three right bytes, the first still open at 208, followed by the AID of the key
  // applet.
  Bytes record = {208, 206, 206};
  record.insert(record.end(), sim::kOpPkiAid.begin(), sim::kOpPkiAid.end());
  parts.values[{sim::kOpCertAid, Tag(cred, 220)}] = record;
  int32_t rc = 0;
  EXPECT_EQ(Lookup(cred, 102, 206, &rc), sim::kOpCertAid);
  EXPECT_EQ(parts.updates, 1);
  // The first lookup wrote its right, 206, over the 208, which is why the next one with 200 is
  // refused.
  EXPECT_EQ((parts.values[{sim::kOpCertAid, Tag(cred, 220)}][0]), 206);
  (void)Lookup(cred, 102, 200, &rc);
  EXPECT_EQ(rc, DRXCARD_BADPARAM);
  EXPECT_EQ(Lookup(cred, 103, -1, &rc), sim::kOpCertAid);
  EXPECT_EQ(Lookup(cred, 106, -1, &rc), sim::kOpPkiAid);  // the key itself
  // Attribute 100 uses the record's third byte, 206, as both the first and the third rule.
  parts.byRules[{206, -1, 206}] = sim::kOpSsoAid;
  EXPECT_EQ(Lookup(cred, 100, -1, &rc), sim::kOpSsoAid);
  // Neither the refused right nor the lookups without one wrote the record again.
  EXPECT_EQ(parts.updates, 1);
}

TEST_F(AppletLookup, StaticAttributesAndMissingRecords) {
  const uint32_t cred = 0x020A0102;
  auto& parts = LaterParts::Get();
  parts.staticApplets = {sim::kOpDataAid};
  // Attribute 200 reads bytes 1 and 0 as its rules, 206 and 200. Attribute 201 reads bytes 3 and
  // 2, both 200.
  parts.values[{sim::kOpDataAid, Tag(cred, 220)}] = {200, 206, 200, 200};
  parts.byRules[{206, -1, 200}] = sim::kOpSsoAid;
  parts.byRules[{200, -1, 200}] = sim::kOpDataAid;
  int32_t rc = 0;
  EXPECT_EQ(Lookup(cred, 200, -1, &rc), sim::kOpSsoAid);
  EXPECT_EQ(Lookup(cred, 201, -1, &rc), sim::kOpDataAid);
  (void)Lookup(cred, 202, -1, &rc);
  EXPECT_EQ(rc, DRXCARD_BADPARAM);
  (void)Lookup(0x020A0103, 200, -1, &rc);
  EXPECT_EQ(rc, DRXCARD_UNKNOWNCREDID);
  (void)Lookup(0x07000000, 200, -1, &rc);
  EXPECT_EQ(rc, DRXCARD_BADPARAM);
}

TEST_F(AppletLookup, RecordNamingAnAidOverSixteenBytesIsRefused) {
  const uint32_t cred = 0x00160001;
  auto& parts = LaterParts::Get();
  parts.staticApplets = {sim::kOpDataAid};
  // Three right bytes and a 17-byte AID: the record itself fits its buffer, but the AID is one
  // byte too long.
  parts.values[{sim::kOpDataAid, Tag(cred, 220)}] = Bytes(3 + 17, 0xA0);
  int32_t rc = 0;
  (void)Lookup(cred, 150, -1, &rc);
  EXPECT_EQ(rc, DRXCARD_BADAID);
}

TEST_F(AppletLookup, PinCredentialPinAppletOrThePinProtectedStaticApplet) {
  // Attribute 210 goes by this rule, while 212 asks for the PIN applet directly and needs no
  // table.
  LaterParts::Get().byRules[{206, -1, 206}] = sim::kOpSsoAid;
  int32_t rc = 0;
  EXPECT_EQ(Lookup(0x03180000, 212, -1, &rc), sim::kOpPinAid);
  EXPECT_EQ(Lookup(0x03180000, 210, -1, &rc), sim::kOpSsoAid);
}

TEST_F(AppletLookup, SkiAppletFitsByKeyTypeBitAndFreeKey) {
  const int32_t services[5] = {100, 101, 102, 103, 104};
  // Only the entries for services 103 and 104 get defaults. The array is used again below with
  // those values filled in.
  int32_t rights[5] = {-1, -1, -1, -1, -1};
  const uint8_t* ski = sim::kOpSkiAid.data();
  EXPECT_EQ(GetAppletAidByARConf(&rig.ctx, ski, 7, 0, 23, services, rights, 5), 0);  // bit 0 set
  EXPECT_EQ(rights[3], 200);
  EXPECT_EQ(rights[4], 208);
  EXPECT_EQ(GetAppletAidByARConf(&rig.ctx, ski, 7, 0, 22, services, rights, 5), DRXCARD_NOMOREID);
  EXPECT_EQ(GetAppletAidByARConf(&rig.ctx, ski, 7, 0, 24, services, rights, 5), DRXCARD_BADPARAM);
  // The properties are cached by the calls above. Without clearing the items the changed byte
  // would not be seen.
  rig.fake.items.clear();
  rig.card.ski->Properties()[35] = 1;  // a key is loaded
  EXPECT_EQ(GetAppletAidByARConf(&rig.ctx, ski, 7, 0, 23, services, rights, 5), DRXCARD_NOMOREID);
  rig.fake.items.clear();
  rig.card.ski->Properties()[35] = 0;
  // The key is free again, so the refusal can come only from the access condition.
  LaterParts::Get().skiCondition = 0;
  EXPECT_EQ(GetAppletAidByARConf(&rig.ctx, ski, 7, 0, 23, services, rights, 5), DRXCARD_NOMOREID);
  // Family 2 is refused before the properties are read, so the failing condition set above plays
  // no part.
  EXPECT_EQ(GetAppletAidByARConf(&rig.ctx, ski, 7, 2, 23, services, rights, 5), DRXCARD_BADPARAM);
}

TEST_F(AppletLookup, PkiAppletTakesTheCertificateAppletsReadRight) {
  const int32_t services[6] = {201, 202, 203, 204, 205, 209};
  int32_t rights[6] = {-1, -1, -1, -1, -1, -1};
  const uint8_t* pki = sim::kOpPkiAid.data();
  ASSERT_EQ(GetAppletAidByARConf(&rig.ctx, pki, 7, 1, 20, services, rights, 6), 0);
  EXPECT_EQ(rights[3], 200);  // certificate applet: value buffer read always
  EXPECT_EQ(rights[4], 200);
  // A right fixed at 206 clashes with the applet's 200, whereas 208 in the next array is accepted
  // as it stands.
  int32_t fixed[6] = {-1, -1, -1, 206, -1, -1};
  EXPECT_EQ(GetAppletAidByARConf(&rig.ctx, pki, 7, 1, 20, services, fixed, 6), DRXCARD_NOMOREID);
  int32_t asApplet[6] = {-1, -1, -1, 208, -1, -1};
  EXPECT_EQ(GetAppletAidByARConf(&rig.ctx, pki, 7, 1, 20, services, asApplet, 6), 0);
  // The applet's key size gives type 20, so 21 is a valid request that does not fit, and 17 is no
  // PKI type at all.
  EXPECT_EQ(GetAppletAidByARConf(&rig.ctx, pki, 7, 1, 21, services, rights, 6), DRXCARD_NOMOREID);
  EXPECT_EQ(GetAppletAidByARConf(&rig.ctx, pki, 7, 1, 17, services, rights, 6), DRXCARD_BADPARAM);
}

}  // namespace
}  // namespace tl::op
