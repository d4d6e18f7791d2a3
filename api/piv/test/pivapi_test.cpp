// The PIV API on a scripted card-service layer (fake_drxh.h): the connection
// description, reader list and handles, the authenticator, the OID table,
// every error map and the size queries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alloc_watch.h"
#include "fake_drxh.h"
#include "pivapi.h"
#include "tlpivapi.h"

namespace tl::pivapi {
namespace {

using testing::Bytes;
using testing::Fake;

// The bytes are the characters alone, without a closing NUL, which is how reader names and PINs
// sit inside the items built below.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Joins the parts in order. The braces at the call sites build each part as a separate vector, so
// a literal prefix such as {0x7F, 0x21, length} can be mixed with ready-made items.
Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// One one-byte-tag item with a short length.
Bytes Item(uint8_t tag, const Bytes& value) {
  // The size is cast to a single byte and no long form is produced, so values must stay under 128
  // bytes to mean what they say. Item(0x81, "xy") gives 81 02 78 79, and an empty value gives just
  // the tag and 00.
  return Join({{tag, static_cast<uint8_t>(value.size())}, value});
}
// Wraps the items in the two-byte tag 7F 21. With the name "xy" and an empty 0x90 item the content
// is 4 + 2 = 6 bytes, so the result is 7F 21 06 and those six, nine bytes in all.
Bytes Description(const Bytes& items) { return Join({{0x7F, 0x21, static_cast<uint8_t>(items.size())}, items}); }
Bytes Template(const Bytes& items) { return Join({{0x67, static_cast<uint8_t>(items.size())}, items}); }
// For "123456" the PIN item takes 8 bytes and the reference item 3, so the template reads 67 0B
// and then 11 bytes, 13 in total. The cases that write the length by hand reuse that 0B.
Bytes PinTemplate(const std::string& pin) { return Template(Join({Item(0x81, Text(pin)), Item(0x83, {0x80})})); }

// Declared as an array and not a pointer, because the tests take its length with sizeof. That is
// 26 with the NUL, so the OID itself is sizeof - 1 = 25 characters.
constexpr char kChuidOid[] = "2.16.840.1.101.3.7.2.48.0";

// Fake() is one object shared by the whole test program, so it is reset before each test. The
// reset covers the scripted layer; handles issued by the API are released by the tests themselves
// with pivDisconnect, and tests compare handles with one another, not with fixed numbers.
class PivApi : public ::testing::Test {
 protected:
  void SetUp() override { Fake().Reset(); }

