/*
 * Runs the PIV commands against a simulated card and checks the return code, the bytes handed back
 * and often the exact APDUs in the card's log. Most tests call SelectPiv first, because the
 * commands need the PIV application selected and the counts need an empty log. Switches on the
 * simulated card then change the answer to a chosen instruction, which produces errors and split
 * answers at will. The order runs from status words and data objects over PIN commands and
 * selection to RSA, authentication and key generation.
 */
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gather.h"
#include "piv_rig.h"

namespace tl::piv {
namespace {

using sim::Bytes;
using sim::FromHex;
using sim::Hex;
using sim::SwitchKind;
using testing::PivRig;

const Bytes kPivAid = FromHex("A000000308000010000100");

// Commands the card received, as hex.
std::vector<std::string> Commands(const PivRig& rig) {
  std::vector<std::string> out;
  for (const auto& e : rig.card.sim->Log()) out.push_back(Hex(e.command));
  return out;
}

// Clears the log after the SELECT, so that counts and indexes in a test start at its own first
// command. A failed ASSERT leaves only this helper, not the test.
void SelectPiv(PivRig& rig) {
  ASSERT_EQ(SelectAppletWithoutCache(&rig.ctx, kPivAid.data(), 11, nullptr, nullptr), 0);
  rig.card.sim->ClearLog();
}

// Builds the fixed 8-byte PIN field: the characters, then FF up to the end. Six digits give six
// bytes and FF FF. The text must not be longer than 8 characters, as it is copied whole.
Bytes Field(const std::string& pin) {
  Bytes f(8, 0xFF);
  std::memcpy(f.data(), pin.data(), pin.size());
  return f;
}

// ---- status words and GET DATA ---------------------------------------------

TEST(STATUSGetReturnCode, Table) {
  // 63C2 is a plain communication error here, because this table knows 63 only as the exact 6300.
  // The PIN commands deal with 63 xx themselves before they turn to it.
  const std::pair<uint16_t, int32_t> rows[] = {
      {0x9000, 0},  {0x6300, DRXCARD_BADAUTHENTICATION}, {0x6700, DRXCARD_BADPARAM}, {0x6A80, DRXCARD_BADPARAM},
      {0x6E00, DRXCARD_BADPARAM}, {0x6981, DRXCARD_NOTINITIALIZED}, {0x6982, DRXCARD_ACCESSDENIED},
      {0x6985, DRXCARD_ACCESSDENIED}, {0x6983, DRXCARD_CARDLOCKED}, {0x6A82, DRXCARD_UNKNOWNCREDID},
      {0x6A84, DRXCARD_NOMORESPACE}, {0x6F00, DRXCARD_NOMORESPACE}, {0x6A86, DRXCARD_INVALIDKEY},
      {0x6A88, DRXCARD_INVALIDKEY}, {0x6D00, DRXCARD_WRONGCARDEDGE}, {0x63C2, DRXCARD_COMMUNICATIONERROR},
      {0x6400, DRXCARD_COMMUNICATIONERROR}};
  for (const auto& [sw, code] : rows) EXPECT_EQ(STATUSGetReturnCode(sw), code) << std::hex << sw;
}

// One answer and what ParseDataObject should make of it. offset and length count only where
// expected is 0.
struct ObjectCase {
  const char* name;
  std::string answer;  // data of the GET DATA answer
  int32_t expected;
  uint32_t offset;
  uint32_t length;
};
// GoogleTest finds this through the namespace of the type, and failures then show the case name
// instead of raw bytes.
void PrintTo(const ObjectCase& c, std::ostream* os) { *os << c.name; }

class DataObject : public ::testing::TestWithParam<ObjectCase> {};

TEST_P(DataObject, Parse) {
  const Bytes answer = FromHex(GetParam().answer);
  // 99 differs from each offset and length in the table, so a success that leaves them unset is
  // noticed.
  uint32_t offset = 99, length = 99;
  ASSERT_EQ(ParseDataObject(answer.data(), static_cast<uint32_t>(answer.size()), &offset, &length),
            GetParam().expected);
  if (GetParam().expected == 0) {
    EXPECT_EQ(offset, GetParam().offset);
    EXPECT_EQ(length, GetParam().length);
  }
}

// The offset covers the tag and the length field: 53 02 gives 2, 53 81 01 gives 3 and 53 83 00 00
// 01 gives 5. Lengths written with more bytes than needed are accepted, but four length bytes and
// the indefinite form 80 are not.
INSTANTIATE_TEST_SUITE_P(
    Cases, DataObject,
    ::testing::Values(ObjectCase{"EmptyAnswer", "", 0, 0, 0}, ObjectCase{"EmptyObject", "5300", 0, 2, 0},
                      ObjectCase{"Short", "5302AABB", 0, 2, 2}, ObjectCase{"OneLengthByte", "538101AA", 0, 3, 1},
                      ObjectCase{"ThreeLengthBytes", "5383000001AA", 0, 5, 1},
                      ObjectCase{"FourLengthBytes", "538400000001AA", DRXCARD_UNKNOWN_ERROR, 0, 0},
                      ObjectCase{"IndefiniteLength", "5380AA", DRXCARD_UNKNOWN_ERROR, 0, 0},
                      ObjectCase{"OtherTag", "5401AA", DRXCARD_UNKNOWN_ERROR, 0, 0},
                      ObjectCase{"LengthPastData", "5303AABB", DRXCARD_UNKNOWN_ERROR, 0, 0},
                      ObjectCase{"DataPastLength", "5301AABB", DRXCARD_UNKNOWN_ERROR, 0, 0},
                      ObjectCase{"LengthCut", "5382", DRXCARD_UNKNOWN_ERROR, 0, 0}),
    [](const ::testing::TestParamInfo<ObjectCase>& info) { return std::string(info.param.name); });

TEST(PIVGetData, AbsentEmptyAndInParts) {
  PivRig rig;
  SelectPiv(rig);
  uint8_t out[400];
  uint32_t length = sizeof out;
  // An absent object and an empty one are told apart: the first is an error, the second succeeds
  // with length 0.
  EXPECT_EQ(PIVGetData(&rig.ctx, 0x5FC102, out, &length), DRXCARD_UNKNOWNCREDID);
  rig.card.piv->SetObject(0x5FC102, {});
  length = sizeof out;
  ASSERT_EQ(PIVGetData(&rig.ctx, 0x5FC102, out, &length), 0);
  EXPECT_EQ(length, 0u);
  Bytes value(300);
  // A running pattern reveals a part that is lost, repeated or out of order, which a constant fill
  // would hide.
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(i);
  rig.card.piv->SetObject(0x5FC102, value);
  rig.card.sim->ClearLog();
  length = sizeof out;
  ASSERT_EQ(PIVGetData(&rig.ctx, 0x5FC102, out, &length), 0);
  EXPECT_EQ(Bytes(out, out + length), value);
  // The object is 4 bytes of tag and length plus 300, so 304. The first answer brings 256, and GET
  // RESPONSE asks for the remaining 48 = 0x30.
  EXPECT_EQ(Commands(rig), (std::vector<std::string>{"00CB3FFF055C035FC102", "00C0000030"}));
  // One byte too few: the call fails, and length then tells the size needed.
  length = 299;
  EXPECT_EQ(PIVGetData(&rig.ctx, 0x5FC102, out, &length), DRXCARD_BUFFERTOOSMALL);
  EXPECT_EQ(length, 300u);
}

TEST(PIVGetData, GetResponse00LeavesRoomFor256Bytes) {
  PivRig rig;
  SelectPiv(rig);
  rig.card.piv->SetObject(0x5FC102, Bytes(253, 0x22));  // 256 bytes with 53 81 FD
  // Makes the card announce the data with 61 xx instead of sending it. 256 does not fit in xx and
  // is written as 00, which must not be read as no data.
  rig.card.sim->AddSwitch(sim::Switch::Of(SwitchKind::kForce61).OnIns(0xCB));
  uint8_t out[400];
  uint32_t length = sizeof out;
  ASSERT_EQ(PIVGetData(&rig.ctx, 0x5FC102, out, &length), 0);
  EXPECT_EQ(length, 253u);
  EXPECT_EQ(Commands(rig).back(), "00C0000000");
}

TEST(PIVGetData, MalformedAnswersAreRefused) {
  PivRig rig;
  SelectPiv(rig);
  rig.card.piv->SetObject(0x5FC102, Bytes(20, 0x22));
  uint8_t out[100];
  uint32_t length = sizeof out;
  // The object starts with 53 14 for its 20 bytes. One byte cut off or one added makes that length
  // disagree with what follows, and ParseDataObject refuses both.
  rig.card.sim->AddSwitch(sim::Switch::Of(SwitchKind::kShort).OnIns(0xCB).WithN(1));
  EXPECT_EQ(PIVGetData(&rig.ctx, 0x5FC102, out, &length), DRXCARD_UNKNOWN_ERROR);
  rig.card.sim->AddSwitch(sim::Switch::Of(SwitchKind::kLong).OnIns(0xCB).WithN(1));
  length = sizeof out;
  EXPECT_EQ(PIVGetData(&rig.ctx, 0x5FC102, out, &length), DRXCARD_UNKNOWN_ERROR);
  // An answer too short for a status word already fails in Gather, before any parsing, hence the
  // different code.
  rig.card.sim->AddSwitch(sim::Switch::Of(SwitchKind::kBare).OnIns(0xCB).WithN(1));
  length = sizeof out;
  EXPECT_EQ(PIVGetData(&rig.ctx, 0x5FC102, out, &length), DRXCARD_COMMUNICATIONERROR);
}

TEST(PIVGetData, GatheringIsBoundedInRoundsAndSize) {
  PivRig rig;
  SelectPiv(rig);
  rig.card.piv->SetObject(0x5FC102, Bytes(20, 0x22));
  // A card that announces one more byte for ever.
  rig.card.sim->AddSwitch(sim::Switch::Of(SwitchKind::kForce61).OnIns(0xCB));
  // Persistent, so that each GET RESPONSE announces one more byte. The count below is the one GET
  // DATA plus kMaxGatherRounds follow-ups.
  rig.card.sim->AddSwitch(sim::Switch::Of(SwitchKind::kSw).OnIns(0xC0).WithSw(0x6101).Persistent());
  uint8_t out[100];
  uint32_t length = sizeof out;
  EXPECT_EQ(PIVGetData(&rig.ctx, 0x5FC102, out, &length), DRXCARD_COMMUNICATIONERROR);
  EXPECT_EQ(rig.Commands(), 1 + kMaxGatherRounds);
  // More than the gathering buffer holds.
  rig.card.sim->ClearSwitches();
  // The value alone would fill the gathering buffer, so its tag and length make it overflow. The
  // output buffer is larger, which rules it out as the cause of the error.
  rig.card.piv->SetObject(0x5FC108, Bytes(kGatherSize, 0x33));
  // PIV cards give out 5FC108 only after the PIN has been verified.
  ASSERT_EQ(PIVVerify(&rig.ctx, Field("271828").data(), 8), 0);
  std::vector<uint8_t> big(kGatherSize + 16);
  length = static_cast<uint32_t>(big.size());
  EXPECT_EQ(PIVGetData(&rig.ctx, 0x5FC108, big.data(), &length), DRXCARD_COMMUNICATIONERROR);
}

TEST(PIVGetPartialData, TakesTheFirstPartOnly) {
  PivRig rig;
  SelectPiv(rig);
  rig.card.piv->SetObject(0x5FC102, Bytes(300, 0x44));
  uint8_t out[300];
  uint32_t length = sizeof out;
  // With tag and length the object has 304 bytes. The first 256 are returned as they came, and no
  // GET RESPONSE follows for the rest.
  ASSERT_EQ(PIVGetPartialData(&rig.ctx, 0x5FC102, out, &length), 0);
  EXPECT_EQ(length, 256u);
  EXPECT_EQ(rig.Commands(), 1u);
  rig.card.sim->ClearLog();
  // Now the first answer is a bare 61 00, so one more command is needed to get any data.
  rig.card.sim->AddSwitch(sim::Switch::Of(SwitchKind::kForce61).OnIns(0xCB));
  length = sizeof out;
  ASSERT_EQ(PIVGetPartialData(&rig.ctx, 0x5FC102, out, &length), 0);
  EXPECT_EQ(length, 256u);
  EXPECT_EQ(Commands(rig), (std::vector<std::string>{"00CB3FFF055C035FC102", "00C0000000"}));
  length = sizeof out;
  EXPECT_EQ(PIVGetPartialData(&rig.ctx, 0x5FC103, out, &length), DRXCARD_UNKNOWNCREDID);
}

// ---- PUT DATA ------------------------------------------------------------------

TEST(PIVPutData, ChunksOfTheUpdateBlockSize) {
  PivRig rig;
  SelectPiv(rig);
  // Objects can be written only after authentication with the admin key. Its APDUs are then
  // dropped from the log.
  ASSERT_EQ(rig.AuthenticateAdmin(), 0);
  rig.card.sim->ClearLog();
  const Bytes value(300, 0x55);
  ASSERT_EQ(PIVPutData(&rig.ctx, 0x5FC102, value.data(), 300), 0);
  const auto log = rig.card.sim->Log();
  ASSERT_EQ(log.size(), 3u);
  // Tag list, tag and length take 9 bytes, and with the value that makes 309 = 150 + 150 + 9.
  // Class 10 marks a block that is followed by another.
  const std::pair<uint8_t, size_t> blocks[] = {{0x10, 150}, {0x10, 150}, {0x00, 9}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(log[i].command[0], blocks[i].first);
    EXPECT_EQ(log[i].command[4], blocks[i].second);
  }
  // The data behind the first header: the tag list 5C 03 with the tag, then 53 82 and the length
  // 012C = 300.
  EXPECT_EQ(Hex(Bytes(log[0].command.begin() + 5, log[0].command.begin() + 14)), "5C035FC1025382012C");
  EXPECT_EQ(rig.card.piv->Object(0x5FC102), value);
}

TEST(PIVPutData, LengthFormsAndRefusals) {
  PivRig rig;
  SelectPiv(rig);
  const Bytes small(5, 0x01);
  EXPECT_EQ(PIVPutData(&rig.ctx, 0x5FC109, small.data(), 5), DRXCARD_ACCESSDENIED);  // no 9B yet
  ASSERT_EQ(rig.AuthenticateAdmin(), 0);
  rig.card.sim->ClearLog();
  ASSERT_EQ(PIVPutData(&rig.ctx, 0x5FC109, small.data(), 5), 0);
  // P3 is 0C = 12: 5 bytes of tag list, 53 05 and the 5 bytes of value. Below 0x80 a single length
  // byte is enough.
  EXPECT_EQ(Commands(rig).back(), "00DB3FFF0C5C035FC10953050101010101");
  const Bytes large(200, 0x02);
  rig.card.sim->ClearLog();
  EXPECT_EQ(PIVPutData(&rig.ctx, 0x5FC109, large.data(), 200), DRXCARD_NOMORESPACE);  // room 120
  // The whole is 209 bytes, so the first block is chained and full, 96 = 150. The length takes the
  // 82 form although 200 would fit in one byte behind 81.
  EXPECT_EQ(Commands(rig)[0].substr(0, 24), "10DB3FFF965C035FC1095382");
  EXPECT_EQ(PIVPutData(&rig.ctx, 0x5FC109, nullptr, 3), DRXCARD_BADPARAM);
}

// ---- PIN commands ------------------------------------------------------------

struct VerifyCase {
  const char* name;
  // Status word that the card is made to give to VERIFY.
  uint16_t sw;
  int32_t expected;
};
void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.name; }

class VerifyStatus : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(VerifyStatus, Maps) {
  PivRig rig;
  SelectPiv(rig);
  // The forced status replaces the card's own answer, so the PIN sent does not matter.
  rig.card.sim->AddSwitch(sim::Switch::Of(SwitchKind::kSw).OnIns(0x20).WithSw(GetParam().sw));
  EXPECT_EQ(PIVVerify(&rig.ctx, Field("271828").data(), 8), GetParam().expected);
  EXPECT_EQ(rig.Commands(), 1u);  // no filler after a refusal
}

// The two 63 rows follow the rule of the PIN commands: with tries left the PIN was wrong, with
// none left it is blocked. The other rows go through the general table.
INSTANTIATE_TEST_SUITE_P(Cases, VerifyStatus,
                         ::testing::Values(VerifyCase{"TriesLeft", 0x63C2, DRXCARD_BADAUTHENTICATION},
                                           VerifyCase{"NoTryLeft", 0x6300, DRXCARD_CARDLOCKED},
                                           VerifyCase{"Blocked", 0x6983, DRXCARD_CARDLOCKED},
                                           VerifyCase{"SecurityStatus", 0x6982, DRXCARD_ACCESSDENIED},
                                           VerifyCase{"WrongLength", 0x6700, DRXCARD_BADPARAM},
                                           VerifyCase{"Unmapped", 0x6400, DRXCARD_COMMUNICATIONERROR}),
                         [](const ::testing::TestParamInfo<VerifyCase>& info) { return std::string(info.param.name); });

TEST(PIVVerify, SuccessIsFollowedByTheFiller) {
  PivRig rig;
  SelectPiv(rig);
  ASSERT_EQ(PIVVerify(&rig.ctx, Field("271828").data(), 8), 0);
  const auto commands = Commands(rig);
  ASSERT_EQ(commands.size(), 2u);
  // The filler is as long as the command before it: 5 + 8 = 13 bytes, or 26 hex digits. With two
  // fields, as in the PIN change below, it is 5 + 16 = 21 bytes, or 42 digits.
  EXPECT_EQ(commands[1], std::string(26, 'F'));
  // The filler must not undo the verification.
  EXPECT_TRUE(rig.card.piv->PinVerified());
  rig.card.sim->ClearLog();
  ASSERT_EQ(PIVChangeReferenceData(&rig.ctx, Field("271828").data(), 8, Field("161803").data(), 8), 0);
  EXPECT_EQ(Commands(rig)[1], std::string(42, 'F'));
  rig.card.sim->ClearLog();
  // Uses the PUK to put the first PIN back. P3 is 10 = 16 because both 8-byte fields are sent.
  ASSERT_EQ(PIVResetRetryCounter(&rig.ctx, Field("31415926").data(), 8, Field("271828").data(), 8), 0);
  EXPECT_EQ(Commands(rig)[0].substr(0, 10), "002C008010");
}

TEST(PIVVerify, NoFillerWhenObfuscationIsDisabled) {
  auto reg = testing::PivRegistry();
  reg.withDrxh = false;
  // The value 1 turns the filler off, so VERIFY stays the only command in the log.
  reg.extra =
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenhold\\Tolvane\\DRXH]\n\"DisableSCardPINObfuscation\"=dword:00000001\n";
  PivRig rig(reg);
  SelectPiv(rig);
  ASSERT_EQ(PIVVerify(&rig.ctx, Field("271828").data(), 8), 0);
  EXPECT_EQ(rig.Commands(), 1u);
}

