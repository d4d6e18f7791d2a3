/*
 * Checks the access rules of the simulated card at three levels: whole commands sent to a guarded
 * container, the rule number found for a parsed command, and the verdict on a rule under each
 * security state. The tests share a fixture that builds a card with a PIN and an RSA key and wraps
 * the command exchanges. PIN state lives in the access-control applet while the guarded commands
 * go to a container, so a test that changes the state must select the container again before
 * computing or updating.
 */
#include "tl/sim/gscv2_rules.h"

#include <memory>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "tl/sim/gscv2_pin.h"
#include "tl/sim/gscv2_rsa.h"

namespace tl::sim {
namespace {

const std::string kSelectAca = "00A4040007A0000000791000";
const std::string kSelectContainer = "00A4040007A0000000790100";

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The minimal card with the PIN and a 1024-bit key on object 01 00.
struct Rig {
  GscV2Card card = MakeGscV2Card();
  // The variadic call reads the key size as a size_t, so a plain int literal would have the wrong
  // type.
  std::shared_ptr<EVP_PKEY> key{EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}), EVP_PKEY_free};

  Rig() {
    (void)AddGscPin(card);
    AddRsaKey(*card.containers[0], 0x0100, key.get());
  }
  Bytes Send(const Bytes& command) { return card.sim->Transmit(command); }
  Bytes Send(const std::string& hex) { return Send(FromHex(hex)); }
  // Keeps the last two bytes, the status word; an answer shorter than that comes back whole, so a
  // mismatch shows it.
  Bytes Sw(const std::string& hex) {
    const Bytes answer = Send(hex);
    return answer.size() < 2 ? answer : Bytes(answer.end() - 2, answer.end());
  }
  // Sends 128 bytes because the block must be exactly as long as the 1024-bit modulus; the leading
  // 11 keeps its value below the modulus.
  std::string Compute() { return Hex(Sw("8042000080" + Hex(Bytes(128, 0x11)))); }
  // Leaves the access-control applet selected. A failed ASSERT here ends this helper, not the
  // calling test.
  void Verify() {
    ASSERT_EQ(Send(kSelectAca), FromHex("9000"));
    ASSERT_EQ(Send(Cat(FromHex("8020000008"), GscPinField(kGscTestPin))), FromHex("9000"));
  }
  void ExternalAuthenticate() {
    ASSERT_EQ(Send(kSelectAca), FromHex("9000"));
    Bytes challenge = Send("8084000008");
    ASSERT_EQ(challenge.size(), 10u);
    // Drops the status word from the 10-byte answer, leaving the 8-byte challenge to encrypt.
    challenge.resize(8);
    ASSERT_EQ(Send(Cat(FromHex("8082000008"), GscTdesEcb(kGscUnlockKey, challenge))), FromHex("9000"));
  }
};

TEST(EnforceAccessRules, ComputeAndUpdateFollowThePinState) {
  Rig rig;
  ASSERT_EQ(rig.Send(kSelectContainer).at(0), 0x61);
  // Not enforced: the container answers whatever the PIN state.
  EXPECT_EQ(rig.Compute(), "9000");

  EnforceAccessRules(rig.card);
  const auto expectGuarded = [&](const char* sw, const char* when) {
    // Selects on each call, since the steps between calls select the other applet or reset the
    // card.
    ASSERT_EQ(rig.Send(kSelectContainer).at(0), 0x61);
    EXPECT_EQ(rig.Compute(), sw) << when;
    EXPECT_EQ(Hex(rig.Sw("80580000030103 00")), sw) << when;        // tag buffer length
    EXPECT_EQ(Hex(rig.Sw("80580000030203 00")), sw) << when;        // value buffer length
    EXPECT_EQ(Hex(rig.Sw("8052000002 0102")), "9000") << when;      // reading stays free
  };
  expectGuarded("6982", "before VERIFY");
  rig.Verify();
  expectGuarded("9000", "after VERIFY");
  ASSERT_EQ(rig.Send(kSelectAca), FromHex("9000"));
  ASSERT_EQ(rig.Send("805A000000"), FromHex("9000"));
  expectGuarded("6982", "after LOGOUT");
  rig.Verify();
  rig.card.sim->Reset();
  expectGuarded("6982", "after a reset");
  // The unlock key's external authentication does not stand in for the PIN.
  rig.ExternalAuthenticate();
  expectGuarded("6982", "after external authentication");
}