  // Takes the description by value because pivConnect needs a writable buffer: it can answer in
  // the same memory. The length written back is lost here, so the tests that look at a returned
  // reader list call pivConnect directly.
  int Connect(Bytes description, uint32_t* handle, uint8_t shared = 1) {
    uint32_t length = static_cast<uint32_t>(description.size());
    return pivConnect(shared, description.data(), &length, handle);
  }
  // Uses EXPECT, since gtest's ASSERT macros return without a value and cannot stand in a function
  // that returns one. After a failed connect the test therefore runs on, with 0 unless pivConnect
  // stored something else.
  uint32_t Connected() {
    uint32_t handle = 0;
    EXPECT_EQ(Connect(Description(Join({Item(0x81, Text("Reader 0")), Item(0x90, {})})), &handle), PIV_OK);
    return handle;
  }
  int Login(const Bytes& authenticator, uint32_t handle) {
    return pivLogIntoCardApplication(handle, authenticator.data(), static_cast<uint32_t>(authenticator.size()));
  }
};

// ---- connection description ------------------------------------------------------

struct DescriptionCase {
  // Becomes the last part of the gtest test name, so it must be unique within the suite and made
  // of letters, digits or underscores.
  const char* name;
  Bytes description;
  int status;
  const char* reader;  // the name connected to, when it connects
};

// gtest finds this overload through the argument's namespace and uses it when it prints the
// parameter; otherwise it would fall back to dumping the bytes of the struct.
void PrintTo(const DescriptionCase& c, std::ostream* os) { *os << c.name; }

// Uses WithParamInterface and not TestWithParam, because PivApi already derives from
// ::testing::Test and a second Test base would be ambiguous.
class PivConnectDescription : public PivApi, public ::testing::WithParamInterface<DescriptionCase> {};

// The connected name is checked for refused descriptions too. There it must still be empty, which
// shows that the description was rejected before the layer was asked to connect.
TEST_P(PivConnectDescription, pivConnect_ReadsTheTemplate) {
  const DescriptionCase& c = GetParam();
  uint32_t handle = 0;
  EXPECT_EQ(Connect(c.description, &handle), c.status);
  EXPECT_EQ(Fake().connectedName, c.reader);
  if (c.status == PIV_OK) {
    EXPECT_EQ(pivDisconnect(handle), PIV_OK);
  }
}

// Must stay above kTrailing, which reads it during its own initialization; namespace-scope objects
// in one source file are initialized in the order they are defined.
const Bytes kName = Text("xy");
// A good 9-byte description followed by 91 filler bytes, 100 in all. The caller's length is then
// the size of the buffer, not of the template, and the template's own length decides where parsing
// ends.
const Bytes kTrailing = Join({Description(Join({Item(0x81, kName), Item(0x90, {})})), Bytes(91, 0xEE)});

// The first item steers the result: 0x81 is the name and leaves the second tag unread, 0x90 is
// passed over, 0x85 and 0x92 are a connection failure, and 0x87 is malformed. Exactly two items
// are required. The length rows differ in what is overrun: TemplatePastTheBuffer claims 9 bytes
// where 6 follow, while ItemPastTheTemplate claims 4 value bytes where the 5-byte template has 3
// left, although the buffer itself would hold them.
INSTANTIATE_TEST_SUITE_P(
    Cases, PivConnectDescription,
    ::testing::Values(
        DescriptionCase{"NameThenIgnored", Description(Join({Item(0x81, kName), Item(0x90, {})})), PIV_OK, "xy"},
        DescriptionCase{"IgnoredThenName", Description(Join({Item(0x90, {}), Item(0x81, kName)})), PIV_OK, "xy"},
        DescriptionCase{"SecondTagNotExamined", Description(Join({Item(0x81, kName), Item(0x85, {1})})), PIV_OK,
                        "xy"},
        DescriptionCase{"RefusedTagFirst", Description(Join({Item(0x85, {1}), Item(0x81, kName)})),
                        PIV_CONNECTION_FAILURE, ""},
        DescriptionCase{"RefusedTag92", Description(Join({Item(0x92, {1}), Item(0x81, kName)})),
                        PIV_CONNECTION_FAILURE, ""},
        DescriptionCase{"UnknownTag", Description(Join({Item(0x87, {1}), Item(0x81, kName)})),
                        PIV_CONNECTION_DESCRIPTION_MALFORMED, ""},
        DescriptionCase{"NoReaderName", Description(Join({Item(0x90, {}), Item(0x90, {1})})),
                        PIV_CONNECTION_DESCRIPTION_MALFORMED, ""},
        DescriptionCase{"OneItem", Description(Item(0x81, Text("xyz"))), PIV_CONNECTION_DESCRIPTION_MALFORMED, ""},
        DescriptionCase{"ThreeItems", Description(Join({Item(0x81, kName), Item(0x90, {}), Item(0x90, {})})),
                        PIV_CONNECTION_DESCRIPTION_MALFORMED, ""},
        DescriptionCase{"SixBytes", Bytes{0x7F, 0x21, 0x04, 0x81, 0x00, 0x90}, PIV_CONNECTION_DESCRIPTION_MALFORMED,
                        ""},
        DescriptionCase{"OtherTemplate", Bytes{0x7F, 0x22, 0x05, 0x81, 0x01, 'x', 0x90, 0x00},
                        PIV_CONNECTION_DESCRIPTION_MALFORMED, ""},
        DescriptionCase{"TemplatePastTheBuffer", Bytes{0x7F, 0x21, 0x09, 0x81, 0x02, 'x', 'y', 0x90, 0x00},
                        PIV_CONNECTION_DESCRIPTION_MALFORMED, ""},
        DescriptionCase{"ItemPastTheTemplate", Bytes{0x7F, 0x21, 0x05, 0x81, 0x04, 'x', 'y', 0x90, 0x00},
                        PIV_CONNECTION_DESCRIPTION_MALFORMED, ""},
        DescriptionCase{"BytesAfterTheTemplateIgnored", kTrailing, PIV_OK, "xy"},
        DescriptionCase{"LongFormLength", Bytes{0x7F, 0x21, 0x81, 0x06, 0x81, 0x02, 'x', 'y', 0x90, 0x00}, PIV_OK,
                        "xy"}),
    [](const ::testing::TestParamInfo<DescriptionCase>& info) { return std::string(info.param.name); });

TEST_F(PivApi, pivConnect_RefusesALengthOver65535BeforeAnyCast) {
  // 65536 + 9 would pass as the 9 bytes of a good template once cut to 16 bits.
  Bytes description = Description(Join({Item(0x81, kName), Item(0x90, {})}));
  // Pads with zeros behind an intact template. Trailing bytes alone are accepted, as the row
  // BytesAfterTheTemplateIgnored shows, so the refusal here can only come from the total of 65545.
  description.resize(65536 + description.size(), 0);
  uint32_t handle = 0;
  EXPECT_EQ(Connect(description, &handle), PIV_CONNECTION_DESCRIPTION_MALFORMED);
  EXPECT_EQ(Fake().connectedName, "");
}

// One argument is null in each call and the other two are valid, so each check is exercised by
// itself.
TEST_F(PivApi, pivConnect_NullArgumentsAreMalformed) {
  Bytes description = Description(Join({Item(0x81, kName), Item(0x90, {})}));
  uint32_t length = static_cast<uint32_t>(description.size()), handle = 0;
  EXPECT_EQ(pivConnect(1, description.data(), &length, nullptr), PIV_CONNECTION_DESCRIPTION_MALFORMED);
  EXPECT_EQ(pivConnect(1, description.data(), nullptr, &handle), PIV_CONNECTION_DESCRIPTION_MALFORMED);
  EXPECT_EQ(pivConnect(1, nullptr, &length, &handle), PIV_CONNECTION_DESCRIPTION_MALFORMED);
}

TEST_F(PivApi, pivConnect_PassesTheSharedFlagAndSelectsThePivApplicationSilently) {
  uint32_t handle = 0;
  // Passes 0 because the helper's default is 1; a flag that was ignored or fixed at 1 would show
  // up in connectedShared.
  ASSERT_EQ(Connect(Description(Join({Item(0x81, kName), Item(0x90, {})})), &handle, 0), PIV_OK);
  EXPECT_EQ(Fake().connectedShared, 0);
  // pivConnect selects this application itself, so a caller has a usable card application without
  // calling pivSelectCardApplication first.
  EXPECT_EQ(Fake().selectedAid, (Bytes{0xA0, 0x00, 0x00, 0x03, 0x08, 0x00, 0x00, 0x10, 0x00}));
  EXPECT_FALSE(Fake().selectTemplateGiven);
  EXPECT_EQ(pivDisconnect(handle), PIV_OK);
}

// ---- reader list --------------------------------------------------------------------

TEST_F(PivApi, pivConnect_EmptyReaderNameAnswersTheReaderList) {
  // Each '\0' is appended as a single char, which std::string keeps; a "\0" literal would append
  // nothing. The list is 8 + 1 characters for the first name, 30 + 1 for the second and one
  // closing NUL, 41 bytes.
  Fake().readers = std::string("Reader A") + '\0' + std::string(30, 'b') + '\0';
  Fake().readers += '\0';
  ASSERT_EQ(Fake().readers.size(), 41u);
  Bytes description = Description(Join({Item(0x81, {}), Item(0x90, {})}));
  ASSERT_EQ(description.size(), 7u);
  uint32_t length = 7, handle = 0;
  // The 7-byte description is also the output buffer, and 41 bytes do not fit. The status is the
  // same as for a bad description, so the changed length is what tells the caller how much room to
  // provide.
  EXPECT_EQ(pivConnect(1, description.data(), &length, &handle), PIV_CONNECTION_DESCRIPTION_MALFORMED);
  EXPECT_EQ(length, 41u);

  // Growing the vector keeps the 7-byte template at its front. The same buffer is thus request and
  // answer: the length goes in as 100, the room, and comes back as 41, the size of the list that
  // has overwritten the template.
  description.resize(100, 0);
  length = 100;
  EXPECT_EQ(pivConnect(1, description.data(), &length, &handle), PIV_OK);
  EXPECT_EQ(length, 41u);
  EXPECT_EQ(std::string(description.begin(), description.begin() + 41), Fake().readers);
  EXPECT_EQ(Fake().connectedName, "");  // no connection made
}

TEST_F(PivApi, pivConnect_ReaderListFailureIsMapped) {
  // The empty name leads to the list call and not to a connect, so it is the list's own result
  // that has to pass through the connect error map.
  Fake().readersResult = DRXH_NO_SERVICE;
  Bytes description = Description(Join({Item(0x81, {}), Item(0x90, {})}));
  uint32_t length = 7, handle = 0;
  EXPECT_EQ(pivConnect(1, description.data(), &length, &handle), PIV_CONNECTION_FAILURE);
}

// ---- connect failures and handles ----------------------------------------------------

TEST_F(PivApi, pivConnect_FailuresAfterTheConnectionCloseIt) {
  // The two codes script the steps that follow a successful connect. One of them fails in each
  // row, so each step's error path is checked separately.
  struct Case {
    int32_t silent, select;
    int status;
  };
  // DRXH_INVALID_HANDLE becomes a connection failure here, not PIV_INVALID_CARD_HANDLE: the caller
  // holds no card handle yet. A sharing violation during selection is still reported as a locked
  // connection.
  for (const Case& c : {Case{DRXH_INVALID_HANDLE, DRXH_OK, PIV_CONNECTION_FAILURE},
                        Case{DRXH_OK, DRXH_NOT_IMPLEMENTED, PIV_CONNECTION_FAILURE},
                        Case{DRXH_OK, DRXH_SHARING_VIOLATION, PIV_CONNECTION_LOCKED}}) {
    // Clears the list of closed connections as well as the scripted codes; without it the second
    // round would find two entries where one is expected.
    Fake().Reset();
    Fake().silentResult = c.silent;
    Fake().selectResult = c.select;
    uint32_t handle = 0;
    EXPECT_EQ(Connect(Description(Join({Item(0x81, kName), Item(0x90, {})})), &handle), c.status);
    // Exactly one close, of the connection just opened. A missing close would leak it, since the
    // caller was given no handle to close it with.
    EXPECT_EQ(Fake().disconnected, std::vector<DRXHCnxHandle>{40});
  }
}

TEST_F(PivApi, pivConnect_ConnectFailureIsMapped) {
  // The layer's connect itself fails, so there is nothing to close. The fake is not reset between
  // rounds, so the list of closed connections has to stay empty through all three.
  for (auto [code, status] : {std::pair{DRXH_SHARING_VIOLATION, PIV_CONNECTION_LOCKED},
                              std::pair{DRXH_UNKNOWN_READER, PIV_CONNECTION_DESCRIPTION_MALFORMED},
                              std::pair{DRXH_UNKNOWN_CARD, PIV_CONNECTION_FAILURE}}) {
    Fake().connectResult = code;
    uint32_t handle = 0;
    EXPECT_EQ(Connect(Description(Join({Item(0x81, kName), Item(0x90, {})})), &handle), status) << code;
    EXPECT_TRUE(Fake().disconnected.empty());
  }
}

// The number 16 is the size of the handle entry. If the entry's layout changes, this number must
// change with it, or the allocation meant to fail may no longer be the one that does.
TEST_F(PivApi, pivConnect_HandleThatCannotBeRecordedClosesTheConnection) {
  // The handle entry: number, connection, next pointer.
  tl::api::testing::FailNextNothrowAllocation(16);
  uint32_t handle = 0;
  EXPECT_EQ(Connect(Description(Join({Item(0x81, kName), Item(0x90, {})})), &handle), PIV_CONNECTION_FAILURE);
  EXPECT_EQ(Fake().disconnected, std::vector<DRXHCnxHandle>{40});
  // The caller's variable is left at 0, so a failed connect does not hand out a number that looks
  // usable.
  EXPECT_EQ(handle, 0u);
  // The next connect works again.
  const uint32_t next = Connected();
  EXPECT_NE(next, 0u);
  EXPECT_EQ(pivDisconnect(next), PIV_OK);
}

// If the first handle is 5, the second is 6, and the third is 7 even though 5 has been released by
// then. A stale 5 is therefore refused and cannot reach someone else's newer connection.
TEST_F(PivApi, pivConnect_HandlesCountUpAndAreNeverReused) {
  const uint32_t first = Connected();
  const uint32_t second = Connected();
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(pivDisconnect(first), PIV_OK);
  const uint32_t third = Connected();
  EXPECT_EQ(third, first + 2);
  EXPECT_EQ(pivDisconnect(first), PIV_INVALID_CARD_HANDLE);
  EXPECT_EQ(pivDisconnect(second), PIV_OK);
  EXPECT_EQ(pivDisconnect(third), PIV_OK);
}

// The layer's error is passed on, yet the entry is gone: the logout that follows no longer finds
// the handle. A caller cannot retry a failed disconnect with the same handle.
TEST_F(PivApi, pivDisconnect_ForgetsTheHandleWhateverTheResult) {
  // Only the layer's invalid-handle code keeps its meaning; a removed card is reported as the
  // general failure.
  for (auto [code, status] : {std::pair{DRXH_REMOVED_CARD, PIV_FAILURE},
                              std::pair{DRXH_INVALID_HANDLE, PIV_INVALID_CARD_HANDLE}}) {
    const uint32_t handle = Connected();
    Fake().disconnectResult = code;
    EXPECT_EQ(pivDisconnect(handle), status);
    EXPECT_EQ(pivLogoutOfCardApplication(handle), PIV_INVALID_CARD_HANDLE);
    Fake().disconnectResult = DRXH_OK;
  }
}

// ---- application selection ----------------------------------------------------------------

TEST_F(PivApi, pivSelectCardApplication_TemplateAndErrors) {
  const uint32_t handle = Connected();
  const uint8_t aid[] = {0xA0, 0x00, 0x00, 0x03, 0x08};
  uint8_t answer[64];
  uint32_t length = sizeof answer;
  // 100 above the newest handle has not been issued, because handles count up by one.
  EXPECT_EQ(pivSelectCardApplication(handle + 100, aid, sizeof aid, answer, &length), PIV_INVALID_CARD_HANDLE);
  // A missing application identifier is answered as an application that was not found, not as a
  // parameter error.
  EXPECT_EQ(pivSelectCardApplication(handle, nullptr, 0, answer, &length), PIV_CARD_APPLICATION_NOT_FOUND);
  // Connecting has already selected the PIV application, so the record is emptied to make sure the
  // check below sees this call's selection.
  Fake().selectedAid.clear();
  EXPECT_EQ(pivSelectCardApplication(handle, aid, sizeof aid, nullptr, &length), PIV_INSUFFICIENT_BUFFER);
  EXPECT_EQ(Fake().selectedAid, Bytes(aid, aid + sizeof aid));  // selected all the same
  EXPECT_EQ(pivSelectCardApplication(handle, aid, sizeof aid, answer, &length), PIV_OK);
  // Two different layer codes fold into "not found". The handle stays valid through all these
  // failures, so the loop can go on using it and the disconnect afterwards succeeds.
  for (auto [code, status] : {std::pair{DRXH_INVALID_ID, PIV_CARD_APPLICATION_NOT_FOUND},
                              std::pair{DRXH_UNKNOWN_ID, PIV_CARD_APPLICATION_NOT_FOUND},
                              std::pair{DRXH_INSUFFICIENT_BUFFER, PIV_INSUFFICIENT_BUFFER},
                              std::pair{DRXH_INVALID_HANDLE, PIV_INVALID_CARD_HANDLE},
                              std::pair{DRXH_ERROR, PIV_FAILURE}}) {
    Fake().selectResult = code;
    EXPECT_EQ(pivSelectCardApplication(handle, aid, sizeof aid, answer, &length), status) << code;
  }
  Fake().selectResult = DRXH_OK;
  EXPECT_EQ(pivDisconnect(handle), PIV_OK);
}

// ---- authenticator ---------------------------------------------------------------------------

TEST_F(PivApi, pivLogIntoCardApplication_SecondPinWrongAfterOneVerify) {
  // Both templates are well formed, so both PINs reach the card in order, each logged with PIN
  // number 1 in front. The first is accepted and the second is not, and the call as a whole fails.
  const uint32_t handle = Connected();
  EXPECT_EQ(Login(Join({PinTemplate("123456"), PinTemplate("999999")}), handle), PIV_AUTHENTICATION_FAILURE);
  EXPECT_EQ(Fake().logins, (std::vector<std::string>{"1:123456", "1:999999"}));
  EXPECT_EQ(pivDisconnect(handle), PIV_OK);
}

struct AuthenticatorCase {
  const char* name;
  Bytes authenticator;
  int status;
  // Login attempts that reached the layer, successful or not. A 0 shows that the authenticator was
  // refused before the card was touched, which matters because a wrong PIN attempt can use up a
  // retry.
  size_t logins;
};

void PrintTo(const AuthenticatorCase& c, std::ostream* os) { *os << c.name; }

class PivLoginCases : public PivApi, public ::testing::WithParamInterface<AuthenticatorCase> {};

// The structure of all templates is checked before the first login: a good template followed by a
// broken one gives 0 logins. The value of the key reference is judged later, as each template is
// used, so a wrong reference in the second template comes after 1 login.
TEST_P(PivLoginCases, pivLogIntoCardApplication_ParsesBeforeTheCard) {
  const AuthenticatorCase& c = GetParam();
  const uint32_t handle = Connected();
  EXPECT_EQ(Login(c.authenticator, handle), c.status);
  EXPECT_EQ(Fake().logins.size(), c.logins);
  EXPECT_EQ(pivDisconnect(handle), PIV_OK);
}

// The 13 bytes are 67 0B 81 06, the six digits, and 83 01 80. Rows below cut or extend this
// template to damage the second of two while the first stays good.
const Bytes kGood = PinTemplate("123456");

// The two items may come in either order. A one-byte reference 0x9A is well formed but not
// accepted, hence an authentication failure, while a two-byte one is malformed. Lengths can take
// one byte, 81 0B or 82 00 0B, all meaning 11. A length byte of 0x80 is read as 128 and not as an
// indefinite length, so the 8 bytes behind it are too few. SecondTemplateCut leaves 10 bytes where
// 0B promises 11.
INSTANTIATE_TEST_SUITE_P(
    Cases, PivLoginCases,
    ::testing::Values(
        AuthenticatorCase{"OneTemplate", kGood, PIV_OK, 1},
        AuthenticatorCase{"TwoTemplates", Join({kGood, kGood}), PIV_OK, 2},
        AuthenticatorCase{"ReferenceFirst", Template(Join({Item(0x83, {0x80}), Item(0x81, Text("123456"))})), PIV_OK,
                          1},
        AuthenticatorCase{"LongFormLength",
                          Join({{0x67, 0x81, 0x0B}, Item(0x81, Text("123456")), Item(0x83, {0x80})}), PIV_OK, 1},
        AuthenticatorCase{"TwoByteLength",
                          Join({{0x67, 0x82, 0x00, 0x0B}, Item(0x81, Text("123456")), Item(0x83, {0x80})}), PIV_OK,
                          1},
        AuthenticatorCase{"KeyReference9A", Template(Join({Item(0x81, Text("123456")), Item(0x83, {0x9A})})),
                          PIV_AUTHENTICATION_FAILURE, 0},
        AuthenticatorCase{"TwoByteKeyReference",
                          Template(Join({Item(0x81, Text("123456")), Item(0x83, {0x80, 0x00})})),
                          PIV_AUTHENTICATOR_MALFORMED, 0},
        AuthenticatorCase{"EmptyPin", Template(Join({Item(0x81, {}), Item(0x83, {0x80})})),
                          PIV_AUTHENTICATOR_MALFORMED, 0},
        AuthenticatorCase{"NoKeyReference", Template(Join({Item(0x81, Text("123456")), Item(0x84, {0x80})})),
                          PIV_AUTHENTICATOR_MALFORMED, 0},
        AuthenticatorCase{"TwoPins", Template(Join({Item(0x81, Text("123456")), Item(0x81, Text("1"))})),
                          PIV_AUTHENTICATOR_MALFORMED, 0},
        AuthenticatorCase{"OneItem", Template(Item(0x81, Text("123456"))), PIV_AUTHENTICATOR_MALFORMED, 0},
        AuthenticatorCase{"BadSecondTemplateTag", Join({kGood, Bytes{0x68}, Bytes(kGood.begin() + 1, kGood.end())}),
                          PIV_AUTHENTICATOR_MALFORMED, 0},
        AuthenticatorCase{"SecondTemplateCut", Join({kGood, Bytes(kGood.begin(), kGood.end() - 1)}),
                          PIV_AUTHENTICATOR_MALFORMED, 0},
        AuthenticatorCase{"LengthByteMissing", Join({kGood, Bytes{0x67}}), PIV_AUTHENTICATOR_MALFORMED, 0},
        AuthenticatorCase{"TwoByteLengthCut", Join({kGood, Bytes{0x67, 0x82, 0x00}}), PIV_AUTHENTICATOR_MALFORMED, 0},
        AuthenticatorCase{"EmptyValueAtTheEnd", Join({kGood, Bytes{0x67, 0x00}}), PIV_AUTHENTICATOR_MALFORMED, 0},
        AuthenticatorCase{"LengthByte80IsTheLength", Join({{0x67, 0x80}, Item(0x81, Text("123456"))}),
                          PIV_AUTHENTICATOR_MALFORMED, 0},
        AuthenticatorCase{"BadReferenceInSecondTemplate",
                          Join({kGood, Template(Join({Item(0x81, Text("123456")), Item(0x83, {0x9A})}))}),
                          PIV_AUTHENTICATION_FAILURE, 1}),
    [](const ::testing::TestParamInfo<AuthenticatorCase>& info) { return std::string(info.param.name); });

TEST_F(PivApi, pivLogIntoCardApplication_LengthsAndHandles) {
  const uint32_t handle = Connected();
  // A length of 0 succeeds without a login, even with a null pointer; a null pointer with any
  // other length is malformed.
  EXPECT_EQ(pivLogIntoCardApplication(handle, nullptr, 0), PIV_OK);
  EXPECT_EQ(pivLogIntoCardApplication(handle, nullptr, 5), PIV_AUTHENTICATOR_MALFORMED);
  // Over 65535: refused before a cut length could pass for a good template.
  Bytes longer = kGood;
  // 65536 + 13 = 65549, which cut to 16 bits would be 13, exactly the good template at the front.
  longer.resize(65536 + kGood.size(), 0);
  EXPECT_EQ(pivLogIntoCardApplication(handle, longer.data(), static_cast<uint32_t>(longer.size())),
            PIV_AUTHENTICATOR_MALFORMED);
  // Covers the three calls above together: neither the empty authenticator nor the refused ones
  // reached the card.
  EXPECT_TRUE(Fake().logins.empty());
  EXPECT_EQ(Login(kGood, handle + 100), PIV_INVALID_CARD_HANDLE);
  // A locked card and a wrong PIN give the same status, so the caller cannot tell them apart from
  // the return value.
  for (auto [code, status] : {std::pair{DRXH_CARD_LOCKED, PIV_AUTHENTICATION_FAILURE},
                              std::pair{DRXH_BAD_AUTH, PIV_AUTHENTICATION_FAILURE},
                              std::pair{DRXH_INVALID_HANDLE, PIV_INVALID_CARD_HANDLE},
                              std::pair{DRXH_BAD_PARAM, PIV_AUTHENTICATOR_MALFORMED},
                              std::pair{DRXH_CANCELLED, PIV_FAILURE}}) {
    Fake().loginResult = code;
    EXPECT_EQ(Login(kGood, handle), status) << code;
  }
  EXPECT_EQ(pivDisconnect(handle), PIV_OK);
}

TEST_F(PivApi, pivLogIntoCardApplication_PinCopiesAreWipedBeforeTheyAreFreed) {
  const uint32_t handle = Connected();
  Fake().pin = "87654321";
  // Built before the scan starts and destroyed after it ends, so the PIN bytes in this vector and
  // in its temporaries are not counted. Two templates make the login handle the PIN twice, which
  // covers the copies of both rounds.
  const Bytes authenticator = Join({PinTemplate("87654321"), PinTemplate("87654321")});
  {
    // The scan lives only inside these braces and looks for the PIN in memory released during that
    // time, so everything the login allocates and frees is examined.
    tl::api::testing::FreedScan scan("87654321");
    EXPECT_EQ(Login(authenticator, handle), PIV_OK);
    EXPECT_EQ(scan.FreedWithPattern(), 0);
    // The scan sees an unwiped copy.
    delete new std::string(std::string(40, 'x') + "87654321");
    // One and not more: the temporary's buffer is moved into the new string, so a single block
    // holding the digits is freed. The 40 leading characters make the text too long for the
    // string's internal storage and force it into a heap buffer.
    EXPECT_EQ(scan.FreedWithPattern(), 1);
  }
  EXPECT_EQ(pivDisconnect(handle), PIV_OK);
}

TEST_F(PivApi, pivLogoutOfCardApplication_LogsOutPinOne) {
  const uint32_t handle = Connected();
  EXPECT_EQ(pivLogoutOfCardApplication(handle), PIV_OK);
  EXPECT_EQ(Fake().logouts, 1);
  // A failed logout does not drop the handle, unlike a failed disconnect. The next call gets
  // PIV_FAILURE from the layer's DRXH_ERROR, which it could not if the handle were already
  // unknown.
  Fake().logoutResult = DRXH_INVALID_HANDLE;
  EXPECT_EQ(pivLogoutOfCardApplication(handle), PIV_INVALID_CARD_HANDLE);
  Fake().logoutResult = DRXH_ERROR;
  EXPECT_EQ(pivLogoutOfCardApplication(handle), PIV_FAILURE);
  EXPECT_EQ(pivDisconnect(handle), PIV_OK);
}

// ---- OID table and data objects ----------------------------------------------------------

TEST_F(PivApi, MapOIDToContainerId_EveryRow) {
  // In each row the two ID bytes are the last two numbers of the OID: 96.16 gives 60 10, and 219.0
  // gives DB 00. A new row can be checked the same way.
  const std::pair<const char*, Bytes> kRows[] = {
      {"2.16.840.1.101.3.7.1.219.0", {0xDB, 0x00}}, {"2.16.840.1.101.3.7.2.48.0", {0x30, 0x00}},
      {"2.16.840.1.101.3.7.2.1.1", {0x01, 0x01}},   {"2.16.840.1.101.3.7.2.96.16", {0x60, 0x10}},
      {"2.16.840.1.101.3.7.2.96.17", {0x60, 0x11}}, {"2.16.840.1.101.3.7.2.48.1", {0x30, 0x01}},
      {"2.16.840.1.101.3.7.2.96.48", {0x60, 0x30}}, {"2.16.840.1.101.3.7.2.1.0", {0x01, 0x00}},
      {"2.16.840.1.101.3.7.2.1.2", {0x01, 0x02}},   {"2.16.840.1.101.3.7.2.5.0", {0x05, 0x00}},
      {"2.16.840.1.101.3.7.2.144.0", {0x90, 0x00}},
  };
  for (const auto& [oid, id] : kRows) {
    uint8_t out[2] = {};
    int length = sizeof out;
    // Asserted, because the output bytes say nothing about the table once the lookup has failed.
    // The length goes in as the room, 2, and comes back as the number of bytes written.
    ASSERT_EQ(MapOIDToContainerId(oid, static_cast<uint32_t>(std::string(oid).size()), out, &length), 1) << oid;
    EXPECT_EQ(Bytes(out, out + length), id) << oid;
  }
  uint8_t out[2];
  int length = sizeof out;
  EXPECT_EQ(MapOIDToContainerId(kChuidOid, sizeof kChuidOid, out, &length), 0);  // the NUL counted
  // 25 is the true length of this OID, so only its last digit is wrong. The lookup compares whole
  // OIDs and does not settle for a neighbour such as 48.0 or 48.1.
  EXPECT_EQ(MapOIDToContainerId("2.16.840.1.101.3.7.2.48.2", 25, out, &length), 0);
}

TEST_F(PivApi, pivGetData_OidChecksAndSizeQuery) {
  const uint32_t handle = Connected();
  // 300 bytes, so that the buffers of 299 and 300 bytes below fall on either side of the limit.
  Fake().object = Bytes(300, 0x53);
  uint32_t length = 0;
  // The CHUID's OID with one byte cut.
  EXPECT_EQ(pivGetData(handle, kChuidOid, sizeof kChuidOid - 2, nullptr, &length), PIV_INVALID_OID);
  EXPECT_EQ(pivGetData(handle, nullptr, 5, nullptr, &length), PIV_INVALID_OID);
  // "1.2" is not in the OID table either, yet the answer is about the buffer: the missing length
  // pointer is noticed before the OID is looked up.
  EXPECT_EQ(pivGetData(handle, "1.2", 3, nullptr, nullptr), PIV_INSUFFICIENT_BUFFER);
  EXPECT_EQ(pivGetData(handle + 100, kChuidOid, sizeof kChuidOid - 1, nullptr, &length), PIV_INVALID_CARD_HANDLE);
  // All four refusals above were made without asking the layer for data.
  EXPECT_EQ(Fake().getCalls, 0);

  // A null buffer is a size query, and its normal answer is PIV_INSUFFICIENT_BUFFER with the
  // length filled in. pivCrypt differs here and answers PIV_OK.
  EXPECT_EQ(pivGetData(handle, kChuidOid, sizeof kChuidOid - 1, nullptr, &length), PIV_INSUFFICIENT_BUFFER);
  EXPECT_EQ(length, 300u);
  // The object is requested by a fixed five-byte prefix and then the two container ID bytes from
  // the OID table, 30 00 for this OID.
  EXPECT_EQ(Fake().request, (Bytes{0xA0, 0x00, 0x00, 0x03, 0x08, 0x30, 0x00}));
  // One byte short: the call must refuse and raise the length from 299 to the full 300.
  Bytes out(299);
  length = 299;
  EXPECT_EQ(pivGetData(handle, kChuidOid, sizeof kChuidOid - 1, out.data(), &length), PIV_INSUFFICIENT_BUFFER);
  EXPECT_EQ(length, 300u);
  out.resize(300);
  length = 300;
  EXPECT_EQ(pivGetData(handle, kChuidOid, sizeof kChuidOid - 1, out.data(), &length), PIV_OK);
  EXPECT_EQ(out, Fake().object);
  EXPECT_EQ(pivDisconnect(handle), PIV_OK);
}

TEST_F(PivApi, pivPutData_WritesTheObjectOfTheOid) {
  const uint32_t handle = Connected();
  // An array, so that sizeof gives its length plus the NUL. The later sizeof oid - 2 drops the
  // final digit and leaves an OID ending in 96.4, which has no row in the table.
  const char oid[] = "2.16.840.1.101.3.7.2.96.48";
  const Bytes data{0x53, 0x01, 0x00};
  EXPECT_EQ(pivPutData(handle, oid, sizeof oid - 1, data.data(), 3), PIV_OK);
  // The same prefix as for reading, followed by the ID bytes 60 30 that belong to 96.48.
  EXPECT_EQ(Fake().request, (Bytes{0xA0, 0x00, 0x00, 0x03, 0x08, 0x60, 0x30}));
  EXPECT_EQ(Fake().written, data);
  EXPECT_EQ(pivPutData(handle, nullptr, 0, data.data(), 3), PIV_INVALID_OID);
  EXPECT_EQ(pivPutData(handle, oid, sizeof oid - 2, data.data(), 3), PIV_INVALID_OID);
  EXPECT_EQ(pivPutData(handle + 100, oid, sizeof oid - 1, data.data(), 3), PIV_INVALID_CARD_HANDLE);
  Fake().putResult = DRXH_NO_MORE_SPACE;
  EXPECT_EQ(pivPutData(handle, oid, sizeof oid - 1, data.data(), 3), PIV_INSUFFICIENT_CARD_RESOURCE);
  EXPECT_EQ(pivDisconnect(handle), PIV_OK);
}

// ---- error maps -------------------------------------------------------------------------------

struct MapRow {
  // One layer code and the status expected from each of the four maps. The statuses are written as
  // plain numbers, so the tests also notice a change in the value of a PIV constant, which callers
  // may have compiled in.
  int32_t code;
  int getData, putData, crypt, generate;
};

// Calls the map functions directly, without a connection or the fake. The same code can mean
// different things per operation: DRXH_INSUFFICIENT_BUFFER is 20 where output is returned but 22
// for pivPutData, which has no output buffer, and DRXH_NOT_IMPLEMENTED is 19 only for key
// generation. 22 is the general failure, given for DRXH_ERROR in all four columns.
TEST(PivApiMaps, MapDrxhError_DataCryptAndKeyGeneration) {
  const MapRow kRows[] = {
      {DRXH_OK, 0, 0, 0, 0},
      {DRXH_BAD_PARAM, 22, 22, 15, 22},
      {DRXH_INVALID_ID, 10, 10, 13, 22},
      {DRXH_INVALID_HANDLE, 5, 5, 5, 5},
      {DRXH_NO_MEMORY, 22, 16, 16, 16},
      {DRXH_INSUFFICIENT_BUFFER, 20, 22, 20, 20},
      {DRXH_CARD_LOCKED, 11, 11, 11, 11},
      {DRXH_NOT_IMPLEMENTED, 22, 22, 22, 19},
      {DRXH_NOT_AUTHENTICATED, 11, 11, 11, 11},
      {DRXH_UNKNOWN_ID, 10, 10, 13, 22},
      {DRXH_INVALID_KEY, 22, 10, 13, 13},
      {DRXH_NO_MORE_SPACE, 22, 16, 22, 16},
      {DRXH_ERROR, 22, 22, 22, 22},
      {DRXH_SHARING_VIOLATION, 22, 22, 22, 22},
  };
  for (const MapRow& row : kRows) {
    EXPECT_EQ(MapDrxhErrorpivGetData(row.code), row.getData) << row.code;
    EXPECT_EQ(MapDrxhErrorpivPutData(row.code), row.putData) << row.code;
    EXPECT_EQ(MapDrxhErrorpivCrypt(row.code), row.crypt) << row.code;
    EXPECT_EQ(MapDrxhErrorpivGenerateKeyPair(row.code), row.generate) << row.code;
  }
}

// As MapRow, but for the five calls that open, use and close a card session, one column for each
// map.
struct ConnectionMapRow {
  int32_t code;
  int connect, disconnect, select, login, logout;
};

// Connecting has its own fallback: where the other maps answer 22 for DRXH_ERROR, it answers 2. It
// also turns DRXH_INVALID_HANDLE into 2 where the other four give 5, since the caller has no
// handle at that point. A new layer code needs a decision in each column, as select and login also
// single out codes of their own.
TEST(PivApiMaps, MapDrxhError_Connections) {
  const ConnectionMapRow kRows[] = {
      {DRXH_OK, 0, 0, 0, 0, 0},
      {DRXH_SHARING_VIOLATION, 3, 22, 22, 22, 22},
      {DRXH_UNKNOWN_READER, 1, 22, 22, 22, 22},
      {DRXH_INVALID_HANDLE, 2, 5, 5, 5, 5},
      {DRXH_INVALID_ID, 2, 22, 6, 22, 22},
      {DRXH_UNKNOWN_ID, 2, 22, 6, 22, 22},
      {DRXH_INSUFFICIENT_BUFFER, 2, 22, 20, 22, 22},
      {DRXH_CARD_LOCKED, 2, 22, 22, 8, 22},
      {DRXH_BAD_AUTH, 2, 22, 22, 8, 22},
      {DRXH_BAD_PARAM, 2, 22, 22, 7, 22},
      {DRXH_ERROR, 2, 22, 22, 22, 22},
  };
  for (const ConnectionMapRow& row : kRows) {
    EXPECT_EQ(MapDrxhErrorPivConnect(row.code), row.connect) << row.code;
    EXPECT_EQ(MapDrxhErrorPivDisconnect(row.code), row.disconnect) << row.code;
    EXPECT_EQ(MapDrxhErrorpivSelectCardApplication(row.code), row.select) << row.code;
    EXPECT_EQ(MapDrxhErrorpivLogIntoCardApplication(row.code), row.login) << row.code;
    EXPECT_EQ(MapDrxhErrorpivLogoutCardApplication(row.code), row.logout) << row.code;
  }
}

// ---- crypt and key generation ------------------------------------------------------------------

TEST_F(PivApi, pivCrypt_ScratchRoomByAlgorithm) {
  const uint32_t handle = Connected();
  struct Case {
    uint8_t algorithm;
    // The expected room is what the layer is offered when the caller passes no buffer and pivCrypt
    // has to supply a scratch one.
    uint32_t inputLength, room;
  };
  // Longer than the largest input length below, 256, so each case can read from the same bytes.
  const Bytes input(300, 1);
  // The rows for 0x00, 0x01 and 0x03 fit the input rounded up to a multiple of 8 plus 8 more: 13
  // becomes 16 and then 24, 16 becomes 24, and 17 becomes 24 and then 32. Elsewhere the room need
  // not grow with the input: 0x04 gets 16 for 100 bytes, and 0x11 gets 264 for 3, as much as 0x07
  // for 256.
  for (const Case& c : {Case{0x00, 13, 24}, Case{0x01, 16, 24}, Case{0x03, 17, 32}, Case{0x02, 13, 16},
                        Case{0x04, 100, 16}, Case{0x05, 128, 392}, Case{0x06, 256, 136}, Case{0x07, 256, 264},
                        Case{0x11, 3, 264}}) {
    // 8 bytes fit even the smallest room, 16, so each row succeeds and only the room differs.
    Fake().resultLength = 8;
    uint32_t length = 0;
    EXPECT_EQ(pivCrypt(handle, c.algorithm, 0x9A, input.data(), c.inputLength, nullptr, &length), PIV_OK);
    EXPECT_EQ(Fake().roomGiven, c.room) << int{c.algorithm};
    EXPECT_EQ(length, 8u);
  }
  EXPECT_EQ(pivDisconnect(handle), PIV_OK);
}

TEST_F(PivApi, pivCrypt_SizeQueriesAndBuffers) {
  const uint32_t handle = Connected();
  const Bytes input(256, 1);
  // Fits the 264-byte scratch room of algorithm 0x07, so the size query can succeed, and is well
  // above the 100-byte buffer tried later.
  Fake().resultLength = 260;
  // Size query with a length: the operation ran once, its length reported.
  uint32_t length = 0;
  EXPECT_EQ(pivCrypt(handle, 0x07, 0x9A, input.data(), 256, nullptr, &length), PIV_OK);
  EXPECT_EQ(length, 260u);
  EXPECT_EQ(Fake().cardOperations, 1);
  // Without buffer or length: it ran, and nothing could be reported.
  EXPECT_EQ(pivCrypt(handle, 0x07, 0x9A, input.data(), 256, nullptr, nullptr), PIV_INSUFFICIENT_BUFFER);
  EXPECT_EQ(Fake().cardOperations, 2);
  // A buffer without its length: refused before the card.
  Bytes out(300);
  EXPECT_EQ(pivCrypt(handle, 0x07, 0x9A, input.data(), 256, out.data(), nullptr), PIV_INSUFFICIENT_BUFFER);
  EXPECT_EQ(Fake().cardOperations, 2);
  // A buffer large enough, and one too small.
  length = 300;
  EXPECT_EQ(pivCrypt(handle, 0x07, 0x9A, input.data(), 256, out.data(), &length), PIV_OK);
  EXPECT_EQ(length, 260u);
  // With a caller's buffer the layer is offered its full 300 bytes, not the 264 of the scratch
  // room.
  EXPECT_EQ(Fake().roomGiven, 300u);
  // Index 259 is the last of the 260 result bytes, so the result reached the buffer to its end.
  EXPECT_EQ(out[259], 0xA5);
  length = 100;
  EXPECT_EQ(pivCrypt(handle, 0x07, 0x9A, input.data(), 256, out.data(), &length), PIV_INSUFFICIENT_BUFFER);
  // The length is raised from 100 to the size needed, so the caller can come back with a large
  // enough buffer.
  EXPECT_EQ(length, 260u);
  // Input and handle.
  EXPECT_EQ(pivCrypt(handle, 0x07, 0x9A, nullptr, 256, out.data(), &length), PIV_INPUT_BYTES_MALFORMED);
  EXPECT_EQ(pivCrypt(handle + 100, 0x07, 0x9A, input.data(), 256, out.data(), &length), PIV_INVALID_CARD_HANDLE);
  // A mapped failure leaves the length alone.
  Fake().cryptResult = DRXH_NOT_AUTHENTICATED;
  // Set to a value other than the 260 left by the earlier calls, so that a length written during
  // the failure would be noticed.
  length = 300;
  EXPECT_EQ(pivCrypt(handle, 0x07, 0x9A, input.data(), 256, out.data(), &length),
            PIV_SECURITY_CONDITIONS_NOT_SATISFIED);
  EXPECT_EQ(length, 300u);
  EXPECT_EQ(pivDisconnect(handle), PIV_OK);
}

TEST_F(PivApi, pivGenerateKeyPair_ReferencesAlgorithmsAndSizeQuery) {
  const uint32_t handle = Connected();
  Fake().resultLength = 270;
  uint32_t length = 0;
  struct Case {
    uint8_t reference, algorithm;
    int status;
  };
  // Two kinds of refusal: reference 0x9B with the otherwise usable algorithm 0x07, and algorithms
  // 0x11 and 0x0E, are an invalid combination, while 0x08, 0x01, 0x20 and 0x14 are an unsupported
  // mechanism. Both are decided before the card, so no existing key can be replaced by a refused
  // call.
  for (const Case& c : {Case{0x9B, 0x07, PIV_INVALID_KEY_OR_KEYALG_COMBINATION},
                        Case{0x9A, 0x11, PIV_INVALID_KEY_OR_KEYALG_COMBINATION},
                        Case{0x9A, 0x0E, PIV_INVALID_KEY_OR_KEYALG_COMBINATION},
                        Case{0x9A, 0x08, PIV_UNSUPPORTED_CRYPTOGRAPHIC_MECHANISM},
                        Case{0x9A, 0x01, PIV_UNSUPPORTED_CRYPTOGRAPHIC_MECHANISM},
                        Case{0x9A, 0x20, PIV_UNSUPPORTED_CRYPTOGRAPHIC_MECHANISM},
                        Case{0x9A, 0x14, PIV_UNSUPPORTED_CRYPTOGRAPHIC_MECHANISM}}) {
    EXPECT_EQ(pivGenerateKeyPair(handle, c.reference, c.algorithm, nullptr, &length), c.status)
        << int{c.reference} << "/" << int{c.algorithm};
  }
  EXPECT_EQ(Fake().cardOperations, 0);

  // Without a buffer the key is made all the same, in the room of the algorithm.
  for (auto [algorithm, room] : {std::pair<uint8_t, uint32_t>{0x07, 268}, {0x05, 396}, {0x06, 140}, {0x00, 140}}) {
    // 100 bytes fit the smallest room used here, 140, so PIV_INSUFFICIENT_BUFFER comes from the
    // missing buffer and not from a scratch room that is too small.
    Fake().resultLength = 100;
    length = 0;
    // Unlike pivGetData, this status does not mean that nothing happened. Calling again with a
    // buffer generates again, so callers should bring enough room the first time.
    EXPECT_EQ(pivGenerateKeyPair(handle, 0x9C, algorithm, nullptr, &length), PIV_INSUFFICIENT_BUFFER);
    EXPECT_EQ(length, 100u);
    // For 0x05, 0x06 and 0x07 the room is 4 bytes more than pivCrypt offers: 396, 140 and 268
    // against 392, 136 and 264. Algorithm 0x00 shares the 140 of 0x06.
    EXPECT_EQ(Fake().roomGiven, room);
  }
  Bytes out(300);
  // 270 is more than the 268 bytes of scratch room for 0x07, so the success below depends on the
  // caller's own 300 bytes being offered.
  Fake().resultLength = 270;
  length = 300;
  EXPECT_EQ(pivGenerateKeyPair(handle, 0x9E, 0x07, out.data(), &length), PIV_OK);
  EXPECT_EQ(length, 270u);
  // A buffer without its length has no room: the layer's answer is mapped.
  EXPECT_EQ(pivGenerateKeyPair(handle, 0x9E, 0x07, out.data(), nullptr), PIV_INSUFFICIENT_BUFFER);
  // The layer was still called, with a room of 0. pivCrypt differs: it refuses a buffer without a
  // length before reaching the card.
  EXPECT_EQ(Fake().roomGiven, 0u);
  // A failure leaves the room the layer reported.
  Fake().generateResult = DRXH_NOT_AUTHENTICATED;
  length = 300;
  EXPECT_EQ(pivGenerateKeyPair(handle, 0x9D, 0x07, out.data(), &length), PIV_SECURITY_CONDITIONS_NOT_SATISFIED);
  EXPECT_EQ(length, 300u);
  EXPECT_EQ(pivDisconnect(handle), PIV_OK);
}

}  // namespace
}  // namespace tl::pivapi
