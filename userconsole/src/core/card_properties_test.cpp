/*
 * Checks TLCardProperties through a connected session on the fake DRXH layer. Each test fills the
 * fake card, calls a property method and compares the code and the text. Besides good values, the
 * tests cover which failures clear the caller's string and which leave it alone, so strings often
 * start with a marker such as "old" or "kept". The user name table also checks what is written
 * back to the card.
 */
#include "card_properties.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "card_management.h"
#include "tl/drxh_fake.h"

namespace {

using tl::drxhfake::Bytes;
using tl::drxhfake::Fake;

class PropertiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reset comes before Connect, so that answers scripted by an earlier test cannot reach this
    // connection.
    Fake().Reset();
    ASSERT_EQ(session_.Connect(), DRXH_OK);
  }
  // Some tests disconnect on their own; a second Disconnect on a closed session sends nothing.
  void TearDown() override { (void)session_.Disconnect(); }

  TLCardManagement session_{QStringLiteral("Sim Reader 0")};
  // Declared after session_ because it keeps a reference to it: members are built in this order
  // and destroyed in reverse.
  TLCardProperties properties_{session_};
};

TEST_F(PropertiesTest, IsPIVCard_IsCACCard_AnswersAndClosedSession) {
  Fake().card().piv = 1;
  EXPECT_TRUE(properties_.IsPIVCard());
  EXPECT_FALSE(properties_.IsCACCard());
  Fake().Answer("DRXHIsPIVCard", {DRXH_ERROR});
  EXPECT_FALSE(properties_.IsPIVCard());
  (void)session_.Disconnect();
  // Set after the disconnect, so the false answers below come from the closed session and not from
  // the card.
  Fake().card().cac = 1;
  EXPECT_FALSE(properties_.IsPIVCard());
  EXPECT_FALSE(properties_.IsCACCard());
}

TEST_F(PropertiesTest, GetSerialNumber_GetCardATR_UpperCaseHex) {
  Fake().card().cuid = {0x0A, 0x1B};
  Fake().card().atr = {0x3B, 0x8F};
  QString serial = "old", atr = "old";
  EXPECT_EQ(properties_.GetSerialNumber(serial), DRXH_OK);
  EXPECT_EQ(serial, "0A1B");
  EXPECT_EQ(properties_.GetCardATR(atr), DRXH_OK);
  EXPECT_EQ(atr, "3B8F");
  EXPECT_EQ(Fake().Calls().back(), "DRXHGetATR Sim Reader 0");

  Fake().card().cuid.clear();
  EXPECT_EQ(properties_.GetSerialNumber(serial), DRXH_OK);
  EXPECT_TRUE(serial.isEmpty());
  // kPass lets the size query reach the fake card and the second code fails the read that follows.
  // The serial must then be empty, not half read.
  Fake().Answer("DRXHGetCardProperties", {tl::drxhfake::kPass, DRXH_REMOVED_CARD});
  Fake().card().cuid = {0x0A};
  EXPECT_EQ(properties_.GetSerialNumber(serial), DRXH_REMOVED_CARD);
  EXPECT_TRUE(serial.isEmpty());
  Fake().Answer("DRXHGetATR", {DRXH_CARD_STATE_EMPTY});
  EXPECT_EQ(properties_.GetCardATR(atr), DRXH_CARD_STATE_EMPTY);
  EXPECT_TRUE(atr.isEmpty());

  (void)session_.Disconnect();
  // The connection is tested before the text is cleared, so the marker survives on a closed
  // session.
  serial = "kept";
  EXPECT_EQ(properties_.GetSerialNumber(serial), DRXH_ERROR);
  EXPECT_EQ(serial, "kept");
  EXPECT_EQ(properties_.GetCardATR(atr), DRXH_OK);  // needs no connection
  EXPECT_EQ(atr, "3B8F");
}

