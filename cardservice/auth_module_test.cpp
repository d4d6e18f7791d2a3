// Authentication through the real GSC-IS v2 module on the realistic
// simulated card: a PIN longer than the layer passes on never reaches the
// card as a VERIFY; a wrong PIN does, and is refused by the card.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "layer_fixture.h"
#include "tl/sim/gscv2_realistic.h"
#include "tl/test_support.h"

namespace tl::drxh {
namespace {

using testing::kReader;

class AuthRealModule : public testing::LayerTest {
 protected:
  DRXHCnxHandle StartAndConnect(const std::string& settings = "") {
    EXPECT_EQ(
        ::symlink(tl::testing::BuiltFile(TL_GSCV2_MODULE_PATH), root_.Path("lib/libtljvscv2.so").c_str()), 0);
    EXPECT_EQ(::symlink(tl::testing::BuiltFile(TL_CSP_LIBRARY_PATH), root_.Path("lib/libtlcsp.so").c_str()),
              0);
    registry_.models = {{"GSC", 0x01, tl::sim::RealisticGscServices(), true}};
    Start({testing::SimGsc()}, settings);
    tl::fakepcsc::AddReader(kReader);
    tl::fakepcsc::InsertCard(kReader, real_.card.sim);
    DRXHCnxHandle handle = DRXH_NO_CONNECTION;
    EXPECT_EQ(DRXHConnectEx(&handle, kReader, static_cast<uint32_t>(std::strlen(kReader)), 0, 1), 0);
    tl::fakepcsc::ClearLog();
    return handle;
  }
  // VERIFY commands with a PIN field that reached the card.
  static int Verifies() {
    int n = 0;
    for (const auto& command : tl::fakepcsc::Sent(kReader))
      n += command.size() > 5 && command[1] == 0x20 && command[4] != 0;
    return n;
  }
  static int32_t Login(DRXHCnxHandle handle, const std::string& pin) {
    return DRXHAuthenticate(handle, 4, 1, reinterpret_cast<const uint8_t*>(pin.data()),
                            static_cast<uint32_t>(pin.size()), 0);
  }
  tl::sim::RealisticGscCard real_ = tl::sim::MakeRealisticGscCard();
};

TEST_F(AuthRealModule, DRXHAuthenticate_OverlongPinNeverReachesTheCard) {
  const DRXHCnxHandle handle = StartAndConnect("\"DisablePINPolicyVerificationBeforePINCheck\"=dword:00000001\n");
  EXPECT_EQ(Login(handle, std::string(64, '2')), DRXH_PIN_INVALID_LENGTH);
  EXPECT_EQ(Verifies(), 0);
  // 63 bytes reach the card (reduced to its PIN field by the module).
  EXPECT_EQ(Login(handle, std::string(63, '2')), DRXH_BAD_AUTH);
  EXPECT_EQ(Verifies(), 1);
  int32_t tries = 0;
  EXPECT_EQ(DRXHPinVerifiedCheck(handle, 1, &tries), DRXH_NOT_AUTHENTICATED);
  EXPECT_EQ(Login(handle, "271828"), 0);
  EXPECT_EQ(Verifies(), 2);
  EXPECT_EQ(DRXHPinVerifiedCheck(handle, 1, &tries), 0);
}

}  // namespace
}  // namespace tl::drxh
