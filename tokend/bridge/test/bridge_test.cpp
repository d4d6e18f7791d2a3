// The bridge on a scripted card: probe scores and registry overrides, the
// credential list, labels and serial texts, CPLC data, PIN results and the
// ChangePIN marker, the per-card registry file, and failed allocations.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "bridge.h"
#include "failing_new.h"
#include "fake_ports.h"
#include "markers.h"
#include "piv_module_certs.h"
#include "tl/test_support.h"
#include "tlregistry.h"
#include "tltokend.h"

namespace tl::tokend {
namespace {

using testing::Bytes;
using testing::Card;
using testing::FakeCredential;

// Drives the exported functions against the scripted card that Card() holds: a test sets the
// card's answers and codes, makes the call, then checks the results, the recorded calls and the
// number of open connections. BridgeTest resets that card for each test and gives it a temporary
// root for registry and user files, while the BridgeParse tests call the card-data readers
// directly. The last part repeats whole calls with each allocation failing in turn, through a
// table of calls that keeps the card's own allocations out of the count.
constexpr char kReader[] = "Sim Reader 0";

// Builds one record the way LabelFromAttribute reads it: type and length as four little-endian
// bytes each, then the text without a terminator. Type 1 with "ab" becomes 01 00 00 00 02 00 00 00
// 61 62.
Bytes LabelRecord(uint32_t type, const std::string& text) {
  Bytes out;
  for (uint32_t v : {type, static_cast<uint32_t>(text.size())})
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

// Joins records into one attribute; the left side is taken by value, so the operands stay
// unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes Certificate(long serial) {
  // One key serves all certificates, as generating RSA keys is slow. Its 1024 bits do not show up
  // in the results, because the bridge takes the key size from the scripted key type.
  static auto key = piv::testing::NewRsaKey(1024);
  piv::testing::CertificateSpec spec;
  spec.serial = serial;
  return piv::testing::MakeCertificate(key.get(), spec);
}

// Counts the connections a test still holds, so that TearDown catches one the bridge left open as
// well as one it closed too often. The card is a shared object, hence the reset in SetUp.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { Card() = {}; }
  void TearDown() override { EXPECT_EQ(Card().openConnections, held_); }

  // Identify on the scripted card; the list is freed at the end of the test.
  int Identify() {
    const int rc = TLTOKEND_identify(kReader, &handle_, &score_, &list_, &count_, &maxKey_);
    if (rc == 1) ++held_;
    return rc;
  }
  // A null list is accepted whatever the count, so this also suits tests that never call Identify
  // and leave count_ at 99.
  ~BridgeTest() override { TLTOKEND_freeCredentialsList(&list_, count_); }

