#include "tl/sim/ccid_reader.h"

#include <gtest/gtest.h>

#include "tl/sim/apdu.h"
#include "tl/sim/models.h"

namespace tl::sim {
namespace {

const Bytes kSlotStatus = FromHex("65000000000065000000");
const Bytes kPowerOn = FromHex("62000000000010000000");

TEST(CcidReader, ReadOfNBytesDeliversAtMostNAndKeepsTheRest) {
  CcidReader reader;
  reader.Insert(MakeCardManagerCard());
  ASSERT_TRUE(reader.BulkOut(kPowerOn));
  Bytes first;
  Bytes rest;
  ASSERT_EQ(reader.BulkIn(4, &first), CcidReader::In::kOk);
  EXPECT_EQ(first.size(), 4u);
  EXPECT_EQ(first[0], 0x80);
  ASSERT_EQ(reader.BulkIn(1024, &rest), CcidReader::In::kOk);
  EXPECT_EQ(rest.size(), 10u - 4u + MakeCardManagerCard()->Atr().size());
  EXPECT_EQ(reader.BulkIn(1024, &rest), CcidReader::In::kTimeout);
}

TEST(CcidReader, OneReplyNeverSharesATransferWithTheNext) {
  CcidReader reader;
  ASSERT_TRUE(reader.BulkOut(kSlotStatus));
  ASSERT_TRUE(reader.BulkOut(kSlotStatus));
  Bytes in;
  ASSERT_EQ(reader.BulkIn(1024, &in), CcidReader::In::kOk);
  EXPECT_EQ(in, FromHex("81000000000065020000"));  // no card: ICC status 2
  EXPECT_EQ(reader.Queued(), 1u);
}

TEST(CcidReader, FaultsApplyToTheirMessageTypeOnce) {
  CcidReader reader;
  reader.Insert(MakeCardManagerCard());
  reader.AddFault(CcidFault::TimeExtensions(0x65, 2, 3));
  reader.AddFault(CcidFault::NoReply(0x62));
  ASSERT_TRUE(reader.BulkOut(kPowerOn));
  EXPECT_EQ(reader.Queued(), 0u);
  ASSERT_TRUE(reader.BulkOut(kSlotStatus));
  EXPECT_EQ(reader.Queued(), 3u);
  Bytes in;
  ASSERT_EQ(reader.BulkIn(64, &in), CcidReader::In::kOk);
  EXPECT_EQ(in, FromHex("81000000000065800300"));  // time extension, multiplier 3
  reader.ResetDevice();
  EXPECT_EQ(reader.Queued(), 0u);
  EXPECT_EQ(reader.Resets(), 1);
}

TEST(CcidReader, RemovedCardIsReportedAbsent) {
  CcidReader reader;
  reader.Insert(MakeCardManagerCard());
  EXPECT_TRUE(reader.CardPresent());
  reader.Remove();
  EXPECT_FALSE(reader.CardPresent());
}

}  // namespace
}  // namespace tl::sim
