/*
 * Runs the credential functions against a simulated card and compares return codes, ids and the
 * bytes left in its applets. Most tests build an OpRig, place records, values or keys on its
 * applets, call one function and then inspect the tag and value buffers. What was read from the
 * card is cached, so a test that changes an applet after a first call drops the card data before
 * it asks again. The access condition tests need no card and pass rule numbers directly.
 */
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include "op_data.h"
#include "op_rig.h"

namespace tl::op {
namespace {

using sim::Bytes;
using testing::OpRig;
using testing::PutKeyRecord;
using testing::PutStaticRecord;
using testing::PutValue;
using testing::Tag;
using testing::Text;

// The counter is the lowest byte, so kStatic26 + 1 is the same type with counter 1.
constexpr uint32_t kStatic26 = 0x021AFF00;  // static, type 26, counter 0
constexpr uint32_t kPki20 = 0x01140000;     // PKI, type 20 (1024 bits), counter 0

// Asks twice, as a caller would: a null buffer yields the length in bytes, then the buffer is
// filled. The ids come back as raw bytes, lowest first, so 0x021AFF00 appears as 00 FF 1A 02. Both
// calls must return 0, which makes an empty result a successful answer and not an error.
Bytes List(OpRig& rig, int32_t family) {
  uint32_t length = 0;
  EXPECT_EQ(GetFamilyCredentialList(&rig.ctx, family, nullptr, &length), 0);
  Bytes out(length);
  EXPECT_EQ(GetFamilyCredentialList(&rig.ctx, family, out.data(), &length), 0);
  out.resize(length);
  return out;
}

// The key is freed right after it is handed over, so SetKey has to keep its own reference or copy.
// The default of 1024 bits matches type 20 in kPki20.
void GiveKey(sim::OpPkiApplet& pki, int bits = 1024) {
  EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(bits));
  pki.SetKey(key);
  EVP_PKEY_free(key);
}

// Changes the profile in the context and leaves the simulated applets as they are.
void MakeCac(OpRig& rig) { rig.ctx.profile[GetIndexOfDrxcardContext(&rig.ctx, kFieldCac)] = 1; }

// ---- access conditions ----------------------------------------------------------

struct PkiCase {
  // One call of the PKI rule check. The values first and second are rule numbers, and an empty
  // rightsAfter means that the resulting rights are not compared.
  const char* name;
  std::vector<int32_t> services, rights;
  int32_t first, second;
  int expected;
  std::vector<int32_t> rightsAfter;
};

class PkiConditionTest : public ::testing::TestWithParam<PkiCase> {};

TEST_P(PkiConditionTest, RightsAgainstTheKeyAppletsRules) {
  // A copy, because the function writes the rights it settles into the array.
  PkiCase c = GetParam();
  EXPECT_EQ(PKIIsAccessConditionSatisfied(c.services.data(), c.rights.data(), c.first, c.second), c.expected);
  if (!c.rightsAfter.empty()) {
    EXPECT_EQ(c.rights, c.rightsAfter);
  }
}

// The columns of rights in the cases below follow this order, so the third one belongs to service
// 203.
const std::vector<int32_t> kPkiServices = {201, 202, 203, 204, 205, 209};

// In these cases the first rule acts on service 203 and the second on 201 and 202. Rule 6 turns an
// open right into 206, while 204 and 205 stay at -1. Rule 0 fills 200 for service 203 and so
// refuses a given 206, which rule 1 accepts. Rule 17 leaves an open right at -1 and refuses a
// given 200.
INSTANTIATE_TEST_SUITE_P(
    Cases, PkiConditionTest,
    ::testing::Values(
        PkiCase{"DefaultsFromTheRules", kPkiServices, {-1, -1, -1, -1, -1, -1}, 6, 6, 1, {206, 206, 206, -1, -1, 206}},
        PkiCase{"KeyManagementRuleOneAdmitsAnyRight", kPkiServices, {-1, -1, 206, 200, 200, 206}, 1, 6, 1, {}},
        PkiCase{"KeyManagementRightMustMatch", kPkiServices, {-1, -1, 206, 200, 200, 206}, 0, 6, 0, {}},
        PkiCase{"RuleAboveSixteenLeavesTheRightOpen", kPkiServices, {-1, -1, -1, 200, 200, 206}, 0, 17, 1,
                {-1, -1, 200, 200, 200, 206}},
        PkiCase{"RuleAboveSixteenRefusesAGivenRight", kPkiServices, {200, -1, -1, 200, 200, 206}, 0, 17, 0, {}}),
    [](const ::testing::TestParamInfo<PkiCase>& info) { return std::string(info.param.name); });

// With rules 6, 0 and 0 the open rights become 206, 204, 200, 200 and 208. Service 101 settles on
// 204, so a given 200 for it is refused under the same rules.
TEST(SKIIsAccessConditionSatisfied, ServiceRulesAndDefaults) {
  const int32_t services[5] = {100, 101, 102, 103, 104};
  int32_t rights[5] = {-1, -1, -1, -1, -1};
  EXPECT_EQ(SKIIsAccessConditionSatisfied(services, rights, 6, 0, 0), 1);
  EXPECT_EQ(std::vector<int32_t>(rights, rights + 5), (std::vector<int32_t>{206, 204, 200, 200, 208}));
  int32_t wrong101[5] = {-1, 200, -1, -1, -1};
  EXPECT_EQ(SKIIsAccessConditionSatisfied(services, wrong101, 6, 0, 0), 0);
  // Service 99 stands in the place of 104. Open rights do not help: an unknown service alone makes
  // the check fail.
  const int32_t foreign[5] = {100, 101, 102, 103, 99};
  int32_t open[5] = {-1, -1, -1, -1, -1};
  EXPECT_EQ(SKIIsAccessConditionSatisfied(foreign, open, 6, 0, 0), 0);
}

// ---- family lists -----------------------------------------------------------------

TEST(GetFamilyCredentialList, CacCardListsItsApplets) {
  OpRig rig;
  MakeCac(rig);
  // Read lowest byte first this is 0x0220FF00, family 2 and type 32. It is listed although the
  // test placed no record on the card.
  EXPECT_EQ(List(rig, 2), (Bytes{0x00, 0xFF, 0x20, 0x02}));
  EXPECT_TRUE(List(rig, 0).empty());
  EXPECT_TRUE(List(rig, 1).empty());  // the PKI applet holds no key

  GiveKey(*rig.card.pki);
  // This property byte supplies the counter, which is why the id below ends in 02: 0x01140002.
  rig.card.pki->Properties()[47] = 2;
  // The PKI list has already been asked for while the applet had no key, so the cached data must
  // go before the new key can count.
  rig.DropCardData();
  EXPECT_EQ(List(rig, 1), (Bytes{0x02, 0x00, 0x14, 0x01}));
}

// A credential counts through its access record: the lone value under kStatic26 + 1 adds nothing
// to the list. The record in the sso applet is left out without an error, since the PIN is not
// verified here. Family 7 does not exist and still gives an empty list with code 0.
TEST(GetFamilyCredentialList, RecordsOfReadableStaticAppletsOnly) {
  OpRig rig;
  PutStaticRecord(*rig.card.cert, kStatic26);
  PutKeyRecord(*rig.card.cert, kPki20, sim::kOpPkiAid);
  PutValue(*rig.card.cert, kStatic26 + 1, 200, Text("a value, no record"));
  PutStaticRecord(*rig.card.sso, kStatic26 + 2);  // tag buffer read under the PIN
  EXPECT_EQ(List(rig, 2), (Bytes{0x00, 0xFF, 0x1A, 0x02}));
  EXPECT_EQ(List(rig, 1), (Bytes{0x00, 0x00, 0x14, 0x01}));
  EXPECT_TRUE(List(rig, 0).empty());
  EXPECT_TRUE(List(rig, 7).empty());
}

// An entry in the tag buffer is the tag followed by a length byte. Dropping the last byte leaves a
// tag without its length, and even the size query reports the card as corrupted.
TEST(GetFamilyCredentialList, TheRecordsOfACutEntryAreRefused) {
  OpRig rig;
  PutStaticRecord(*rig.card.cert, kStatic26);
  rig.card.cert->Buffers().tags.resize(rig.card.cert->Buffers().tags.size() - 1);
  uint32_t length = 0;
  EXPECT_EQ(GetFamilyCredentialList(&rig.ctx, 2, nullptr, &length), DRXCARD_CORRUPTEDCARD);
}

// The first query stores the answer that the PIN is still the initial one. Changing the applet
// alone therefore has no effect, and the credential 0x03180000 shows up once the cached data is
// dropped.
TEST(GetFamilyCredentialList, ThePinCredentialOnceThePinIsSetRememberedInTheCache) {
  OpRig rig;
  rig.card.pin->initialPin = true;
  EXPECT_TRUE(List(rig, 3).empty());
  rig.card.pin->initialPin = false;
  EXPECT_TRUE(List(rig, 3).empty());  // the cached flag answers
  rig.DropCardData();
  EXPECT_EQ(List(rig, 3), (Bytes{0x00, 0x00, 0x18, 0x03}));
}

// ---- free counters ------------------------------------------------------------------

struct CounterCase {
  // The ids already on the card and the expected outcome. The counter is compared when the code is
  // 0.
  const char* name;
  std::vector<uint32_t> taken;
  int32_t code;
  uint32_t counter;
};

class StaticCounterTest : public ::testing::TestWithParam<CounterCase> {};

TEST_P(StaticCounterTest, SmallestCounterNotTakenByTheType) {
  OpRig rig;
  rig.card.cert->Properties()[29] = 0x08;  // room for 256 records
  for (uint32_t id : GetParam().taken) PutStaticRecord(*rig.card.cert, id);
  // No case expects 99, so a function that returned 0 without setting the counter would be
  // noticed.
  uint32_t counter = 99;
  ASSERT_EQ(GetStaticCredentialFreeCounter(&rig.ctx, sim::kOpCertAid.data(), 7, 26, &counter), GetParam().code);
  if (GetParam().code == 0) {
    EXPECT_EQ(counter, GetParam().counter);
  }
}

// The low byte of kStatic26 is zero, so the OR yields 0x021AFF00 to 0x021AFFFF, which is all that
// a one-byte counter can tell apart.
std::vector<uint32_t> AllCounters() {
  std::vector<uint32_t> ids;
  for (uint32_t c = 0; c < 256; ++c) ids.push_back(kStatic26 | c);
  return ids;
}

// GapReused has counter 1 taken and expects 0: the search looks for the smallest free value, not
// the highest plus one. The id 0x021BFF00 is of type 27 and takes nothing away from type 26.
INSTANTIATE_TEST_SUITE_P(
    Directories, StaticCounterTest,
    ::testing::Values(CounterCase{"Empty", {}, 0, 0}, CounterCase{"FirstTaken", {kStatic26}, 0, 1},
                      CounterCase{"TwoTaken", {kStatic26, kStatic26 + 1}, 0, 2},
                      CounterCase{"GapReused", {kStatic26 + 1}, 0, 0},
                      CounterCase{"OtherTypeIgnored", {0x021BFF00}, 0, 0},
                      CounterCase{"AllTaken", AllCounters(), DRXCARD_NOMOREID, 0}),
    [](const ::testing::TestParamInfo<CounterCase>& info) { return std::string(info.param.name); });

// The record for counter 0 exists from the start, but the applet it names has no key, so 0 is
// still given out. Once the key is set and the cached data dropped, the same record blocks 0 and
// the answer is 1.
TEST(GetPKICredentialFreeCounter, AKeyLessSlotIsHandedOutAgain) {
  OpRig rig;
  PutKeyRecord(*rig.card.cert, kPki20, sim::kOpPkiAid);
  uint32_t counter = 99;
  ASSERT_EQ(GetPKICredentialFreeCounter(&rig.ctx, sim::kOpCertAid.data(), 7, 20, &counter), 0);
  EXPECT_EQ(counter, 0u);
  GiveKey(*rig.card.pki);
  rig.DropCardData();
  ASSERT_EQ(GetPKICredentialFreeCounter(&rig.ctx, sim::kOpCertAid.data(), 7, 20, &counter), 0);
  EXPECT_EQ(counter, 1u);
}

// ---- allocation ------------------------------------------------------------------------

TEST(DRXCARDInitCredential, StaticDefaultsWrittenAsTheRecord) {
  OpRig rig;
  rig.card.security->pinVerified = true;
  // Reversed on purpose: the rights must come back in this order, while the record on the card
  // keeps the order 301 to 304.
  int32_t services[4] = {304, 303, 302, 301};
  int32_t rights[4] = {-1, -1, -1, -1};
  uint32_t count = 0, id = 0;
  ASSERT_EQ(op::DRXCARDInitCredential(&rig.ctx, 2, 26, services, rights, &count, &id), 0);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(id, kStatic26);
  EXPECT_EQ(std::vector<int32_t>(rights, rights + 4), (std::vector<int32_t>{208, 200, 208, 200}));
  Bytes expectTags = Tag(kStatic26, kAttrAccessRecord);
  // The length covers the leading zero byte and the four rights seen in the value buffer.
  expectTags.push_back(5);
  EXPECT_EQ(rig.card.cert->Buffers().tags, expectTags);
  // 0xC8 is 200 and 0xD0 is 208, the defaults in service order.
  EXPECT_EQ(rig.card.cert->Buffers().values, (Bytes{0x00, 0xC8, 0xD0, 0xC8, 0xD0}));
  // The next one of the type takes the next counter.
  int32_t again[4] = {-1, -1, -1, -1};
  ASSERT_EQ(op::DRXCARDInitCredential(&rig.ctx, 2, 26, services, again, &count, &id), 0);
  EXPECT_EQ(id, kStatic26 + 1);
}

TEST(DRXCARDInitCredential, RefusedArguments) {
  OpRig rig;
  uint32_t count = 0, id = 0;
  int32_t services[4] = {301, 302, 303, 304};
  // The right 209 is not among the accepted 200, 201, 206 and 208. The call stops at this second
  // entry, before the open ones behind it are filled.
  int32_t badRight[4] = {200, 209, -1, -1};
  EXPECT_EQ(op::DRXCARDInitCredential(&rig.ctx, 2, 26, services, badRight, &count, &id), DRXCARD_UNKNOWNAR);
  int32_t badService[4] = {301, 302, 303, 305};
  int32_t rights[4] = {-1, -1, -1, -1};
  EXPECT_EQ(op::DRXCARDInitCredential(&rig.ctx, 2, 26, badService, rights, &count, &id), DRXCARD_BADPARAM);
  // The next three calls fail before any allocation: the PIN family cannot be created, type 36
  // does not go with family 2, and rights without services are neither a size query nor a full
  // call.
  EXPECT_EQ(op::DRXCARDInitCredential(&rig.ctx, 3, 24, nullptr, nullptr, &count, nullptr), DRXCARD_BADPARAM);
  EXPECT_EQ(op::DRXCARDInitCredential(&rig.ctx, 2, 36, nullptr, nullptr, &count, nullptr), DRXCARD_BADPARAM);
  EXPECT_EQ(op::DRXCARDInitCredential(&rig.ctx, 1, 20, nullptr, rights, &count, nullptr), DRXCARD_BADPARAM);
  // Size queries with all three pointers null. The counts 6, 5 and 4 are the array lengths a
  // caller must provide.
  for (const auto& [family, type, expected] : std::vector<std::tuple<int32_t, int32_t, uint32_t>>{
           {1, 20, 6}, {0, 22, 5}, {2, 26, 4}}) {
    ASSERT_EQ(op::DRXCARDInitCredential(&rig.ctx, family, type, nullptr, nullptr, &count, nullptr), 0);
    EXPECT_EQ(count, expected) << family;
  }
  // A current container that is not a static applet; a CAC card.
  std::memcpy(rig.ctx.currentContainer, sim::kOpPkiAid.data(), 7);
  rig.ctx.currentContainerLength = 7;
  ASSERT_EQ(SelectApplet(&rig.ctx, sim::kOpPkiAid.data(), 7, false, false), 0);  // as selecting the container does
  EXPECT_EQ(op::DRXCARDInitCredential(&rig.ctx, 2, 26, services, rights, &count, &id), DRXCARD_BADAID);
  // The container is still the wrong one, but the CAC check comes first, so the same call now
  // returns DRXCARD_ACCESSDENIED.
  MakeCac(rig);
  EXPECT_EQ(op::DRXCARDInitCredential(&rig.ctx, 2, 26, services, rights, &count, &id), DRXCARD_ACCESSDENIED);
}

// Both the version and the applet's own counter are planted in the properties, so a case shows
// which source the allocation used.
struct PkiAllocationCase {
  const char* name;
  Bytes version;
  uint8_t ownCounter;
  uint32_t expectedId;
};

class PkiAllocationTest : public ::testing::TestWithParam<PkiAllocationCase> {};

TEST_P(PkiAllocationTest, CounterFromTheAppletFromVersionNineOn) {
  OpRig rig;
  const auto& c = GetParam();
  // The version takes the four property bytes from index 1 on.
  std::copy(c.version.begin(), c.version.end(), rig.card.pki->Properties().begin() + 1);
  rig.card.pki->Properties()[47] = c.ownCounter;
  int32_t services[6] = {201, 202, 203, 204, 205, 209};
  int32_t rights[6] = {-1, -1, -1, -1, -1, -1};
  uint32_t count = 0, id = 0;
  // The default rights need the PIN: the state query answers first.
  EXPECT_EQ(op::DRXCARDInitCredential(&rig.ctx, 1, 20, services, rights, &count, &id), DRXCARD_ACCESSDENIED);
  rig.card.security->pinVerified = true;
  // The refused call may already have replaced open rights in the array, so the second attempt
  // starts from -1 again.
  std::fill(rights, rights + 6, -1);
  ASSERT_EQ(op::DRXCARDInitCredential(&rig.ctx, 1, 20, services, rights, &count, &id), 0);
  EXPECT_EQ(id, c.expectedId);
  uint8_t record[32];
  uint32_t length = sizeof record;
  const Bytes tag = Tag(id, kAttrAccessRecord);
  ASSERT_EQ(ReadStaticValue(&rig.ctx, sim::kOpCertAid.data(), 7, tag.data(), 5, record, &length, false), 0);
  // Three right bytes, for services 204, 205 and 209, then the 7-byte AID of the key applet: 10
  // bytes in all. The record is read from the cert applet, not from the PKI applet it names.
  Bytes expected{static_cast<uint8_t>(rights[3]), static_cast<uint8_t>(rights[4]), 206};
  expected.insert(expected.end(), sim::kOpPkiAid.begin(), sim::kOpPkiAid.end());
  EXPECT_EQ(Bytes(record, record + length), expected);
}

// Both cases plant 5 as the applet's own counter. Version 01 00 00 09 uses it and yields
// 0x01140005; 01 00 00 08 ignores it and takes 0 from the empty directory.
INSTANTIATE_TEST_SUITE_P(Versions, PkiAllocationTest,
                         ::testing::Values(PkiAllocationCase{"Version9OwnCounter", {1, 0, 0, 9}, 5, kPki20 + 5},
                                           PkiAllocationCase{"Version8Directory", {1, 0, 0, 8}, 5, kPki20}),
                         [](const ::testing::TestParamInfo<PkiAllocationCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(CheckResetPinAR, OlderVersionsNeverAskTheRule) {
  OpRig rig;
  const uint8_t* pin = sim::kOpPinAid.data();
  EXPECT_EQ(CheckResetPinAR(&rig.ctx, pin, 7), DRXCARD_ACCESSDENIED);  // rule 6, PIN not verified
  rig.card.security->pinVerified = true;
  EXPECT_EQ(CheckResetPinAR(&rig.ctx, pin, 7), 0);

  // A fresh rig, so the PIN is not verified here. The older version passes all the same, and the
  // count of zero shows that no command with this header was sent to find out.
  OpRig older;
  older.card.pin->Properties()[4] = 0x15;
  EXPECT_EQ(CheckResetPinAR(&older.ctx, pin, 7), 0);
  EXPECT_EQ(older.CountSent("80200000"), 0u);
}

// ---- enumeration and deletion -----------------------------------------------------------

TEST(DRXCARDEnumCredentials, AllFamiliesTooSmallAndTypeFiltering) {
  OpRig rig;
  PutKeyRecord(*rig.card.cert, kPki20, sim::kOpPkiAid);
  PutStaticRecord(*rig.card.cert, kStatic26);
  PutStaticRecord(*rig.card.cert, kStatic26 + 1);
  // The sevens are markers that reveal whether a failing call has written into the array.
  uint32_t ids[4] = {7, 7, 7, 7};
  // With null arrays the value on entry does not matter: 3 is too small, yet the call succeeds and
  // reports 4.
  uint32_t count = 3;
  ASSERT_EQ(op::DRXCARDEnumCredentials(&rig.ctx, -1, -1, nullptr, nullptr, nullptr, &count), 0);
  EXPECT_EQ(count, 4u);  // PKI, two static, the PIN
  count = 2;
  // Too little room changes the count to the number needed and leaves the array untouched, so the
  // caller can retry with a larger one.
  EXPECT_EQ(op::DRXCARDEnumCredentials(&rig.ctx, -1, -1, ids, nullptr, nullptr, &count), DRXCARD_BUFFERTOOSMALL);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(ids[0], 7u);
  int32_t types[4], families[4];
  count = 4;
  ASSERT_EQ(op::DRXCARDEnumCredentials(&rig.ctx, -1, -1, ids, types, families, &count), 0);
  EXPECT_EQ(std::vector<uint32_t>(ids, ids + 4), (std::vector<uint32_t>{kPki20, kStatic26, kStatic26 + 1, 0x03180000}));
  EXPECT_EQ(std::vector<int32_t>(families, families + 4), (std::vector<int32_t>{1, 2, 2, 3}));
  count = 4;
  ASSERT_EQ(op::DRXCARDEnumCredentials(&rig.ctx, 2, 26, ids, nullptr, nullptr, &count), 0);
  // With a family and type given, the two ids come in the opposite order to the full listing
  // above, so callers should not rely on one order for both.
  EXPECT_EQ(std::vector<uint32_t>(ids, ids + count), (std::vector<uint32_t>{kStatic26 + 1, kStatic26}));
  EXPECT_EQ(op::DRXCARDEnumCredentials(&rig.ctx, 2, 36, ids, nullptr, nullptr, &count), DRXCARD_BADPARAM);
}

// Both the access record and the value of the credential must go. Its neighbour differs just in
// the counter byte, and its entry has to remain as it was. The PIN credential is a known id that
// cannot be deleted, while family 7 is an unknown one.
TEST(DRXCARDCredentialDelete, AStaticCredentialWithoutLabelGoesWhole) {
  OpRig rig;
  rig.card.security->pinVerified = true;
  PutStaticRecord(*rig.card.cert, kStatic26);
  PutValue(*rig.card.cert, kStatic26, 200, Text("value"));
  PutStaticRecord(*rig.card.cert, kStatic26 + 1);
  ASSERT_EQ(op::DRXCARDCredentialDelete(&rig.ctx, kStatic26), 0);
  Bytes left = Tag(kStatic26 + 1, kAttrAccessRecord);
  left.push_back(5);
  EXPECT_EQ(rig.card.cert->Buffers().tags, left);
  EXPECT_EQ(op::DRXCARDCredentialDelete(&rig.ctx, 0x03180000), DRXCARD_NOTSUPPORTED);
  EXPECT_EQ(op::DRXCARDCredentialDelete(&rig.ctx, 0x07000000), DRXCARD_UNKNOWNCREDID);
}

TEST(DRXCARDDeleteCredentialList, ProtectedValuesGoFromThePinAppletAndLoginDataIsDroppedToo) {
  OpRig rig;
  rig.card.security->pinVerified = true;
  // The rights of 206 put this credential's value under the PIN, so it lies in the sso applet
  // while the record stays in the cert applet. Deleting has to reach both.
  PutStaticRecord(*rig.card.cert, kStatic26, {206, 206, 200, 208});
  PutValue(*rig.card.sso, kStatic26, 200, Text("secret"));
  PutStaticRecord(*rig.card.cert, kStatic26 + 1);
  PutValue(*rig.card.cert, kStatic26 + 1, 200, Text("public"));
  PutStaticRecord(*rig.card.cert, kStatic26 + 2);  // stays
  // A planted login cache item, which the successful deletion must clear along with the
  // credentials.
  rig.fake.items[rig.ctx.loginCacheHandle][0x123] = {1};

  // One id belongs to family 1 while family 2 is named. The list is refused as a whole: the valid
  // first id must not be deleted before the second is found wrong, which the unchanged tags
  // confirm.
  const uint32_t bad[2] = {kStatic26, kPki20};
  const Bytes before = rig.card.cert->Buffers().tags;
  EXPECT_EQ(op::DRXCARDDeleteCredentialList(&rig.ctx, 2, bad, 2), DRXCARD_BADAID);
  EXPECT_EQ(rig.card.cert->Buffers().tags, before);
  EXPECT_EQ(op::DRXCARDDeleteCredentialList(&rig.ctx, 1, bad, 2), DRXCARD_NOTSUPPORTED);

  const uint32_t ids[2] = {kStatic26, kStatic26 + 1};
  ASSERT_EQ(op::DRXCARDDeleteCredentialList(&rig.ctx, 2, ids, 2), 0);
  Bytes left = Tag(kStatic26 + 2, kAttrAccessRecord);
  left.push_back(5);
  EXPECT_EQ(rig.card.cert->Buffers().tags, left);
  EXPECT_TRUE(rig.card.sso->Buffers().tags.empty());
  EXPECT_FALSE(rig.fake.Has(rig.ctx.loginCacheHandle, 0x123));
}

}  // namespace
}  // namespace tl::op
