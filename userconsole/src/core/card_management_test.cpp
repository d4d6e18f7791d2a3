/*
 * Runs TLCardManagement against a fake of the DRXH layer and checks both the codes it returns and
 * the calls that reach the layer. A test sets the fake card's state through card() or scripts the
 * results of a named function with Answer(), drives the session, then reads Calls() or Count().
 * Where the session must refuse an operation on its own, the call list stays empty or the count
 * does not grow. The fake is shared, so the fixture resets it before each test, while the session
 * is a new object every time.
 */
#include "card_management.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tl/drxh_fake.h"

namespace {

using tl::drxhfake::Fake;

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a real
    // layer when the fake is not linked in.
    ASSERT_TRUE(tl::drxhfake::FakeIsLinked());
    Fake().Reset();
  }
  TLCardManagement session_{QStringLiteral("Sim Reader 0")};
};

// Connect does not count its callers: useCount stays 1 after the second call, so the first
// Disconnect really closes the connection.
TEST_F(SessionTest, Connect_TwiceThenOneDisconnectCloses) {
  ASSERT_EQ(session_.Connect(), DRXH_OK);
  EXPECT_EQ(session_.Connect(), DRXH_OK);  // already connected: nothing called
  EXPECT_EQ(Fake().Count("DRXHConnect"), 1u);
  EXPECT_EQ(Fake().Calls().front(), "DRXHConnect Sim Reader 0");
  EXPECT_EQ(session_.useCount(), 1);
  EXPECT_EQ(session_.Disconnect(), DRXH_OK);
  EXPECT_EQ(Fake().card().openConnections, 0);
  EXPECT_EQ(session_.handle(), DRXH_NO_CONNECTION);
  EXPECT_FALSE(session_.isConnected());
  EXPECT_EQ(session_.Disconnect(), DRXH_OK);  // closed: nothing called
  EXPECT_EQ(Fake().Count("DRXHDisconnect"), 1u);
}

TEST_F(SessionTest, Connect_FailureLeavesNoConnection) {
  Fake().Answer("DRXHConnect", {DRXH_CARD_STATE_EMPTY});
  EXPECT_EQ(session_.Connect(), DRXH_CARD_STATE_EMPTY);
  EXPECT_EQ(session_.handle(), DRXH_NO_CONNECTION);
  EXPECT_FALSE(session_.isConnected());
  EXPECT_EQ(session_.useCount(), 0);
  EXPECT_EQ(session_.Login("123456"), DRXH_ERROR);
  EXPECT_EQ(session_.Disconnect(), DRXH_OK);
  EXPECT_EQ(Fake().Count("DRXHDisconnect"), 0u);
}

// The layer answers DRXH_ERROR with the connection made when a PIN-pad
// reader's clock cannot be set: the session closes that connection.
TEST_F(SessionTest, Connect_FailureWithHandleWrittenDisconnectsIt) {
  // The fake writes handle 41 although the call fails. The session must pass that handle to
  // DRXHDisconnect before forgetting it, or the connection would stay open with no one holding its
  // handle.
  Fake().card().handleOnFailure = 41;
  Fake().Answer("DRXHConnect", {DRXH_ERROR});
  EXPECT_EQ(session_.Connect(), DRXH_ERROR);
  EXPECT_EQ(session_.handle(), DRXH_NO_CONNECTION);
  EXPECT_FALSE(session_.isConnected());
  EXPECT_EQ(Fake().Calls(), (std::vector<std::string>{"DRXHConnect Sim Reader 0", "DRXHDisconnect 41"}));
  EXPECT_EQ(Fake().card().openConnections, 0);
}

TEST_F(SessionTest, Connect_EmptyReaderNameSendsNone) {
  TLCardManagement unbound;
  ASSERT_EQ(unbound.Connect(), DRXH_OK);
  EXPECT_EQ(Fake().Calls().front(), "DRXHConnect <none>");
  EXPECT_EQ(unbound.Disconnect(), DRXH_OK);
}

// The current name changes nothing. Another name drops the handle and the card data, yet the PIN
// try count survives, just as it does in TLCard::Reset.
TEST_F(SessionTest, SetReader_SameNameKeepsOtherNameForgets) {
  ASSERT_EQ(session_.Connect(), DRXH_OK);
  session_.card().serialNumber = "0A1B";
  const DRXHCnxHandle handle = session_.handle();
  session_.setReader(QStringLiteral("Sim Reader 0"));
  EXPECT_EQ(session_.handle(), handle);
  EXPECT_EQ(session_.card().serialNumber, "0A1B");
  EXPECT_TRUE(session_.isConnected());
  session_.card().pinTries = 2;
  // The old handle is given up without a DRXHDisconnect, so a caller that wants the connection
  // closed has to disconnect before it switches readers.
  session_.setReader(QStringLiteral("Sim Reader 1"));
  EXPECT_EQ(session_.handle(), DRXH_NO_CONNECTION);
  EXPECT_FALSE(session_.isConnected());
  EXPECT_TRUE(session_.card().serialNumber.isEmpty());
  EXPECT_EQ(session_.card().pinTries, 2);
  EXPECT_EQ(session_.reader(), "Sim Reader 1");
  EXPECT_EQ(Fake().Count("DRXHDisconnect"), 0u);
  Fake().card().openConnections = 0;  // the forgotten connection
}

