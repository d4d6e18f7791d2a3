/*
 * Runs the static applet functions against a simulated card and checks return codes, the bytes
 * left in the card's tag and value buffers, and in places the commands sent or the cached items.
 * Each test builds its own OpRig, so no card state passes from one to the next. Tests that write
 * first mark the PIN as verified and put entries on the card through helpers that bypass the code
 * under test. Where commands are counted, the log is cleared after the setup, so that only the
 * call being tested shows up.
 */
#include <zlib.h>

#include <gtest/gtest.h>

#include "op_data.h"
#include "op_rig.h"

namespace tl::op {
namespace {

using sim::Bytes;
using testing::OpRig;
using testing::PutStaticRecord;
using testing::PutValue;
using testing::Stored;
using testing::Tag;
using testing::Text;

constexpr uint32_t kPkiCred = 0x01140000;      // PKI, type 20, counter 0
// The counter is the low byte, so adding 1 gives the next credential of the same type.
constexpr uint32_t kStaticCred = 0x021AFF00;   // static, type 26, counter 0

const Bytes& Cert() { return sim::kOpCertAid; }

// Wanted rules -> the applet found (empty: the code instead).
struct FindCase {
  // Becomes the suffix of the test's name, so it must be unique in the suite and made of letters,
  // digits and underscores.
  const char* name;
  int32_t first, second, third;
  int32_t code;
  Bytes aid;
};

// The rights are converted before they are compared. 208, -1, 200 becomes 16, any, 0, which CERT1
// meets with 6, 0, 0. 208, 206, -1 becomes 16, 6, any: CERT1 fails on its tag rule 0, and SSO1
// matches.
class GetStaticAppletAidTest : public ::testing::TestWithParam<FindCase> {};

TEST_P(GetStaticAppletAidTest, FindsTheFirstStaticAppletWhoseRulesMatch) {
  OpRig rig;
  const FindCase& c = GetParam();
  uint8_t aid[kMaxAid];
  uint32_t length = 0;
  ASSERT_EQ(GetStaticAppletAid(&rig.ctx, c.first, c.second, c.third, aid, &length), c.code);
  // After an error the aid array has not been filled, so it is compared only on success.
  if (c.code == 0) {
    EXPECT_EQ(Bytes(aid, aid + length), c.aid);
  }
}

// Fixture rules: CERT1 and DATA1 update 6, tags 0, values 0; SSO1 6, 6, 6.
INSTANTIATE_TEST_SUITE_P(
    Rules, GetStaticAppletAidTest,
    ::testing::Values(FindCase{"PublicStatic", 208, -1, 200, 0, sim::kOpCertAid},
                      FindCase{"PinProtectedStatic", 206, -1, 206, 0, sim::kOpSsoAid},
                      FindCase{"Right208MatchesAPinRule", 208, 206, -1, 0, sim::kOpSsoAid},
                      FindCase{"AppletCodesTakenAsTheyAre", 6, 6, 6, 0, sim::kOpSsoAid},
                      FindCase{"WantedAlwaysFindsOnlyAlways", 200, -1, -1, DRXCARD_UNKNOWNATT, {}},
                      FindCase{"AllAny", -1, -1, -1, DRXCARD_BADARC, {}},
                      FindCase{"UnknownRightCountsAsAny", 209, -1, -1, DRXCARD_BADARC, {}}),
    [](const ::testing::TestParamInfo<FindCase>& info) { return std::string(info.param.name); });

// The update rule is left open while tags and values must both be 0. That leaves out SSO1, whose
// rules are all 6.
TEST(GetStaticAppletList, EveryMatchInWalkOrder) {
  OpRig rig;
  std::vector<StaticAppletEntry> list;
  ASSERT_EQ(GetStaticAppletList(&rig.ctx, -1, 0, 0, &list), 0);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(Bytes(list[0].aid, list[0].aid + list[0].aidLength), sim::kOpCertAid);
  EXPECT_EQ(Bytes(list[1].aid, list[1].aid + list[1].aidLength), sim::kOpDataAid);
}

TEST(DRXCARDToApplet_AR, MapsKnownRightsAndRefusesOthers) {
  // -1 converts to 16 here, while unknown rights give -1. The search never converts -1, because it
  // is not above 199. The last pair shows that an applet code such as 0 is not itself a right.
  const std::vector<std::pair<int32_t, int32_t>> cases = {{200, 0}, {201, 1}, {206, 6},   {207, 7}, {208, 16},
                                                          {215, 8}, {-1, 16}, {209, -1}, {0, -1}};
  // The right is printed on failure, since one loop covers all the pairs.
  for (const auto& [right, code] : cases) EXPECT_EQ(DRXCARDToApplet_AR(right), code) << right;
  EXPECT_EQ(AppletToDRXCARD_AR(9), -1);
}

// Stored form of a value of n bytes.
struct StoredCase {
  const char* name;
  Bytes value;
  // Expected first byte of the stored form: 0 for a plain value, 1 for a compressed one.
  uint8_t flag;
};

class CompressedValueTest : public ::testing::TestWithParam<StoredCase> {};

TEST_P(CompressedValueTest, WrittenWithItsFlagAndReadBackDecoded) {
  OpRig rig;
  // CERT1 has update rule 6, so the write needs a verified PIN.
  rig.card.security->pinVerified = true;
  const StoredCase& c = GetParam();
  const Bytes tag = Tag(kPkiCred, 102);
  // 7 is the length of the applet's aid and 5 that of the credential tag; the 0 after the value
  // length is the write mode.
  ASSERT_EQ(UpdateStaticValue(&rig.ctx, Cert().data(), 7, tag.data(), 5, c.value.data(),
                              static_cast<uint32_t>(c.value.size()), 0, false),
            0);
  const Bytes& stored = rig.card.cert->Buffers().values;
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored[0], c.flag);
  // Only the plain form is compared byte for byte. For the compressed one, the flag and the round
  // trip below are the check.
  if (c.flag == 0) {
    EXPECT_EQ(stored, Stored(c.value));
  }

