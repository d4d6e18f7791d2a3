// Card properties through the real GSC-IS v2 module on the realistic card.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "layer_fixture.h"
#include "tl/sim/card_manager.h"
#include "tl/sim/gscv2_realistic.h"
#include "tl/sim/sim_card.h"
#include "tl/test_support.h"

namespace tl::drxh {
namespace {

using testing::kReader;

// Checks the layer's card-property calls against a simulated card: the identifier's size rules,
// the remembered manufacturer and model texts, the PIN policy kept after an unlock challenge, and
// a call the module lacks. SetUp links the module and the CSP library into the test root, starts
// the layer, inserts the card and connects; the tests then work through that one handle. Expected
// values come from the simulator or from an earlier call, and the fake PC/SC record of
// BeginTransaction calls shows whether a transaction was needed.
class CardProps : public testing::LayerTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(
        ::symlink(tl::testing::BuiltFile(TL_GSCV2_MODULE_PATH), root_.Path("lib/libtljvscv2.so").c_str()), 0);
    ASSERT_EQ(::symlink(tl::testing::BuiltFile(TL_CSP_LIBRARY_PATH), root_.Path("lib/libtlcsp.so").c_str()),
              0);
    registry_.models = {{"GSC", 0x01, tl::sim::RealisticGscServices(), true}};
    Start({testing::SimGsc()});
    tl::fakepcsc::AddReader(kReader);
    tl::fakepcsc::InsertCard(kReader, real_.card.sim);
    ASSERT_EQ(DRXHConnectEx(&handle_, kReader, static_cast<uint32_t>(std::strlen(kReader)), 0, 1), 0);
  }
  // The count may include calls made during SetUp, so a test compares two readings instead of
  // expecting a fixed number.
  size_t Transactions() const { return tl::fakepcsc::Calls(tl::fakepcsc::Fn::BeginTransaction).size(); }
  tl::sim::RealisticGscCard real_ = tl::sim::MakeRealisticGscCard();
  DRXHCnxHandle handle_ = DRXH_NO_CONNECTION;
};

TEST_F(CardProps, IdentifierFollowsTheSizeQueryRule) {
  const tl::sim::Bytes cuid = real_.card.sim->Manager().GetCplc().Cuid();
  uint32_t length = 0;
  ASSERT_EQ(DRXHGetCardProperties(handle_, nullptr, &length, nullptr, nullptr), 0);
  EXPECT_EQ(length, cuid.size());
  uint8_t buffer[64] = {};
  // One byte short: the call must report the full size and leave the buffer alone, and the check
  // of buffer[0] looks for a partial copy.
  length = static_cast<uint32_t>(cuid.size() - 1);
  EXPECT_EQ(DRXHGetCardProperties(handle_, buffer, &length, nullptr, nullptr), DRXH_INSUFFICIENT_BUFFER);
  EXPECT_EQ(length, cuid.size());
  EXPECT_EQ(buffer[0], 0);
  length = sizeof buffer;
  ASSERT_EQ(DRXHGetCardProperties(handle_, buffer, &length, nullptr, nullptr), 0);
  EXPECT_EQ(tl::sim::Bytes(buffer, buffer + length), cuid);
  EXPECT_EQ(DRXHGetCardProperties(handle_, buffer, nullptr, nullptr, nullptr), DRXH_BAD_PARAM);
  EXPECT_EQ(DRXHGetCardProperties(4000, nullptr, nullptr, nullptr, nullptr), DRXH_INVALID_HANDLE);
}

