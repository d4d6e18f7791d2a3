/*
 * Checks the module's card-data cache through a fake cache daemon that records items by number.
 * Writing a value first finds or adds the applet's AID in the module directory, then stores the
 * item under family, sub-id and the index of that AID. The tests pin down the resulting item
 * numbers, the treatment of padded, unknown, badly sized and surplus AIDs, and the length reported
 * for a short buffer.
 */
#include <gtest/gtest.h>

#include "op_rig.h"

namespace tl::op {
namespace {

using testing::OpRig;

// The two AIDs differ in length as well as content, so they take separate directory entries.
const uint8_t kAidA[7] = {0xA0, 0, 0, 1, 0x67, 0x10, 0x01};
const uint8_t kAidB[8] = {0xA0, 0, 0, 1, 0x51, 0, 0, 0};

TEST(SetCacheData, IndexesInOrderUnderTheModuleDirectory) {
  OpRig rig;
  const uint8_t value[3] = {1, 2, 3};
  ASSERT_EQ(SetCacheData(&rig.ctx, kAidA, 7, kFamilyPki, kSubProperties, kCardData, value, 3), 0);
  ASSERT_EQ(SetCacheData(&rig.ctx, kAidB, 8, kFamilyStatic, kSubTagBuffer, kLoginData, value, 2), 0);
  EXPECT_TRUE(rig.fake.Has(rig.ctx.dataCacheHandle, 0x102000));  // first AID: index 0
  EXPECT_TRUE(rig.fake.Has(rig.ctx.loginCacheHandle, 0x204001));  // second AID: index 1
  EXPECT_TRUE(rig.fake.Has(rig.ctx.dataCacheHandle, 0x609000));
  EXPECT_TRUE(rig.fake.Has(rig.ctx.dataCacheHandle, 0x709000));
  // The module keeps its own directory and must leave the other applet index alone.
  EXPECT_FALSE(rig.fake.Has(rig.ctx.dataCacheHandle, gsc::CACHE_ID_APPLET_INDEX_TAGS));
  // The absent mark is family 2, sub-id 0x8000, whatever the applet is.
  const uint8_t mark = '1';
  ASSERT_EQ(SetCacheData(&rig.ctx, kAidA, 7, kFamilyStatic, kSubAbsentApplet, kCardData, &mark, 1), 0);
  // The number ends in 0 because kAidA already has index 0 from the first write and is not added
  // again.
  EXPECT_TRUE(rig.fake.Has(rig.ctx.dataCacheHandle, 0x208000));
}

TEST(GetCacheData, PaddedAidIsTheSameEntryAndUnknownAidReadsNoItem) {
  OpRig rig;
  const uint8_t value[4] = {9, 8, 7, 6};
  ASSERT_EQ(SetCacheData(&rig.ctx, kAidA, 7, kFamilyPin, kSubChangePinFlag, kCardData, value, 4), 0);
  uint8_t padded[16] = {};
  // The seven bytes are followed by nine zeros and passed as 16, which must find the entry stored
  // with length 7.
  std::memcpy(padded, kAidA, 7);
  uint8_t out[8];
  uint32_t length = sizeof out;
  ASSERT_EQ(GetCacheData(&rig.ctx, padded, 16, kFamilyPin, kSubChangePinFlag, kCardData, out, &length), 0);
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(out[3], 6);

  // The counter is reset so that only the reads of the failing lookup are counted.
  rig.fake.gets = 0;
  length = sizeof out;
  EXPECT_EQ(GetCacheData(&rig.ctx, kAidB, 8, kFamilyPin, kSubChangePinFlag, kCardData, out, &length), DRXCARD_BADAID);
  EXPECT_EQ(rig.fake.gets, 2);  // the two directory buffers, no item
}

TEST(GetCacheData, ValueLargerThanTheBufferGivesItsLength) {
  OpRig rig;
  const uint8_t value[10] = {};
  ASSERT_EQ(SetCacheData(&rig.ctx, kAidA, 7, kFamilyStatic, kSubValueBuffer, kCardData, value, 10), 0);
  uint8_t out[4];
  uint32_t length = sizeof out;
  EXPECT_EQ(GetCacheData(&rig.ctx, kAidA, 7, kFamilyStatic, kSubValueBuffer, kCardData, out, &length),
            DRXCARD_BUFFERTOOSMALL);
  // The caller learns the size needed and can call again with a larger buffer.
  EXPECT_EQ(length, 10u);
}

TEST(SetCacheData, AidsOfNoneOrOverSixteenBytesAreRefused) {
  OpRig rig;
  const uint8_t aid17[17] = {0xA0};
  const uint8_t value = 1;
  EXPECT_EQ(SetCacheData(&rig.ctx, aid17, 17, kFamilyStatic, kSubAbsentApplet, kCardData, &value, 1), DRXCARD_BADAID);
  EXPECT_EQ(SetCacheData(&rig.ctx, aid17, 0, kFamilyStatic, kSubAbsentApplet, kCardData, &value, 1), DRXCARD_BADAID);
  // A refused AID must not even create the directory.
  EXPECT_FALSE(rig.fake.Has(rig.ctx.dataCacheHandle, 0x609000));
}

TEST(SetCacheData, FullDirectoryRefusesANewAidAndKeepsTheOthers) {
  OpRig rig;
  const uint8_t value = 1;
  uint8_t aid[16] = {0xA0, 0x00, 0x00, 0x01};
  int stored = 0;
  // The last two bytes count upwards, so each round brings a new AID. The limit of 300 only ends
  // the loop if the directory never fills.
  for (int i = 0; i < 300; ++i) {
    aid[14] = static_cast<uint8_t>(i >> 8);
    aid[15] = static_cast<uint8_t>(i);
    if (SetCacheData(&rig.ctx, aid, 16, kFamilyStatic, kSubAbsentApplet, kCardData, &value, 1) != 0) break;
    ++stored;
  }
  // 60 times 17 is 1020 bytes, and a 61st entry would need 1037.
  EXPECT_EQ(stored, 60);  // 60 entries of 17 tag bytes fit 1024 with the length
  // Back to the first AID stored, which must still be readable after the refusal.
  aid[14] = 0;
  aid[15] = 0;
  uint8_t out[2];
  uint32_t length = sizeof out;
  EXPECT_EQ(GetCacheData(&rig.ctx, aid, 16, kFamilyStatic, kSubAbsentApplet, kCardData, out, &length), 0);
}

}  // namespace
}  // namespace tl::op