  // Read back through the card (no cached value).
  rig.DropCardData();
  std::vector<uint8_t> out(40000);
  uint32_t length = static_cast<uint32_t>(out.size());
  ASSERT_EQ(ReadStaticValue(&rig.ctx, Cert().data(), 7, tag.data(), 5, out.data(), &length, false), 0);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + length), c.value);
}

// 300 equal bytes shrink well under deflate, while the two short texts gain nothing from it and
// stay plain.
INSTANTIATE_TEST_SUITE_P(Values, CompressedValueTest,
                         ::testing::Values(StoredCase{"TenBytesPlain", Text("0123456789"), 0},
                                           StoredCase{"RepeatedBytesCompressed", Bytes(300, 'A'), 1},
                                           StoredCase{"IncompressiblePlain", Text("q8Zr1!kX0pW"), 0}),
                         [](const ::testing::TestParamInfo<StoredCase>& info) { return std::string(info.param.name); });

TEST(ReadStaticBuffer, AnUnknownFlagByteIsDroppedAndTheRestReturned) {
  OpRig rig;
  // The entry goes onto the card in stored form, past the encoder, so that it can carry flag 2.
  rig.card.cert->AddEntry(Tag(kPkiCred, 102), {0x02, 'a', 'b'});
  uint8_t out[8];
  uint32_t length = sizeof out;
  const Bytes tag = Tag(kPkiCred, 102);
  ASSERT_EQ(ReadStaticBuffer(&rig.ctx, Cert().data(), 7, tag.data(), 5, out, &length, false), 0);
  EXPECT_EQ(Bytes(out, out + length), Text("ab"));
  // A caller's room below the value is refused with the needed length.
  length = 1;
  EXPECT_EQ(ReadStaticBuffer(&rig.ctx, Cert().data(), 7, tag.data(), 5, out, &length, false), DRXCARD_BUFFERTOOSMALL);
  EXPECT_EQ(length, 2u);
}

