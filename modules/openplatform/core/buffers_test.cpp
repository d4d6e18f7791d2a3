/*
 * Runs the static buffer functions against a simulated card and checks the commands it receives as
 * well as the results. Most tests fill or inspect the buffers of the simulated applet directly,
 * call a read or an update through the rig's context, then compare offsets and counts in the log
 * of sent commands. An empty log after ClearLog proves that an answer came from the cache.
 * Failures are made by switches that spoil a chosen command, followed by a direct look into the
 * cache to see that nothing false was left there.
 */
#include <gtest/gtest.h>

#include "op_rig.h"

namespace tl::op {
namespace {

using sim::SwitchKind;
using testing::OpRig;

const uint8_t* DataAid() { return sim::kOpDataAid.data(); }

// The READ BUFFER commands sent (P1 P2 and count) in order.
std::vector<std::string> Reads(const OpRig& rig) {
  // Each command is a hex string, two characters a byte: 8052, then P1 P2 at 4, the body length at
  // 8, the buffer type at 10 and the count at 12. The result "0066:64" means 100 bytes at offset
  // 102.
  std::vector<std::string> out;
  for (const auto& c : rig.Sent()) {
    if (c.rfind("8052", 0) == 0) out.push_back(c.substr(4, 4) + ":" + c.substr(12, 2));
  }
  return out;
}

TEST(ReadBufferOnCard, WholeBufferInChunksOfTheReadBlockSize) {
  OpRig rig;
  rig.card.data->Buffers().tags.assign(250, 0x11);
  // A different last byte shows that the short final chunk lands in the right place.
  rig.card.data->Buffers().tags[249] = 0x22;
  std::vector<uint8_t> out(300);
  uint32_t length = static_cast<uint32_t>(out.size());
  ASSERT_EQ(ReadBufferOnCard(&rig.ctx, DataAid(), 7, kTagBuffer, out.data(), &length, 0, false), 0);
  EXPECT_EQ(length, 250u);
  EXPECT_EQ(out[249], 0x22);
  // Two length bytes, then 100, 100 and 50 bytes at offsets 2, 102 and 202.
  EXPECT_EQ(Reads(rig), (std::vector<std::string>{"0000:02", "0002:64", "0066:64", "00CA:32"}));

  // The second read comes from the cache.
  rig.ClearLog();
  length = static_cast<uint32_t>(out.size());
  ASSERT_EQ(ReadBufferOnCard(&rig.ctx, DataAid(), 7, kTagBuffer, out.data(), &length, 0, false), 0);
  EXPECT_EQ(length, 250u);
  EXPECT_TRUE(rig.Sent().empty());
  // So does a part read inside it; one past its end is refused.
  uint8_t part[4];
  length = sizeof part;
  // Data bytes 246 to 249, the last four of 250; the 2 stands for the length field.
  ASSERT_EQ(ReadBufferOnCard(&rig.ctx, DataAid(), 7, kTagBuffer, part, &length, 2 + 246, false), 0);
  EXPECT_EQ(part[3], 0x22);
  length = sizeof part;
  // One byte further would end at 251, so the read is refused from the cached length, without
  // asking the card.
  EXPECT_EQ(ReadBufferOnCard(&rig.ctx, DataAid(), 7, kTagBuffer, part, &length, 2 + 247, false), DRXCARD_BADPARAM);
  EXPECT_TRUE(rig.Sent().empty());
}

TEST(ReadBufferOnCard, ZeroReadBlockSizeUsesTheDefault) {
  OpRig rig;
  rig.ctx.profile[kFieldReadBlock] = 0;
  rig.card.data->Buffers().values.assign(120, 0x33);
  std::vector<uint8_t> out(120);
  uint32_t length = 120;
  ASSERT_EQ(ReadBufferOnCard(&rig.ctx, DataAid(), 7, kValueBuffer, out.data(), &length, 0, false), 0);
  // With a block size of 0 the chunks are 100 bytes: 120 is read as 0x64 and 0x14.
  EXPECT_EQ(Reads(rig), (std::vector<std::string>{"0000:02", "0002:64", "0066:14"}));
}

TEST(ReadBufferOnCard, ChunkAnswerShorterThanAskedIsAReadFailure) {
  OpRig rig;
  rig.card.data->Buffers().values.assign(50, 0x33);
  // Lets the length read through and cuts the next answer to 0x52, so it is a data chunk that
  // comes back short.
  rig.card.sim->AddSwitch(sim::Switch::Of(SwitchKind::kShort).OnIns(0x52).After(1).WithN(1));
  std::vector<uint8_t> out(50);
  uint32_t length = 50;
  EXPECT_EQ(ReadBufferOnCard(&rig.ctx, DataAid(), 7, kValueBuffer, out.data(), &length, 0, false), DRXCARD_READFAILED);
  uint8_t probe[64];
  uint32_t probeLength = sizeof probe;
  // A failed read must not leave a partial buffer in the cache.
  EXPECT_NE(GetCacheData(&rig.ctx, DataAid(), 7, kFamilyStatic, kSubValueBuffer, kCardData, probe, &probeLength), 0);
}

TEST(ReadBufferOnCard, StoredLengthAboveTheMaximumGivesTheMaximum) {
  OpRig rig;
  rig.card.data->Buffers().tags.assign(0x500, 0);  // maximum 0x400
  // Room for 0x600 bytes is more than the 0x500 stored, so the refusal can only come from the
  // applet's maximum.
  uint32_t length = 0x600;
  std::vector<uint8_t> out(length);
  EXPECT_EQ(ReadBufferOnCard(&rig.ctx, DataAid(), 7, kTagBuffer, out.data(), &length, 0, false),
            DRXCARD_BUFFERTOOSMALL);
  EXPECT_EQ(length, 0x400u);
}

TEST(ReadBufferOnCard, SmallOutputGetsTheSize) {
  OpRig rig;
  rig.card.data->Buffers().values.assign(40, 0x33);
  uint8_t out[10];
  uint32_t length = sizeof out;
  EXPECT_EQ(ReadBufferOnCard(&rig.ctx, DataAid(), 7, kValueBuffer, out, &length, 0, false), DRXCARD_BUFFERTOOSMALL);
  EXPECT_EQ(length, 40u);
  // With no output buffer the length is only reported, so a room of 0 is no error.
  length = 0;
  EXPECT_EQ(ReadBufferOnCard(&rig.ctx, DataAid(), 7, kValueBuffer, nullptr, &length, 0, false), 0);
  EXPECT_EQ(length, 40u);
}

// byte5 and byte6 are put into the applet's properties. The high half of byte5 is the update rule
// and its low half the tag read rule; the high half of byte6 is the value read rule. So 0x62 gives
// update rule 6 and tag read rule 2.
struct RuleCase {
  const char* name;
  uint8_t byte5, byte6;
  uint8_t type;
  bool update;
};
// GoogleTest finds this by overload and prints the case name instead of the raw bytes of the
// struct.
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }
class BufferRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(BufferRules, RuleTwoOrFourRefusesWithoutTouchingTheBufferUnlessRaw) {
  const RuleCase& c = GetParam();
  OpRig rig;
  rig.card.data->Properties()[5] = c.byte5;
  rig.card.data->Properties()[6] = c.byte6;
  rig.card.data->Buffers().values = {1, 2, 3};
  rig.card.data->Buffers().tags = {1, 2, 3};
  // With the PIN verified, a refusal cannot be blamed on a missing login.
  rig.card.security->pinVerified = true;
  uint8_t out[8];
  uint32_t length = sizeof out;
  const uint8_t data[2] = {7, 8};
  auto run = [&](bool raw) {
    // Reset for each run, because a read overwrites it.
    length = sizeof out;
    return c.update ? UpdateBufferOnCard(&rig.ctx, DataAid(), 7, c.type, data, 2, 0, raw)
                    : ReadBufferOnCard(&rig.ctx, DataAid(), 7, c.type, out, &length, 0, raw);
  };
  EXPECT_EQ(run(false), DRXCARD_ACCESSDENIED);
  // The refusal has to come before any buffer command, even the length read or write.
  EXPECT_EQ(rig.CountSent(c.update ? "8058" : "8052"), 0u);
  // Raw calls do not select the applet, so the test does it for them.
  ASSERT_EQ(SelectApplet(&rig.ctx, DataAid(), 7, false, false), 0);
  (void)run(true);  // sent: the card's own rule decides
  EXPECT_GT(rig.CountSent(c.update ? "8058" : "8052"), 0u);
}
INSTANTIATE_TEST_SUITE_P(Rules, BufferRules,
                         ::testing::Values(RuleCase{"ReadTagsRule2", 0x62, 0x00, kTagBuffer, false},
                                           RuleCase{"ReadValuesRule4", 0x60, 0x40, kValueBuffer, false},
                                           RuleCase{"UpdateRule2", 0x20, 0x00, kValueBuffer, true},
                                           RuleCase{"UpdateRule4", 0x40, 0x00, kTagBuffer, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UpdateBufferOnCard, LengthThenChunksOfTheUpdateBlockLessOne) {
  OpRig rig;
  rig.ctx.profile[kFieldUpdateBlock] = 150;
  rig.card.security->pinVerified = true;
  std::vector<uint8_t> data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(UpdateBufferOnCard(&rig.ctx, DataAid(), 7, kValueBuffer, data.data(), 300, 0, false), 0);
  std::vector<std::string> writes;
  for (const auto& c : rig.Sent()) {
    if (c.rfind("8058", 0) == 0) writes.push_back(c.substr(4, 6));
  }
  // P1 P2 and body length: 3 bytes for type and length field, then 149 data bytes and the type
  // (0x96) at offsets 2 and 151, then the last 2 bytes and the type at offset 300 (0x012C).
  EXPECT_EQ(writes, (std::vector<std::string>{"000003", "000296", "009796", "012C03"}));
  EXPECT_EQ(rig.card.data->Buffers().values, data);
  // The cache holds the new buffer: reading sends nothing.
  rig.ClearLog();
  std::vector<uint8_t> back(300);
  uint32_t length = 300;
  ASSERT_EQ(ReadBufferOnCard(&rig.ctx, DataAid(), 7, kValueBuffer, back.data(), &length, 0, false), 0);
  EXPECT_EQ(back, data);
  EXPECT_TRUE(rig.Sent().empty());
}

TEST(UpdateBufferOnCard, UpdateBlockBelowTwoUsesTheDefaultAndPartialWritesStartAtTheOffset) {
  OpRig rig;
  rig.ctx.profile[kFieldUpdateBlock] = 1;
  rig.card.security->pinVerified = true;
  std::vector<uint8_t> data(200, 0x44);
  ASSERT_EQ(UpdateBufferOnCard(&rig.ctx, DataAid(), 7, kValueBuffer, data.data(), 200, 0, false), 0);
  EXPECT_EQ(rig.CountSent("8058"), 3u);  // length, 149, 51
  rig.ClearLog();
  data[190] = 0x55;
  ASSERT_EQ(UpdateBufferOnCard(&rig.ctx, DataAid(), 7, kValueBuffer, data.data(), 200, 190, false), 0);
  const auto sent = rig.Sent();
  // A partial write still sends the length first, then one block with the ten bytes from 190 on.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].substr(0, 10), "805800C00B");  // offset 190 + 2, 10 bytes and the type
  EXPECT_EQ(rig.card.data->Buffers().values[190], 0x55);
}

TEST(UpdateBufferOnCard, AboveTheMaximumIsNoMoreSpaceAndAFailedWriteDropsTheCachedCopy) {
  OpRig rig;
  rig.card.security->pinVerified = true;
  std::vector<uint8_t> data(0x801, 0);
  EXPECT_EQ(UpdateBufferOnCard(&rig.ctx, DataAid(), 7, kValueBuffer, data.data(), 0x801, 0, false),
            DRXCARD_NOMORESPACE);
  // Puts a good ten-byte copy into the cache, which the failing write below has to drop.
  ASSERT_EQ(UpdateBufferOnCard(&rig.ctx, DataAid(), 7, kValueBuffer, data.data(), 10, 0, false), 0);
  // The length write passes and the first data block gets 0x6A84, so the card is left with a new
  // length over old data.
  rig.card.sim->AddSwitch(sim::Switch::Of(SwitchKind::kSw).OnIns(0x58).After(1).WithSw(0x6A84));
  EXPECT_EQ(UpdateBufferOnCard(&rig.ctx, DataAid(), 7, kValueBuffer, data.data(), 20, 0, false),
            DRXCARD_COMMUNICATIONERROR);
  uint8_t probe[64];
  uint32_t probeLength = sizeof probe;
  // Neither the old ten bytes nor the new twenty may be found.
  EXPECT_NE(GetCacheData(&rig.ctx, DataAid(), 7, kFamilyStatic, kSubValueBuffer, kCardData, probe, &probeLength), 0);
}

TEST(ReadBufferOnCard, PinGuardedBufferIsKeptWithTheLoginData) {
  OpRig rig;
  rig.card.sso->Buffers().tags = {1, 2, 3, 4, 5, 1};
  rig.card.security->pinVerified = true;
  uint8_t out[16];
  uint32_t length = sizeof out;
  ASSERT_EQ(ReadBufferOnCard(&rig.ctx, sim::kOpSsoAid.data(), 7, kTagBuffer, out, &length, 0, false), 0);
  uint32_t probeLength = sizeof out;
  // The tag buffer of this applet has a read rule other than 0, so its copy belongs with the login
  // data and must not appear among the card data.
  EXPECT_EQ(GetCacheData(&rig.ctx, sim::kOpSsoAid.data(), 7, kFamilyStatic, kSubTagBuffer, kLoginData, out, &probeLength), 0);
  probeLength = sizeof out;
  EXPECT_NE(GetCacheData(&rig.ctx, sim::kOpSsoAid.data(), 7, kFamilyStatic, kSubTagBuffer, kCardData, out, &probeLength), 0);
}

}  // namespace
}  // namespace tl::op