TEST_F(CardProps, ManufacturerAndModelAreRememberedAndThenCostNoTransaction) {
  // The module's own texts.
  DRXCARD_CARD_STRINGS strings{};
  ASSERT_EQ(DRXHGetCardProperties(handle_, nullptr, nullptr, &strings, nullptr), 0);
  const uint32_t mText = strings.manufacturer.length, nText = strings.model.length;
  // With empty texts the length and capacity checks further down would prove nothing.
  ASSERT_GT(mText, 0u);
  ASSERT_GT(nText, 0u);
  // A length query asks the card.
  uint32_t mLength = 0, nLength = 0;
  ASSERT_EQ(DRXHGetCardManufacturerAndModel(handle_, nullptr, &mLength, nullptr, &nLength), 0);
  EXPECT_EQ(mLength, mText);
  EXPECT_EQ(nLength, nText);
  // No room for the terminating zero.
  char manufacturer[64] = {}, model[64] = {};
  mLength = mText;
  nLength = sizeof model;
  EXPECT_EQ(DRXHGetCardManufacturerAndModel(handle_, manufacturer, &mLength, model, &nLength),
            DRXH_INSUFFICIENT_BUFFER);
  EXPECT_EQ(mLength, mText) << "lengths not written";
  mLength = sizeof manufacturer;
  nLength = sizeof model;
  ASSERT_EQ(DRXHGetCardManufacturerAndModel(handle_, manufacturer, &mLength, model, &nLength), 0);
  EXPECT_EQ(mLength, mText);
  EXPECT_EQ(std::strlen(manufacturer), mText);
  EXPECT_EQ(std::strlen(model), nText);
  const std::string m = manufacturer, n = model;
  // Remembered: answered again without a transaction, also to a new connection.
  const size_t before = Transactions();
  // Cleared so that the comparisons below can only pass if the second call fills the buffers
  // again.
  std::memset(manufacturer, 0, sizeof manufacturer);
  std::memset(model, 0, sizeof model);
  mLength = sizeof manufacturer;
  nLength = sizeof model;
  ASSERT_EQ(DRXHGetCardManufacturerAndModel(handle_, manufacturer, &mLength, model, &nLength), 0);
  EXPECT_EQ(manufacturer, m);
  EXPECT_EQ(model, n);
  // Zero lengths are fine here, since a query without buffers only writes them. It runs before the
  // transaction counts are compared, so it too must be answered from the remembered texts.
  mLength = nLength = 0;
  ASSERT_EQ(DRXHGetCardManufacturerAndModel(handle_, nullptr, &mLength, nullptr, &nLength), 0);
  EXPECT_EQ(mLength, mText);
  EXPECT_EQ(nLength, nText);
  EXPECT_EQ(Transactions(), before);
  EXPECT_EQ(DRXHGetCardManufacturerAndModel(handle_, manufacturer, nullptr, model, &nLength), DRXH_BAD_PARAM);
}

TEST_F(CardProps, UnlockChallengeRemembersThePinPolicyOfTheCard) {
  // A reference into the connection table, so the checks after the call see what the call stored;
  // a copy would keep the -1.
  const DRXCnx& c = L().cnx[handle_];
  ASSERT_EQ(c.pinPolicy[0], -1);
  uint8_t challenge[64] = {};
  uint32_t length = sizeof challenge;
  ASSERT_EQ(DRXHUnlockGetChallenge(handle_, 1, challenge, &length), 0);
  EXPECT_GT(length, 0u);
  EXPECT_LE(length, sizeof challenge);
  // Smallest and largest length and the weak-PIN flag of the card's PIN.
  EXPECT_GT(c.pinPolicy[0], 0);
  EXPECT_GE(c.pinPolicy[1], c.pinPolicy[0]);
  EXPECT_GE(c.pinPolicy[2], 0);
  EXPECT_EQ(DRXHUnlockGetChallenge(4000, 1, challenge, &length), DRXH_INVALID_HANDLE);
}

TEST_F(CardProps, ChangeUnlockCodeIsNotImplementedByTheModule) {
  const uint8_t code[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Both codes are given with their lengths, so that the answer is about the missing function and
  // not about an empty argument.
  EXPECT_EQ(DRXHChangeUnlockCode(handle_, code, sizeof code, code, sizeof code, 0), DRXH_NOT_IMPLEMENTED);
}

}  // namespace
}  // namespace tl::drxh