// UPDATE BUFFER commands as "buffer type:P1P2".
std::vector<std::string> Updates(const OpRig& rig) {
  // The log holds the commands as hex text: characters 0 to 3 are class and instruction, 4 to 7 P1
  // and P2, 8 and 9 the data length, and 10 and 11 the first data byte, which is the buffer type.
  // A tag buffer write at offset 8 gives "01:0008".
  std::vector<std::string> out;
  for (const auto& c : rig.Sent()) {
    // rfind with position 0 is a "starts with" test.
    if (c.rfind("8058", 0) == 0) out.push_back(c.substr(10, 2) + ":" + c.substr(4, 4));
  }
  return out;
}

// Offsets in the commands count the buffer's 2-byte length, so data offset 6 is sent as 0008 and
// data offset 5 as 0007. The first tag entry and the first value are the same before and after,
// and are not sent again.
TEST(UpdateStaticBuffer, ARewrittenTagMovesToTheEndAndOnlyTheChangedTailIsWritten) {
  OpRig rig;
  rig.card.security->pinVerified = true;
  // Each value has 4 bytes, 5 once the flag is added. A tag entry takes 6: the 5-byte tag and one
  // length byte.
  for (uint8_t a : {100, 102, 104}) PutValue(*rig.card.cert, kPkiCred, a, Bytes(4, a));
  const Bytes tag = Tag(kPkiCred, 102);
  const Bytes value = Text("new");
  rig.ClearLog();
  ASSERT_EQ(UpdateStaticBuffer(&rig.ctx, Cert().data(), 7, tag.data(), 5, value.data(), 3, 0, false), 0);
  Bytes expectTags = Tag(kPkiCred, 100);
  expectTags.push_back(5);
  for (const Bytes& t : {Tag(kPkiCred, 104), Tag(kPkiCred, 102)}) {
    expectTags.insert(expectTags.end(), t.begin(), t.end());
    // "new" is stored as 4 bytes with its flag; the untouched value still has 5.
    expectTags.push_back(t[4] == 102 ? 4 : 5);
  }
  EXPECT_EQ(rig.card.cert->Buffers().tags, expectTags);
  Bytes expectValues = Stored(Bytes(4, 100));
  const Bytes v104 = Stored(Bytes(4, 104)), vNew = Stored(value);
  expectValues.insert(expectValues.end(), v104.begin(), v104.end());
  expectValues.insert(expectValues.end(), vNew.begin(), vNew.end());
  // The old value of attribute 102 is gone from the middle, the one of 104 has moved up, and the
  // new one stands last.
  EXPECT_EQ(rig.card.cert->Buffers().values, expectValues);
  // Length, then the tag buffer from the second entry (data offset 6) and the
  // value buffer from the second value (data offset 5).
  EXPECT_EQ(Updates(rig), (std::vector<std::string>{"01:0000", "01:0008", "02:0000", "02:0007"}));
}

TEST(UpdateStaticBuffer, PastTheMaximumIsNoMoreSpaceAndTheCardIsUnchanged) {
  OpRig rig;
  rig.card.security->pinVerified = true;
  // Room for exactly one 6-byte entry behind the 2-byte length.
  rig.card.cert->Properties()[28] = 8;
  // Bytes 28 and 29 of the properties are the tag buffer's limit, low byte first, here 8.
  rig.card.cert->Properties()[29] = 0;
  const Bytes a = Tag(kPkiCred, 100), b = Tag(kPkiCred, 104);
  ASSERT_EQ(UpdateStaticBuffer(&rig.ctx, Cert().data(), 7, a.data(), 5, a.data(), 1, 0, false), 0);
  const Bytes before = rig.card.cert->Buffers().tags;
  rig.ClearLog();
  // The first entry filled the limit exactly with 2 + 6 bytes; a second would need 14.
  EXPECT_EQ(UpdateStaticBuffer(&rig.ctx, Cert().data(), 7, b.data(), 5, b.data(), 1, 0, false), DRXCARD_NOMORESPACE);
  EXPECT_EQ(rig.card.cert->Buffers().tags, before);
  // The limit is tested before the first write, so not even a length command goes out.
  EXPECT_TRUE(Updates(rig).empty());
}