  tl::testing::TempRoot root_;
  DRXHCnxHandle handle_ = 0;
  // Values that no test expects back, so an output the bridge forgot to preset would show.
  uint32_t score_ = 99, count_ = 99, maxKey_ = 99;
  TLTOKENDCredential** list_ = nullptr;
  int held_ = 0;
};

struct ScoreCase {
  const char* name;
  uint32_t piv, cac;
  std::string registry;  // text after REGEDIT4
  uint32_t score;        // 0: declined
};

// Runs each kind of card against registry texts for both the default edge and the administrator's
// values. A score of 0 must also mean answer 0 and a closed connection.
TEST_F(BridgeTest, TLTOKEND_identify_ScoresByKindAndRegistry) {
  const std::string edge = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Marrowby\\Tolvane\\Card Discovery\\Card Edge]\n";
  const std::string admin = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Marrowby\\Tolvane\\Admin]\n";
  const ScoreCase cases[] = {
      {"piv only", 1, 0, "", 220},
      {"cac only", 0, 1, "", 0},
      {"neither", 0, 0, "", 220},
      {"flag 2 is not set", 2, 2, "", 220},
      {"both, edge 1", 1, 1, edge + "\"DefaultCardEdge\"=dword:00000001\n", 220},
      {"both, edge 1 as binary", 1, 1, edge + "\"DefaultCardEdge\"=hex:01,00,00,00\n", 220},
      {"both, edge 0", 1, 1, edge + "\"DefaultCardEdge\"=dword:00000000\n", 0},
      {"both, no edge value", 1, 1, edge, 0},
      {"both, no key", 1, 1, "", 0},
      {"cac claimed by admin", 0, 1, admin + "\"TokendCACSupport\"=dword:00000033\n", 0x33},
      {"piv declined by admin", 1, 0, admin + "\"TokendPIVSupport\"=dword:00000000\n", 0},
      {"piv text value ignored", 1, 0, admin + "\"TokendPIVSupport\"=\"0\"\n", 220},
      {"other overridden", 0, 0, admin + "\"TokendOtherSupport\"=dword:00000007\n", 7},
      {"both as piv overridden", 1, 1,
       edge + "\"DefaultCardEdge\"=dword:00000001\n" + admin + "\"TokendPIVSupport\"=dword:00000009\n", 9},
      {"both as cac claimed", 1, 1, admin + "\"TokendCACSupport\"=dword:00000001\n", 1},
  };
  for (const ScoreCase& c : cases) {
    SCOPED_TRACE(c.name);
    tl::testing::TempRoot root;  // a fresh registry per case
    // Both files get the same text, so a case need not care which of them serves the Card
    // Discovery keys and which the Admin keys.
    root.WriteFile("reg/tlregdef.reg", "REGEDIT4\n\n" + c.registry);
    root.WriteFile("reg/tlregadmin.reg", "REGEDIT4\n\n" + c.registry);
    Card() = {};
    Card().piv = c.piv;
    Card().cac = c.cac;
    DRXHCnxHandle handle = 0;
    uint32_t score = 1, count = 1, maxKey = 1;
    TLTOKENDCredential** list = nullptr;
    const int rc = TLTOKEND_identify(kReader, &handle, &score, &list, &count, &maxKey);
    EXPECT_EQ(rc, c.score != 0 ? 1 : 0);
    EXPECT_EQ(score, c.score);
    EXPECT_EQ(Card().openConnections, c.score != 0 ? 1 : 0);
    if (rc == 1) {
      EXPECT_EQ(list, nullptr);  // no credentials: an empty list
      EXPECT_EQ(count, 0u);
      EXPECT_EQ(maxKey, 0u);
      // A claimed card leaves its connection to the caller, and closing it here brings the count
      // back to 0 before the next case and TearDown.
      EXPECT_EQ(TLTOKEND_didDisconnect(handle), 1);
    }
  }
}

// Covers a connection that fails, a card question that fails after connecting, and null arguments.
// Only the second has a connection to close, which the last recorded call proves.
TEST_F(BridgeTest, TLTOKEND_identify_FailuresLeaveNoConnection) {
  Card().connectCode = DRXH_CARD_STATE_EMPTY;
  EXPECT_EQ(Identify(), 0);
  EXPECT_EQ(handle_, DRXH_NO_CONNECTION);
  Card() = {};
  Card().flagCode = DRXH_COMMUNICATION_ERROR;
  EXPECT_EQ(Identify(), 0);
  EXPECT_EQ(score_, 0u);
  EXPECT_EQ(Card().calls.back(), "disconnect");
  EXPECT_EQ(TLTOKEND_identify(nullptr, &handle_, &score_, &list_, &count_, &maxKey_), 0);
  EXPECT_EQ(TLTOKEND_identify(kReader, &handle_, &score_, &list_, &count_, nullptr), 0);
  EXPECT_EQ(count_, 0u);  // preset before the null pointer ended the call
}