TEST(PIVIsPinVerified, TriesAndStates) {
  PivRig rig;
  SelectPiv(rig);
  uint32_t tries = 99;
  EXPECT_EQ(PIVIsPinVerified(&rig.ctx, &tries), DRXCARD_ACCESSDENIED);
  EXPECT_EQ(tries, 3u);
  // The low byte 05 lacks the two C0 bits, so it is taken as the count itself.
  rig.card.sim->AddSwitch(sim::Switch::Of(SwitchKind::kSw).OnIns(0x20).WithSw(0x6305));
  EXPECT_EQ(PIVIsPinVerified(&rig.ctx, &tries), DRXCARD_ACCESSDENIED);
  EXPECT_EQ(tries, 5u);
  rig.card.sim->AddSwitch(sim::Switch::Of(SwitchKind::kSw).OnIns(0x20).WithSw(0x6983));
  EXPECT_EQ(PIVIsPinVerified(&rig.ctx, &tries), DRXCARD_CARDLOCKED);
  EXPECT_EQ(tries, 0u);
  // The forced answers have not changed the state of the simulated card, so the PIN can still be
  // verified. A null tries pointer is accepted.
  ASSERT_EQ(PIVVerify(&rig.ctx, Field("271828").data(), 8), 0);
  EXPECT_EQ(PIVIsPinVerified(&rig.ctx, nullptr), 0);
}