TEST_F(PropertiesTest, GetManufacturerAndModel_RoomForTheTerminator) {
  Fake().card().manufacturer = "Quenhold";
  Fake().card().model = "PIV 2";
  QString manufacturer = "x", model = "y";
  EXPECT_EQ(properties_.GetManufacturerAndModel(manufacturer, model), DRXH_OK);
  EXPECT_EQ(manufacturer, "Quenhold");
  EXPECT_EQ(model, "PIV 2");

  // A card without a registry key: 0 and nothing written.
  Fake().card().manufacturer.reset();
  Fake().card().model.reset();
  EXPECT_EQ(properties_.GetManufacturerAndModel(manufacturer, model), DRXH_OK);
  EXPECT_TRUE(manufacturer.isEmpty());
  EXPECT_TRUE(model.isEmpty());

  manufacturer = "x";
  // The scripted code hits the first call, the length query, so neither text has been touched yet.
  Fake().Answer("DRXHGetCardManufacturerAndModel", {DRXH_INVALID_HANDLE});
  EXPECT_EQ(properties_.GetManufacturerAndModel(manufacturer, model), DRXH_INVALID_HANDLE);
  EXPECT_EQ(manufacturer, "x");
  (void)session_.Disconnect();
  EXPECT_EQ(properties_.GetManufacturerAndModel(manufacturer, model), DRXH_ERROR);
  EXPECT_EQ(manufacturer, "x");
}

// Copies the characters without a terminator, so the code under test must supply the closing zero
// itself.
Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The ids and attribute text of both credentials, the name expected, and the writes expected, each
// as id/attribute=text.
struct UserNameCase {
  const char* name;
  std::vector<uint32_t> valueCredentials;  // type 28
  std::string value;                       // its attribute 200
  std::vector<uint32_t> copyCredentials;   // type 35
  std::string copy;                        // its attribute 201
  std::string expected;
  std::vector<std::string> updates;
};

class UserName : public PropertiesTest, public ::testing::WithParamInterface<UserNameCase> {};

TEST_P(UserName, GetUserName_ValueThenCopyBroughtInLine) {
  auto& card = Fake().card();
  card.credentials[{1, 28}] = GetParam().valueCredentials;
  card.credentials[{1, 35}] = GetParam().copyCredentials;
  for (uint32_t id : GetParam().valueCredentials) card.attributes[{id, 200}] = Text(GetParam().value);
  for (uint32_t id : GetParam().copyCredentials) card.attributes[{id, 201}] = Text(GetParam().copy);
  QString name;
  EXPECT_EQ(properties_.GetUserName(name), DRXH_OK);
  EXPECT_EQ(name.toStdString(), GetParam().expected);
  EXPECT_EQ(card.updates, GetParam().updates);
}

// An empty value falls back to the copy. In value_differs "Bob" wins, and attribute 201 of
// credential 12 is rewritten. Equal names cause no write, and neither does an empty copy, since
// GetUserName stops at its zero length.
INSTANTIATE_TEST_SUITE_P(
    Cards, UserName,
    ::testing::Values(UserNameCase{"value_empty", {11}, "", {12}, "Ann Tester", "Ann Tester", {}},
                      UserNameCase{"value_differs", {11}, "Bob", {12}, "Ann Tester", "Bob", {"12/201=Bob"}},
                      UserNameCase{"both_equal", {11}, "Ann", {12}, "Ann", "Ann", {}},
                      UserNameCase{"no_copy", {11}, "Ann", {}, "", "Ann", {}},
                      UserNameCase{"no_value", {}, "", {12}, "Ann", "Ann", {}},
                      UserNameCase{"copy_empty", {11}, "Ann", {12}, "", "Ann", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PropertiesTest, GetUserName_FailuresOfTheCopy) {
  auto& card = Fake().card();
  card.credentials[{1, 35}] = {12};
  QString name = "kept";
  // The type 28 lookup passes and finds nothing; the type 35 lookup then fails, so its code is
  // returned and the name stays.
  Fake().Answer("DRXHListCredentials", {tl::drxhfake::kPass, DRXH_REMOVED_CARD});
  EXPECT_EQ(properties_.GetUserName(name), DRXH_REMOVED_CARD);
  EXPECT_EQ(name, "kept");
  // Both scripted answers are used up, so credential 12 is found this time and the failure comes
  // from reading its attribute.
  EXPECT_EQ(properties_.GetUserName(name), DRXH_INVALID_ID);  // no attribute 201
  (void)session_.Disconnect();
  EXPECT_EQ(properties_.GetUserName(name), DRXH_ERROR);
}

}  // namespace
