#include "tl/sim/ccid_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tl/sim/apdu.h"
#include "tl/sim/atr.h"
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

// A card that answers every command with `n` bytes (a reply of 10 + n).
class SizedCard : public Card {
 public:
  explicit SizedCard(size_t n) : n_(n) {}
  Bytes Atr() const override { return T0Atr(Model::kGsc); }
  void SetProtocol(int) override {}
  Bytes Transmit(const Bytes&) override { return Bytes(n_, 0x61); }
  void Reset() override {}

 private:
  size_t n_;
};

const Bytes kXfr = FromHex("6F05000000006F00010080CA9F7F00");

// Powered on, its ATR read.
void PowerOn(CcidReader& reader, size_t answer) {
  reader.Insert(std::make_shared<SizedCard>(answer));
  ASSERT_TRUE(reader.BulkOut(kPowerOn));
  Bytes in;
  ASSERT_EQ(reader.BulkIn(1024, &in), CcidReader::In::kOk);
}

TEST(CcidReader, ZeroLengthPacketFollowsAReplyOfWholePacketsAndEndsALongerRead) {
  CcidReader reader;
  reader.SetZeroLengthPackets(true);
  PowerOn(reader, 54);  // replies of 64 bytes
  Bytes in;
  // Asked for exactly its 64 bytes: the packet of nothing waits for the next read.
  ASSERT_TRUE(reader.BulkOut(kXfr));
  ASSERT_EQ(reader.BulkIn(64, &in), CcidReader::In::kOk);
  EXPECT_EQ(in.size(), 64u);
  ASSERT_EQ(reader.BulkIn(64, &in), CcidReader::In::kOk);
  EXPECT_TRUE(in.empty());
  // Asked for more: the packet of nothing ended that transfer.
  ASSERT_TRUE(reader.BulkOut(kXfr));
  ASSERT_EQ(reader.BulkIn(1024, &in), CcidReader::In::kOk);
  EXPECT_EQ(in.size(), 64u);
  EXPECT_EQ(reader.Queued(), 0u);
  // A reply that ends in a short packet has none.
  ASSERT_TRUE(reader.BulkOut(kSlotStatus));
  ASSERT_EQ(reader.BulkIn(10, &in), CcidReader::In::kOk);
  EXPECT_EQ(reader.Queued(), 0u);
}

TEST(CcidReader, RepliesAsRealDevicesGetThemWrong) {
  CcidReader reader;
  PowerOn(reader, 4);
  Bytes in;
  reader.AddFault(CcidFault::StaleFirst(0x6F));
  reader.AddFault(CcidFault::WrongSequenceFirst(0x6F));
  reader.AddFault(CcidFault::CutHeader(0x6F));
  reader.AddFault(CcidFault::LongerLength(0x6F, 16));
  ASSERT_TRUE(reader.BulkOut(kXfr));  // a stale slot status, then the reply
  ASSERT_EQ(reader.BulkIn(64, &in), CcidReader::In::kOk);
  EXPECT_EQ(Hex(in), "81000000000065000000");  // of the card present and active
  ASSERT_EQ(reader.BulkIn(64, &in), CcidReader::In::kOk);
  EXPECT_EQ(Hex(in), "80040000000" "06F00000061616161");
  ASSERT_TRUE(reader.BulkOut(kXfr));  // the reply with sequence + 1, then the reply
  ASSERT_EQ(reader.BulkIn(64, &in), CcidReader::In::kOk);
  EXPECT_EQ(in[6], 0x70);
  ASSERT_EQ(reader.BulkIn(64, &in), CcidReader::In::kOk);
  EXPECT_EQ(in[6], 0x6F);
  ASSERT_TRUE(reader.BulkOut(kXfr));  // six bytes only
  ASSERT_EQ(reader.BulkIn(64, &in), CcidReader::In::kOk);
  EXPECT_EQ(Hex(in), "80040000000" "0");
  ASSERT_TRUE(reader.BulkOut(kXfr));  // dwLength 4 + 16
  ASSERT_EQ(reader.BulkIn(64, &in), CcidReader::In::kOk);
  EXPECT_EQ(Hex(in), "80140000000" "06F00000061616161");
  EXPECT_EQ(reader.Queued(), 0u);
  EXPECT_EQ(reader.PendingFaults(), 0u);
}

