/*
 * Drives the PIN functions against a simulated card and checks the exact command bytes it
 * received, the return codes and what remains in the login-data cache. PinRig builds one card, one
 * context and one registry configuration per instance, and most checks read the card's command log
 * through it. Expected PIN fields come from the simulator's own formatting, so they are compared
 * with a second implementation. Status words the simulated PIN would not give by itself are forced
 * with switches. Later steps in a test often depend on the state left by earlier ones, so their
 * order matters.
 */
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_ports.h"
#include "gscv2pin.h"
#include "registry_fixture.h"
#include "tl/pin_in_logs.h"
#include "tl/sim/gscv2_aca.h"
#include "tl/sim/gscv2_card.h"
#include "tl/sim/gscv2_pin.h"

namespace tl::gsc {
namespace {

using sim::Bytes;
using sim::FromHex;
using sim::Hex;
using testing::FakePorts;
using testing::MakeContext;
using testing::SwitchOn;

const Bytes kCuid = FromHex("40907861012311223344");
// Key of the marker entry that SeedLoginItem writes and LoginItemPresent looks for.
constexpr uint32_t kLoginItem = 0x10900;

// Takes the first operand by value, so the caller's bytes stay unchanged while the copy grows.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The registry settings are loaded for the process and freed by the destructor, so they last as
// long as the rig. Tests that loop over cases build a new rig each time to start with a fresh
// card, full try counter and empty log.
struct PinRig {
  tl::testing::TempRoot root;
  FakePorts fake;
  sim::GscV2Card card;
  // Refers to the object that AddGscPin returned by reference; the rig does not delete it. Tests
  // use it to look at or force the PIN's state behind the applet's back.
  sim::GscPin* pin = nullptr;
  DRXCARDContext ctx;

  // reportedLength: the applet's PIN field length item (30) as it reports it;
  // fieldLength: the length the simulated PIN compares.
  explicit PinRig(bool disableFiller = false, uint8_t dataModel = 0x01, uint8_t reportedLength = 8,
                  size_t fieldLength = 8) {
    testing::RegistryFixture fixture;
    // The fixture's own section is switched off because the extra text supplies that section
    // itself, with the one value that turns the filler off.
    if (disableFiller) {
      fixture.withDrxh = false;
      fixture.extra = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenhold\\Tolvane\\DRXH]\n\"DisableSCardPINObfuscation\"=dword:00000001\n\n";
    }
    fixture.Write(root);
    // Has to follow the writing of the fixture, which is what it reads, and to precede the first
    // PIN command, which consults the loaded configuration.
    LoadRegistryInfo();
    sim::GscV2Options options;
    options.dataModel = dataModel;
    card = sim::MakeGscV2Card(options);
    char item30[8];
    // Writes the item as tag 30, length 01 and the value in hex: a reported 12 gives 30010C. Six
    // characters and the terminator fit the 8-byte buffer.
    std::snprintf(item30, sizeof item30, "3001%02X", reportedLength);
    card.aca->SetProperties(0x40, FromHex(std::string("01050001000000") + item30 + "310406080100320403 03FFFF250101"));
    pin = &sim::AddGscPin(card, sim::kGscTestPin, fieldLength);
    fake.SetCard(card.sim);
    ctx = MakeContext(kCuid);
    // Fills the profile that the PIN functions read through the context, so it must run before the
    // first call on ctx.
    InitializeProfileCommon(&ctx, 0, 0, nullptr, 0, nullptr, 0);
  }
  // Releases what LoadRegistryInfo set up, so that the next rig loads its own settings.
  ~PinRig() { FreeRegistryInfo(); }