// Three of the six credentials are usable. The others fail at different steps of BuildEntry: a key
// type without a size, bytes that are no certificate, and an empty certificate attribute.
TEST_F(BridgeTest, TLTOKEND_identify_ListsCredentialsSkippingUnusable) {
  Card().piv = 1;
  Card().credentials = {
      {0x0201, Certificate(0x1234), LabelRecord(1, "x") + LabelRecord(3, "Users's Ann Tester"), 21},
      {0x0202, Certificate(256), {}, 20},
      {0x0203, Certificate(7), {}, 22},                  // no key size for type 22
      {0x0204, Bytes{0x30, 0x03, 0x02, 0x01, 0x01}, {}, 21},  // no certificate
      {0x0205, {}, {}, 21},                              // empty certificate
      {0x02AB, Certificate(0x010203), LabelRecord(3, "Users's "), 19},
  };
  ASSERT_EQ(Identify(), 1);
  EXPECT_EQ(score_, 220u);
  // Results are packed, so list_[2] is the sixth credential of the script, not the third.
  ASSERT_EQ(count_, 3u);
  EXPECT_EQ(maxKey_, 2048u);
  const TLTOKENDCredential& a = *list_[0];
  EXPECT_EQ(a.credentialId, 0x0201u);
  EXPECT_STREQ(a.name, "Certificate (201)");
  // 0x1234 takes two bytes and is printed as a decimal number, while the three-byte 0x010203
  // further down comes out in hexadecimal.
  EXPECT_STREQ(a.serial, "4660");
  EXPECT_STREQ(a.label, "Ann Tester");
  EXPECT_EQ(a.keyUsage, 0xA0);  // digital signature, key encipherment
  EXPECT_EQ(a.keySize, 2048u);
  EXPECT_EQ(Bytes(a.certificate, a.certificate + a.certificateLength), Card().credentials[0].certificate);
  EXPECT_STREQ(list_[1]->serial, "256");
  EXPECT_STREQ(list_[1]->label, "");
  EXPECT_EQ(list_[1]->keySize, 1024u);
  EXPECT_STREQ(list_[2]->name, "Certificate (2AB)");
  EXPECT_STREQ(list_[2]->serial, "010203");
  EXPECT_STREQ(list_[2]->label, "Users's ");
  EXPECT_EQ(list_[2]->keySize, 768u);
  EXPECT_EQ(TLTOKEND_didDisconnect(handle_), 1);
  // The connection was closed by hand above, so TearDown must no longer expect it.
  --held_;
  EXPECT_EQ(TLTOKEND_freeCredentialsList(&list_, count_), 1);
  EXPECT_EQ(list_, nullptr);
  // list_ is null by now, so the count of 3 must not be used to reach any entry.
  EXPECT_EQ(TLTOKEND_freeCredentialsList(&list_, 3), 1);
  EXPECT_EQ(TLTOKEND_freeCredentialsList(nullptr, 3), 1);
}

// The length alone picks the format: 2 or 4 bytes are decimal, any other length is hexadecimal. FF
// FF stays positive because two bytes cannot reach the sign bit of the 32-bit number, whereas 80
// 00 00 00 does.
TEST(BridgeParse, SerialText_FormatsByLength) {
  const struct {
    Bytes serial;
    const char* text;
    bool ok;
  } cases[] = {
      {{0x00, 0x00, 0x01, 0x00}, "256", true},
      {{0x12, 0x34}, "4660", true},
      {{0x01, 0x02, 0x03}, "010203", true},
      {{0x80, 0x00, 0x00, 0x00}, "-2147483648", true},
      {{0xFF, 0xFF}, "65535", true},
      {{}, "", true},
      {{0x0A}, "0A", true},
      {Bytes(63, 0xAB), nullptr, true},
      {Bytes(64, 0xAB), "", false},  // 128 characters leave no room for the terminator
  };
  for (const auto& c : cases) {
    char out[128];
    // Filling the array with 'x' makes a missing terminator visible, also for the refused 64-byte
    // serial, where the text must be empty.
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(SerialText(c.serial.data(), c.serial.size(), out), c.ok) << c.serial.size();
    // The 63-byte case gives no text and is judged by its length below: 126 digits, the longest
    // result that fits.
    if (c.text != nullptr) {
      EXPECT_STREQ(out, c.text) << c.serial.size();
    }
    if (c.serial.size() == 63) {
      EXPECT_EQ(std::strlen(out), 126u);
    }
  }
}

