/*
 * Exercises the attribute read and update calls, with some calls that depend on their results,
 * against a simulated card whose state the tests can set and inspect. AttrRig starts from a card
 * with recorded credentials and a verified PIN, while FreshRig lets the module set up a new card
 * itself. Tests write through the interface and then read back, or look at the applet's own bytes
 * and at the commands sent. The command log is cleared just before the step under test, so that
 * traffic from the set-up is not counted.
 */
#include <gtest/gtest.h>

#include "op_data.h"
#include "gscv2props.h"
#include "op_rig.h"
#include "tl/sim/gscv2_pin.h"

namespace tl::op {
namespace {

using sim::Bytes;
using sim::FromHex;
using testing::OpRig;
using testing::PutKeyRecord;
using testing::PutStaticRecord;
using testing::PutValue;
using testing::Text;

// The top byte of an id is the family and the next one the type: 0x01140000 is family 1 and type
// 0x14, which is 20.
constexpr uint32_t kPki = 0x01140000;     // PKI, type 20 (1024 bits), counter 0
constexpr uint32_t kSki = 0x00170000;     // SKI, type 23, counter 0
constexpr uint32_t kStatic = 0x021AFF00;  // static, type 26, counter 0
// Family 3 and type 24, as the credential properties test below confirms.
constexpr uint32_t kPin = kPinCredentialId;
// The two halves differ, so swapping them would change the authentication code computed with this
// key.
const Bytes kKey16 = FromHex("0123456789ABCDEFFEDCBA9876543210");

// The fixture card with a PKI, an SKI and a static credential recorded in
// the public data applet (values in the applets whose rules their records
// name), the PIN verified.
struct AttrRig : OpRig {
  // The rights given here come back in the properties test: services 204, 205 and 209 of the PKI
  // credential report 200, 200 and 206.
  AttrRig() {
    PutKeyRecord(*card.data, kPki, sim::kOpPkiAid, {200, 200, 206});
    PutKeyRecord(*card.data, kSki, sim::kOpSkiAid, {200, 208, 206});
    PutStaticRecord(*card.data, kStatic);
    // Set on the simulated card directly, so no login commands of the module are involved.
    card.security->pinVerified = true;
  }
  int32_t Read(uint32_t id, int32_t attribute, Bytes* out) {
    out->assign(4096, 0);
    uint32_t length = static_cast<uint32_t>(out->size());
    const int32_t rc = op::DRXCARDDataTypeRead(&ctx, id, attribute, out->data(), &length);
    // A failed read leaves the output empty, so a test cannot mistake the filler bytes for a
    // value.
    out->resize(rc == 0 ? length : 0);
    return rc;
  }
  // An empty value goes in as a null pointer with length 0, which is how the interface is asked to
  // delete or empty an attribute.
  int32_t Write(uint32_t id, int32_t attribute, const Bytes& value, int32_t right = -1) {
    return op::DRXCARDDataTypeUpdate(&ctx, id, attribute, right, value.empty() ? nullptr : value.data(),
                                     static_cast<uint32_t>(value.size()));
  }
};

// The defaults stand for a plain write of one byte with no particular access right, so a case
// spells out a value or a right just where the refusal depends on it.
struct Refusal {
  const char* name;
  uint32_t id;
  int32_t attribute;
  bool write;
  int32_t expected;
  Bytes value = {0x01};
  int32_t right = -1;
};

class AttributeRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(AttributeRefusals, AnswerTheSwitchsCode) {
  const Refusal& c = GetParam();
  // Each case has its own rig, so a refusal cannot come from the state that another case left.
  AttrRig rig;
  Bytes out;
  if (c.write) {
    EXPECT_EQ(rig.Write(c.id, c.attribute, c.value, c.right), c.expected);
  } else {
    EXPECT_EQ(rig.Read(c.id, c.attribute, &out), c.expected);
  }
}

// The prefix is left empty, so the lambda alone names the cases. Different codes tell apart where
// a request fails: attribute 102 of the static credential gives DRXCARD_BADPARAM because it is
// refused before the family switch, which would have answered DRXCARD_UNKNOWNATT.
INSTANTIATE_TEST_SUITE_P(
    , AttributeRefusals,
    ::testing::Values(Refusal{"Pki111", kPki, 111, false, DRXCARD_UNKNOWNATT},
                      Refusal{"Pki112", kPki, 112, false, DRXCARD_UNKNOWNATT},
                      Refusal{"PkiComponentRead", kPki, 107, false, DRXCARD_ACCESSDENIED},
                      Refusal{"PkiBlobRead", kPki, 113, false, DRXCARD_ACCESSDENIED},
                      Refusal{"Ski160", kSki, 160, false, DRXCARD_NOTSUPPORTED},
                      Refusal{"Ski161Write", kSki, 161, true, DRXCARD_NOTSUPPORTED},
                      Refusal{"SkiKeyRead", kSki, 151, false, DRXCARD_ACCESSDENIED},
                      Refusal{"Pin218Read", kPin, 218, false, DRXCARD_ACCESSDENIED},
                      Refusal{"Pin211Write", kPin, 211, true, DRXCARD_ACCESSDENIED},
                      Refusal{"Pin215Write", kPin, 215, true, DRXCARD_ACCESSDENIED},
                      Refusal{"Pin210WriteWithAValue", kPin, 210, true, DRXCARD_ACCESSDENIED},
                      Refusal{"Pin212TwoBytes", kPin, 212, true, DRXCARD_BADPARAM, {1, 2}},
                      Refusal{"StaticAttributeOfPki", kStatic, 102, false, DRXCARD_BADPARAM},
                      Refusal{"RightWithAnotherAttribute", kPki, 104, true, DRXCARD_BADPARAM, {1}, 206},
                      Refusal{"RightOtherThanTheRecords", kPki, 103, true, DRXCARD_BADPARAM, {1}, 206}),
    [](const auto& info) { return std::string(info.param.name); });

// PKI attribute 104 is not among the cases, because a missing 104 is not empty but falls back to
// another source.
TEST(DRXCARDDataTypeRead, ValuesTheCardDoesNotHoldReadEmpty) {
  struct Case {
    uint32_t id;
    int32_t attribute;
  } const cases[] = {{kPki, 100}, {kPki, 102}, {kPki, 103}, {kPki, 105}, {kSki, 152},
                     {kSki, 153}, {kSki, 158}, {kStatic, 200}, {kStatic, 201}};
  AttrRig rig;
  for (const Case& c : cases) {
    Bytes out;
    EXPECT_EQ(rig.Read(c.id, c.attribute, &out), 0) << c.attribute;
    EXPECT_TRUE(out.empty()) << c.attribute;
  }
  // No applet holds any attribute of a credential without record.
  Bytes out;
  // This id differs from kStatic in its last byte alone. The read fails in the search for the
  // applet, not in the read of the value, and must still come out as empty.
  EXPECT_EQ(rig.Read(0x021AFF05, 200, &out), 0);
  EXPECT_TRUE(out.empty());
}

// Guards the line between a missing value, which reads as success with length 0, and a card that
// does not answer. The first case silences the card altogether; the second silences one
// instruction, so the steps before the buffer read still work and the failure arises inside it.
TEST(DRXCARDDataTypeRead, ATransportFailureIsNotAnEmptyValue) {
  struct Case {
    const char* name;
    sim::Switch fault;
  } const cases[] = {{"CardMute", sim::Switch::Of(sim::SwitchKind::kMute).Persistent()},
                     {"BufferReadsMute", sim::Switch::Of(sim::SwitchKind::kMute).OnIns(0x52).Persistent()}};
  for (const Case& c : cases) {
    AttrRig rig;
    rig.card.sim->AddSwitch(c.fault);
    uint8_t out[64];
    uint32_t length = sizeof out;
    const int32_t rc = op::DRXCARDDataTypeRead(&rig.ctx, kStatic, 200, out, &length);
    EXPECT_NE(rc, 0) << c.name;
    // This code would have been turned into an empty value on the way out, so it must not appear
    // here either.
    EXPECT_NE(rc, DRXCARD_UNKNOWNCREDID) << c.name << " " << rc;
  }
}

TEST(DRXCARDDataTypeUpdate, ValuesWrittenReadBackAndDeletedOnEmpty) {
  struct Case {
    uint32_t id;
    int32_t attribute;
  } const cases[] = {{kPki, 100}, {kPki, 102}, {kPki, 103}, {kPki, 104}, {kPki, 105}, {kPki, 114},
                     {kSki, 152}, {kSki, 153}, {kSki, 158}, {kStatic, 200}, {kStatic, 201}};
  AttrRig rig;
  for (const Case& c : cases) {
    // The attribute number is part of the value, so a value stored under the wrong tag would show
    // up as a mismatch.
    const Bytes value = Text("value of " + std::to_string(c.attribute));
    ASSERT_EQ(rig.Write(c.id, c.attribute, value), 0) << c.attribute;
    Bytes out;
    ASSERT_EQ(rig.Read(c.id, c.attribute, &out), 0) << c.attribute;
    EXPECT_EQ(out, value) << c.attribute;
  }
  // Deleted on an empty value (static values are written empty); an
  // attribute 104 the card does not hold is built from the certificate.
  rig.DropCardData();
  for (const Case& c : cases) {
    if (c.attribute == 104) continue;
    // The write must succeed and the later read must give length 0, the same answer as for a value
    // that was never written.
    ASSERT_EQ(rig.Write(c.id, c.attribute, {}), 0) << c.attribute;
    Bytes out;
    ASSERT_EQ(rig.Read(c.id, c.attribute, &out), 0) << c.attribute;
    EXPECT_TRUE(out.empty()) << c.attribute;
  }
}

TEST(DRXCARDDataTypeRead, SkiPropertiesAsOneByte) {
  AttrRig rig;
  auto& p = rig.card.ski->Properties();
  p[29] = 6;
  // 0x05 is binary 101: bit 1 is clear and bit 2 is set, so attribute 155 reads 0 and 156 reads 1.
  p[30] = 0x05;  // key type, bit 2
  p[48] = 0x21;
  struct Case {
    int32_t attribute;
    uint8_t expected;
  } const cases[] = {{154, 6}, {155, 0}, {156, 1}, {157, 0x21}, {159, 2}};
  for (const Case& c : cases) {
    Bytes out;
    ASSERT_EQ(rig.Read(kSki, c.attribute, &out), 0) << c.attribute;
    EXPECT_EQ(out, Bytes{c.expected}) << c.attribute;
  }
  uint32_t length = 0;
  uint8_t b = 0;
  // A buffer without room is refused but the needed length is still reported. The next call passes
  // a null buffer, which counts as a question for the length and succeeds.
  EXPECT_EQ(op::DRXCARDDataTypeRead(&rig.ctx, kSki, 155, &b, &length), DRXCARD_BUFFERTOOSMALL);
  EXPECT_EQ(length, 1u);
  EXPECT_EQ(op::DRXCARDDataTypeRead(&rig.ctx, kSki, 155, nullptr, &length), 0);
  EXPECT_EQ(length, 1u);
}

TEST(DRXCARDDataTypeUpdate, SkiPropertyTakesExactlyOneByte) {
  AttrRig rig;
  EXPECT_EQ(rig.Write(kSki, 154, {4, 4}), DRXCARD_BADPARAM);
  ASSERT_EQ(rig.Write(kSki, 154, {4}), 0);
  // Looks at the applet's own byte as well, since the read below alone would not prove that the
  // card was changed.
  EXPECT_EQ(rig.card.ski->Properties()[29], 4);
  Bytes out;
  ASSERT_EQ(rig.Read(kSki, 154, &out), 0);
  EXPECT_EQ(out, Bytes{4});
}

// Five bytes are refused, though the field sent to the card has eight, because a counter value is
// at most four bytes long.
TEST(DRXCARDDataTypeUpdate, CounterPaddedWithFFAndAtMostFourBytes) {
  AttrRig rig;
  EXPECT_EQ(rig.Write(kSki, 150, {1, 2, 3, 4, 5}), DRXCARD_BADPARAM);
  rig.ClearLog();
  ASSERT_EQ(rig.Write(kSki, 150, {1, 2, 3}), 0);
  // The three given bytes are followed by five of FF to fill the 8-byte field, and the length byte
  // 08 stands before them.
  EXPECT_EQ(rig.CountSent("80D802000C008308010203FFFFFFFFFF00"), 1u);
  Bytes out;
  ASSERT_EQ(rig.Read(kSki, 150, &out), 0);
  // The read returns the first four bytes of the field, so one byte of the padding is visible
  // after the three written.
  EXPECT_EQ(out, FromHex("010203FF"));
}

TEST(DRXCARDDataTypeUpdate, SkiKeyThenItsCode) {
  AttrRig rig;
  ASSERT_EQ(rig.Write(kSki, 151, kKey16), 0);
  EXPECT_EQ(rig.card.ski->key, kKey16);
  const Bytes challenge = FromHex("0011223344556677");
  uint8_t code[8];
  uint32_t length = sizeof code;
  ASSERT_EQ(op::DRXCARDGetAuthCode(&rig.ctx, kSki, challenge.data(), 8, code, &length), 0);
  // The expected code is computed outside the module from the same key and challenge. The
  // challenge is a single 8-byte block, so the code also has 8 bytes.
  EXPECT_EQ(Bytes(code, code + length), sim::GscTdesEcb(kKey16, challenge));
}

TEST(DRXCARDDataTypeRead, PinLengthsWithTheirZeroDefaults) {
  AttrRig rig;
  auto& p = rig.card.pin->Properties();
  // Both stored lengths are 0, so attributes 213 and 214 must show the defaults 8 and 4, while 212
  // returns the flag as stored.
  p[5] = 0;
  p[6] = 0;
  p[7] = 1;
  struct Case {
    int32_t attribute;
    uint8_t expected;
  } const cases[] = {{212, 1}, {213, 8}, {214, 4}, {215, 3}, {216, 3}, {217, 0}, {219, 1}};
  for (const Case& c : cases) {
    Bytes out;
    ASSERT_EQ(rig.Read(kPin, c.attribute, &out), 0) << c.attribute;
    EXPECT_EQ(out, Bytes{c.expected}) << c.attribute;
  }
}

TEST(DRXCARDDataTypeRead, PinStateByteAndAnswer) {
  AttrRig rig;
  rig.card.security->pinVerified = false;
  Bytes out;
  EXPECT_EQ(rig.Read(kPin, 211, &out), DRXCARD_ACCESSDENIED);
  uint8_t b = 0;
  uint32_t length = 1;
  // Called directly rather than through Read, which empties its output on an error, because here
  // the byte matters although the call returns an error.
  EXPECT_EQ(op::DRXCARDDataTypeRead(&rig.ctx, kPin, 211, &b, &length), DRXCARD_ACCESSDENIED);
  EXPECT_EQ(b, 3);  // tries left
  const Bytes pin = sim::kOpInitialPin;
  ASSERT_EQ(op::DRXCARDLogin(&rig.ctx, 1, pin.data(), static_cast<uint32_t>(pin.size())), 0);
  // After the login the same read returns 0, so the return value follows the current state of the
  // PIN.
  EXPECT_EQ(op::DRXCARDDataTypeRead(&rig.ctx, kPin, 211, &b, &length), 0);
}

TEST(DRXCARDDataTypeUpdate, UnlockChallengeFlagAlsoInTheProfileArea) {
  AttrRig rig;
  rig.card.pin->Properties()[44] = 1;  // standalone: properties may be written
  const uint32_t field = GetIndexOfDrxcardContext(&rig.ctx, kFieldUnlockChallenge);
  // Starts at 1 so that the change to 0 can be seen; the flag must change both on the card and in
  // the profile.
  rig.ctx.profile[field] = 1;
  ASSERT_EQ(rig.Write(kPin, 219, {0}), 0);
  EXPECT_EQ(rig.card.pin->Properties()[40], 0);
  EXPECT_EQ(rig.ctx.profile[field], 0);
  // A second property written to the same applet must read back as 12, not as the maximum that
  // applied before.
  ASSERT_EQ(rig.Write(kPin, 213, {12}), 0);
  Bytes out;
  ASSERT_EQ(rig.Read(kPin, 213, &out), 0);
  EXPECT_EQ(out, Bytes{12});
}

TEST(DRXCARDDataTypeUpdate, UnlockKeyOfSixteenBytesOnly) {
  AttrRig rig;
  EXPECT_EQ(rig.Write(kPin, 218, Bytes(15, 0x11)), DRXCARD_BADPARAM);
  // The 15-byte key must be refused before it changes the card, so the applet still has no unlock
  // key.
  EXPECT_TRUE(rig.card.pin->unlockKey.empty());
  ASSERT_EQ(rig.Write(kPin, 218, kKey16), 0);
  EXPECT_EQ(rig.card.pin->unlockKey, kKey16);
}

TEST(DRXCARDDataTypeUpdate, DefaultContainerKeepsItsPkiCredentialBeside) {
  constexpr uint32_t kDefault = kDefaultContainerCredentialId;
  const Bytes defaultTag = {0x00, 0x00, 0x90, 0x00, 0xFE};
  AttrRig rig;
  PutStaticRecord(*rig.card.data, kDefault);
  // Stores the container name for the PKI credential first, so that the update below can find
  // which credential the name cn1 belongs to.
  PutValue(*rig.card.cert, kPki, 114, Bytes{0x01, 0x01, 'c', 'n', '1'});
  ASSERT_EQ(rig.Write(kDefault, 200, Text("cn1")), 0);
  uint8_t value[4];
  uint32_t length = sizeof value;
  ASSERT_EQ(ReadStaticValue(&rig.ctx, sim::kOpDataAid.data(), 7, defaultTag.data(), 5, value, &length, false), 0);
  // These are the bytes of kPki, 0x01140000, with the lowest byte first.
  EXPECT_EQ(Bytes(value, value + length), FromHex("00001401"));
  uint32_t id = 0;
  ASSERT_EQ(op::DRXCARDGetDefaultCertCredential(&rig.ctx, &id), 0);
  EXPECT_EQ(id, kPki);

  // Emptying the default container must also remove the credential id kept beside it, or the card
  // would still name a default that no longer exists.
  ASSERT_EQ(rig.Write(kDefault, 200, {}), 0);
  length = sizeof value;
  EXPECT_EQ(ReadStaticValue(&rig.ctx, sim::kOpDataAid.data(), 7, defaultTag.data(), 5, value, &length, false),
            DRXCARD_UNKNOWNCREDID);
}

TEST(DRXCARDDataTypeRead, CacDefaultContainerFromThePerCardRegistry) {
  AttrRig rig;
  // Marks the card as CAC through the profile field, which sends the read to the registry instead
  // of the applets.
  rig.ctx.profile[GetIndexOfDrxcardContext(&rig.ctx, kFieldCac)] = 1;
  const Bytes name = Text("container of the card");
  ASSERT_EQ(gsc::WritePerCardBinary(&rig.ctx, "DefaultContainer", name.data(), static_cast<uint32_t>(name.size())),
            0);
  rig.ClearLog();
  Bytes out;
  ASSERT_EQ(rig.Read(kDefaultContainerCredentialId, 200, &out), 0);
  EXPECT_EQ(out, name);
  ASSERT_EQ(rig.Read(kDefaultContainerCredentialId, 201, &out), 0);
  EXPECT_TRUE(out.empty());
  // Covers both reads since the log was cleared: neither the kept value of 200 nor the empty
  // answer of 201 may cost a command.
  EXPECT_TRUE(rig.Sent().empty());
  // On a CAC card this attribute can be read but not written through the interface.
  EXPECT_EQ(rig.Write(kDefaultContainerCredentialId, 200, name), DRXCARD_ACCESSDENIED);
}

// A fresh card set up by the module, the PIN verified.
struct FreshRig : OpRig {
  explicit FreshRig(const Bytes& unlockKey) {
    // The state of the new card must be in place before the context is initialized and the PIN is
    // set up.
    card.pin->initialPin = true;
    card.pin->Properties()[44] = 1;
    (void)InitializeDRXCardContext(&ctx, 0, 0, "Maker", 5, "Model", 5);
    const Bytes pin = {'2', '4', '6', '8'};
    set = op::DRXCARDInitPin(&ctx, 1, pin.data(), 4, 4, 8, 0, 0, unlockKey.empty() ? nullptr : unlockKey.data(),
                             static_cast<uint32_t>(unlockKey.size()), 3);
  }
  // Result of the set-up, checked by the tests because fatal assertions of the test library cannot
  // be used in a constructor.
  int32_t set;
};

TEST(DRXCARDDataTypeRead, UnlockCheckRecordAfterSetUp) {
  {
    FreshRig rig({});
    ASSERT_EQ(rig.set, 0);
    uint8_t out[16];
    uint32_t length = sizeof out;
    ASSERT_EQ(op::DRXCARDDataTypeRead(&rig.ctx, kPin, 210, out, &length), 0);
    // The record has 9 bytes; the flag is left out, which leaves 8.
    EXPECT_EQ(length, 8u);
    // Emptied by a write without a value.
    ASSERT_EQ(op::DRXCARDDataTypeUpdate(&rig.ctx, kPin, 210, -1, nullptr, 0), 0);
    length = sizeof out;
    ASSERT_EQ(op::DRXCARDDataTypeRead(&rig.ctx, kPin, 210, out, &length), 0);
    EXPECT_EQ(length, 0u);
  }
  {
    // When the caller brings its own unlock key, the set-up leaves no check value to read, so the
    // answer is empty.
    FreshRig rig(kKey16);
    ASSERT_EQ(rig.set, 0);
    uint8_t out[16];
    uint32_t length = sizeof out;
    ASSERT_EQ(op::DRXCARDDataTypeRead(&rig.ctx, kPin, 210, out, &length), 0);
    EXPECT_EQ(length, 0u);
  }
}

TEST(DRXCARDGetCredentialProperties, PinServicesWithoutCardTraffic) {
  OpRig rig;
  rig.ClearLog();
  int32_t family = -1, type = -1;
  int32_t services[12] = {}, rights[12] = {};
  // The state starts at 7, so the 0 expected below proves that the call wrote it.
  uint32_t count = 0, state = 7;
  ASSERT_EQ(op::DRXCARDGetCredentialProperties(&rig.ctx, kPin, &family, &type, services, rights, &count, &state), 0);
  EXPECT_EQ(family, 3);
  EXPECT_EQ(type, 24);
  ASSERT_EQ(count, 12u);
  const int32_t expectedRights[12] = {201, 201, 201, 200, 201, 200, 201, 200, 200, 201, 201, 200};
  for (uint32_t i = 0; i < 12; ++i) {
    // The services run from 401 to 412 in order, one for each right in the table above.
    EXPECT_EQ(services[i], static_cast<int32_t>(401 + i));
    EXPECT_EQ(rights[i], expectedRights[i]);
  }
  EXPECT_EQ(state, 0u);
  EXPECT_TRUE(rig.Sent().empty());
  // Asking for the services without a place for their count is refused.
  EXPECT_EQ(op::DRXCARDGetCredentialProperties(&rig.ctx, kPin, nullptr, nullptr, services, nullptr, nullptr, nullptr),
            DRXCARD_BADPARAM);
  // Family 5 does not exist, which gives an unknown credential and not a bad parameter.
  EXPECT_EQ(op::DRXCARDGetCredentialProperties(&rig.ctx, 0x05000000, nullptr, nullptr, nullptr, nullptr, &count,
                                               nullptr),
            DRXCARD_UNKNOWNCREDID);
}

TEST(DRXCARDGetCredentialProperties, KeyAndStaticCredentialsFromRulesAndRecords) {
  AttrRig rig;
  // A second static credential with four rights of its own, to show that they are reported in the
  // order of the record.
  PutStaticRecord(*rig.card.data, 0x021B0000, {206, 202, 200, 208});
  struct Case {
    uint32_t id;
    std::vector<int32_t> services;
    std::vector<int32_t> rights;
    uint32_t state;
  } const cases[] = {
      // PKI rules 6 6 0 6: second, second, first, then the record.
      {kPki, {201, 202, 203, 204, 205, 209}, {206, 206, 206, 200, 200, 206}, 1},
      // SKI rules 6 6 6 6: first, 204, third, then the record.
      {kSki, {100, 101, 102, 103, 104}, {206, 204, 206, 200, 208}, 1},
      {kStatic, {301, 302, 303, 304}, {200, 208, 200, 208}, 1},
      // An update right of 202 leaves the state word at 0.
      {0x021B0000, {301, 302, 303, 304}, {206, 202, 200, 208}, 0},
  };
  for (const Case& c : cases) {
    int32_t services[12] = {}, rights[12] = {};
    // A start value of 9 is neither of the expected states, so a state word left unwritten would
    // fail the comparison.
    uint32_t count = 0, state = 9;
    ASSERT_EQ(op::DRXCARDGetCredentialProperties(&rig.ctx, c.id, nullptr, nullptr, services, rights, &count, &state),
              0)
        << std::hex << c.id;
    ASSERT_EQ(count, c.services.size());
    EXPECT_EQ(std::vector<int32_t>(services, services + count), c.services) << std::hex << c.id;
    EXPECT_EQ(std::vector<int32_t>(rights, rights + count), c.rights) << std::hex << c.id;
    EXPECT_EQ(state, c.state) << std::hex << c.id;
  }
  uint32_t count = 0;
  int32_t rights[12] = {};
  // Unlike an attribute read, which gives an empty value for this id without a record, the
  // properties call reports the credential as unknown.
  EXPECT_EQ(op::DRXCARDGetCredentialProperties(&rig.ctx, 0x021AFF05, nullptr, nullptr, nullptr, rights, &count,
                                               nullptr),
            DRXCARD_UNKNOWNCREDID);
}

}  // namespace
}  // namespace tl::op