TEST(PIVGetLoginApdu, Headers) {
  uint8_t out[5];
  uint32_t length = 0;
  ASSERT_EQ(PIVGetLoginApdu(out, &length), 0);
  // The last byte is the length for full fields: 08 for one PIN, and 10 = 16 below for the old and
  // new PIN together.
  EXPECT_EQ(Hex(Bytes(out, out + length)), "0020008008");
  ASSERT_EQ(PIVGetChangePinApdu(out, &length), 0);
  EXPECT_EQ(Hex(Bytes(out, out + length)), "0024008010");
}

// ---- selection -------------------------------------------------------------

TEST(SelectAppletWithoutCache, GetResponseAndLock) {
  PivRig rig;
  // With the answer held back, the data has to be fetched by GET RESPONSE, whose 13 asks for all
  // 19 bytes.
  rig.card.sim->AddSwitch(sim::Switch::Of(SwitchKind::kForce61).OnIns(0xA4));
  uint8_t out[64];
  uint32_t length = sizeof out;
  ASSERT_EQ(SelectAppletWithoutCache(&rig.ctx, kPivAid.data(), 11, out, &length), 0);
  EXPECT_EQ(length, 19u);
  EXPECT_EQ(Commands(rig).back(), "00C0000013");
  // 6283 reports a locked application. Besides the error, the selection leaves state 2 in the
  // cache under this AID, which is read back below.
  rig.card.sim->AddSwitch(sim::Switch::Of(SwitchKind::kSw).OnIns(0xA4).WithSw(0x6283));
  EXPECT_EQ(SelectAppletWithoutCache(&rig.ctx, kPivAid.data(), 11, nullptr, nullptr), DRXCARD_CM_LOCKED);
  uint32_t state = 0;
  uint32_t stateLength = sizeof state;
  ASSERT_EQ(tl::gsc::GetCacheAppletData(&rig.ctx, kPivAid.data(), 11, tl::gsc::CACHE_ID_APPLET_DATA, kSubAppletState,
                                        tl::gsc::kCardData, reinterpret_cast<uint8_t*>(&state), &stateLength),
            0);
  EXPECT_EQ(state, 2u);
  length = 4;
  EXPECT_EQ(SelectAppletWithoutCache(&rig.ctx, kPivAid.data(), 11, out, &length), DRXCARD_BUFFERTOOSMALL);
  EXPECT_EQ(length, 19u);
  // An AID has 5 to 16 bytes, so 4 and 17 lie just outside.
  EXPECT_EQ(SelectAppletWithoutCache(&rig.ctx, FromHex("A0000009").data(), 4, nullptr, nullptr), DRXCARD_BADAID);
  EXPECT_EQ(SelectAppletWithoutCache(&rig.ctx, Bytes(17, 0xA0).data(), 17, nullptr, nullptr), DRXCARD_BADAID);
}

