// End to end: PIN change and unblock through the built libdrxhat.so, real
// pcscd and vpcd, on the realistic simulated GSC-IS v2 card. Runs under
// testing/e2e's rig.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "layer_e2e_fixture.h"
#include "tl/sim/gscv2_pin.h"
#include "tlcryptotools.h"

namespace {

using Bytes = std::vector<uint8_t>;
using tl::drxh::testing::LayerE2e;

// Repeats the PIN change and the unblock on the exported functions, which the tests fetch by name
// through the fixture's Fn. Each test connects, carries out its PIN operation, proves the result
// by logging in with the new PIN, and disconnects.
Bytes Pin(const char* text) { return Bytes(text, text + std::strlen(text)); }

class PinE2e : public LayerE2e {
 protected:
  int32_t Login(const Bytes& pin) {
    // The type comes from the header's declaration, so a changed signature shows up when this is
    // compiled; the name in the string has to be kept in step by hand.
    return Fn<decltype(&DRXHLogin)>("DRXHLogin")(handle_, 1, pin.data(), static_cast<uint32_t>(pin.size()));
  }
  int32_t Logout() { return Fn<decltype(&DRXHLogout)>("DRXHLogout")(handle_, 1); }
  DRXHCnxHandle handle_ = DRXH_NO_CONNECTION;
};

TEST_F(PinE2e, DRXHPinSet_TheNewPinLogsIn) {
  ASSERT_EQ(Connect(&handle_), 0);
  const Bytes newPin = Pin("161803");
  const Bytes& oldPin = tl::sim::kGscTestPin;
  ASSERT_EQ(Fn<decltype(&DRXHPinSet)>("DRXHPinSet")(handle_, 1, oldPin.data(), static_cast<uint32_t>(oldPin.size()),
                                                    newPin.data(), static_cast<uint32_t>(newPin.size()), 0),
            0);
  EXPECT_EQ(Login(newPin), 0);
  EXPECT_EQ(Logout(), 0);
  EXPECT_EQ(Login(oldPin), DRXH_BAD_AUTH);
  EXPECT_EQ(Fn<decltype(&DRXHDisconnect)>("DRXHDisconnect")(handle_), 0);
}

TEST_F(PinE2e, DRXHPinUnlock_ABlockedPinIsUnblockedWithTheUnlockKey) {
  ASSERT_EQ(Connect(&handle_), 0);
  int32_t rc = 0;
  // Four tries at most, so that a card that does not block fails the check below rather than
  // looping.
  for (int i = 0; i < 4 && rc != DRXH_CARD_LOCKED; ++i) rc = Login(Pin("000000"));
  ASSERT_EQ(rc, DRXH_CARD_LOCKED);
  uint8_t challenge[8];
  uint32_t length = sizeof challenge;
  ASSERT_EQ(Fn<decltype(&DRXHUnlockGetChallenge)>("DRXHUnlockGetChallenge")(handle_, 1, challenge, &length), 0);
  ASSERT_EQ(length, 8u);
  uint8_t response[8];
  int size = sizeof response;
  // Encrypts the one challenge block under the unlock key; the result goes to DRXHPinUnlock
  // together with the new PIN.
  ASSERT_EQ(tliDES3Ecb(challenge, 8, tl::sim::kGscUnlockKey.data(), TLI_DES_KEY_TDEA2, TLI_DES_ENCRYPT, 0, response,
                       &size),
            TLI_OK);
  const Bytes newPin = Pin("141421");
  ASSERT_EQ(Fn<decltype(&DRXHPinUnlock)>("DRXHPinUnlock")(handle_, 1, response, sizeof response, newPin.data(),
                                                          static_cast<uint32_t>(newPin.size())),
            0);
  EXPECT_EQ(Logout(), 0);
  EXPECT_EQ(Login(newPin), 0);
  EXPECT_EQ(Fn<decltype(&DRXHDisconnect)>("DRXHDisconnect")(handle_), 0);
}

}  // namespace
