/*
 * Sends raw command bytes to a simulated GSC-IS v2 card and compares the answers, status word
 * included, with fixed hex. Each test builds its own card, selects the access control applet and
 * then runs a chain of commands whose answers depend on the state left by earlier ones, so the
 * steps can't be reordered freely. Where a starting state would take many commands, the test sets
 * it directly, through the PIN counter or the session state. The last test looks at the printed
 * log instead of the answers.
 */
#include "tl/sim/gscv2_pin.h"

#include <gtest/gtest.h>

#include "tl/pin_in_logs.h"

namespace tl::sim {
namespace {

Bytes Send(GscV2Card& card, const Bytes& command) { return card.sim->Transmit(command); }
Bytes Send(GscV2Card& card, const std::string& hex) { return Send(card, FromHex(hex)); }

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::string kSelectAca = "00A4040007A0000000791000";
const std::string kSelectSm = "00A4040007A0000000790300";

TEST(GscPin_Verify, TriesBlockingAndState) {
  GscV2Card card = MakeGscV2Card();
  GscPin& pin = AddGscPin(card);
  ASSERT_EQ(Send(card, kSelectAca), FromHex("9000"));
  const Bytes good = Cat(FromHex("8020000008"), GscPinField(kGscTestPin));
  const Bytes bad = Cat(FromHex("8020000008"), GscPinField(FromHex("303030")));
  // A null command stands for a VERIFY without data, which asks for the state and uses up no try:
  // after the first bad PIN it repeats 63C2. The good PIN restores the full count, so the next bad
  // one answers 63C2 again and not 63C1. The third bad one in a row blocks, and from then on even
  // the good PIN gets 6983.
  const struct {
    const Bytes* command;
    const char* answer;
  } steps[] = {
      {&bad, "63C2"}, {nullptr, "63C2"}, {&good, "9000"}, {nullptr, "9000"}, {&bad, "63C2"},
      {&bad, "63C1"}, {&bad, "6983"},    {nullptr, "6983"}, {&good, "6983"},
  };
  for (const auto& s : steps) {
    const Bytes command = s.command != nullptr ? *s.command : FromHex("8020000000");
    EXPECT_EQ(Send(card, command), FromHex(s.answer)) << Hex(command);
  }
  EXPECT_TRUE(pin.Counter().Blocked());
  // The filler changes nothing and counts no try.
  EXPECT_EQ(Send(card, Bytes(13, 0xFF)), FromHex("6E00"));
}

TEST(GscPin_Unblock, ExternalAuthenticationThenReset) {
  GscV2Card card = MakeGscV2Card();
  GscPin& pin = AddGscPin(card);
  pin.Counter().Block();
  ASSERT_EQ(Send(card, kSelectAca), FromHex("9000"));
  const Bytes reset = Cat(FromHex("802C020008"), GscPinField(kGscNewPin));
  EXPECT_EQ(Send(card, reset), FromHex("6982"));
  Bytes challenge = Send(card, "8084000008");
  // Eight challenge bytes plus the two status bytes, which the resize below cuts off before the
  // challenge is encrypted.
  ASSERT_EQ(challenge.size(), 10u);
  challenge.resize(8);
  EXPECT_EQ(Send(card, Cat(FromHex("8082000008"), GscTdesEcb(FromHex("00112233445566778899AABBCCDDEEFF"), challenge))),
            FromHex("6300"));
  // A new challenge is fetched, so the second attempt doesn't depend on whether the failed one
  // left the first challenge usable.
  challenge = Send(card, "8084000008");
  challenge.resize(8);
  EXPECT_EQ(Send(card, Cat(FromHex("8082000008"), GscTdesEcb(kGscUnlockKey, challenge))), FromHex("9000"));
  EXPECT_EQ(Send(card, reset), FromHex("9000"));
  EXPECT_EQ(Send(card, Cat(FromHex("8020000008"), GscPinField(kGscNewPin))), FromHex("9000"));
  // After this command the state query answers 63C3: the PIN no longer counts as verified, and the
  // reset has left all three tries available.
  EXPECT_EQ(Send(card, "805A000000"), FromHex("9000"));
  EXPECT_EQ(Send(card, "8020000000"), FromHex("63C3"));
}


TEST(GscSecureMessaging_Session, MacCheckedAndStaleChainRefused) {
  GscV2Card card = MakeGscV2Card();
  GscSecureMessaging& sm = AddGscSecureMessaging(card);
  // This handle refers to the card's live session, so values written through it steer the card and
  // the card's own updates show up in it.
  auto state = sm.State();
  // A plain VERIFY is refused while the rules ask for secure messaging.
  ASSERT_EQ(Send(card, kSelectAca), FromHex("9000"));
  EXPECT_EQ(Send(card, Cat(FromHex("8020000008"), GscPinField(kGscTestPin))), FromHex("6982"));
  EXPECT_FALSE(GscPinOf(card).Verified());

  // Session state set directly (the key exchange is covered by the module's
  // tests): MAC only.
  state->open = true;
  state->keyReference = 0x01;
  state->level = 0x01;
  state->macKey = FromHex("0123456789ABCDEFFEDCBA9876543210");
  state->encKey = FromHex("00000000000000000000000000000000");
  state->chain = Bytes(8, 0);
  const Bytes field = GscPinField(kGscTestPin);
  // Builds a VERIFY whose length byte 10 covers the 8-byte PIN field and an 8-byte MAC. The 13
  // bytes of header and field are padded with 80 00 00 to 16, encrypted in CBC mode with the
  // chaining value as the start block, and the last cipher block becomes the MAC.
  auto command = [&](const Bytes& chain) {
    const Bytes head = Cat(FromHex("8420000010"), field);
    const Bytes cbc = GscTdesCbc(state->macKey, chain, Cat(head, FromHex("800000")));
    return Cat(head, Bytes(cbc.end() - 8, cbc.end()));
  };
  Bytes wrongMac = command(Bytes(8, 0));
  wrongMac.back() ^= 0x01;
  EXPECT_EQ(Send(card, wrongMac), FromHex("6982"));
  // Built from the same zero chaining value as the refused command, so its success also shows that
  // a wrong MAC neither moves the chain nor ends the session.
  const Bytes first = command(Bytes(8, 0));
  EXPECT_EQ(Send(card, first), FromHex("9000"));
  EXPECT_EQ(state->chain, Bytes(first.end() - 8, first.end()));
  // The same chaining value again: stale.
  EXPECT_EQ(Send(card, first), FromHex("6982"));
  EXPECT_EQ(Send(card, command(state->chain)), FromHex("9000"));

  // Properties report the open session.
  ASSERT_EQ(Send(card, kSelectSm), FromHex("9000"));
  EXPECT_EQ(Send(card, "8056400000"), FromHex("3D03000101 3E07A0000000790301 9000"));
  // A card reset ends it.
  card.sim->Reset();
  EXPECT_FALSE(state->open);
}

TEST(GscSecureMessaging_Log, SecretsRedacted) {
  GscV2Card card = MakeGscV2Card();
  AddGscPin(card);
  ASSERT_EQ(Send(card, kSelectAca), FromHex("9000"));
  (void)Send(card, Cat(FromHex("8020000008"), GscPinField(kGscTestPin)));
  (void)Send(card, Cat(FromHex("8024010010"), Cat(GscPinField(kGscTestPin), GscPinField(kGscNewPin))));
  const std::string printed = FormatLog(card.sim->Log());
  for (const Bytes& secret : {kGscTestPin, kGscNewPin}) {
    // The search covers the PIN as bare digits and as the padded field that travels in the
    // command.
    const tl::testing::PinForms pin = {std::string(secret.begin(), secret.end()), GscPinField(secret)};
    EXPECT_EQ(tl::testing::FindPinInLog(printed, tl::testing::LogForm::kApduLog, pin, "the APDU log"), "");
  }
}

}  // namespace
}  // namespace tl::sim