TEST(SelectApplet, SparesApdusThroughTheCache) {
  PivRig rig;
  uint8_t out[64];
  uint32_t length = sizeof out;
  // The log is not cleared in this test, so the counts add up. The second selection still hands
  // out the 19 bytes of the first answer, but takes them from the cache.
  ASSERT_EQ(SelectApplet(&rig.ctx, kPivAid.data(), 11, out, &length), 0);
  EXPECT_EQ(rig.Commands(), 1u);
  length = sizeof out;
  ASSERT_EQ(SelectApplet(&rig.ctx, kPivAid.data(), 11, out, &length), 0);
  EXPECT_EQ(rig.Commands(), 1u);
  EXPECT_EQ(length, 19u);
  const Bytes absent = FromHex("A000000308999999");
  // A refusal is remembered like a success: the first try costs one APDU, and the second fails
  // without any.
  EXPECT_EQ(SelectApplet(&rig.ctx, absent.data(), 8, nullptr, nullptr), DRXCARD_BADAID);
  EXPECT_EQ(rig.Commands(), 2u);
  EXPECT_EQ(SelectApplet(&rig.ctx, absent.data(), 8, nullptr, nullptr), DRXCARD_BADAID);
  EXPECT_EQ(rig.Commands(), 2u);
  // Without a card-data handle every selection goes to the card.
  rig.ctx.dataCacheHandle = DRXCARD_NO_CACHE_HANDLE;
  EXPECT_EQ(SelectApplet(&rig.ctx, absent.data(), 8, nullptr, nullptr), DRXCARD_BADAID);
  EXPECT_EQ(rig.Commands(), 3u);
}