  // Uses reference 1, the one for which a VERIFY is really sent.
  int32_t Login(const Bytes& p) { return PinLogin(&ctx, 1, p.data(), static_cast<uint32_t>(p.size())); }
  // Commands received from the given one on (as hex).
  std::vector<std::string> Commands() const {
    std::vector<std::string> out;
    for (const auto& e : card.sim->Log()) out.push_back(Hex(e.command));
    return out;
  }
  // Compares just the second byte, the instruction, and ignores the class. For 0x20 it therefore
  // returns login commands and state queries alike; fillers start with FF FF and do not match.
  std::vector<std::string> Sent(uint8_t ins) const {
    std::vector<std::string> out;
    for (const auto& e : card.sim->Log()) {
      if (e.command.size() >= 2 && e.command[1] == ins) out.push_back(Hex(e.command));
    }
    return out;
  }
  // A login-data item that a renewal drops.
  void SeedLoginItem() {
    const uint8_t x = 1;
    (void)CacheWriteItem(&ctx, kLoginData, kLoginItem, &x, 1);
  }
  bool LoginItemPresent() {
    uint8_t x = 0;
    uint32_t n = 1;
    // Just the return code counts: a read that succeeds proves the item survived, and a renewal of
    // the login data makes it fail.
    return CacheReadItem(&ctx, kLoginData, kLoginItem, &x, &n) == 0;
  }
};

// What the command after the last VERIFY of the log was (hex), "" for none.
std::string AfterLastVerify(const std::vector<std::string>& commands) {
  // Walks backwards, testing i before lowering it, so the unsigned index does not wrap at 0. Both
  // class bytes, 80 and 84, are recognised. An empty result also arises when the log holds no
  // VERIFY, so tests that expect it should know that one was sent.
  for (size_t i = commands.size(); i-- > 0;) {
    if (commands[i].rfind("802000", 0) == 0 || commands[i].rfind("842000", 0) == 0)
      return i + 1 < commands.size() ? commands[i + 1] : "";
  }
  return "";
}

// The cases cover a PIN shorter than the field, equal to it and longer. The 12-digit PIN is padded
// to 16 bytes before encryption, the 16-digit one needs no padding, and the 20-digit one with a
// 16-byte field becomes 24, of which the last 16 are kept.
TEST(DRXHashPIN, FieldOfEachPinLength) {
  const struct {
    std::string pin;
    uint32_t field;
  } cases[] = {{"2718", 8}, {"27182818", 8}, {"271828182845", 8}, {"2718281828459045", 8}, {"2718", 12},
               {"271828", 16}, {"27182818284590452353", 16}};
  for (const auto& c : cases) {
    const Bytes pin(c.pin.begin(), c.pin.end());
    uint8_t out[16];
    ASSERT_EQ(DRXHashPIN(pin.data(), static_cast<uint32_t>(pin.size()), out, c.field), 0) << c.pin;
    EXPECT_EQ(Bytes(out, out + c.field), sim::GscPinField(pin, c.field)) << c.pin;
  }
  // A PIN of the field's length goes as it is; a shorter one with FF.
  uint8_t out[8];
  // The digits are sent as their ASCII codes, 32 37 31 38, and four FF bytes fill the rest.
  ASSERT_EQ(DRXHashPIN(reinterpret_cast<const uint8_t*>("2718"), 4, out, 8), 0);
  EXPECT_EQ(Hex(Bytes(out, out + 8)), "32373138FFFFFFFF");
  EXPECT_EQ(DRXHashPIN(nullptr, 4, out, 8), DRXCARD_BADPARAM);
  EXPECT_EQ(DRXHashPIN(out, 4, nullptr, 8), DRXCARD_BADPARAM);
}

// Checks both edges of the accepted range, 1 and 16, and their neighbours outside it.
TEST(PinFieldLength, OutsideOneToSixteenIsEight) {
  const uint32_t cases[][2] = {{0, 8}, {1, 1}, {6, 6}, {16, 16}, {17, 8}, {255, 8}};
  for (const auto& c : cases) EXPECT_EQ(PinFieldLength(c[0]), c[1]) << c[0];
}

// Each row pairs the length the card reports with the one the command must use. The 6-digit test
// PIN is longer than the 4-byte field, so that row also sends an encrypted and cut field through a
// complete login.
TEST(PinLogin, FieldLengthReportedByTheCard) {
  const struct {
    uint8_t reported;
    size_t used;
  } cases[] = {{8, 8}, {0, 8}, {4, 4}, {12, 12}, {16, 16}, {17, 8}, {0xFF, 8}};
  for (const auto& c : cases) {
    PinRig rig(false, 0x01, c.reported, c.used);
    ASSERT_EQ(rig.Login(sim::kGscTestPin), 0) << int(c.reported);
    const auto verify = rig.Sent(0x20);
    ASSERT_EQ(verify.size(), 1u);
    // Ten hex digits and the terminator. A length of 12 gives 802000000C.
    char header[11];
    std::snprintf(header, sizeof header, "80200000%02zX", c.used);
    EXPECT_EQ(verify[0], header + Hex(sim::GscPinField(sim::kGscTestPin, c.used))) << int(c.reported);
    // The change carries 2L bytes.
    ASSERT_EQ(PinChange(&rig.ctx, 1, sim::kGscTestPin.data(), 6, sim::kGscNewPin.data(), 6), 0) << int(c.reported);
    ASSERT_EQ(rig.Sent(0x24).size(), 1u);
    // The log is in hex, two characters per byte: an 8-byte field gives 5 + 16 = 21 bytes, thus 42
    // characters.
    EXPECT_EQ(rig.Sent(0x24)[0].size(), 2 * (5 + 2 * c.used)) << int(c.reported);
  }
}

TEST(PinLogin, PlainVerifyIsFollowedByTheFiller) {
  PinRig rig;
  ASSERT_EQ(rig.Login(sim::kGscTestPin), 0);
  EXPECT_TRUE(rig.pin->Verified());
  const auto verify = rig.Sent(0x20);
  ASSERT_EQ(verify.size(), 1u);
  EXPECT_EQ(verify[0], "8020000008" + Hex(sim::GscPinField(sim::kGscTestPin)));
  // The filler is as long as the VERIFY before it, 5 header bytes and 8 of PIN field.
  EXPECT_EQ(AfterLastVerify(rig.Commands()), std::string(26, 'F'));  // 13 bytes of FF
}

TEST(PinLogin, NoFillerWhenObfuscationIsDisabled) {
  PinRig rig(true);
  ASSERT_EQ(rig.Login(sim::kGscTestPin), 0);
  // The VERIFY must be the last command in the log. The successful login above shows that one was
  // sent.
  EXPECT_EQ(AfterLastVerify(rig.Commands()), "");
}

// Forces each status word on instruction 0x20 and checks the mapping. 63 C0 and 63 00 must count
// as locked like 69 83, and just the locked results may drop the login data.
TEST(PinLogin, StatusWordOfVerify) {
  const struct {
    uint16_t sw;
    int32_t expected;
    bool renewed;
  } cases[] = {
      {0x63C2, DRXCARD_BADAUTHENTICATION, false}, {0x6305, DRXCARD_BADAUTHENTICATION, false},
      {0x63C0, DRXCARD_CARDLOCKED, true},         {0x6300, DRXCARD_CARDLOCKED, true},
      {0x6983, DRXCARD_CARDLOCKED, true},         {0x6982, DRXCARD_ACCESSDENIED, false},
      {0x6985, DRXCARD_ACCESSDENIED, false},      {0x6A88, DRXCARD_NOTINITIALIZED, false},
  };
  for (const auto& c : cases) {
    PinRig rig;
    rig.SeedLoginItem();
    // Confirms that the marker is there beforehand, since otherwise its absence later would prove
    // nothing.
    ASSERT_TRUE(rig.LoginItemPresent());
    rig.card.sim->AddSwitch(SwitchOn(sim::SwitchKind::kSw, 0x20, false, 0, 0, c.sw));
    EXPECT_EQ(rig.Login(sim::kGscTestPin), c.expected) << std::hex << c.sw;
    EXPECT_EQ(rig.LoginItemPresent(), !c.renewed) << std::hex << c.sw;
    EXPECT_EQ(AfterLastVerify(rig.Commands()), "") << "no filler after a refusal";
  }
}

TEST(PinLogin, ReferencesAndArguments) {
  PinRig rig;
  EXPECT_EQ(PinLogin(&rig.ctx, 3, sim::kGscTestPin.data(), 6), DRXCARD_BADPARAM);
  EXPECT_EQ(PinLogin(&rig.ctx, 0, sim::kGscTestPin.data(), 6), DRXCARD_BADPARAM);
  EXPECT_EQ(PinLogin(nullptr, 1, sim::kGscTestPin.data(), 6), DRXCARD_BADPARAM);
  EXPECT_EQ(PinLogin(&rig.ctx, 1, nullptr, 6), DRXCARD_BADPARAM);
  // The second reference succeeds without a VERIFY. The two checks below show that nothing was
  // verified on the card.
  EXPECT_EQ(PinLogin(&rig.ctx, 2, sim::kGscTestPin.data(), 6), 0);
  EXPECT_TRUE(rig.Sent(0x20).empty());
  EXPECT_FALSE(rig.pin->Verified());
}

TEST(PinLogin, WrongPinCountsDownAndBlocks) {
  PinRig rig;
  const Bytes wrong = {'0', '0', '0', '0', '0', '0'};
  EXPECT_EQ(rig.Login(wrong), DRXCARD_BADAUTHENTICATION);  // 63 C2
  EXPECT_EQ(rig.Login(wrong), DRXCARD_BADAUTHENTICATION);  // 63 C1
  // Seeded just before the third wrong PIN, so its loss can be tied to the attempt that locks.
  rig.SeedLoginItem();
  EXPECT_EQ(rig.Login(wrong), DRXCARD_CARDLOCKED);  // 69 83
  EXPECT_FALSE(rig.LoginItemPresent());
  // Once locked, even the right PIN is reported as locked.
  EXPECT_EQ(rig.Login(sim::kGscTestPin), DRXCARD_CARDLOCKED);
  EXPECT_FALSE(rig.pin->Verified());
}

TEST(PinVerifiedCheck, TriesLeftAndStates) {
  PinRig rig;
  // An odd start value, so that a count that was not written would show up.
  uint32_t tries = 77;
  EXPECT_EQ(PinVerifiedCheck(&rig.ctx, 1, &tries), DRXCARD_ACCESSDENIED);
  EXPECT_EQ(tries, 3u);
  // One wrong login lowers the counter from 3 to 2, and the next query must report that.
  EXPECT_EQ(rig.Login({'9'}), DRXCARD_BADAUTHENTICATION);
  EXPECT_EQ(PinVerifiedCheck(&rig.ctx, 1, &tries), DRXCARD_ACCESSDENIED);
  EXPECT_EQ(tries, 2u);
  ASSERT_EQ(rig.Login(sim::kGscTestPin), 0);
  tries = 77;
  EXPECT_EQ(PinVerifiedCheck(&rig.ctx, 1, &tries), 0);
  // A verified PIN gives no counter, so the value preset by PinVerifiedCheck remains.
  EXPECT_EQ(tries, 0xFFFFFFFFu);
  EXPECT_EQ(PinVerifiedCheck(&rig.ctx, 1, nullptr), 0);
  // The query carries no data and is never followed by a filler.
  rig.card.sim->ClearLog();
  ASSERT_EQ(PinVerifiedCheck(&rig.ctx, 1, nullptr), 0);
  // The query uses the same instruction as VERIFY with a data length of 0, which is why the log is
  // cleared first: otherwise the earlier logins would be found too.
  EXPECT_EQ(rig.Sent(0x20), std::vector<std::string>{"8020000000"});
  EXPECT_EQ(AfterLastVerify(rig.Commands()), "");

  rig.pin->Counter().Block();
  EXPECT_EQ(PinVerifiedCheck(&rig.ctx, 1, &tries), DRXCARD_CARDLOCKED);
  EXPECT_EQ(tries, 0u);
  // An unsupported reference and an invalid one have different codes.
  EXPECT_EQ(PinVerifiedCheck(&rig.ctx, 2, &tries), DRXCARD_NOTSUPPORTED);
  EXPECT_EQ(PinVerifiedCheck(&rig.ctx, 3, &tries), DRXCARD_BADPARAM);
}

// 63 05 has no C0 bits, so the whole byte is the count. 69 82 must not come back as access denied,
// because that code means an unverified PIN here. Rows with 0xFFFFFFFF are those whose status word
// says nothing about tries.
TEST(PinVerifiedCheck, StatusWordOfTheQuery) {
  const struct {
    uint16_t sw;
    int32_t expected;
    uint32_t tries;
  } cases[] = {
      {0x63C3, DRXCARD_ACCESSDENIED, 3}, {0x6305, DRXCARD_ACCESSDENIED, 5},
      {0x6983, DRXCARD_CARDLOCKED, 0},   {0x6982, DRXCARD_KEYNOTINITIALIZED, 0xFFFFFFFF},
      {0x9000, 0, 0xFFFFFFFF},           {0x6A88, DRXCARD_NOTINITIALIZED, 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    PinRig rig;
    // Starts at 0, so the rows expecting 0xFFFFFFFF prove that the function wrote it.
    uint32_t tries = 0;
    rig.card.sim->AddSwitch(SwitchOn(sim::SwitchKind::kSw, 0x20, false, 0, 0, c.sw));
    EXPECT_EQ(PinVerifiedCheck(&rig.ctx, 1, &tries), c.expected) << std::hex << c.sw;
    EXPECT_EQ(tries, c.tries) << std::hex << c.sw;
    // Without secure messaging a refusal is not retried.
    EXPECT_EQ(rig.Sent(0x20).size(), 1u) << std::hex << c.sw;
  }
}

TEST(PinChange, ChangesThenVerifiesTheNewPin) {
  PinRig rig;
  ASSERT_EQ(PinChange(&rig.ctx, 1, sim::kGscTestPin.data(), 6, sim::kGscNewPin.data(), 6), 0);
  const auto change = rig.Sent(0x24);
  ASSERT_EQ(change.size(), 1u);
  // The length byte 10 is hex for 16: the old 8-byte field followed by the new one.
  EXPECT_EQ(change[0], "8024010010" + Hex(sim::GscPinField(sim::kGscTestPin)) + Hex(sim::GscPinField(sim::kGscNewPin)));
  // Filler (21 bytes) after the change, then the VERIFY of the new PIN and its filler.
  const auto commands = rig.Commands();
  const auto at = std::find(commands.begin(), commands.end(), change[0]);
  ASSERT_NE(at, commands.end());
  // Guards the indexing below, which reads three commands beyond the change.
  ASSERT_GE(commands.end() - at, 4);
  EXPECT_EQ(at[1], std::string(42, 'F'));
  EXPECT_EQ(at[2], "8020000008" + Hex(sim::GscPinField(sim::kGscNewPin)));
  EXPECT_EQ(at[3], std::string(26, 'F'));
  EXPECT_TRUE(rig.pin->Verified());
  // The old PIN must be refused and the new one accepted. The refusal uses up one try, and the
  // right login after it must still succeed.
  EXPECT_EQ(rig.Login(sim::kGscTestPin), DRXCARD_BADAUTHENTICATION);
  EXPECT_EQ(rig.Login(sim::kGscNewPin), 0);
  // A wrong old PIN.
  EXPECT_EQ(PinChange(&rig.ctx, 1, sim::kGscTestPin.data(), 6, sim::kGscNewPin.data(), 6), DRXCARD_BADAUTHENTICATION);
  // The second reference returns success without sending anything, although the old PIN given here
  // is no longer valid.
  EXPECT_EQ(PinChange(&rig.ctx, 2, sim::kGscTestPin.data(), 6, sim::kGscNewPin.data(), 6), 0);
  EXPECT_EQ(PinChange(&rig.ctx, 5, sim::kGscTestPin.data(), 6, sim::kGscNewPin.data(), 6), DRXCARD_BADPARAM);
}

// The lengths 5 and 9 lie just outside the accepted 6 to 8. The refusal has to come before any
// change command, so the log is checked for instruction 0x24.
TEST(PinChange, CacDataModelChecksTheNewLengthFirst) {
  PinRig rig(false, 0x02);
  const Bytes five = {'1', '2', '3', '4', '5'};
  EXPECT_EQ(PinChange(&rig.ctx, 1, sim::kGscTestPin.data(), 6, five.data(), 5), DRXCARD_BADPINLENGTH);
  EXPECT_TRUE(rig.Sent(0x24).empty());
  const Bytes nine(9, '1');
  EXPECT_EQ(PinChange(&rig.ctx, 1, sim::kGscTestPin.data(), 6, nine.data(), 9), DRXCARD_BADPINLENGTH);
  ASSERT_EQ(PinChange(&rig.ctx, 1, sim::kGscTestPin.data(), 6, sim::kGscNewPin.data(), 6), 0);
  ASSERT_EQ(rig.Sent(0x24).size(), 1u);
  EXPECT_EQ(rig.Sent(0x24)[0].substr(0, 10), "8024010010");
}

TEST(PinChange, BlockedPinRenewsLoginData) {
  PinRig rig;
  // With a single try left, one wrong old PIN is enough to lock.
  rig.pin->Counter().SetTries(1);
  rig.SeedLoginItem();
  const Bytes wrong(6, '0');
  EXPECT_EQ(PinChange(&rig.ctx, 1, wrong.data(), 6, sim::kGscNewPin.data(), 6), DRXCARD_CARDLOCKED);
  EXPECT_FALSE(rig.LoginItemPresent());
}

// Challenge, response under the unlock key, unblock.
int32_t Unblock(PinRig& rig, const Bytes& key, const Bytes& newPin) {
  uint8_t challenge[8];
  uint32_t length = sizeof challenge;
  // Goes first because it stores the field length in the context and makes the card issue the
  // challenge that the response answers.
  if (int32_t rc = PinGetUnlockChallenge(&rig.ctx, challenge, &length); rc != 0) return rc;
  EXPECT_EQ(length, 8u);
  uint8_t response[8];
  uint32_t responseLength = sizeof response;
  EXPECT_EQ(ComputeCryptogram(challenge, 8, key.data(), static_cast<uint32_t>(key.size()), response, &responseLength),
            0);
  // The same context is passed on, since PinUnlock reads the stored field length from it.
  return PinUnlock(&rig.ctx, response, responseLength, newPin.data(), static_cast<uint32_t>(newPin.size()));
}

TEST(PinUnlock, ExternalAuthenticationUnderTheUnlockKey) {
  PinRig rig;
  rig.pin->Counter().Block();
  // Wrong key: the card refuses the cryptogram, the PIN stays blocked.
  const Bytes wrongKey = FromHex("000102030405060708090A0B0C0D0E0F");
  EXPECT_EQ(Unblock(rig, wrongKey, sim::kGscNewPin), DRXCARD_BADAUTHENTICATION);
  EXPECT_TRUE(rig.pin->Counter().Blocked());
  // After the refused cryptogram the unblock command must not have been sent at all.
  EXPECT_TRUE(rig.Sent(0x2C).empty());

  // Cleared so that the counts below belong to the successful run alone.
  rig.card.sim->ClearLog();
  ASSERT_EQ(Unblock(rig, sim::kGscUnlockKey, sim::kGscNewPin), 0);
  EXPECT_FALSE(rig.pin->Counter().Blocked());
  EXPECT_TRUE(rig.pin->Verified());
  EXPECT_EQ(rig.Sent(0x84), std::vector<std::string>{"8084000008"});
  ASSERT_EQ(rig.Sent(0x2C).size(), 1u);
  EXPECT_EQ(rig.Sent(0x2C)[0], "802C020008" + Hex(sim::GscPinField(sim::kGscNewPin)));
  // One logout lies between the unblock and the VERIFY with the new PIN.
  EXPECT_EQ(rig.Sent(0x5A), std::vector<std::string>{"805A000000"});
  EXPECT_EQ(rig.Login(sim::kGscNewPin), 0);
}

TEST(PinUnlock, ChallengeSizeRule) {
  PinRig rig;
  uint32_t length = 0;
  // A null buffer gives success and the needed length.
  EXPECT_EQ(PinGetUnlockChallenge(&rig.ctx, nullptr, &length), 0);
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(rig.Sent(0x84).size(), 1u);  // sent all the same
  uint8_t small[4];
  length = sizeof small;
  // A 4-byte buffer is too small for the 8-byte challenge, and the needed length is reported with
  // the error.
  EXPECT_EQ(PinGetUnlockChallenge(&rig.ctx, small, &length), DRXCARD_BUFFERTOOSMALL);
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(PinGetUnlockChallenge(&rig.ctx, small, nullptr), DRXCARD_BADPARAM);
  EXPECT_EQ(PinUnlock(nullptr, small, 4, small, 4), DRXCARD_BADPARAM);
}

TEST(PinLogout, ResetsTheVerifiedState) {
  PinRig rig;
  ASSERT_EQ(rig.Login(sim::kGscTestPin), 0);
  rig.SeedLoginItem();
  // The last argument keeps the login data, so the verified state goes while the marker stays. The
  // second logout passes 0 and drops it.
  ASSERT_EQ(PinLogout(&rig.ctx, 1, 1), 0);
  EXPECT_FALSE(rig.pin->Verified());
  EXPECT_TRUE(rig.LoginItemPresent());
  EXPECT_EQ(PinVerifiedCheck(&rig.ctx, 1, nullptr), DRXCARD_ACCESSDENIED);
  ASSERT_EQ(PinLogout(&rig.ctx, 1, 0), 0);
  EXPECT_FALSE(rig.LoginItemPresent());
  rig.card.sim->ClearLog();
  EXPECT_EQ(PinLogout(&rig.ctx, 2, 0), 0);
  // Nothing may reach the card for the second reference, not even a selection.
  EXPECT_TRUE(rig.card.sim->Log().empty());
  EXPECT_EQ(PinLogout(&rig.ctx, 9, 0), DRXCARD_BADPARAM);
}

TEST(PinPadHeader, HeadersAndLength) {
  PinRig rig;
  uint32_t length = 0;
  ASSERT_EQ(PinPadHeader(&rig.ctx, 1, false, nullptr, &length), 0);
  EXPECT_EQ(length, 5u);
  // A size query is answered without any card command.
  EXPECT_TRUE(rig.card.sim->Log().empty());
  // Both references must give the same header; just the change argument selects between the two.
  const struct {
    int32_t reference;
    bool change;
    const char* header;
  } cases[] = {{1, false, "8020000008"}, {2, false, "8020000008"}, {1, true, "8024010010"}, {2, true, "8024010010"}};
  for (const auto& c : cases) {
    uint8_t header[8] = {};
    length = sizeof header;
    ASSERT_EQ(PinPadHeader(&rig.ctx, c.reference, c.change, header, &length), 0);
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(Hex(Bytes(header, header + 5)), c.header);
  }
  // The reference is checked even for a size query, before the null header is considered.
  EXPECT_EQ(PinPadHeader(&rig.ctx, 3, false, nullptr, &length), DRXCARD_BADPARAM);
}

TEST(PinPadLoginResponse, StatusWordMap) {
  PinRig rig;
  const struct {
    uint16_t sw;
    int32_t expected;
    bool renewed;
  } cases[] = {{0x9000, 0, false},
               {0x6305, DRXCARD_BADAUTHENTICATION, false},
               {0x63C1, DRXCARD_BADAUTHENTICATION, false},
               {0x6300, DRXCARD_CARDLOCKED, true},
               {0x6983, DRXCARD_CARDLOCKED, true},
               {0x6982, DRXCARD_CARDLOCKED, true},
               {0x6A80, DRXCARD_COMMUNICATIONERROR, false}};
  for (const auto& c : cases) {
    // The rig is shared by the rows, so the marker is written again each time in case the previous
    // row dropped it.
    rig.SeedLoginItem();
    EXPECT_EQ(PinPadLoginResponse(&rig.ctx, c.sw), c.expected) << std::hex << c.sw;
    EXPECT_EQ(rig.LoginItemPresent(), !c.renewed) << std::hex << c.sw;
  }
  EXPECT_EQ(PinPadLoginResponse(nullptr, 0x9000), DRXCARD_BADPARAM);
}

TEST(UpdateChangePinFlag, WritesTheFlagAndCachesIt) {
  PinRig rig;
  const Bytes& aca = sim::kGscAcaAid;
  const uint8_t two[2] = {1, 1};
  // Two bytes, and null with a nonzero length, break the rule that a value is one byte or absent.
  EXPECT_EQ(UpdateChangePinFlag(&rig.ctx, aca.data(), 7, two, 2), DRXCARD_BADPARAM);
  EXPECT_EQ(UpdateChangePinFlag(&rig.ctx, aca.data(), 7, nullptr, 1), DRXCARD_BADPARAM);
  const uint8_t one = 1;
  ASSERT_EQ(UpdateChangePinFlag(&rig.ctx, aca.data(), 7, &one, 1), 0);
  EXPECT_EQ(rig.pin->ChangePinFlag(), 1);
  // Neither 0 nor 1, so a read that left it untouched would be noticed.
  uint8_t cached = 0xEE;
  uint32_t n = 1;
  ASSERT_EQ(GetCacheAppletData(&rig.ctx, aca.data(), 7, CACHE_ID_APPLET_DATA, kSubChangePinFlag, kCardData, &cached, &n),
            0);
  EXPECT_EQ(cached, 1);
  ASSERT_EQ(UpdateChangePinFlag(&rig.ctx, aca.data(), 7, nullptr, 0), 0);
  EXPECT_EQ(rig.pin->ChangePinFlag(), 0);
  // Taken from the end because the first call also sent this instruction. An absent value goes out
  // as one data byte 00.
  EXPECT_EQ(rig.Sent(0x26).back(), "802600000100");
}

TEST(PutUnlockKey, LoadsTheKeyIntoTheApplet) {
  PinRig rig;
  CARD_URL url{};
  url.present = 1;
  std::memcpy(url.rid, sim::kGscRid.data(), 5);
  url.appId[0] = 0x10;
  url.objectId[0] = 0x10;
  const Bytes key = FromHex("0F0E0D0C0B0A09080706050403020100");
  // The simulated access-control applet answers its selection with 90 00,
  // which a card-URL selection refuses: select it plainly and record it as
  // the selected card URL.
  ASSERT_EQ(SelectApplet(&rig.ctx, sim::kGscAcaAid.data(), 7, false, false), 0);
  uint8_t selected[9];
  ASSERT_EQ(CardURLKey(url, true, selected), 9u);
  // Stands in for a card-URL selection, so PutUnlockKey finds the applet already recorded as
  // selected.
  ASSERT_EQ(CacheWriteItem(&rig.ctx, kCardData, CACHE_ID_SELECTED_APPLET, selected, 9), 0);
  ASSERT_EQ(PutUnlockKey(&rig.ctx, url, key.data(), 16), 0);
  EXPECT_EQ(rig.pin->UnlockKey(), key);
  // The length 14 is hex for 20: the 16 key bytes, three before them and one after. The byte 10 is
  // the key's own length.
  EXPECT_EQ(rig.Sent(0xD8), std::vector<std::string>{"80D80000140081" "10" + Hex(key) + "00"});
}

// The pair under test sits in the last of the six slots, so the loop has to reach the end. The
// filler pairs, 0 with 200, do not match by themselves.
TEST(PKIIsPinRequired, ServicesAndRights) {
  const struct {
    int32_t service, right, expected;
  } cases[] = {{204, 205, 1}, {205, 206, 1}, {204, 200, 0}, {209, 205, 1}, {209, -1, 1},
               {209, 200, 0}, {200, 206, 0}, {205, -1, 0}};
  for (const auto& c : cases) {
    int32_t services[6] = {0, 0, 0, 0, 0, c.service};
    int32_t rights[6] = {200, 200, 200, 200, 200, c.right};
    EXPECT_EQ(PKIIsPinRequired(services, rights, 206), c.expected) << c.service << " " << c.right;
  }
}

// The 5-byte challenge is padded with zeros to one 8-byte block. Too little room reports the 8
// bytes needed, while a key length of 12 or 0 is refused and leaves the length as it was.
TEST(ComputeCryptogram, KeyLengthsAndRoom) {
  const Bytes challenge = FromHex("0102030405");
  const Bytes des = FromHex("0123456789ABCDEF");
  uint8_t out[16];
  uint32_t length = sizeof out;
  ASSERT_EQ(ComputeCryptogram(challenge.data(), 5, des.data(), 8, out, &length), 0);
  EXPECT_EQ(length, 8u);
  // Single DES of the zero-padded challenge = two-key Triple-DES with K1 = K2.
  EXPECT_EQ(Bytes(out, out + 8), sim::GscTdesEcb(Cat(des, des), FromHex("0102030405000000")));
  length = sizeof out;
  ASSERT_EQ(ComputeCryptogram(challenge.data(), 5, sim::kGscUnlockKey.data(), 16, out, &length), 0);
  EXPECT_EQ(Bytes(out, out + 8), sim::GscTdesEcb(sim::kGscUnlockKey, FromHex("0102030405000000")));

  const struct {
    uint32_t keyLength, room;
    int32_t expected;
    uint32_t lengthAfter;
  } cases[] = {{8, 7, DRXCARD_BUFFERTOOSMALL, 8}, {16, 0, DRXCARD_BUFFERTOOSMALL, 8}, {12, 16, DRXCARD_BADPARAM, 16},
               {0, 16, DRXCARD_BADPARAM, 16}};
  for (const auto& c : cases) {
    length = c.room;
    EXPECT_EQ(ComputeCryptogram(challenge.data(), 5, sim::kGscUnlockKey.data(), c.keyLength, out, &length), c.expected)
        << c.keyLength;
    EXPECT_EQ(length, c.lengthAfter) << c.keyLength;
  }
}

TEST(TLExternalAuthenticate, LongCryptogramIsRefusedUnsent) {
  PinRig rig;
  // One byte more than a one-byte length field can express, so the function must refuse it before
  // sending.
  const Bytes crypt(256, 0x11);
  EXPECT_EQ(TLExternalAuthenticate(&rig.ctx, crypt.data(), 256, 0), DRXCARD_BADPARAM);
  EXPECT_TRUE(rig.card.sim->Log().empty());
  // 69 83 (no key) reads as a key not initialised.
  ASSERT_EQ(SelectApplet(&rig.ctx, sim::kGscAcaAid.data(), 7, false, false), 0);
  rig.card.sim->AddSwitch(SwitchOn(sim::SwitchKind::kSw, 0x82, false, 0, 0, 0x6983));
  EXPECT_EQ(TLExternalAuthenticate(&rig.ctx, crypt.data(), 8, 0), DRXCARD_KEYNOTINITIALIZED);
}

// A right login, a wrong one and a change put both PINs into the traffic. The formatted log is
// then searched for each PIN as text and as its padded field.
TEST(CardLog, PinNeverPrinted) {
  PinRig rig;
  const Bytes wrong(6, '5');
  ASSERT_EQ(rig.Login(sim::kGscTestPin), 0);
  EXPECT_EQ(rig.Login(wrong), DRXCARD_BADAUTHENTICATION);
  ASSERT_EQ(PinChange(&rig.ctx, 1, sim::kGscTestPin.data(), 6, sim::kGscNewPin.data(), 6), 0);
  const std::string printed = sim::FormatLog(rig.card.sim->Log());
  for (const Bytes* secret : {&sim::kGscTestPin, &sim::kGscNewPin}) {
    const ::tl::testing::PinForms pin = {std::string(secret->begin(), secret->end()),
                                         sim::GscPinField(*secret)};
    EXPECT_EQ(::tl::testing::FindPinInLog(printed, ::tl::testing::LogForm::kApduLog, pin, "the APDU log"),
              "");
  }
  // Makes sure the VERIFY was really logged; an empty log would pass the search above without
  // proving anything.
  EXPECT_NE(printed.find("8020000008"), std::string::npos);  // the header is there
}

}  // namespace
}  // namespace tl::gsc
