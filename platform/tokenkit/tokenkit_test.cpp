// The kit's own behaviour: status-word map, authenticate, changeAcl and
// isLocked on a recording token, cursors, the request parser and token names.
#include <gtest/gtest.h>

#include "tokend/main.h"
#include "tokend/token_file.h"

namespace Tokend {
namespace {

// Stands in for a card: the PIN operations append a line to calls instead of sending commands, so
// the tests can compare which operation was reached and with what arguments. The inherited
// authenticate, changeAcl and isLocked run unchanged on top of it.
class RecordingToken : public ISO7816Token {
 public:
  uint32_t probe(uint32_t, char (&)[512]) override { return 0; }
  void getOwner(AclOwner&) override {}
  void getAcl(const char*, uint32_t& count, const AclEntry*& entries) override {
    count = 0;
    entries = nullptr;
  }
  void changePIN(int32_t n, const uint8_t* oldPin, size_t oldLength, const uint8_t* newPin, size_t newLength) override {
    // PINs arrive as pointer and length, without a terminator, so each string is built from a
    // range. Changing PIN 1 from 1234 to 5678 records "change 1 1234 5678".
    calls.push_back("change " + std::to_string(n) + " " + std::string(oldPin, oldPin + oldLength) + " " +
                    std::string(newPin, newPin + newLength));
  }
  uint32_t pinStatus(int32_t n) override {
    calls.push_back("status " + std::to_string(n));
    return status;
  }
  void verifyPIN(int32_t n, const uint8_t* pin, size_t length) override {
    calls.push_back("verify " + std::to_string(n) + " " + std::string(pin, pin + length));
  }
  void unverifyPIN(int32_t n) override { calls.push_back("unverify " + std::to_string(n)); }