// ---- GENERAL AUTHENTICATE and RSA ------------------------------------------

Bytes PublicRaw(EVP_PKEY* key, const uint8_t* in, size_t n) {
  // Applies the public key without removing padding, which gives back the whole block that the
  // card signed, so that its layout can be checked.
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(key, nullptr);
  Bytes out(n);
  size_t outLength = n;
  EVP_PKEY_verify_recover_init(c);
  EVP_PKEY_CTX_set_rsa_padding(c, RSA_NO_PADDING);
  const int ok = EVP_PKEY_verify_recover(c, out.data(), &outLength, in, n);
  EVP_PKEY_CTX_free(c);
  EXPECT_EQ(ok, 1);
  out.resize(outLength);
  return out;
}

// The first encrypt call only asks for the size. With RSA_NO_PADDING the input must be exactly as
// long as the modulus.
Bytes PublicEncrypt(EVP_PKEY* key, const Bytes& in, int padding) {
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_encrypt_init(c);
  EVP_PKEY_CTX_set_rsa_padding(c, padding);
  size_t n = 0;
  EVP_PKEY_encrypt(c, nullptr, &n, in.data(), in.size());
  Bytes out(n);
  EXPECT_EQ(EVP_PKEY_encrypt(c, out.data(), &n, in.data(), in.size()), 1);
  EVP_PKEY_CTX_free(c);
  out.resize(n);
  return out;
}