// Makes the second of the two buffer writes fail after the tag buffer has already been changed,
// the one case in which the old tags must be put back.
TEST(UpdateStaticBuffer, AFailedValueWritePutsTheOldTagBufferBackAndDropsBothCachedCopies) {
  OpRig rig;
  rig.card.security->pinVerified = true;
  PutValue(*rig.card.cert, kPkiCred, 100, Text("old"));
  const Bytes tagsBefore = rig.card.cert->Buffers().tags, valuesBefore = rig.card.cert->Buffers().values;
  // The value buffer's length write is refused.
  rig.card.sim->AddSwitch(sim::Switch::Of(sim::SwitchKind::kSw)
                              .OnPrefix({0x80, 0x58, 0x00, 0x00, 0x03, kValueBuffer})
                              .WithSw(0x6A84));
  // The switch matches only a 3-byte write at offset 0 that names the value buffer. Writes to the
  // tag buffer pass, both the new one and the one that restores it.
  const Bytes tag = Tag(kPkiCred, 104);
  EXPECT_EQ(UpdateStaticBuffer(&rig.ctx, Cert().data(), 7, tag.data(), 5, tag.data(), 5, 0, false),
            DRXCARD_COMMUNICATIONERROR);
  EXPECT_EQ(rig.card.cert->Buffers().tags, tagsBefore);
  EXPECT_EQ(rig.card.cert->Buffers().values, valuesBefore);
  // DRXCARD_BADAID is the cache's answer for an item it does not hold.
  for (uint32_t sub : {kSubTagBuffer, kSubValueBuffer}) {
    uint8_t out[64];
    uint32_t length = sizeof out;
    EXPECT_EQ(GetCacheData(&rig.ctx, Cert().data(), 7, kFamilyStatic, sub, kCardData, out, &length), DRXCARD_BADAID);
  }
}

TEST(UpdateStaticValue, DeletingAMissingValueSucceedsWithoutWriting) {
  OpRig rig;
  const Bytes tag = Tag(kPkiCred, 114);
  rig.ClearLog();
  // Mode 1 removes. In the credential form an absent tag is a success, while the raw form reports
  // it, as the container test below shows.
  EXPECT_EQ(UpdateStaticValue(&rig.ctx, Cert().data(), 7, tag.data(), 5, nullptr, 0, 1, false), 0);
  EXPECT_TRUE(Updates(rig).empty());
}

// Follows one value through three reads: from the card, from the login cache, and from the card
// again once that cache is gone.
TEST(ReadStaticValue, AValueReadUnderThePinIsKeptInLoginDataAndReadAgainAfterLogout) {
  OpRig rig;
  rig.card.security->pinVerified = true;
  // The record lies in CERT1 and the value in SSO1. The first pair of rights belongs to attribute
  // 200 and asks for the PIN.
  PutStaticRecord(*rig.card.cert, kStaticCred, {206, 206, 200, 200});
  PutValue(*rig.card.sso, kStaticCred, 200, Text("secret"));
  const Bytes tag = Tag(kStaticCred, 200);
  uint8_t out[32];
  uint32_t length = sizeof out;
  ASSERT_EQ(ReadStaticValue(&rig.ctx, sim::kOpSsoAid.data(), 7, tag.data(), 5, out, &length, false), 0);
  EXPECT_EQ(Bytes(out, out + length), Text("secret"));
  // Attribute 200 is C8, type 26 is 1A and the counter is 0.
  const uint32_t itemId = 0x00C81A00;  // attribute << 16 | type << 8 | counter
  EXPECT_EQ(rig.fake.Item(rig.ctx.loginCacheHandle, itemId), Text("secret"));
  // A value read under the PIN must not reach the data cache, which would outlast the logout.
  EXPECT_FALSE(rig.fake.Has(rig.ctx.dataCacheHandle, itemId));

  rig.ClearLog();
  length = sizeof out;
  ASSERT_EQ(ReadStaticValue(&rig.ctx, sim::kOpSsoAid.data(), 7, tag.data(), 5, out, &length, false), 0);
  // No 8052 command, a buffer read, means that the answer came from the cache.
  EXPECT_EQ(rig.CountSent("8052"), 0u);

  rig.fake.items.erase(rig.ctx.loginCacheHandle);  // logout drops the login data
  // The read before left the value's length here, so the full room is set again.
  length = sizeof out;
  ASSERT_EQ(ReadStaticValue(&rig.ctx, sim::kOpSsoAid.data(), 7, tag.data(), 5, out, &length, false), 0);
  EXPECT_EQ(Bytes(out, out + length), Text("secret"));
  EXPECT_GT(rig.CountSent("8052"), 0u);
}