struct PinStatusCase {
  int32_t code;
  int status;
};

class PinStatusMap : public SessionTest, public ::testing::WithParamInterface<PinStatusCase> {};

TEST_P(PinStatusMap, GetPINStatus_MapsTheLayersAnswer) {
  ASSERT_EQ(session_.Connect(), DRXH_OK);
  Fake().Answer("DRXHPinVerifiedCheck", {GetParam().code});
  int tries = 9;
  EXPECT_EQ(session_.GetPINStatus(&tries), GetParam().status);
  (void)session_.Disconnect();
}

// DRXH_CANCELLED and DRXH_ERROR share kPinOtherError, so a caller cannot tell a cancelled check
// from a failed one by the status.
INSTANTIATE_TEST_SUITE_P(Codes, PinStatusMap,
                         ::testing::Values(PinStatusCase{DRXH_OK, kPinVerified},
                                           PinStatusCase{DRXH_NOT_INITIALIZED, kPinNotInitialized},
                                           PinStatusCase{DRXH_CARD_LOCKED, kPinLocked},
                                           PinStatusCase{DRXH_NOT_AUTHENTICATED, kPinLoginNeeded},
                                           PinStatusCase{DRXH_INVALID_ID, kPinInvalidId},
                                           PinStatusCase{DRXH_CANCELLED, kPinOtherError},
                                           PinStatusCase{DRXH_ERROR, kPinOtherError}));

TEST_F(SessionTest, GetPINStatus_TriesFromTheLayerOrUntouchedWhenClosed) {
  // 9 is a marker: finding it again after the first call shows that a closed session does not
  // write through the pointer.
  int tries = 9;
  EXPECT_EQ(session_.GetPINStatus(&tries), kPinOtherError);
  EXPECT_EQ(tries, 9);
  EXPECT_TRUE(Fake().Calls().empty());
  ASSERT_EQ(session_.Connect(), DRXH_OK);
  Fake().card().pinTries = 3;
  EXPECT_EQ(session_.GetPINStatus(&tries), kPinLoginNeeded);
  EXPECT_EQ(tries, 3);
  (void)session_.Disconnect();
}

// A PIN not verified with no try left is locked, whatever code said so; a
// failed login that the layer answered locked is locked too.
TEST_F(SessionTest, GetPINStatus_NoTryLeftIsLockedOnLastTry) {
  ASSERT_EQ(session_.Connect(), DRXH_OK);
  // No locked code is scripted here; the count of 0 alone makes the status kPinLocked instead of
  // kPinLoginNeeded.
  Fake().card().pinTries = 0;
  int tries = 9;
  EXPECT_EQ(session_.GetPINStatus(&tries), kPinLocked);
  EXPECT_EQ(tries, 0);
  Fake().card().pinTries = 1;
  EXPECT_EQ(session_.PinStatusAfterFailure(DRXH_BAD_AUTH, &tries), kPinLoginNeeded);
  EXPECT_EQ(tries, 1);
  // The fake card still has one try, but the locked code wins and the count is set to 0 to agree
  // with it.
  EXPECT_EQ(session_.PinStatusAfterFailure(DRXH_CARD_LOCKED, &tries), kPinLocked);
  EXPECT_EQ(tries, 0);
  (void)session_.Disconnect();
}