TEST(PIVRSAPrivateSign, BlockAndDataLimit) {
  PivRig rig;
  auto key = testing::RsaKey(1024);
  rig.card.piv->SetKey(0x9E, key.get());
  SelectPiv(rig);
  uint32_t length = 0;
  // Without an output buffer the call only reports the size of a signature and needs no data for
  // it.
  ASSERT_EQ(PIVRSAPrivateSign(&rig.ctx, 0x9E, 0x06, nullptr, 0, nullptr, &length), 0);
  EXPECT_EQ(length, 128u);
  const Bytes data(117, 0x5A);
  uint8_t out[256];
  length = sizeof out;
  // 117 = 128 - 11 is the most that PKCS #1 v1.5 padding leaves room for. data holds just 117
  // bytes, so a length of 118 has to be refused before it is read.
  EXPECT_EQ(PIVRSAPrivateSign(&rig.ctx, 0x9E, 0x06, data.data(), 118, out, &length), DRXCARD_BADPARAM);
  EXPECT_EQ(rig.Commands(), 0u);
  ASSERT_EQ(PIVRSAPrivateSign(&rig.ctx, 0x9E, 0x06, data.data(), 117, out, &length), 0);
  ASSERT_EQ(length, 128u);
  const Bytes block = PublicRaw(key.get(), out, 128);
  // 00 01, eight bytes FF and 00. With 117 bytes of data the padding is at its shortest.
  EXPECT_EQ(Hex(Bytes(block.begin(), block.begin() + 11)), "0001FFFFFFFFFFFFFFFF00");
  // P3 is 88 = 136: 3 bytes for 7C 81 85 and 133 inside. Those are the empty 82 00, which asks for
  // the result, and 81 81 80 with the 128-byte block.
  EXPECT_EQ(Commands(rig)[0].substr(0, 26), "0087069E887C81858200818180");
  EXPECT_EQ(PIVRSAPrivateSign(&rig.ctx, 0x9E, 0x05, data.data(), 10, out, &length), DRXCARD_NOTSUPPORTED);
}