TEST(ReadStaticValue, AStaticValueWithoutRecordOrWithANeverReadRightIsRefused) {
  OpRig rig;
  const Bytes tag = Tag(kStaticCred, 200);
  uint8_t out[8];
  uint32_t length = sizeof out;
  EXPECT_EQ(ReadStaticValue(&rig.ctx, Cert().data(), 7, tag.data(), 5, out, &length, false), DRXCARD_UNKNOWNCREDID);
  // Attribute 200 has 201 as its first right, which refuses the read even though a record now
  // exists.
  PutStaticRecord(*rig.card.cert, kStaticCred, {201, 208, 200, 208});
  length = sizeof out;
  EXPECT_EQ(ReadStaticValue(&rig.ctx, Cert().data(), 7, tag.data(), 5, out, &length, false), DRXCARD_UNKNOWNATT);
}

// Three static credentials of type 26 with labels.
OpRig& WithLabels(OpRig& rig, const std::vector<Bytes>& labels) {
  // The index is added to the credential id, so each label gets its own counter, record and value.
  for (uint32_t i = 0; i < labels.size(); ++i) {
    PutStaticRecord(*rig.card.cert, kStaticCred + i);
    PutValue(*rig.card.cert, kStaticCred + i, 201, labels[i]);
  }
  return rig;
}

TEST(DRXCARDGetStaticLabels, CountsFillsAndStopsAtTheCapacity) {
  OpRig rig;
  WithLabels(rig, {Text("one"), Text("two"), Text("three")});
  // Without entries the call only counts, and a room of 0 is no error.
  DRXCARD_STATIC_LABEL_LIST list{nullptr, 0};
  ASSERT_EQ(op::DRXCARDGetStaticLabels(&rig.ctx, 26, &list, 0), 0);
  EXPECT_EQ(list.count, 3);

  std::vector<DRXCARD_STATIC_LABEL> entries(3);
  // The array has three records but the list states room for two. The third label then stops the
  // call, with the first two already filled in.
  list = {entries.data(), 2};
  EXPECT_EQ(op::DRXCARDGetStaticLabels(&rig.ctx, -1, &list, 0), DRXCARD_BUFFERTOOSMALL);
  EXPECT_EQ(list.count, 2);
  EXPECT_EQ(entries[1].credentialId, kStaticCred + 1);
  EXPECT_EQ(Bytes(entries[1].label, entries[1].label + entries[1].labelLength), Text("two"));

  list = {entries.data(), 3};
  ASSERT_EQ(op::DRXCARDGetStaticLabels(&rig.ctx, 26, &list, 0), 0);
  EXPECT_EQ(Bytes(entries[2].label, entries[2].label + entries[2].labelLength), Text("three"));
  // The call overwrites the count, so the room is set again before each use.
  list = {entries.data(), 3};
  // No credential has type 27, which is a success with a count of 0.
  ASSERT_EQ(op::DRXCARDGetStaticLabels(&rig.ctx, 27, &list, 0), 0);
  EXPECT_EQ(list.count, 0);
  EXPECT_EQ(op::DRXCARDGetStaticLabels(nullptr, 26, &list, 0), DRXCARD_BADPARAM);
}

