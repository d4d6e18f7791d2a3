/*
 * Drives the PIN set-up and property functions against the simulated card of OpRig. A test
 * prepares the card's property bytes or PIN state, makes the call, and then checks the return code
 * together with the card's bytes or the logged commands, which are matched by hex prefix. FreshRig
 * adds a card that still has its initial PIN. Where commands are counted, the log is cleared after
 * the preparation, so that its commands do not enter the count.
 */
#include <gtest/gtest.h>

#include "gscv2pin.h"
#include "op_rig.h"

namespace tl::op {
namespace {

using sim::Bytes;
using testing::OpRig;

const Bytes kNewPin = {'2', '4', '6', '8', '1', '3'};
const uint32_t kPinAidLength = 7;
const uint8_t* PinAid() { return sim::kOpPinAid.data(); }

// A fresh card: initial PIN, standalone PIN applet, the context set up.
struct FreshRig : OpRig {
  // The card is prepared before InitializeDRXCardContext, so that the context is set up against
  // that state. With initial false the same card counts as having its PIN set.
  explicit FreshRig(bool initial = true) {
    card.pin->initialPin = initial;
    card.pin->Properties()[44] = 1;
    (void)InitializeDRXCardContext(&ctx, 0, 0, "Maker", 5, "Model", 5);
    ClearLog();
  }
  // Empty arguments become null pointers, because DRXCARDInitPin compares with nullptr and data()
  // of an empty vector need not be null. The fixed values are minimum 6, maximum 8, weak 0, change
  // flag 1 and byte46 5.
  int32_t InitPin(const Bytes& pin, const Bytes& unlockKey = {}) {
    return op::DRXCARDInitPin(&ctx, 1, pin.empty() ? nullptr : pin.data(), static_cast<uint32_t>(pin.size()), 6, 8,
                              0, 1, unlockKey.empty() ? nullptr : unlockKey.data(),
                              static_cast<uint32_t>(unlockKey.size()), 5);
  }
};

TEST(DRXCARDInitPin, FreshCardTakesThePinAMadeUnlockKeyAndTheProperties) {
  FreshRig rig;
  ASSERT_EQ(rig.InitPin(kNewPin), 0);
  EXPECT_EQ(rig.CountSent("8020000008" + sim::Hex(Bytes(8, '0'))), 1u);  // the initial PIN as it is
  ASSERT_EQ(rig.card.pin->unlockKey.size(), 16u);
  const Bytes& p = rig.card.pin->Properties();
  // The arguments fixed in InitPin arrive at these offsets: 6 at 5, 8 at 6, 1 at 18 and 5 at 46.
  // The 0 at 40 is the constant that DRXCARDInitPin passes itself.
  EXPECT_EQ(p[5], 6);
  EXPECT_EQ(p[6], 8);
  EXPECT_EQ(p[18], 1);
  EXPECT_EQ(p[40], 0);
  EXPECT_EQ(p[46], 5);
  EXPECT_EQ(rig.ctx.profile[GetIndexOfDrxcardContext(&rig.ctx, kFieldUnlockChallenge)], 0);
  uint8_t initialised[4];
  uint32_t length = sizeof initialised;
  ASSERT_EQ(GetCacheData(&rig.ctx, PinAid(), kPinAidLength, kFamilyPin, kSubPinInitialised, kCardData, initialised,
                         &length),
            0);
  EXPECT_EQ(initialised[0], 1);
  // The check record: made by the module, then a challenge under the key.
  uint8_t tag[kCredentialTagSize];
  MakeCredentialTag(kPinCredentialId, 210, tag);
  uint8_t record[16];
  length = sizeof record;
  ASSERT_EQ(ReadStaticValue(&rig.ctx, sim::kOpSsoAid.data(), 7, tag, kCredentialTagSize, record, &length, false), 0);
  // The marker byte and one encrypted 8-byte challenge; record has room for 16, so a longer record
  // would show.
  ASSERT_EQ(length, 9u);
  EXPECT_EQ(record[0], 1);
  // The new PIN is the card's now.
  rig.card.pin->Reset();
  EXPECT_EQ(op::DRXCARDLogin(&rig.ctx, 1, kNewPin.data(), static_cast<uint32_t>(kNewPin.size())), 0);
}

// Fails if the made key were a constant or derived from the PIN, as both cards get the same PIN.
TEST(DRXCARDInitPin, TwoFreshCardsGetDifferentUnlockKeys) {
  FreshRig first;
  ASSERT_EQ(first.InitPin(kNewPin), 0);
  FreshRig second;
  ASSERT_EQ(second.InitPin(kNewPin), 0);
  EXPECT_NE(first.card.pin->unlockKey, second.card.pin->unlockKey);
}

TEST(DRXCARDInitPin, CallersUnlockKeyIsPut) {
  FreshRig rig;
  const Bytes key = sim::FromHex("000102030405060708090A0B0C0D0E0F");
  ASSERT_EQ(rig.InitPin(kNewPin, key), 0);
  EXPECT_EQ(rig.card.pin->unlockKey, key);
}

// The state query ends in 00 because it carries no data, while a VERIFY would end in 08, so the
// two prefixes tell them apart. Setting pinVerified by hand stands for a login before the key is
// put.
TEST(DRXCARDInitPin, PinAlreadySetTakesOnlyAnUnlockKey) {
  FreshRig rig(false);
  ASSERT_EQ(rig.InitPin(kNewPin), DRXCARD_BADPARAM);
  EXPECT_EQ(rig.CountSent("8020000000"), 1u);  // the state query
  EXPECT_EQ(rig.CountSent("8020000008"), 0u);
  EXPECT_EQ(rig.CountSent("80D8"), 0u);
  rig.card.security->pinVerified = true;
  const Bytes key = sim::FromHex("101112131415161718191A1B1C1D1E1F");
  ASSERT_EQ(rig.InitPin({}, key), 0);
  EXPECT_EQ(rig.card.pin->unlockKey, key);
}

// Both refusals happen before the first SELECT, which is why the log stays empty.
TEST(DRXCARDInitPin, SecondReferenceTouchesNothingAndANonStandaloneAppletIsRefused) {
  FreshRig rig;
  EXPECT_EQ(op::DRXCARDInitPin(&rig.ctx, 2, kNewPin.data(), 6, 6, 8, 0, 1, nullptr, 0, 5), 0);
  EXPECT_TRUE(rig.Sent().empty());
  rig.ctx.profile[GetIndexOfDrxcardContext(&rig.ctx, kFieldStandalone)] = 0;
  EXPECT_EQ(rig.InitPin(kNewPin), DRXCARD_INITFAILED);
  EXPECT_TRUE(rig.Sent().empty());
}

TEST(ReadPinProperty, AttributesByByteAnd218Refused) {
  OpRig rig;
  struct Case {
    int32_t attribute;
    uint32_t value;
  };
  for (const Case& c : {Case{212, 1}, Case{213, 8}, Case{214, 4}, Case{215, 3}, Case{216, 3}, Case{217, 0},
                        Case{219, 1}}) {
    // Starting at 99 shows that the call wrote the value; with 0, attribute 217 would pass even if
    // nothing had been written.
    uint32_t value = 99;
    ASSERT_EQ(ReadPinProperty(&rig.ctx, PinAid(), kPinAidLength, c.attribute, &value), 0) << c.attribute;
    EXPECT_EQ(value, c.value) << c.attribute;
  }
  uint32_t value = 0;
  EXPECT_EQ(ReadPinProperty(&rig.ctx, PinAid(), kPinAidLength, 218, &value), DRXCARD_BADPARAM);
  EXPECT_EQ(ReadPinProperty(&rig.ctx, PinAid(), kPinAidLength, 220, &value), DRXCARD_BADPARAM);
}

TEST(UpdatePinProperty, WritesOneValueAnd215ResendsTheCurrentOnes) {
  OpRig rig;
  ASSERT_EQ(UpdatePinProperty(&rig.ctx, PinAid(), kPinAidLength, 213, 12), 0);
  EXPECT_EQ(rig.card.pin->Properties()[6], 12);
  uint32_t value = 0;
  ASSERT_EQ(ReadPinProperty(&rig.ctx, PinAid(), kPinAidLength, 213, &value), 0);  // the registry copy follows
  EXPECT_EQ(value, 12u);
  const Bytes before = rig.card.pin->Properties();
  rig.ClearLog();
  // 215 has no place in the nine bytes, so 77 is dropped, yet one update still goes out with the
  // current values.
  ASSERT_EQ(UpdatePinProperty(&rig.ctx, PinAid(), kPinAidLength, 215, 77), 0);
  EXPECT_EQ(rig.CountSent("8026010009"), 1u);
  EXPECT_EQ(rig.card.pin->Properties(), before);
}

TEST(UpdatePinProperty, RefusalsBeforeAnyCommand) {
  struct Case {
    const char* name;
    size_t byte;
    uint8_t value;
    int32_t expected;
  };
  for (const Case& c : {Case{"older than standalone", 4, 0x15, DRXCARD_NOTSUPPORTED},
                        Case{"custom version", 2, 0x0D, DRXCARD_NOTSUPPORTED},
                        Case{"further rule 4", 33, 0x64, DRXCARD_ACCESSDENIED}}) {
    OpRig rig;
    Bytes p = rig.card.pin->Properties();
    p[c.byte] = c.value;
    // The version fills property bytes 1 to 4, so this case makes it 1, 0x0D, 0, 0x13.
    if (c.byte == 2) p[4] = 0x13;
    rig.card.pin->Properties() = p;
    uint8_t flag = 0;
    uint32_t length = 1;
    // Fills the flag item first, so that UpdatePinProperty finds it in the cache and goes on to
    // the version and rule checks.
    ASSERT_EQ(ReadChangePinFlag(&rig.ctx, PinAid(), kPinAidLength, &flag, &length), 0) << c.name;
    rig.ClearLog();
    EXPECT_EQ(UpdatePinProperty(&rig.ctx, PinAid(), kPinAidLength, 212, 0), c.expected) << c.name;
    EXPECT_EQ(rig.CountSent("8026"), 0u) << c.name;
  }
}

TEST(UpdateChangePinFlag, NullWritesZeroAndAByte32RuleOf4Refuses) {
  OpRig rig;
  rig.card.pin->Properties()[18] = 1;
  const uint8_t one = 1;
  EXPECT_EQ(UpdateChangePinFlag(&rig.ctx, PinAid(), kPinAidLength, &one, 2), DRXCARD_BADPARAM);
  EXPECT_EQ(UpdateChangePinFlag(&rig.ctx, PinAid(), kPinAidLength, nullptr, 1), DRXCARD_BADPARAM);
  ASSERT_EQ(UpdateChangePinFlag(&rig.ctx, PinAid(), kPinAidLength, nullptr, 0), 0);
  EXPECT_EQ(rig.card.pin->Properties()[18], 0);
  uint8_t flag = 9;
  // No room although a buffer is given: the call fails but sets length to 1, and the repeated call
  // below then succeeds with it.
  uint32_t length = 0;
  EXPECT_EQ(ReadChangePinFlag(&rig.ctx, PinAid(), kPinAidLength, &flag, &length), DRXCARD_BUFFERTOOSMALL);
  EXPECT_EQ(length, 1u);
  ASSERT_EQ(ReadChangePinFlag(&rig.ctx, PinAid(), kPinAidLength, &flag, &length), 0);
  EXPECT_EQ(flag, 0);

  OpRig locked;
  // Gives unlockParam the value 4, which UpdateChangePinFlag refuses after reading the properties
  // and before sending its update.
  locked.card.pin->Properties()[32] = 0x46;
  locked.ClearLog();
  EXPECT_EQ(UpdateChangePinFlag(&locked.ctx, PinAid(), kPinAidLength, &one, 1), DRXCARD_ACCESSDENIED);
  EXPECT_EQ(locked.CountSent("8026"), 0u);
}

TEST(ReadPinPropertiesInRegistry, AForgedCopyIsNotTrustedOverTheCard) {
  struct Case {
    const char* name;
    size_t byte;
    uint8_t value;
  };
  // Each case spoils one byte of an otherwise valid copy: the type at 0, the effective length at
  // 19, or the first status byte at 49.
  for (const Case& c : {Case{"wrong type", 0, 1}, Case{"effective length 200", 19, 200}, Case{"no status word", 49, 0x6A}}) {
    OpRig rig;
    Bytes forged = sim::OpPinProperties();
    forged.push_back(0x90);
    forged.push_back(0x00);
    forged[c.byte] = c.value;
    ASSERT_EQ(WritePinPropertiesInRegistry(&rig.ctx, forged.data(), static_cast<uint32_t>(forged.size())), 0);
    uint8_t answer[260];
    uint32_t length = sizeof answer;
    // A spoiled copy is reported as if it were absent. GetPinProperties then gets its values from
    // the card, so the effective length is 8 and not the forged 200.
    EXPECT_EQ(ReadPinPropertiesInRegistry(&rig.ctx, answer, &length), DRXCARD_UNKNOWNATT) << c.name;
    uint8_t version[4];
    PinFields fields;
    ASSERT_EQ(GetPinProperties(&rig.ctx, PinAid(), kPinAidLength, version, &fields), 0) << c.name;
    EXPECT_EQ(fields.effectiveLength, 8) << c.name;
  }
  OpRig rig;
  ASSERT_EQ(WritePinPropertiesInRegistry(&rig.ctx, nullptr, 0), 0);
  uint32_t length = 0;
  EXPECT_EQ(ReadPinPropertiesInRegistry(&rig.ctx, nullptr, &length), DRXCARD_UNKNOWNATT);
}

}  // namespace
}  // namespace tl::op