TEST(PIVRSAPrivateDecrypt, PaddingRules) {
  PivRig rig;
  auto key = testing::RsaKey(1024);
  rig.card.piv->SetKey(0x9E, key.get());
  SelectPiv(rig);
  const Bytes message{'s', 'e', 'c', 'r', 'e', 't'};
  const Bytes good = PublicEncrypt(key.get(), message, RSA_PKCS1_PADDING);
  uint8_t out[256];
  uint32_t length = sizeof out;
  ASSERT_EQ(PIVRSAPrivateDecrypt(&rig.ctx, 0x9E, 0x06, good.data(), 128, out, &length), 0);
  EXPECT_EQ(Bytes(out, out + length), message);
  // Seven padding bytes only: the message is longer than k - 11.
  Bytes block(128, 0x33);
  // 00 02, then bytes 2 to 8 as padding and the separator at 9. That leaves 118 bytes of message,
  // one more than the 117 allowed, as the padding needs at least eight bytes.
  block[0] = 0x00;
  block[1] = 0x02;
  block[9] = 0x00;
  length = sizeof out;
  // Raw encryption brings the block to the card unchanged, so the wrong padding shows only after
  // decryption.
  EXPECT_EQ(PIVRSAPrivateDecrypt(&rig.ctx, 0x9E, 0x06, PublicEncrypt(key.get(), block, RSA_NO_PADDING).data(), 128,
                                 out, &length),
            DRXCARD_INVALIDDECRYPTION);
  // No separator at all.
  block[9] = 0x33;
  length = sizeof out;
  EXPECT_EQ(PIVRSAPrivateDecrypt(&rig.ctx, 0x9E, 0x06, PublicEncrypt(key.get(), block, RSA_NO_PADDING).data(), 128,
                                 out, &length),
            DRXCARD_INVALIDDECRYPTION);
}

TEST(PIVGeneralAuthenticate, LongDataGoesInTwoBlocks) {
  PivRig rig;
  auto key = testing::RsaKey(2048);
  rig.card.piv->SetKey(0x9E, key.get());
  SelectPiv(rig);
  // Filled with 01, the number is smaller than the modulus, which raw RSA requires.
  const Bytes data(256, 0x01);
  uint8_t out[256];
  uint32_t length = sizeof out;
  ASSERT_EQ(PIVRSARawPrivateSign(&rig.ctx, 0x9E, 0x07, data.data(), 256, out, &length), 0);
  EXPECT_EQ(length, 256u);
  const auto log = rig.card.sim->Log();
  ASSERT_GE(log.size(), 2u);
  // 7C 82 01 06 is 4 bytes and holds 262: 82 00, 81 82 01 00 and 256 of data. The 266 bytes go as
  // a chained block of FF = 255 and a last one of 11.
  EXPECT_EQ(Hex(Bytes(log[0].command.begin(), log[0].command.begin() + 15)), "1087079EFF7C820106820081820100");
  EXPECT_EQ(log[1].command[0], 0x00);
  EXPECT_EQ(log[1].command[4], 11);
  // Raw signing adds no padding, so the public key gives back the data itself.
  EXPECT_EQ(PublicRaw(key.get(), out, 256), data);
}