TEST_F(SessionTest, Login_SendsAsciiBytesRefusesOthers) {
  EXPECT_EQ(session_.Login("123456"), DRXH_ERROR);
  EXPECT_TRUE(Fake().Calls().empty());
  ASSERT_EQ(session_.Connect(), DRXH_OK);
  EXPECT_EQ(session_.Login("123456"), DRXH_OK);
  EXPECT_EQ(Fake().card().lastPin, "123456");
  Fake().card().lastPin.clear();
  // The last character is an accented e, outside ASCII. The PIN is refused before the layer sees
  // it, so the DRXHLogin count below stays at 1 from the good login.
  EXPECT_EQ(session_.Login(QString::fromUtf8("12345\xC3\xA9")), DRXH_BAD_PARAM);
  EXPECT_EQ(session_.ChangePIN("123456", QString::fromUtf8("65432\xE2\x82\xAC")), DRXH_BAD_PARAM);
  EXPECT_EQ(Fake().Count("DRXHLogin"), 1u);
  EXPECT_EQ(Fake().Count("DRXHPinSet"), 0u);
  EXPECT_EQ(session_.ChangePIN("123456", "654321"), DRXH_OK);
  EXPECT_EQ(Fake().card().lastPin, "123456|654321");
  // The dialog variants call the layer without any PIN, so the fake records its marker for an
  // absent one, twice for a change.
  EXPECT_EQ(session_.LoginDialog(), DRXH_OK);
  EXPECT_EQ(Fake().card().lastPin, "<none>");
  EXPECT_EQ(session_.ChangePINDialog(), DRXH_OK);
  EXPECT_EQ(Fake().card().lastPin, "<none>|<none>");
  Fake().Answer("DRXHLogout", {DRXH_INVALID_HANDLE});
  EXPECT_EQ(session_.Logout(), DRXH_INVALID_HANDLE);
  (void)session_.Disconnect();
}

TEST_F(SessionTest, UnlockPIN_SixteenHexDigitsOnly) {
  ASSERT_EQ(session_.Connect(), DRXH_OK);
  EXPECT_EQ(session_.UnlockPIN("0102030405060708", "654321"), DRXH_OK);
  EXPECT_EQ(Fake().card().lastPin, "0102030405060708|654321");
  // In turn: 15 digits, 17 digits, 16 characters ending in a Z that is no hex digit, and 8 digits.
  // Each is refused before the call, so the count below stays at 1 from the good code.
  for (const char* code : {"010203040506070", "01020304050607080", "010203040506070Z", "12345678"}) {
    EXPECT_EQ(session_.UnlockPIN(code, "654321"), DRXH_BAD_PARAM) << code;
  }
  EXPECT_EQ(Fake().Count("DRXHPinUnlock"), 1u);
  (void)session_.Disconnect();
}

// One card: the ids of its PIN credentials, the bytes of attribute 217 set on each, and the answer
// expected.
struct ForceChangeCase {
  const char* name;
  std::vector<uint32_t> pins;
  tl::drxhfake::Bytes attribute;
  bool expected;
};

class ForceChange : public SessionTest, public ::testing::WithParamInterface<ForceChangeCase> {};

TEST_P(ForceChange, IsForceChangePINActivated_OnlyOnePinCredentialWithByteOne) {
  EXPECT_FALSE(session_.IsForceChangePINActivated());
  ASSERT_EQ(session_.Connect(), DRXH_OK);
  auto& card = Fake().card();
  card.credentials[{3, 24}] = GetParam().pins;
  for (uint32_t id : GetParam().pins) card.attributes[{id, 217}] = GetParam().attribute;
  EXPECT_EQ(session_.IsForceChangePINActivated(), GetParam().expected);
  (void)session_.Disconnect();
}

