/*
 * Checks how the profile area of a card context is laid out: block sizes, length-prefixed texts,
 * the card manager AID and, behind them, the CCC. Positions depend on the lengths stored earlier
 * in the area, so storing an AID moves the CCC. Each test therefore initializes the profile first
 * and then checks positions as well as bytes.
 */
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "gscv2core.h"

namespace tl::gsc {
namespace {

TEST(InitializeProfileCommon, DefaultsForEmptyTextsAndBlockSizes) {
  DRXCARDContext ctx{};
  // The 0xAB filler proves that the zeros checked below were written by the call.
  std::memset(ctx.profile, 0xAB, sizeof ctx.profile);
  InitializeProfileCommon(&ctx, 0, 0, nullptr, 0, nullptr, 0);
  EXPECT_EQ(ctx.profile[0], 100);
  EXPECT_EQ(ctx.profile[1], 150);
  EXPECT_EQ(ctx.profile[2], 12);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ctx.profile + 3), 12), "Not Reported");
  EXPECT_EQ(ctx.profile[15], 12);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ctx.profile + 16), 12), "Not Reported");
  EXPECT_EQ(GetIndexOfDrxcardContext(&ctx, kPinFieldLength), 28u);
  EXPECT_EQ(ctx.profile[28], 0);  // the rest of the area is cleared
  EXPECT_EQ(ctx.profile[1023], 0);
}

TEST(GetIndexOfDrxcardContext, PositionsFollowStoredLengths) {
  DRXCARDContext ctx{};
  InitializeProfileCommon(&ctx, 64, 120, "ACM", 3, "Model", 5);
  const uint8_t cm[7] = {1, 2, 3, 4, 5, 6, 7};
  ASSERT_TRUE(StoreCardManagerAid(&ctx, cm, sizeof cm));
  // "ACM" fills 3 to 5, so the model length sits at 6 and "Model" at 7 to 11. The 7-byte AID at 15
  // puts the CCC at 22, and index 11 answers 0.
  const uint32_t expected[] = {0, 1, 2, 3, 6, 7, 12, 13, 14, 15, 22, 0};
  for (int i = 0; i <= 11; ++i) EXPECT_EQ(GetIndexOfDrxcardContext(&ctx, i), expected[i]) << i;
  EXPECT_EQ(ctx.profile[0], 64);
  EXPECT_EQ(ctx.profile[1], 120);
  EXPECT_EQ(CccRoom(&ctx), 1024u - 22u);
  EXPECT_EQ(GetIndexOfDrxcardContext(nullptr, 3), 0u);
}

TEST(InitializeProfileCommon, OverlongTextsAreCutAndTheContainerStillFits) {
  DRXCARDContext ctx{};
  const std::string longText(400, 'x');
  InitializeProfileCommon(&ctx, 0, 0, longText.c_str(), 400, longText.c_str(), 400);
  // The length prefix is one byte, so 400 characters are cut to 255.
  EXPECT_EQ(ctx.profile[2], 255);
  EXPECT_EQ(ctx.profile[GetIndexOfDrxcardContext(&ctx, kModelLength)], 255);
  const uint8_t cm[16] = {};
  ASSERT_TRUE(StoreCardManagerAid(&ctx, cm, sizeof cm));
  EXPECT_GE(CccRoom(&ctx), kCccHeaderSize);
}

TEST(StoreCardManagerAid, RefusesMoreThan16BytesAndKeepsTheContainer) {
  DRXCARDContext ctx{};
  InitializeProfileCommon(&ctx, 0, 0, nullptr, 0, nullptr, 0);
  const uint8_t longAid[17] = {};
  EXPECT_FALSE(StoreCardManagerAid(&ctx, longAid, sizeof longAid));
  EXPECT_EQ(GetIndexOfDrxcardContext(&ctx, kCardCcc), 31u);
  CccArea(&ctx)[0] = 0x5A;
  const uint8_t aid[5] = {9, 9, 9, 9, 9};
  ASSERT_TRUE(StoreCardManagerAid(&ctx, aid, sizeof aid));
  // 31 plus the 5 bytes of the AID.
  EXPECT_EQ(GetIndexOfDrxcardContext(&ctx, kCardCcc), 36u);
  EXPECT_EQ(CccArea(&ctx)[0], 0x5A);  // moved along with field 10
}

}  // namespace
}  // namespace tl::gsc