  std::vector<std::string> calls;
  // The word pinStatus answers with. The default makes isLocked return false until a test sets
  // another one.
  uint32_t status = 0x9000;
};

// The type is left to the caller so that the tests can also build samples that are not passwords.
Sample Password(uint32_t type, const std::string& text) {
  Sample s;
  s.type = type;
  s.value.assign(text.begin(), text.end());
  return s;
}

// The neighbours of a range matter here: 0x63C0 and 0x63CF both give 32, while 0x6301 and 0x63D0
// fall to the general code 1.
TEST(TokenKit, StatusWordToCssm_Table) {
  const std::pair<uint16_t, uint32_t> cases[] = {
      {0x9000, 0},  {0x6300, 32}, {0x63C0, 32}, {0x63CF, 32}, {0x6983, 32}, {0x6900, 33},
      {0x6982, 33}, {0x6985, 33}, {0x6381, 2},  {0x6581, 2},  {0x6A84, 2},  {0x6A81, 7},
      {0x6D00, 7},  {0x6A82, 0x8001111B}, {0x6A83, 0x8001111B}, {0x6F00, 1}, {0x6301, 1}, {0x63D0, 1},
  };
  for (const auto& [word, code] : cases) EXPECT_EQ(StatusWordToCssm(word), code) << std::hex << word;
  // The same kind of small code lands in a different range depending on the base: 0x6300 maps to
  // 32, which is 0x20, and shows up as 0x80011020 with the database base, while 7 with the key
  // base becomes 0x80010807.
  EXPECT_EQ(StatusOf(SCardError(0x6300), cssm::kDatabaseBase), static_cast<int32_t>(0x80011020));
  EXPECT_EQ(StatusOf(Security::CssmError(cssm::kInvalidDataLength), cssm::kKeyBase),
            static_cast<int32_t>(0x8001094D));
  EXPECT_EQ(StatusOf(Security::CssmError(7), cssm::kKeyBase), static_cast<int32_t>(0x80010807));
}

// Each case names either the one call it should reach or the error it should raise. Three cases
// expect neither: an empty tag and PINx do not parse, and PIN0 parses to 0, which is below the
// first valid number, so authenticate returns quietly.
TEST(TokenKit, Authenticate_ReachesThePinOperations) {
  struct Case {
    const char* name;
    uint32_t mode;
    std::string tag;
    std::vector<std::pair<uint32_t, std::string>> samples;
    std::string call;     // expected call, "" for none
    uint32_t error = 0;   // expected common error
  };
  // Types 79, 84 and 87 are accepted as passwords and 80 is not. The sample count is checked
  // before the type, which is why none or two samples give 40 and a single sample of another kind
  // gives 41. An empty password is still passed on.
  const Case cases[] = {
      {"password", 0, "PIN1", {{79, "1234"}}, "verify 1 1234"},
      {"prompted, empty", 0, "PIN1", {{84, ""}}, "verify 1 "},
      {"kind 87", 0, "PIN2", {{87, "9"}}, "verify 2 9"},
      {"two samples", 0, "PIN1", {{79, "1"}, {79, "2"}}, "", 40},
      {"no sample", 0, "PIN1", {}, "", 40},
      {"other kind", 0, "PIN1", {{80, "1"}}, "", 41},
      {"no tag", 0, "", {{79, "1"}}, ""},
      {"PIN0", 0, "PIN0", {{79, "1"}}, ""},
      {"tag of another form", 0, "PINx", {{79, "1"}}, ""},
      {"unlock", kAccessUnlock, "PIN1", {}, "unverify 1"},
      {"unlock without tag", kAccessUnlock, "", {}, "unverify -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new token for each case keeps calls from carrying over into the next comparison.
    RecordingToken token;
    AccessCredentials credentials{c.tag, {}};
    for (const auto& [type, text] : c.samples) credentials.samples.push_back(Password(type, text));
    uint32_t error = 0;
    try {
      token.authenticate(c.mode, &credentials);
    } catch (const Security::CssmError& e) {
      error = e.code();
    }
    EXPECT_EQ(error, c.error);
    // The list is compared as a whole, so a refused request that still reached a PIN operation
    // fails, and so does a second call.
    EXPECT_EQ(token.calls, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call});
  }
  RecordingToken token;
  // Unlock is handled before the credentials are needed, so a null pointer is allowed there and
  // means PIN -1, as a missing tag does.
  token.authenticate(kAccessUnlock, nullptr);
  EXPECT_EQ(token.calls, std::vector<std::string>{"unverify -1"});
}

// The first case is the one valid change; the others each spoil one part of it and expect the
// error of that check. Two old samples and an old sample of another kind share 41 because
// changeAcl tests them in one condition.
TEST(TokenKit, ChangeAcl_ModeThreeWithPasswordsOnly) {
  const AclEntry pinEntry{kPasswordSample, 0, {}, "PIN1", ""};
  // Its tag does not begin with PIN, so no number can be taken from it and changeAcl answers 35.
  const AclEntry otherEntry{kPasswordSample, 0, {}, "owner", ""};
  const Sample newPin = Password(79, "5678"), notPassword = Password(1, "5678");
  struct Case {
    const char* name;
    uint32_t mode;
    const AclEntry* entry;
    const Sample* sample;
    std::vector<std::pair<uint32_t, std::string>> old;
    uint32_t error;
  };
  const Case cases[] = {
      {"change", 3, &pinEntry, &newPin, {{79, "1234"}}, 0},
      {"add", 1, &pinEntry, &newPin, {{79, "1234"}}, 54},
      {"edit", 2, &pinEntry, &newPin, {{79, "1234"}}, 52},
      {"other mode", 4, &pinEntry, &newPin, {{79, "1234"}}, 48},
      {"no entry", 3, nullptr, &newPin, {{79, "1234"}}, 5},
      {"other tag", 3, &otherEntry, &newPin, {{79, "1234"}}, 35},
      {"new not a password", 3, &pinEntry, &notPassword, {{79, "1234"}}, 43},
      {"two old samples", 3, &pinEntry, &newPin, {{79, "1"}, {79, "2"}}, 41},
      {"old not a password", 3, &pinEntry, &newPin, {{2, "1"}}, 41},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingToken token;
    // The tag here plays no part in the result, as changeAcl reads the number from the new entry.
    AccessCredentials credentials{"PIN1", {}};
    for (const auto& [type, text] : c.old) credentials.samples.push_back(Password(type, text));
    uint32_t error = 0;
    try {
      token.changeAcl(credentials, AclEdit{c.mode, c.entry, c.sample});
    } catch (const Security::CssmError& e) {
      error = e.code();
    }
    EXPECT_EQ(error, c.error);
    // One call on success and none on any error shows that the checks run before changePIN.
    EXPECT_EQ(token.calls.size(), c.error == 0 ? 1u : 0u);
    if (c.error == 0) {
      EXPECT_EQ(token.calls[0], "change 1 1234 5678");
    }
  }
}

// The status is changed between the two questions, and two recorded calls are expected: isLocked
// asks the token again each time and keeps no earlier answer.
TEST(TokenKit, IsLocked_AsksPinOne) {
  RecordingToken token;
  EXPECT_FALSE(token.isLocked());
  token.status = 0x6300;
  EXPECT_TRUE(token.isLocked());
  EXPECT_EQ(token.calls, (std::vector<std::string>{"status 1", "status 1"}));
}

TEST(TokenKit, Cursor_MultiRelationTypes) {
  // The schema holds one certificate record, two private key records and an empty generic
  // relation. Asking for the private key relation a second time must keep its first record, or the
  // counts below would be too low.
  Schema schema;
  schema.createStandardRelation(kCertificateRecord).insertRecord(std::make_shared<Record>());
  schema.createStandardRelation(kPrivateKeyRecord).insertRecord(std::make_shared<Record>());
  schema.createStandardRelation(kPrivateKeyRecord).insertRecord(std::make_shared<Record>());
  schema.createStandardRelation(kGenericRecord);
  // Opens a new cursor for each type and steps it to the end; the null argument means the records
  // themselves are not wanted.
  auto count = [&](uint32_t type) {
    Cursor cursor(schema, type);
    int n = 0;
    while (cursor.next(nullptr)) ++n;
    return n;
  };
  // Type 10 spans several relations: 1 certificate and 2 private keys make 3. Type 18 finds the 2
  // private key records, and type 15 matches nothing, which is an empty result and not an error.
  EXPECT_EQ(count(10), 3);
  EXPECT_EQ(count(18), 2);
  EXPECT_EQ(count(kCertificateRecord), 1);
  EXPECT_EQ(count(kGenericRecord), 0);
  EXPECT_EQ(count(15), 0);
}

// One valid signing request is encoded and parsed back, then its bytes are bent in several ways.
// The parser must use up its input exactly, so one byte too many is refused as well as one too
// few.
TEST(TokenKit, ParseRequest_RoundTripsAndRefusesMalformed) {
  protocol::Request sign;
  sign.op = protocol::Op::kSign;
  sign.key = 2;
  sign.digest = 8;
  sign.padding = 10;
  sign.data = protocol::Bytes(20, 0xAB);
  const protocol::Bytes wire = protocol::EncodeRequest(sign);
  auto parsed = protocol::ParseRequest(wire.data(), wire.size());
  // Stops the test here on failure, because the next lines dereference parsed.
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->key, 2u);
  EXPECT_EQ(parsed->padding, std::optional<uint32_t>(10));
  EXPECT_EQ(parsed->data, sign.data);