TEST(CcidReader, LateReplyIsReadyOnlyAfterItsDelay) {
  CcidReader reader;
  reader.AddFault(CcidFault::Late(0x65, 50));
  ASSERT_TRUE(reader.BulkOut(kSlotStatus));
  Bytes in;
  EXPECT_EQ(reader.BulkIn(64, &in, 10), CcidReader::In::kTimeout);  // not within 10 ms
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(reader.BulkIn(64, &in, 1000), CcidReader::In::kOk);  // waited for
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(in.size(), 10u);
}

TEST(CcidReader, RealTimingWaitsTheTimeOutAndCancelEndsTheWait) {
  CcidReader reader;
  Bytes in;
  EXPECT_EQ(reader.BulkIn(64, &in, 5000), CcidReader::In::kTimeout);  // at once
  reader.SetRealTiming(true);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(reader.BulkIn(64, &in, 30), CcidReader::In::kTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  std::thread cancel([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    reader.CancelWaits();
  });
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(reader.BulkIn(64, &in, 60000), CcidReader::In::kTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  cancel.join();
}

TEST(CcidReader, EachPipeHaltsUntilItsHaltIsClearedAndAResetDeactivatesTheCard) {
  CcidReader reader;
  PowerOn(reader, 4);
  Bytes in;
  reader.AddFault(CcidFault::StallOut());
  EXPECT_FALSE(reader.BulkOut(kXfr));
  EXPECT_FALSE(reader.BulkOut(kXfr));
  EXPECT_EQ(reader.Queued(), 0u);  // a halted pipe takes no message
  reader.ClearHalt(false);
  EXPECT_TRUE(reader.BulkOut(kXfr));
  reader.AddFault(CcidFault::StallIn());
  EXPECT_EQ(reader.BulkIn(64, &in), CcidReader::In::kStall);
  EXPECT_TRUE(reader.BulkOut(kXfr));  // the other pipe still works
  reader.ClearHalt(true);
  EXPECT_EQ(reader.BulkIn(64, &in), CcidReader::In::kOk);
  EXPECT_EQ(reader.ClearedHalts(false), 1);
  EXPECT_EQ(reader.ClearedHalts(true), 1);
  EXPECT_TRUE(reader.Powered());
  reader.ResetDevice();
  EXPECT_FALSE(reader.Powered());
  EXPECT_TRUE(reader.CardPresent());
}

// Answers that come after the host gave up on them: once a halted pipe was
// cleared, across a USB reset, after time extensions that outlast the
// host's budget.
TEST(CcidReader, AnswersComeAfterTheHostGaveUpOnThem) {
  CcidReader reader;
  PowerOn(reader, 4);
  Bytes in;
  reader.AddFault(CcidFault::HaltThenAnswer(0x6F, 20));
  ASSERT_TRUE(reader.BulkOut(kXfr));
  EXPECT_EQ(reader.BulkIn(64, &in, 1000), CcidReader::In::kStall);
  reader.ClearHalt(true);
  ASSERT_EQ(reader.BulkIn(64, &in, 1000), CcidReader::In::kOk);  // waited for
  EXPECT_EQ(Hex(in), "80040000000" "06F00000061616161");

  reader.AddFault(CcidFault::LateThroughReset(0x6F, 20));
  ASSERT_TRUE(reader.BulkOut(kXfr));
  reader.ResetDevice();
  EXPECT_FALSE(reader.Powered());
  ASSERT_EQ(reader.BulkIn(64, &in, 1000), CcidReader::In::kOk);
  EXPECT_EQ(in[6], 0x6F);

  PowerOn(reader, 4);
  reader.AddFault(CcidFault::SlowTimeExtensions(0x6F, 2, 10));
  ASSERT_TRUE(reader.BulkOut(kXfr));
  for (const char* expected : {"80000000000" "06F800100", "80000000000" "06F800100",
                               "80040000000" "06F00000061616161"}) {
    ASSERT_EQ(reader.BulkIn(64, &in, 1000), CcidReader::In::kOk);
    EXPECT_EQ(Hex(in), expected);
  }
  EXPECT_EQ(reader.Queued(), 0u);
}

// Replies a host must read whole: a stray of two packets whose second reads
// as a reply of this message's sequence, a reply whose first read times out
// after some bytes, a packet longer than the room a read has left.
TEST(CcidReader, RepliesThatMustBeReadWhole) {
  CcidReader reader;
  PowerOn(reader, 4);
  Bytes in;
  reader.AddFault(CcidFault::StrayTwoPacketsFirst(0x6F));
  ASSERT_TRUE(reader.BulkOut(kXfr));
  ASSERT_EQ(reader.BulkIn(64, &in), CcidReader::In::kOk);
  ASSERT_EQ(in.size(), 64u);
  EXPECT_EQ(Hex(Bytes(in.begin(), in.begin() + 10)), "806400000000EF000000");
  ASSERT_EQ(reader.BulkIn(64, &in), CcidReader::In::kOk);
  ASSERT_EQ(in.size(), 46u);
  EXPECT_EQ(Hex(Bytes(in.begin(), in.begin() + 10)), "802400000000" "6F000000");
  ASSERT_EQ(reader.BulkIn(64, &in), CcidReader::In::kOk);
  EXPECT_EQ(Hex(in), "80040000000" "06F00000061616161");

  reader.AddFault(CcidFault::TimeoutAfterPart(0x6F, 5));
  ASSERT_TRUE(reader.BulkOut(kXfr));
  ASSERT_EQ(reader.BulkIn(64, &in), CcidReader::In::kTimeout);
  EXPECT_EQ(Hex(in), "8004000000");
  ASSERT_EQ(reader.BulkIn(64, &in), CcidReader::In::kOk);
  EXPECT_EQ(Hex(in), "006F00000061616161");

  reader.SetPacketOverflow(true);
  PowerOn(reader, 100);  // replies of 110 bytes: a packet of 64, one of 46
  ASSERT_TRUE(reader.BulkOut(kXfr));
  EXPECT_EQ(reader.BulkIn(10, &in), CcidReader::In::kOverflow);  // the first packet lost
  ASSERT_EQ(reader.BulkIn(64, &in), CcidReader::In::kOk);
  EXPECT_EQ(in.size(), 46u);
  ASSERT_TRUE(reader.BulkOut(kSlotStatus));
  ASSERT_EQ(reader.BulkIn(10, &in), CcidReader::In::kOk);  // a short packet that fits
  EXPECT_EQ(reader.Queued(), 0u);
}

// A fault for every message of its type stays until cleared; the time-out
// cap shortens a read's own time-out.
TEST(CcidReader, LastingFaultsAndTheTimeOutCap) {
  CcidReader reader;
  reader.AddFault(CcidFault::WrongSequence(0x65).Always());
  Bytes in;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(reader.BulkOut(kSlotStatus));
    ASSERT_EQ(reader.BulkIn(64, &in), CcidReader::In::kOk);
    EXPECT_EQ(in[6], 0x66);
  }
  EXPECT_EQ(reader.PendingFaults(), 1u);
  reader.ClearFaults();
  EXPECT_EQ(reader.PendingFaults(), 0u);
  reader.SetRealTiming(true);
  reader.SetTimeoutCap(20);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(reader.BulkIn(64, &in, 60000), CcidReader::In::kTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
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