// The answer is true just for a single credential whose attribute is exactly one byte, 1. Two
// credentials give false although both hold 1, and {1, 0} gives false because of its length.
INSTANTIATE_TEST_SUITE_P(Cards, ForceChange,
                         ::testing::Values(ForceChangeCase{"set", {5}, {1}, true},
                                           ForceChangeCase{"clear", {5}, {0}, false},
                                           ForceChangeCase{"none", {}, {1}, false},
                                           ForceChangeCase{"two", {5, 6}, {1}, false},
                                           ForceChangeCase{"long", {5}, {1, 0}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionTest, GetPinPolicy_ClosedByCardKind) {
  // The session is not connected in this test, so the policy rests on the card flags alone: a CAC
  // card gets an enabled, digits-only policy, with -1 for both lengths as none is known.
  session_.card().flags = kCardFlagCac;
  TLPinPolicy policy = session_.getPinPolicy();
  EXPECT_TRUE(policy.enabled);
  EXPECT_EQ(policy.minLength, -1);
  EXPECT_EQ(policy.maxLength, -1);
  EXPECT_FALSE(policy.weakCheck);
  EXPECT_TRUE(policy.digitsOnly);
  // The policy is also kept in the session's card, not just returned.
  EXPECT_TRUE(session_.card().pinPolicy.digitsOnly);
  session_.card().flags = 0;
  policy = session_.getPinPolicy();
  EXPECT_FALSE(policy.enabled);
  EXPECT_FALSE(policy.digitsOnly);
  EXPECT_EQ(policy.minLength, -1);
  EXPECT_TRUE(Fake().Calls().empty());
}

TEST_F(SessionTest, GetPinPolicy_FromTheCardOrNoneWhenUnwritten) {
  ASSERT_EQ(session_.Connect(), DRXH_OK);
  auto& card = Fake().card();
  card.minPin = 6;
  card.maxPin = 8;
  card.weakPin = 1;
  TLPinPolicy policy = session_.getPinPolicy();
  EXPECT_TRUE(policy.enabled);
  EXPECT_EQ(policy.minLength, 6);
  EXPECT_EQ(policy.maxLength, 8);
  EXPECT_TRUE(policy.weakCheck);
  EXPECT_FALSE(policy.digitsOnly);
  // A card without a registry key: the layer answers 0 and writes nothing.
  card.minPin.reset();
  card.maxPin.reset();
  card.weakPin.reset();
  policy = session_.getPinPolicy();
  EXPECT_FALSE(policy.enabled);
  EXPECT_EQ(policy.minLength, -1);
  EXPECT_EQ(policy.maxLength, -1);
  // Starting from 4 shows that the caller's old value is replaced: the layer writes nothing, so -1
  // comes back together with DRXH_OK.
  int length = 4;
  EXPECT_EQ(session_.GetMinPINLen(&length), DRXH_OK);
  EXPECT_EQ(length, -1);
  EXPECT_EQ(session_.GetMaxPINLen(nullptr), DRXH_BAD_PARAM);
  (void)session_.Disconnect();
  EXPECT_EQ(session_.GetMaxPINLen(&length), DRXH_ERROR);
  // The null pointer is tested before the connection, so a closed session answers DRXH_BAD_PARAM
  // here and not DRXH_ERROR.
  EXPECT_EQ(session_.GetMinPINLen(nullptr), DRXH_BAD_PARAM);
}

TEST_F(SessionTest, CardQuestions_ClosedAndFailingAnswers) {
  EXPECT_TRUE(session_.IsCardStandalone());
  EXPECT_FALSE(session_.IsUnlockAllowed());
  EXPECT_FALSE(session_.IsClearCardAllowed());
  EXPECT_FALSE(session_.IsCardManagerLocked());
  EXPECT_FALSE(session_.IsWeakPINCheckActivated());
  int low = 0, high = 0;
  EXPECT_EQ(session_.GetKeyConfiguration(&low, &high), DRXH_ERROR);
  EXPECT_TRUE(Fake().Calls().empty());

  ASSERT_EQ(session_.Connect(), DRXH_OK);
  Fake().card().standalone = 1;
  Fake().card().cardManagerState = 2;
  Fake().card().unlockAllowed = 1;
  EXPECT_TRUE(session_.IsCardStandalone());
  EXPECT_TRUE(session_.IsCardManagerLocked());
  EXPECT_TRUE(session_.IsUnlockAllowed());
  Fake().Answer("DRXHIsStandaloneCard", {DRXH_ERROR});
  Fake().Answer("DRXHGetCardManagerState", {DRXH_ERROR});
  // A failed query on an open session answers false, unlike the closed session above, which counts
  // the card as standalone.
  EXPECT_FALSE(session_.IsCardStandalone());
  EXPECT_FALSE(session_.IsCardManagerLocked());
  EXPECT_EQ(session_.GetKeyConfiguration(&low, &high), DRXH_OK);
  EXPECT_EQ(high, 2048);
  (void)session_.Disconnect();
}

struct ReaderStateCase {
  int32_t code;
  int state;
};

class ReaderState : public SessionTest, public ::testing::WithParamInterface<ReaderStateCase> {};

TEST_P(ReaderState, GetReaderState_NeedsNoConnection) {
  Fake().card().cardStatus = GetParam().code;
  EXPECT_EQ(session_.GetReaderState(), GetParam().state);
  // 4294967295 is the largest 32-bit value, sent where a handle would go because there is no
  // connection; the name picks the reader.
  EXPECT_EQ(Fake().Calls(), std::vector<std::string>{"DRXHGetCardStatus 4294967295 Sim Reader 0"});
}

// The states are 0 for a card present, 1 for an empty reader and 3 for one that is unavailable or
// unknown. The last two codes fall to 2, DRXH_OK among them, since plain success does not tell the
// card's state.
INSTANTIATE_TEST_SUITE_P(Codes, ReaderState,
                         ::testing::Values(ReaderStateCase{DRXH_CARD_STATE_PRESENT, 0},
                                           ReaderStateCase{DRXH_CARD_STATE_EMPTY, 1},
                                           ReaderStateCase{DRXH_CARD_STATE_UNAVAILABLE, 3},
                                           ReaderStateCase{DRXH_READER_UNAVAILABLE, 3},
                                           ReaderStateCase{DRXH_UNKNOWN_READER, 3},
                                           // What the layer answers for an unavailable reader.
                                           ReaderStateCase{DRXH_ERROR, 3},
                                           ReaderStateCase{DRXH_OK, 2}, ReaderStateCase{DRXH_NO_SERVICE, 2}));

}  // namespace