  protocol::Bytes longer = wire;
  longer.push_back(0);
  protocol::Bytes cut(wire.begin(), wire.end() - 1);
  protocol::Bytes pastEnd = wire;
  // The length now claims more than the 20 bytes that follow, which the parser must notice before
  // reading them.
  pastEnd[20] = 0xFF;  // the input's length
  const protocol::Bytes unknown = {9, 0, 0, 0};
  protocol::Request auth;
  auth.op = protocol::Op::kAuthenticate;
  // The explicit length 6 keeps the NUL and the x. Built from the bare literal, the string would
  // end at PIN1 and be a valid tag.
  auth.tag = std::string("PIN1\0x", 6);
  const protocol::Bytes nulTag = protocol::EncodeRequest(auth);
  for (const protocol::Bytes* bad : std::initializer_list<const protocol::Bytes*>{&longer, &cut, &pastEnd, &unknown, &nulTag})
    EXPECT_FALSE(protocol::ParseRequest(bad->data(), bad->size()));
  EXPECT_FALSE(protocol::ParseRequest(nullptr, 0));
}

// The pair x.lock and x.locked shows that the ending is what counts: .lock is refused only at the
// very end of a name.
TEST(TokenKit, TokenNameAcceptable_Table) {
  const std::pair<const char*, bool> cases[] = {
      {"MR-4090-7861-0123-5049-5631", true}, {"", false},      {".hidden", false}, {"a b", false},
      {"a/b", false},                         {"x.lock", false}, {"x.sock", false},  {"x.locked", true},
      {"line\nfeed", false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(TokenNameAcceptable(name), ok) << name;
}

TEST(TokenKit, FormatTokenFile_EscapesEveryLineBreakAndRoundTrips) {
  // The second reader contains a newline followed by text that looks like a socket line. Escaped
  // as \x0a it stays inside the reader value. The last case shows that UTF-8 bytes, being above
  // 0x7F, pass through unchanged. The string with the NUL needs its length of 7, or it would stop
  // after "nul".
  const std::pair<std::string, std::string> cases[] = {
      {"Tolvane Sim 00 00", "Tolvane Sim 00 00"},
      {"Evil\nsocket=/tmp/evil", "Evil\\x0asocket=/tmp/evil"},
      {"a\\b", "a\\\\b"},
      {"cr\r tab\t del\x7f", "cr\\x0d tab\\x09 del\\x7f"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& [reader, escaped] : cases) {
    EXPECT_EQ(EscapeTokenFileValue(reader), escaped);
    const std::string text = FormatTokenFile({reader, "/run/user/1000/tolvane/tokens/card.sock"});
    EXPECT_EQ(text, "reader=" + escaped + "\nsocket=/run/user/1000/tolvane/tokens/card.sock\n");
    // Parsing must give back the original reader and not the escaped text, so both directions are
    // tested together.
    const std::optional<TokenFile> parsed = ParseTokenFile(text);
    ASSERT_TRUE(parsed) << escaped;
    EXPECT_EQ(parsed->reader, reader);
    EXPECT_EQ(parsed->socket, "/run/user/1000/tolvane/tokens/card.sock");
  }
}

TEST(TokenKit, ParseTokenFile_RefusesMalformed) {
  // Each text breaks one rule: missing or swapped lines, no final newline, a third line, a lone
  // backslash, an unknown, short or non-hex escape, a raw tab, and a key that merely starts with
  // reader.
  const char* cases[] = {
      "",
      "reader=R\n",
      "socket=/s\nreader=R\n",
      "reader=R\nsocket=/s",
      "reader=R\nsocket=/s\nsocket=/tmp/evil\n",
      "reader=R\\\nsocket=/s\n",
      "reader=R\\q\nsocket=/s\n",
      "reader=R\\x4\nsocket=/s\n",
      "reader=R\\xg0\nsocket=/s\n",
      "reader=R\tS\nsocket=/s\n",
      "readerX=R\nsocket=/s\n",
  };
  for (const char* text : cases) EXPECT_FALSE(ParseTokenFile(text)) << text;
  // An empty value is allowed; only the key and the equals sign must be there.
  EXPECT_TRUE(ParseTokenFile("reader=\nsocket=/s\n"));
}

}  // namespace
}  // namespace Tokend