// Checks the order of the rules as well as the rules: the prefix goes before the cut to 127, and a
// damaged record ends the walk even when a good label follows it.
TEST(BridgeParse, LabelFromAttribute_WalksWholeRecordsOnly) {
  const std::string longText(200, 'L');
  Bytes cut = LabelRecord(3, "Anna");
  // The header still promises four bytes but only three are left, so the answer is empty and not
  // "Ann".
  cut.pop_back();  // the value reaches past the attribute
  Bytes header = LabelRecord(1, "ab");
  header.insert(header.end(), {3, 0, 0, 0, 4});  // a header cut short
  Bytes huge = LabelRecord(1, "");
  // Bytes 4 to 7 are the record's length field, which now reads 0xFFFFFFFF. Added to the offset in
  // 32 bits it would wrap round and lead the walk astray, perhaps to the label appended next.
  huge[4] = huge[5] = huge[6] = huge[7] = 0xFF;  // a length past every end
  huge = huge + LabelRecord(3, "hidden");
  const struct {
    const char* name;
    Bytes records;
    std::string label;
  } cases[] = {
      {"plain", LabelRecord(3, "Signing key"), "Signing key"},
      {"prefix dropped", LabelRecord(3, "Users's Ann"), "Ann"},
      {"prefix alone kept", LabelRecord(3, "Users's "), "Users's "},
      {"after other records", LabelRecord(7, "zz") + LabelRecord(3, "B"), "B"},
      {"first label wins", LabelRecord(3, "one") + LabelRecord(3, "two"), "one"},
      {"none", LabelRecord(1, "x"), ""},
      {"cut at 127", LabelRecord(3, longText), std::string(127, 'L')},
      {"prefix then cut", LabelRecord(3, "Users's " + longText), std::string(127, 'L')},
      {"value past the end", cut, ""},
      {"header past the end", header, ""},
      {"length past every end", huge, ""},
      {"text to its NUL", LabelRecord(3, std::string("ab\0cd", 5)), "ab"},
      {"empty", {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(LabelFromAttribute(c.records.data(), c.records.size()), c.label) << c.name;
}

// The nominal card fills all 42 bytes, so each group is full and a field that grows by even one
// byte must be refused.
TEST_F(BridgeTest, TLTOKEND_getData_PlacesTheGroupsAndRefusesLongFields) {
  Card().uidFields = testing::NominalCplc();
  // Five bytes more than the data needs, to see that the rest of the buffer is zeroed.
  uint8_t buffer[47];
  std::memset(buffer, 0xEE, sizeof buffer);
  uint32_t status = 0;
  ASSERT_EQ(TLTOKEND_getData(5, buffer, sizeof buffer, &status), 1);
  EXPECT_EQ(status, 0x9000u);
  for (int i = 0; i < 42; ++i) EXPECT_EQ(buffer[i], i + 1) << i;
  for (int i = 42; i < 47; ++i) EXPECT_EQ(buffer[i], 0) << i;

  const struct {
    const char* name;
    size_t group, field;
    Bytes value;
    uint32_t length;
    int result;
  } cases[] = {
      {"41-byte buffer", 0, 0, {1, 2}, 41, 0},
      {"short field", 1, 0, {9}, 47, 1},
      {"longer last field", 4, 2, {1, 2, 3, 4, 5}, 47, 0},
      {"longer first field", 0, 0, {1, 2, 3}, 47, 0},
      {"longer than the field buffer", 2, 0, Bytes(11, 7), 47, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Card().uidFields = testing::NominalCplc();
    // Only one field differs from the nominal card. The short one leaves a gap at the end of its
    // own group, and the next group still starts at its fixed offset.
    Card().uidFields[c.group][c.field] = c.value;
    std::memset(buffer, 0xEE, sizeof buffer);
    status = 0;
    // The 41-byte case hands over the same 47-byte array but states a smaller length, which must
    // be refused before anything is written.
    EXPECT_EQ(TLTOKEND_getData(5, buffer, c.length, &status), c.result);
    EXPECT_EQ(status, c.result == 1 ? 0x9000u : 0xFFFFu);
    if (c.result == 0) {
      EXPECT_EQ(buffer[0], 0xEE);  // untouched
    }
  }
  Card().uidCode = DRXH_COMMUNICATION_ERROR;
  EXPECT_EQ(TLTOKEND_getData(5, buffer, 47, &status), 0);
  EXPECT_EQ(status, 0xFFFFu);
  EXPECT_EQ(TLTOKEND_getData(5, buffer, 47, nullptr), 0);
}

// A locked card gets its own word and the two "not verified" codes share 0x6300. DRXH_BAD_AUTH
// falls to 0x6F00 here, although the same code from a login is reported as 0x6300.
TEST_F(BridgeTest, TLTOKEND_pinStatus_MapsTheLayersAnswer) {
  const std::pair<int32_t, uint32_t> cases[] = {
      {0, 0x9000}, {DRXH_NOT_INITIALIZED, 0x6300}, {DRXH_NOT_AUTHENTICATED, 0x6300},
      {DRXH_CARD_LOCKED, 0x6983}, {DRXH_COMMUNICATION_ERROR, 0x6F00}, {DRXH_BAD_AUTH, 0x6F00},
  };
  for (const auto& [code, word] : cases) {
    Card().verifiedCode = code;
    uint32_t status = 0;
    EXPECT_EQ(TLTOKEND_pinStatus(5, 1, &status), 1);
    EXPECT_EQ(status, word) << code;
  }
  EXPECT_EQ(TLTOKEND_pinStatus(5, 1, nullptr), 0);
}

TEST_F(BridgeTest, TLTOKEND_changePIN_AlwaysPinOne) {
  const uint8_t oldPin[] = "123456", newPin[] = "654321";
  EXPECT_EQ(TLTOKEND_changePIN(5, oldPin, 6, newPin, 6), 1);
  Card().pinSetCode = DRXH_BAD_AUTH;
  EXPECT_EQ(TLTOKEND_changePIN(5, oldPin, 6, newPin, 6), 0);
  // The PIN number -1 is ignored, and the recorded calls below show a logout of PIN 1.
  EXPECT_EQ(TLTOKEND_unverifyPIN(5, -1), 1);
  Card().logoutCode = DRXH_ERROR;
  EXPECT_EQ(TLTOKEND_unverifyPIN(5, -1), 0);
  EXPECT_EQ(Card().calls, (std::vector<std::string>{"pinset 1", "pinset 1", "logout 1", "logout 1"}));
}

// The block must reach the layer unchanged and the answer's length must come back. A failure code
// from the layer is seen by the caller only as 0.
TEST_F(BridgeTest, TLTOKEND_sign_PassesTheBlockAndDropsTheCode) {
  Card().signAnswer = Bytes(128, 0x5A);
  const Bytes block(128, 0x01);
  uint8_t out[256];
  uint32_t outLength = sizeof out;
  EXPECT_EQ(TLTOKEND_sign(5, 0x0201, block.data(), 128, out, &outLength), 1);
  EXPECT_EQ(outLength, 128u);
  EXPECT_EQ(Card().lastInput, block);
  EXPECT_EQ(TLTOKEND_sign(5, 0x0201, nullptr, 128, out, &outLength), 0);
  EXPECT_EQ(TLTOKEND_sign(5, 0x0201, block.data(), 128, nullptr, &outLength), 0);
  Card().signCode = DRXH_NOT_AUTHENTICATED;
  EXPECT_EQ(TLTOKEND_sign(5, 0x0201, block.data(), 128, out, &outLength), 0);
}

// A file that cannot be opened reads as an empty string, so comparing with the reader name also
// proves that the marker exists.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The marker needs a good login, exactly one PIN credential and an attribute of 1. Each case
// withholds at most one of these, and the answer stays 1 throughout because the status carries the
// result.
TEST_F(BridgeTest, TLTOKEND_verifyPIN_StatusAndChangePinMarker) {
  const uint8_t pin[] = "123456";
  const struct {
    const char* name;
    int32_t login;
    std::optional<uint8_t> mustChange;
    uint32_t pinCredentials;
    uint32_t status;
    bool marker;
  } cases[] = {
      {"good PIN, change demanded", 0, 1, 1, 0x9000, true},
      {"good PIN, no change", 0, 0, 1, 0x9000, false},
      {"good PIN, no attribute", 0, std::nullopt, 1, 0x9000, false},
      {"good PIN, two PIN credentials", 0, 1, 2, 0x9000, false},
      {"wrong PIN", DRXH_BAD_AUTH, 1, 1, 0x6300, false},
      {"blocked PIN", DRXH_CARD_LOCKED, 1, 1, 0x6983, false},
      {"cancelled prompt", DRXH_CANCELLED, 1, 1, 0x6300, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the marker of the case before, which would otherwise make the cases without one
    // fail.
    unlink(ChangePinPath().c_str());
    Card() = {};
    Card().loginCode = c.login;
    Card().mustChange = c.mustChange;
    Card().pinCredentials = c.pinCredentials;
    uint32_t status = 0;
    EXPECT_EQ(TLTOKEND_verifyPIN(5, kReader, 1, pin, 6, &status), 1);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(access(ChangePinPath().c_str(), F_OK) == 0, c.marker);
    if (c.marker) {
      EXPECT_EQ(ReadAll(ChangePinPath()), kReader);
      // The card monitor's own acceptance check and path are asked, so that writer and reader of
      // the marker cannot drift apart.
      EXPECT_TRUE(cardmonitor::MarkerAcceptable(ChangePinPath()));
      EXPECT_EQ(ChangePinPath(), cardmonitor::ChangePinMarkerPath());
    }
  }
  EXPECT_EQ(TLTOKEND_verifyPIN(5, kReader, 1, pin, 6, nullptr), 0);
}

// Puts something else under the marker's name before a good login. Because the marker is written
// under a new name and renamed into place, the planted entry must be replaced and the file it
// leads to left alone.
TEST_F(BridgeTest, TLTOKEND_verifyPIN_MarkerNeverWritesThroughWhatIsPlanted) {
  const uint8_t pin[] = "123456";
  const std::string marker = ChangePinPath();
  const std::string victim = root_.Path("victim");
  root_.WriteFile("victim", "keep me");
  const struct {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"symbolic link", [&] { ASSERT_EQ(symlink(victim.c_str(), marker.c_str()), 0); }},
      {"hard link", [&] { ASSERT_EQ(link(victim.c_str(), marker.c_str()), 0); }},
      {"FIFO", [&] { ASSERT_EQ(mkfifo(marker.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(marker.c_str());
    c.plant();
    Card() = {};
    Card().mustChange = 1;
    uint32_t status = 0;
    EXPECT_EQ(TLTOKEND_verifyPIN(5, kReader, 1, pin, 6, &status), 1);  // a FIFO would block here
    EXPECT_EQ(status, 0x9000u);
    EXPECT_EQ(ReadAll(victim), "keep me");
    struct stat st {};
    // lstat does not follow a link, so a symbolic link still in place would fail the regular-file
    // check instead of being judged by its target.
    ASSERT_EQ(lstat(marker.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // A single link shows that the marker is a new file and no longer shares its contents with the
    // victim.
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(ReadAll(marker), kReader);
  }
}

TEST_F(BridgeTest, TLTOKEND_initialize_CardKeysGoToTheDaemonsFile) {
  // Both files are given their root key first, so the keys created below have a file to land in.
  for (const char* file : {"reg/tlregadmin.reg", "reg/tlregdef.reg"}) root_.WriteFile(file, "[HKEY_LOCAL_MACHINE]\n");
  ASSERT_EQ(TLTOKEND_initialize(), 1);
  const struct {
    const char* key;
    const char* file;
  } cases[] = {
      {"SOFTWARE\\Marrowby\\Tolvane\\Cards\\Reader A", "user/tlregtdcard.reg"},
      {"Software\\Marrowby\\Tolvane\\Cards\\B\\C", "user/tlregtdcard.reg"},
      {"SOFTWARE\\Marrowby\\Tolvane\\Admin\\X", "reg/tlregadmin.reg"},
      {"SOFTWARE\\Marrowby\\Tolvane\\Card Discovery\\Y", "reg/tlregdef.reg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    HKEY key = nullptr;
    ASSERT_EQ(tlRegCreateKeyEx(HKEY_LOCAL_MACHINE, c.key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(tlRegCloseKey(key), ERROR_SUCCESS);
    // Takes the last part of the key with the closing bracket of its section line: for Cards\B\C
    // the file must contain "C]".
    const std::string leaf = std::string(c.key).substr(std::string(c.key).rfind('\\') + 1);
    EXPECT_NE(root_.ReadFile(c.file).find(leaf + "]"), std::string::npos);
  }
  // The console's card file is never touched.
  EXPECT_EQ(access(root_.Path("user/tlregcard.reg").c_str(), F_OK), -1);
}

// The scripted card as the C layer it stands for: its calls neither count
// nor fail as allocations (the table of calls is restored at the end).
class CardWithoutAllocationFailures {
 public:
  // The table is copied before it is changed, and the destructor puts the copy back even when an
  // assertion ends the helper early.
  CardWithoutAllocationFailures() : saved_(Drxh()) {
    Ports& p = Drxh();
    p.connect = &Paused<&Ports::connect>::Call;
    p.disconnect = &Paused<&Ports::disconnect>::Call;
    p.isPivCard = &Paused<&Ports::isPivCard>::Call;
    p.isCacCard = &Paused<&Ports::isCacCard>::Call;
    p.listCredentials = &Paused<&Ports::listCredentials>::Call;
    p.credentialAttrRead = &Paused<&Ports::credentialAttrRead>::Call;
    p.credentialProperties = &Paused<&Ports::credentialProperties>::Call;
    p.login = &Paused<&Ports::login>::Call;
    p.logout = &Paused<&Ports::logout>::Call;
    p.pinSet = &Paused<&Ports::pinSet>::Call;
    p.pinVerifiedCheck = &Paused<&Ports::pinVerifiedCheck>::Call;
    p.cardUidData = &Paused<&Ports::cardUidData>::Call;
    p.rawSign = &Paused<&Ports::rawSign>::Call;
  }
  ~CardWithoutAllocationFailures() { Drxh() = saved_; }

 private:
  template <auto Port>
  struct Paused;
  // Takes result and argument types from the table member itself, so that a single template yields
  // a wrapper of the exact function type for each entry.
  template <typename R, typename... A, R (*Ports::*Port)(A...)>
  struct Paused<Port> {
    static R Call(A... args) {
      testing::AllocationPause pause;
      // The call goes to a fresh DefaultPorts() table. Going through Drxh() would find this same
      // wrapper again and never end.
      return (DefaultPorts().*Port)(args...);
    }
  };
  Ports saved_;
};

// Fails each allocation of run() in turn, from the first on, until a run
// ends before the allocation set to fail; failed() judges each run that met
// its failure. reset() prepares every run.
void EachAllocationFails(const std::function<void()>& reset, const std::function<void()>& run,
                         const std::function<void()>& failed) {
  CardWithoutAllocationFailures card;
  unsigned failures = 0;
  for (unsigned nth = 1;; ++nth) {
    // Stops a run that would meet a failure for ever. ASSERT_LT returns from this helper, and the
    // table of calls is then restored by the destructor.
    ASSERT_LT(nth, 5000u) << "no end of allocations";
    SCOPED_TRACE("allocation " + std::to_string(nth));
    reset();
    testing::FailNthAllocation(nth);
    run();
    // Asked before the injection is switched off and before failed() makes allocations of its own,
    // so the answer belongs to this run.
    const bool met = testing::AllocationFailed();
    testing::FailNthAllocation(0);
    // The run made fewer than nth allocations and so completed undisturbed; its results stay in
    // the caller's variables for the checks that follow.
    if (!met) break;
    failed();
    ++failures;
  }
  // Guards against a loop that proves nothing because its very first run met no failure.
  EXPECT_GT(failures, 0u);
}

TEST_F(BridgeTest, TLTOKEND_identify_FailedAllocationAnswersZero) {
  Card().piv = 1;
  Card().credentials = {{0x0201, Certificate(0x1234), LabelRecord(1, "x") + LabelRecord(3, "Users's Ann"), 21},
                        {0x0202, Certificate(256), LabelRecord(3, std::string(300, 'L')), 20}};
  // The script is copied once, certificates included, and each run starts from that copy, so no
  // connection or recorded call carries over.
  const testing::FakeCard script = Card();
  DRXHCnxHandle handle = 0;
  uint32_t score = 9, count = 9, maxKey = 9;
  TLTOKENDCredential** list = nullptr;
  int rc = -1;
  EachAllocationFails([&] { Card() = script; },
                      [&] { rc = TLTOKEND_identify(kReader, &handle, &score, &list, &count, &maxKey); },
                      [&] {
                        // The bridge's failure, nothing open or allocated left behind.
                        EXPECT_EQ(rc, 0);
                        EXPECT_EQ(handle, DRXH_NO_CONNECTION);
                        EXPECT_EQ(score, 0u);
                        EXPECT_EQ(list, nullptr);
                        EXPECT_EQ(count, 0u);
                        // A failure after connecting must still reach the disconnect, so the count
                        // is checked for each failed run and not just at the end.
                        EXPECT_EQ(Card().openConnections, 0);
                      });
  // The run that met no failure built the whole list.
  ASSERT_EQ(rc, 1);
  EXPECT_EQ(count, 2u);
  EXPECT_STREQ(list[0]->label, "Ann");
  EXPECT_EQ(TLTOKEND_freeCredentialsList(&list, count), 1);
  EXPECT_EQ(TLTOKEND_didDisconnect(handle), 1);
}

// Matches by prefix so that temporary files, named ChangePIN with a dot and 16 hexadecimal digits,
// are found as well as the marker itself.
std::vector<std::string> ChangePinFiles(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (dirent* e = readdir(dir))
    if (std::strncmp(e->d_name, "ChangePIN", 9) == 0) names.push_back(e->d_name);
  closedir(dir);
  return names;
}

// Wherever the allocation fails, the login has already succeeded, so answer and status must stay
// those of a good PIN. The folder must hold neither a marker nor a leftover temporary file.
TEST_F(BridgeTest, TLTOKEND_verifyPIN_FailedAllocationKeepsTheStatus) {
  const uint8_t pin[] = "123456";
  const std::string folder = ChangePinPath().substr(0, ChangePinPath().rfind('/'));
  int rc = -1;
  uint32_t status = 0;
  EachAllocationFails(
      [&] {
        unlink(ChangePinPath().c_str());
        Card() = {};
        Card().mustChange = 1;
        status = 0;
      },
      [&] { rc = TLTOKEND_verifyPIN(5, kReader, 1, pin, 6, &status); },
      [&] {
        // The PIN was good: only the marker is missing, and no part of it.
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(status, 0x9000u);
        EXPECT_EQ(ChangePinFiles(folder), std::vector<std::string>{});
      });
  // The last run met no failure, so this time the marker must be there in full.
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(ReadAll(ChangePinPath()), kReader);
}

TEST_F(BridgeTest, TLTOKEND_initialize_FailedAllocationAnswersZero) {
  int rc = -1;
  // No card takes part, so there is nothing to reset between runs.
  EachAllocationFails([] {}, [&] { rc = TLTOKEND_initialize(); }, [&] { EXPECT_EQ(rc, 0); });
  EXPECT_EQ(rc, 1);
}

}  // namespace
}  // namespace tl::tokend
