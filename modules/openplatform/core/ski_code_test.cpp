/*
 * Drives the SKI applet's properties, counter, response length, one-time codes and key slot
 * against a simulated card. SkiRig prepares a card with a 16-byte key marked as in use, and the
 * tests change bytes of the property answer to reach a given branch. Results are checked three
 * ways: by return code, by the commands found in the rig's log, and by the card's own state. The
 * log is cleared after the set-up so that only the commands under test count.
 */
#include <gtest/gtest.h>

#include "op_data.h"
#include "op_rig.h"
#include "tl/sim/gscv2_pin.h"

namespace tl::op {
namespace {

using sim::Bytes;
using sim::FromHex;
using testing::OpRig;

const Bytes kKey16 = FromHex("0123456789ABCDEFFEDCBA9876543210");
const uint8_t* Ski() { return sim::kOpSkiAid.data(); }
constexpr uint32_t kSkiLength = 7;
constexpr uint32_t kSkiCredential = 0x00170001;  // family 0, type 23

struct SkiRig : OpRig {
  SkiRig() {
    card.ski->key = kKey16;
    // Byte 35 is the key-in-use byte; with 0 there GetCode would stop at
    // DRXCARD_KEYNOTINITIALIZED.
    card.ski->Properties()[35] = 1;
    card.security->pinVerified = true;
  }
  int32_t Select() { return SelectApplet(&ctx, Ski(), kSkiLength, false, false); }
};

TEST(UpdateSKIProperty, KeyLengthCodeTwoOnAnEightByteKeyAppletSendsTheCurrentValues) {
  SkiRig rig;
  auto& p = rig.card.ski->Properties();
  p[28] = 8;
  p[29] = 6;
  p[30] = 0x05;  // key-type bit and bit 2
  p[48] = 0x21;
  ASSERT_EQ(rig.Select(), 0);
  rig.ClearLog();
  ASSERT_EQ(UpdateSKIProperty(&rig.ctx, Ski(), kSkiLength, 159, 2), 0);
  // After the header 80260000 and the length 04 come 10 (16-byte key), 06 (response length), 05
  // (flags) and 21 (byte 48). Only the first differs from what the card held.
  EXPECT_EQ(rig.CountSent("802600000410060521"), 1u);
  // p refers to the card's own properties, so this shows that the card took the update.
  EXPECT_EQ(p[28], 16);
  // The fresh answer is kept: the next read needs no command.
  rig.ClearLog();
  uint32_t code = 0;
  ASSERT_EQ(ReadSKIProperty(&rig.ctx, Ski(), kSkiLength, 159, &code), 0);
  EXPECT_EQ(code, 2u);
  EXPECT_TRUE(rig.Sent().empty());

  rig.ClearLog();
  // Code 3 fails in the attribute switch, and the properties needed before it come from the cache,
  // so nothing at all is sent.
  EXPECT_EQ(UpdateSKIProperty(&rig.ctx, Ski(), kSkiLength, 159, 3), DRXCARD_BADPARAM);
  EXPECT_TRUE(rig.Sent().empty());
}

// The card starts with 10 08 01 08, as the row for 158 shows, since that attribute changes
// nothing. Flag 155 turns the third byte into 0x01 | 0x02 = 03, flag 156 into 0x01 | 0x04 = 05.
TEST(UpdateSKIProperty, EachAttributeReplacesItsField) {
  struct Case {
    int32_t attribute;
    uint32_t value;
    const char* data;
  } const cases[] = {{154, 4, "10040108"}, {155, 1, "10080308"}, {156, 1, "10080508"},
                     {157, 0x33, "10080133"}, {158, 9, "10080108"}};
  for (const Case& c : cases) {
    SkiRig rig;
    ASSERT_EQ(rig.Select(), 0);
    rig.ClearLog();
    ASSERT_EQ(UpdateSKIProperty(&rig.ctx, Ski(), kSkiLength, c.attribute, c.value), 0) << c.attribute;
    EXPECT_EQ(rig.CountSent(std::string("8026000004") + c.data), 1u) << c.attribute;
  }
}

// The version sits in property bytes 1 to 4 and the update rule in the low half of byte 5: 0x64 is
// rule 4, refused without a command, and 0x62 is rule 2, which is sent. For rule 2 the card's
// externalAuth flag is set beforehand and the update succeeds.
TEST(UpdateSKIProperty, VersionAndRuleGates) {
  struct Case {
    const char* name;
    Bytes version;
    uint8_t rules5;
    bool externalAuth;
    int32_t expected;
    bool sent;
  } const cases[] = {
      {"OldVersion", {0x01, 0x00, 0x00, 0x0D}, 0x66, false, DRXCARD_NOTSUPPORTED, false},
      {"UpdateRuleFourRefused", {0x01, 0x00, 0x00, 0x16}, 0x64, false, DRXCARD_ACCESSDENIED, false},
      {"UpdateRuleTwoLeftToTheCard", {0x01, 0x00, 0x00, 0x16}, 0x62, true, 0, true},
  };
  for (const Case& c : cases) {
    SkiRig rig;
    auto& p = rig.card.ski->Properties();
    std::copy(c.version.begin(), c.version.end(), p.begin() + 1);
    p[5] = c.rules5;
    rig.card.security->externalAuth = c.externalAuth;
    ASSERT_EQ(rig.Select(), 0);
    rig.ClearLog();
    EXPECT_EQ(UpdateSKIProperty(&rig.ctx, Ski(), kSkiLength, 154, 4), c.expected) << c.name;
    EXPECT_EQ(rig.CountSent("80260000"), c.sent ? 1u : 0u) << c.name;
    // Reading has the same version gate, and the refused read must leave the caller's 77 in place.
    if (c.expected == DRXCARD_NOTSUPPORTED) {
      uint32_t v = 77;
      EXPECT_EQ(ReadSKIProperty(&rig.ctx, Ski(), kSkiLength, 154, &v), DRXCARD_NOTSUPPORTED);
      EXPECT_EQ(v, 77u);
    }
  }
}

TEST(GetCode, OneTimeCodeAndItsRefusals) {
  SkiRig rig;
  const Bytes challenge = FromHex("1122334455667788");
  uint8_t code[16];
  uint32_t length = sizeof code;
  ASSERT_EQ(GetCode(&rig.ctx, Ski(), kSkiLength, challenge.data(), 8, code, &length, false), 0);
  ASSERT_EQ(length, 8u);
  EXPECT_EQ(Bytes(code, code + 8), sim::GscTdesEcb(kKey16, challenge));

  // Room for 4 bytes is too little for the 8-byte code; the needed size comes back in length.
  length = 4;
  EXPECT_EQ(GetCode(&rig.ctx, Ski(), kSkiLength, challenge.data(), 8, code, &length, false), DRXCARD_BUFFERTOOSMALL);
  EXPECT_EQ(length, 8u);
  // With a null out the room does not matter: a length of 0 still returns 0 and reports 8.
  length = 0;
  EXPECT_EQ(GetCode(&rig.ctx, Ski(), kSkiLength, challenge.data(), 8, nullptr, &length, false), 0);
  EXPECT_EQ(length, 8u);
}

// The third rule is the high half of byte 6: 0x26 gives 2 and 0x46 gives 4.
TEST(GetCode, NoKeyOrAThirdRuleOfTwoSendsNoGetCode) {
  struct Case {
    const char* name;
    uint8_t keyInUse;
    uint8_t rules6;
    int32_t expected;
  } const cases[] = {{"KeyNotInUse", 0, 0x66, DRXCARD_KEYNOTINITIALIZED},
                     {"ThirdRuleTwo", 1, 0x26, DRXCARD_ACCESSDENIED},
                     {"ThirdRuleFour", 1, 0x46, DRXCARD_ACCESSDENIED}};
  for (const Case& c : cases) {
    SkiRig rig;
    rig.card.ski->Properties()[35] = c.keyInUse;
    rig.card.ski->Properties()[6] = c.rules6;
    rig.ClearLog();
    uint8_t code[8];
    uint32_t length = sizeof code;
    EXPECT_EQ(GetCode(&rig.ctx, Ski(), kSkiLength, kKey16.data(), 8, code, &length, false), c.expected) << c.name;
    // Other commands, such as the properties read behind the key check, may go out before the
    // refusal, so only the DES GET CODE header is counted.
    EXPECT_EQ(rig.CountSent("80460000"), 0u) << c.name;
  }
}

TEST(ReadCounter, RoomOfTheFourCounterBytes) {
  SkiRig rig;
  auto& p = rig.card.ski->Properties();
  p[31] = 0x00;
  p[32] = 0x00;
  p[33] = 0x01;
  p[34] = 0x02;
  uint8_t out[16] = {};
  // One byte short of the four counter bytes.
  uint32_t length = 3;
  EXPECT_EQ(ReadCounter(&rig.ctx, Ski(), kSkiLength, out, &length), DRXCARD_BUFFERTOOSMALL);
  EXPECT_EQ(length, 4u);
  length = sizeof out;
  ASSERT_EQ(ReadCounter(&rig.ctx, Ski(), kSkiLength, out, &length), 0);
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(Bytes(out, out + 4), FromHex("00000102"));
  // Always asked of the card.
  p[34] = 0x03;
  ASSERT_EQ(ReadCounter(&rig.ctx, Ski(), kSkiLength, out, &length), 0);
  EXPECT_EQ(out[3], 0x03);
}

// The first call fails for lack of room but has already cached the answer and set length to 1.
// That length serves as the room of the second call, which then needs no command.
TEST(ReadRespLen, CachedAnswerAndARoomOfZero) {
  SkiRig rig;
  uint8_t b = 0;
  uint32_t length = 0;
  EXPECT_EQ(ReadRespLen(&rig.ctx, Ski(), kSkiLength, &b, &length), DRXCARD_BUFFERTOOSMALL);
  EXPECT_EQ(length, 1u);
  rig.ClearLog();
  ASSERT_EQ(ReadRespLen(&rig.ctx, Ski(), kSkiLength, &b, &length), 0);
  EXPECT_EQ(b, 8);
  EXPECT_TRUE(rig.Sent().empty());
}

TEST(UpdateKey, EmptyKeyErasesTheSlot) {
  SkiRig rig;
  rig.ClearLog();
  ASSERT_EQ(UpdateKey(&rig.ctx, 0, 0x83, 1, Ski(), kSkiLength, nullptr, 0, false), 0);
  // P1 is 01 and the body length 04; the body is 00, the tag 83, a key length of 00 and the
  // closing 00.
  EXPECT_EQ(rig.CountSent("80D8010004008300" "00"), 1u);
  EXPECT_TRUE(rig.card.ski->key.empty());
}

TEST(DRXCARDGetAuthCode, CurrentContainerElseTheCredentialsApplet) {
  const Bytes challenge = FromHex("0102030405060708");
  const Bytes expected = sim::GscTdesEcb(kKey16, challenge);
  {
    SkiRig rig;
    // Links the credential to the SKI applet, so the lookup by credential can find it; 0x00170009
    // below has no such record.
    testing::PutKeyRecord(*rig.card.data, kSkiCredential, sim::kOpSkiAid, {200, 200, 206});
    uint8_t code[8];
    uint32_t length = sizeof code;
    ASSERT_EQ(op::DRXCARDGetAuthCode(&rig.ctx, kSkiCredential, challenge.data(), 8, code, &length), 0);
    EXPECT_EQ(Bytes(code, code + length), expected);
    length = sizeof code;
    EXPECT_EQ(op::DRXCARDGetAuthCode(&rig.ctx, 0x00170009, challenge.data(), 8, code, &length),
              DRXCARD_UNKNOWNCREDID);
  }
  {
    SkiRig rig;  // no record at all: the current container answers
    std::memcpy(rig.ctx.currentContainer, Ski(), kSkiLength);
    rig.ctx.currentContainerLength = kSkiLength;
    uint8_t code[8];
    uint32_t length = sizeof code;
    // Credential 0 would not be found, but it is not looked up while a current container is set.
    ASSERT_EQ(op::DRXCARDGetAuthCode(&rig.ctx, 0, challenge.data(), 8, code, &length), 0);
    EXPECT_EQ(Bytes(code, code + length), expected);
  }
  // The null context is caught first, so the null length is not reached.
  EXPECT_EQ(op::DRXCARDGetAuthCode(nullptr, 0, challenge.data(), 8, nullptr, nullptr), DRXCARD_BADPARAM);
}

}  // namespace
}  // namespace tl::op