TEST(GscCommandRule, MinimalTablesGiveEachCommandItsRule) {
  Rig rig;
  AcaApplet& aca = AcaOf(rig.card);
  const ContainerApplet& container = *rig.card.containers[0];
  const struct {
    const char* command;
    std::optional<uint8_t> rule;
  } cases[] = {
      {"8042000001 00", 0x02},        // compute
      {"8046000000", 0x02},           // generate
      {"8058000003 01 0300", 0x02},   // update, tag buffer
      {"8058000003 02 0300", 0x02},   // update, value buffer
      {"8058000003 03 0300", {}},     // no entry for kind 03
      {"8052000002 0102", 0x00},      // read, tag buffer
      {"8088000008 0000000000000000", {}},
  };
  for (const auto& c : cases) {
    const auto rule = GscCommandRule(aca, container, *Apdu::Parse(FromHex(c.command)));
    EXPECT_EQ(rule, c.rule) << c.command;
  }
  // A container the applet table does not name is not guarded.
  ContainerApplet other("c0200");
  // The object id matches the first container's, so the AID alone makes the lookup fail.
  other.SetAid(FromHex("A0000000790200"));
  other.AddObject(0x0100);
  EXPECT_EQ(GscCommandRule(aca, other, *Apdu::Parse(FromHex("8042000001 00"))), std::nullopt);
}

// Rule 04 has type 00 and two methods, so with the PIN alone one of two is admitted and it fails;
// rule 05 has type 03, where that one is enough.
TEST(GscRuleSatisfied, MethodsAgainstTheSecurityState) {
  // 00 always, 01 never, 02 PIN, 03 external auth, 04 both, 05 either
  // (type 03), 06 a plug-in; 07 is missing.
  const Bytes rules = FromHex(
      "A0 03 00 00 00  A0 03 01 01 00  A0 05 02 00 01 1E 00  A0 05 03 00 01 1D 00"
      " A0 07 04 00 02 1E 00 1D 00  A0 07 05 03 02 1E 00 1D 00  A0 05 06 00 01 05 00");
  enum State { kNone, kPin, kAuth, kBoth };
  const struct {
    uint8_t rule;
    bool none, pin, auth, both;
  } cases[] = {
      {0x00, true, true, true, true},     {0x01, false, false, false, false}, {0x02, false, true, false, true},
      {0x03, false, false, true, true},   {0x04, false, false, false, true},  {0x05, false, true, true, true},
      {0x06, false, false, false, false}, {0x07, false, false, false, false},
  };
  for (State state : {kNone, kPin, kAuth, kBoth}) {
    // A new card per state keeps one state's authentication out of the next.
    Rig rig;
    AcaApplet& aca = AcaOf(rig.card);
    aca.SetTable(kAcrStandardRules, rules);
    if (state == kPin || state == kBoth) rig.Verify();
    // For kBoth this selects the applet a second time, so the expected values also rely on that
    // SELECT keeping the PIN verified.
    if (state == kAuth || state == kBoth) rig.ExternalAuthenticate();
    for (const auto& c : cases) {
      const bool expected = state == kNone ? c.none : state == kPin ? c.pin : state == kAuth ? c.auth : c.both;
      EXPECT_EQ(GscRuleSatisfied(aca, c.rule), expected) << "rule " << int{c.rule} << " state " << state;
    }
  }
}

}  // namespace
}  // namespace tl::sim