TEST(PIVGeneralAuthenticate, AnswerTemplateChecks) {
  PivRig rig;
  SelectPiv(rig);
  uint8_t out[16];
  uint32_t length = sizeof out;
  // The challenge through the size rule: a null output asks the size only.
  ASSERT_EQ(PIVGetChallenge(&rig.ctx, 0x9B, 0x03, nullptr, &length), 0);
  EXPECT_EQ(length, 8u);
  length = 4;
  EXPECT_EQ(PIVGetChallenge(&rig.ctx, 0x9B, 0x03, out, &length), DRXCARD_BUFFERTOOSMALL);
  EXPECT_EQ(length, 8u);
  // One extra byte makes the length inside the answer wrong, and the challenge is refused.
  rig.card.sim->AddSwitch(sim::Switch::Of(SwitchKind::kLong).OnIns(0x87).WithN(1));
  length = sizeof out;
  EXPECT_EQ(PIVGetChallenge(&rig.ctx, 0x9B, 0x03, out, &length), DRXCARD_UNKNOWN_ERROR);
  // Response tag 0: the whole answer.
  length = sizeof out;
  // An empty 81 inside 7C asks for a challenge. The answer of 12 bytes is 7C 0A 81 08 followed by
  // the 8 bytes that PIVGetChallenge would hand out alone.
  const uint8_t request[] = {0x7C, 0x02, 0x81, 0x00};
  ASSERT_EQ(PIVGeneralAuthenticate(&rig.ctx, 0x9B, 0x03, request, 4, 0, out, &length), 0);
  EXPECT_EQ(length, 12u);
  EXPECT_EQ(out[0], 0x7C);
  const uint8_t wrong[8] = {};
  EXPECT_EQ(PIVExternalAuthenticate(&rig.ctx, 0x9B, 0x03, wrong, 8), DRXCARD_ACCESSDENIED);
  // With its own tag and length, 126 bytes make 128, one more than a length below 0x80 can state.
  EXPECT_EQ(PIVExternalAuthenticate(&rig.ctx, 0x9B, 0x03, Bytes(126, 1).data(), 126), DRXCARD_BADPARAM);
}

// ---- key generation ----------------------------------------------------------

TEST(PIVGenerateKey, TemplatesAndStatusWords) {
  PivRig rig;
  SelectPiv(rig);
  std::vector<uint8_t> out(600);
  uint32_t length = static_cast<uint32_t>(out.size());
  // The card refuses without admin authentication, but the command is logged all the same and its
  // form can be checked: AC 03 holds 80 01 06, the algorithm.
  EXPECT_EQ(PIVGenerateKey(&rig.ctx, 0x9A, 0x06, nullptr, 0, out.data(), &length), DRXCARD_ACCESSDENIED);
  EXPECT_EQ(Commands(rig).back(), "0047009A05AC03800106");
  ASSERT_EQ(rig.AuthenticateAdmin(), 0);
  length = static_cast<uint32_t>(out.size());
  ASSERT_EQ(PIVGenerateKey(&rig.ctx, 0x9A, 0x06, nullptr, 0, out.data(), &length), 0);
  // 81 88 is a length of 136: 81 81 80 with 128 bytes of modulus and 82 03 with the 3-byte
  // exponent.
  EXPECT_EQ(Hex(Bytes(out.begin(), out.begin() + 5)), "7F49818881");
  // The card now leaves out the 7F49 wrapper. The answer is passed on as it came, so a caller has
  // to accept both forms.
  rig.card.piv->SetBareTemplate(true);
  length = static_cast<uint32_t>(out.size());
  ASSERT_EQ(PIVGenerateKey(&rig.ctx, 0x9A, 0x06, nullptr, 0, out.data(), &length), 0);
  EXPECT_EQ(out[0], 0x81);
  // Key generation has a table of its own. 6A80 is DRXCARD_BADPARAM elsewhere but
  // DRXCARD_NOTSUPPORTED here, and 6400 ends in DRXCARD_GENKEYFAILED instead of a communication
  // error.
  const std::pair<uint16_t, int32_t> rows[] = {{0x6A80, DRXCARD_NOTSUPPORTED}, {0x6A86, DRXCARD_NOMORESPACE},
                                               {0x6F00, DRXCARD_NOMORESPACE},  {0x6982, DRXCARD_ACCESSDENIED},
                                               {0x6400, DRXCARD_GENKEYFAILED}};
  for (const auto& [sw, code] : rows) {
    rig.card.sim->AddSwitch(sim::Switch::Of(SwitchKind::kSw).OnIns(0x47).WithSw(sw));
    length = static_cast<uint32_t>(out.size());
    EXPECT_EQ(PIVGenerateKey(&rig.ctx, 0x9A, 0x06, nullptr, 0, out.data(), &length), code) << std::hex << sw;
  }
  // Parameters follow the algorithm under tag 81: AC 08 covers 80 01 06 and 81 03 with these three
  // bytes. Only the command is checked, so the result of the call is ignored.
  const Bytes params{0x01, 0x00, 0x01};
  length = static_cast<uint32_t>(out.size());
  (void)PIVGenerateKey(&rig.ctx, 0x9A, 0x06, params.data(), 3, out.data(), &length);
  EXPECT_EQ(Commands(rig).back(), "0047009A0AAC088001068103010001");
  // With one-byte lengths as above, 249 bytes would make 2 + 3 + 2 + 249 = 256, one more than P3
  // can state.
  EXPECT_EQ(PIVGenerateKey(&rig.ctx, 0x9A, 0x06, Bytes(249, 0).data(), 249, out.data(), &length), DRXCARD_BADPARAM);
}

}  // namespace
}  // namespace tl::piv