TEST(DRXCARDGetStaticLabels, ALabelLongerThanTheFieldIsCutThere) {
  OpRig rig;
  WithLabels(rig, {Bytes(300, 'L')});
  DRXCARD_STATIC_LABEL entries[2];
  // The pattern shows whether anything is written past the first record, the only one the list
  // offers.
  std::memset(entries, 0x5A, sizeof entries);
  DRXCARD_STATIC_LABEL_LIST list{entries, 1};
  ASSERT_EQ(op::DRXCARDGetStaticLabels(&rig.ctx, -1, &list, 0), 0);
  EXPECT_EQ(entries[0].labelLength, 256u);
  EXPECT_EQ(entries[1].credentialId, 0x5A5A5A5Au);  // the next record untouched
}

TEST(UpdateStaticAR, RightsThatFollowTheAppletTakeItsRules) {
  OpRig rig;
  rig.card.security->pinVerified = true;
  PutStaticRecord(*rig.card.cert, kStaticCred, {208, 208, 208, 208});
  // SSO1 has rule 6 for both values and update, so the pair for attribute 200 becomes 206 206 and
  // the other pair keeps its 208s.
  ASSERT_EQ(UpdateStaticAR(&rig.ctx, sim::kOpSsoAid.data(), 7, kStaticCred, 200), 0);
  // Drops the cached record, so that the read below shows what the card holds. The id is built as
  // in the login test: attribute DC, type 1A, counter 0.
  rig.fake.items[rig.ctx.dataCacheHandle].erase(0x00DC1A00);
  const Bytes tag = Tag(kStaticCred, kAttrAccessRecord);
  uint8_t record[4];
  uint32_t length = sizeof record;
  ASSERT_EQ(ReadStaticValue(&rig.ctx, Cert().data(), 7, tag.data(), 5, record, &length, false), 0);
  EXPECT_EQ(Bytes(record, record + 4), (Bytes{206, 206, 208, 208}));
  // The record exists, so this reaches the attribute check; the next call names a credential
  // without a record and fails before it.
  EXPECT_EQ(UpdateStaticAR(&rig.ctx, Cert().data(), 7, kStaticCred, 202), DRXCARD_UNKNOWNATT);
  EXPECT_EQ(UpdateStaticAR(&rig.ctx, Cert().data(), 7, kStaticCred + 1, 200), DRXCARD_UNKNOWNCREDID);
}


// ---- the current container's buffers ------------------------------------------------

void SetContainer(OpRig& rig, const Bytes& aid) {
  // Sets the context only and selects nothing; the functions under test select the container
  // themselves.
  std::memcpy(rig.ctx.currentContainer, aid.data(), aid.size());
  rig.ctx.currentContainerLength = static_cast<uint32_t>(aid.size());
}

TEST(CurrentContainer, OneByteTagsWrittenAsGivenListedAndDeleted) {
  OpRig rig;
  rig.card.security->pinVerified = true;
  uint32_t count = 0;
  // The count pointer is valid, so the code can only come from the missing container.
  EXPECT_EQ(op::DRXCARDReadTagList(&rig.ctx, nullptr, &count), DRXCARD_BADAID);
  SetContainer(rig, sim::kOpDataAid);
  const Bytes a = Text("first"), b(300, 'b');
  ASSERT_EQ(op::DRXCARDDataCreate(&rig.ctx, 0x10, a.data(), 5), 0);
  ASSERT_EQ(op::DRXCARDUpdateValue(&rig.ctx, 0x20, b.data(), 300), 0);
  // 300 does not fit one length byte, so the second entry has FF and then 2C 01.
  EXPECT_EQ(rig.card.data->Buffers().tags, (Bytes{0x10, 0x05, 0x20, 0xFF, 0x2C, 0x01}));
  uint8_t out[400];
  uint32_t length = sizeof out;
  ASSERT_EQ(op::DRXCARDReadValue(&rig.ctx, 0x20, out, &length), 0);
  EXPECT_EQ(Bytes(out, out + length), b);  // no flag byte, no compression

  // With a container set, the null count is what is refused.
  EXPECT_EQ(op::DRXCARDReadTagList(&rig.ctx, nullptr, nullptr), DRXCARD_BADPARAM);
  ASSERT_EQ(op::DRXCARDReadTagList(&rig.ctx, nullptr, &count), 0);
  EXPECT_EQ(count, 2u);
  uint8_t tags[2];
  count = 1;
  EXPECT_EQ(op::DRXCARDReadTagList(&rig.ctx, tags, &count), DRXCARD_BUFFERTOOSMALL);
  // A refusal does not report the number needed; a caller learns it by passing null tags.
  EXPECT_EQ(count, 1u);
  count = 2;
  ASSERT_EQ(op::DRXCARDReadTagList(&rig.ctx, tags, &count), 0);
  EXPECT_EQ(Bytes(tags, tags + 2), (Bytes{0x10, 0x20}));

  ASSERT_EQ(op::DRXCARDDataDelete(&rig.ctx, 0x10), 0);
  // The tag is gone after the first delete, and the raw form reports that.
  EXPECT_EQ(op::DRXCARDDataDelete(&rig.ctx, 0x10), DRXCARD_UNKNOWNCREDID);
}

TEST(CurrentContainer, WholeBuffersWithTheirLengthPrefix) {
  OpRig rig;
  rig.card.security->pinVerified = true;
  SetContainer(rig, sim::kOpDataAid);
  uint32_t tagLength = 0, valueLength = 0;
  // Null pointers ask for the sizes. Both buffers are empty, so only the 2-byte prefixes are
  // counted.
  ASSERT_EQ(op::DRXCARDGetStaticBuffer(&rig.ctx, nullptr, &tagLength, nullptr, &valueLength), 0);
  EXPECT_EQ(tagLength, 2u);
  EXPECT_EQ(valueLength, 2u);
  uint8_t values[4] = {9, 9, 9, 9};
  valueLength = sizeof values;
  ASSERT_EQ(op::DRXCARDGetStaticBuffer(&rig.ctx, nullptr, &tagLength, values, &valueLength), 0);
  EXPECT_EQ(valueLength, 2u);
  // The prefix of an empty buffer is written even though no data follows it.
  EXPECT_EQ(Bytes(values, values + 2), (Bytes{0, 0}));

  rig.ClearLog();
  const Bytes t = {0x02, 0x00, 0x10, 0x00};
  EXPECT_EQ(op::DRXCARDSetStaticBuffer(&rig.ctx, t.data(), 1, nullptr, 0), DRXCARD_BADPARAM);
  // The bad length is found before the container is selected, so the card sees no command at all.
  EXPECT_TRUE(rig.Sent().empty());
  const Bytes v = {0x03, 0x00, 'a', 'b', 'c'};
  const Bytes t3 = {0x02, 0x00, 0x10, 0x03};
  // Tag 10 has length 3, which matches the three value bytes. Only what follows the two prefixes
  // ends up on the card.
  ASSERT_EQ(op::DRXCARDSetStaticBuffer(&rig.ctx, t3.data(), 4, v.data(), 5), 0);
  EXPECT_EQ(rig.card.data->Buffers().tags, (Bytes{0x10, 0x03}));
  EXPECT_EQ(rig.card.data->Buffers().values, Text("abc"));
  uint8_t tags[3];
  tagLength = sizeof tags;
  EXPECT_EQ(op::DRXCARDGetStaticBuffer(&rig.ctx, tags, &tagLength, nullptr, &valueLength), DRXCARD_BUFFERTOOSMALL);
  // The needed room is the 2 bytes of data and the prefix, one more than was offered.
  EXPECT_EQ(tagLength, 4u);
  EXPECT_EQ(op::DRXCARDGetStaticBuffer(&rig.ctx, tags, nullptr, nullptr, &valueLength), DRXCARD_BADPARAM);
}

}  // namespace
}  // namespace tl::op
