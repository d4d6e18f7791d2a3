// The token class on the bridge's scripted card: probe and token UID,
// records, signature and decryption blocks, PIN caching, errors and the
// reconnection after a disconnect.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <vector>

#include "fake_ports.h"
#include "mrtoken.h"
#include "piv_module_certs.h"
#include "tl/test_support.h"

namespace tl::tokend {
namespace {

using testing::Card;
namespace cssm = Security::cssm;

// Runs MRToken against a scripted card held in one global object: a test sets the answers and
// codes the card will give, calls the token, then reads back the calls and the last input the card
// saw. The fixture resets that object, builds a token for the reader and finally checks that no
// connection is left open. Establish must run before Key, since key handles come from the schema
// it builds. Expected errors are compared as the numeric codes that ErrorOf takes from the
// exception.
constexpr char kReader[] = "Sim Reader 0";

// The RSA key is static, so it is generated once for the whole run; certificates differ by their
// serial.
Bytes Certificate(long serial) {
  static auto key = piv::testing::NewRsaKey(1024);
  piv::testing::CertificateSpec spec;
  spec.serial = serial;
  return piv::testing::MakeCertificate(key.get(), spec);
}

// The text length goes into the fifth byte alone, so the text must stay below 256 bytes.
Bytes LabelRecord(const std::string& text) {
  Bytes out = {3, 0, 0, 0, static_cast<uint8_t>(text.size()), 0, 0, 0};
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

// Returns 0 when nothing was thrown. An exception of another family is not caught here and fails
// the test by itself.
template <typename Fn>
uint32_t ErrorOf(Fn fn) {
  try {
    fn();
  } catch (const Security::CommonError& e) {
    return static_cast<uint32_t>(e.osStatus());
  }
  return 0;
}

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The card outlives a single test, so leftovers of the previous one must go before anything is
    // set.
    Card() = {};
    Card().piv = 1;
    Card().uidFields = testing::NominalCplc();
    // Both certificates hold the same 1024-bit key, yet the tests below see a 128-byte block for
    // the first entry and 256 bytes for the second: the block size does not come from the
    // certificate. The second entry has no label, which gives the fallback description.
    Card().credentials = {{0x0201, Certificate(0x1234), LabelRecord("Signing"), 20},
                          {0x0202, Certificate(0x55), {}, 21}};
    token_ = std::make_unique<MRToken>();
    // probe and establish take the reader from here, so it has to be set before either runs.
    token_->setReaderName(kReader);
  }
  void TearDown() override {
    // The destructor closes the connection, so the token must be gone before the count is checked.
    // This makes each test in the fixture a check for leaked connections too.
    token_.reset();
    EXPECT_EQ(Card().openConnections, 0);
  }
  // Probe and establish; the key records by place.
  void Establish() {
    char uid[512] = {}, name[512] = {};
    // probe fills the credential list that establish turns into records. A failed assertion leaves
    // this helper only; the calling test goes on.
    ASSERT_EQ(token_->probe(0, uid), 220u);
    token_->establish("", name);
    ASSERT_NE(token_->schema(), nullptr);
  }
  // Gets the handle through the relation's own factory. The place is the order of insertion, which
  // is that of the card's credentials, and it is not checked against the size.
  std::unique_ptr<Tokend::KeyHandle> Key(uint32_t place) {
    Tokend::Relation& keys = *token_->schema()->findRelation(Tokend::kPrivateKeyRecord);
    return keys.metaRecord().keyHandleFactory()->createKeyHandle(token_.get(), keys.metaRecord(),
                                                                 keys.records()[place]);
  }

  tl::testing::TempRoot root_;
  std::unique_ptr<MRToken> token_;
};

// The UID decides the token's name: establish replaces the name it was given with it.
TEST_F(DaemonTest, Probe_TokenUidFromCplc) {
  char uid[512] = {};
  EXPECT_EQ(token_->probe(0, uid), 220u);
  // Bytes 0-3 (fabricator, type), 16-17 (batch), 12-15 (serial) of 1..42.
  EXPECT_STREQ(uid, "MR-0102-0304-1112-0D0E-0F10");
  // MR and five groups of a dash and four hex digits: 2 + 5 * 5 = 27.
  EXPECT_EQ(std::strlen(uid), 27u);
  char name[512] = "framework name";
  token_->establish("", name);
  EXPECT_STREQ(name, uid);
}

// A card whose identity cannot be read is still claimed, but with the fixed score 100 instead of
// its own 220. With an empty UID, establish leaves the given name alone.
TEST_F(DaemonTest, Probe_UnreadableCplcStillClaimed) {
  Card().uidCode = DRXH_COMMUNICATION_ERROR;
  char uid[512] = {};
  EXPECT_EQ(token_->probe(0, uid), 100u);
  EXPECT_STREQ(token_->tokenUid(), "");
  char name[512] = "framework name";
  token_->establish("", name);
  EXPECT_STREQ(name, "framework name");
}

TEST_F(DaemonTest, Probe_DeclinedCard) {
  Card().piv = 0;
  Card().cac = 1;
  char uid[512] = {};
  EXPECT_EQ(token_->probe(0, uid), 0u);
  // The refusal returns before the link adopts a handle.
  EXPECT_FALSE(token_->connected());
}

TEST_F(DaemonTest, Establish_RecordsAndKeyAttributes) {
  Establish();
  Tokend::Relation& keys = *token_->schema()->findRelation(Tokend::kPrivateKeyRecord);
  Tokend::Relation& certs = *token_->schema()->findRelation(Tokend::kCertificateRecord);
  ASSERT_EQ(keys.records().size(), 2u);
  ASSERT_EQ(certs.records().size(), 2u);
  // The label is followed by the serial: 0x1234 is 4660 in decimal.
  EXPECT_STREQ(keys.records()[0]->description(), "Signing (4660)");
  EXPECT_STREQ(keys.records()[1]->description(), "Private Key (55)");
  EXPECT_STREQ(certs.records()[0]->description(), "Certificate (201)");
  // Both keys report the card's largest size; RSA; signing and decrypting.
  for (const auto& key : keys.records()) {
    // attributeFor goes through the coder registered for the attribute, whereas attribute, used
    // below for kSign and kDecrypt, reads what the constructor has already stored.
    EXPECT_EQ(*key->attributeFor(token_.get(), keys.metaRecord(), Tokend::keyattr::kKeySizeInBits),
              Tokend::NumberValue(2048));
    EXPECT_EQ(*key->attributeFor(token_.get(), keys.metaRecord(), Tokend::keyattr::kKeyType), Tokend::NumberValue(42));
    EXPECT_EQ(*key->attribute(Tokend::keyattr::kSign), Tokend::NumberValue(1));
    EXPECT_EQ(*key->attribute(Tokend::keyattr::kDecrypt), Tokend::NumberValue(1));
    // One entry for reading and one for use of the key; the second lists the signing right before
    // the decryption right.
    EXPECT_EQ(key->getAcl().size(), 2u);
    EXPECT_EQ(key->getAcl()[1].authorizations, (std::vector<uint32_t>{115, 24}));
  }
  auto* adornment = dynamic_cast<Tokend::SecCertificateAdornment*>(
      keys.records()[0]->adornment(Tokend::Schema::kCertificateAdornmentKey));
  ASSERT_NE(adornment, nullptr);
  // The very same record object is expected, not an equal copy, so that a key leads to its
  // certificate in the relation.
  EXPECT_EQ(adornment->certificate(), certs.records()[0]);
  Tokend::MetaRecord& certMeta = certs.metaRecord();
  const Bytes* der = certs.records()[0]->attributeFor(token_.get(), certMeta, Tokend::kDataAttribute);
  ASSERT_NE(der, nullptr);
  EXPECT_EQ(*der, Card().credentials[0].certificate);
}

// Without a probe there is no connection to reuse, so establish has to connect and meets the error
// code. It throws before the schema is assigned.
TEST_F(DaemonTest, Establish_FailedReconnectionServesNothing) {
  Card().connectCode = DRXH_CARD_STATE_EMPTY;
  char name[512] = {};
  EXPECT_NE(ErrorOf([&] { token_->establish("", name); }), 0u);
  EXPECT_EQ(token_->schema(), nullptr);
}

// Checks the block byte by byte, then the refusals, then a failing card and the larger key.
TEST_F(DaemonTest, GenerateSignature_BlocksAndErrors) {
  Establish();
  auto key1024 = Key(0);
  const Tokend::Context sign{Tokend::Context::kSignature, Tokend::Context::kRsa, {}};
  Card().signAnswer = Bytes(128, 0x77);
  EXPECT_EQ(key1024->generateSignature(sign, 8, Bytes(20, 0xD1)), Bytes(128, 0x77));
  // A reference into the card, which the next signature overwrites; the checks on the padded block
  // must therefore come before the raw one.
  const Bytes& block = Card().lastInput;
  ASSERT_EQ(block.size(), 128u);
  EXPECT_EQ(block[0], 0x00);
  EXPECT_EQ(block[1], 0x01);
  // The fill is 128 - 3 - 15 - 20 = 90 bytes, at indexes 2 to 91. The prefix then takes 93 to 107
  // and the digest the last 20.
  EXPECT_EQ(Bytes(block.begin() + 2, block.begin() + 92), Bytes(90, 0xFF));
  EXPECT_EQ(block[92], 0x00);
  EXPECT_EQ(Bytes(block.begin() + 93, block.begin() + 108),
            (Bytes{0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14}));
  EXPECT_EQ(Bytes(block.begin() + 108, block.end()), Bytes(20, 0xD1));

  Tokend::Context raw = sign;
  raw.attributes[Tokend::Context::kPaddingAttribute] = 0;
  EXPECT_EQ(key1024->generateSignature(raw, 0, Bytes(128, 0x42)).size(), 128u);
  EXPECT_EQ(Card().lastInput, Bytes(128, 0x42));  // sent unchanged

  // Has no padding attribute and so stands for the default, PKCS #1. With 117 bytes of input the
  // sum 117 + 3 + 8 is exactly 128 and passes; one byte more fails.
  Tokend::Context pkcs1 = sign;
  Tokend::Context otherPadding = sign;
  otherPadding.attributes[Tokend::Context::kPaddingAttribute] = 1;
  const struct {
    const char* name;
    Tokend::Context context;
    uint32_t digest;
    size_t length;
    uint32_t error;
  } cases[] = {
      {"SHA-1 of 21 bytes", sign, 8, 21, cssm::kInvalidDataLength},
      {"MD5 of 20 bytes", sign, 7, 20, cssm::kInvalidDataLength},
      {"MD5", sign, 7, 16, 0},
      {"other digest", sign, 3, 20, cssm::kInvalidDigestAlgorithm},
      {"raw, 8 FF left", pkcs1, 0, 128 - 11, 0},
      {"raw, 7 FF left", pkcs1, 0, 128 - 10, cssm::kInvalidDataLength},
      {"raw past the block", pkcs1, 0, 200, cssm::kInvalidDataLength},
      {"unpadded past the block", raw, 0, 129, cssm::kInvalidDataLength},
      {"other padding", otherPadding, 8, 20, cssm::kInvalidAttrPadding},
      {"decrypt context", {8, 42, {}}, 8, 20, cssm::kInvalidContext},
      {"other algorithm", {2, 41, {}}, 8, 20, cssm::kInvalidAlgorithm},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so that an entry found afterwards belongs to this case.
    Card().calls.clear();
    EXPECT_EQ(ErrorOf([&] { key1024->generateSignature(c.context, c.digest, Bytes(c.length, 1)); }), c.error)
        << c.name;
    if (c.error != 0) {
      EXPECT_TRUE(Card().calls.empty()) << c.name;  // refused before the card
    }
  }
  Card().signCode = DRXH_NOT_AUTHENTICATED;
  // The key record reports a card refusal as a device error whatever the card's code was, so a
  // missing login is not told apart here.
  EXPECT_EQ(ErrorOf([&] { key1024->generateSignature(sign, 8, Bytes(20, 1)); }), cssm::kDeviceError);
  // The 2048-bit key uses its own block size.
  Card().signCode = 0;
  Card().signAnswer = Bytes(256, 0x11);
  EXPECT_EQ(Key(1)->generateSignature(sign, 8, Bytes(20, 1)).size(), 256u);
  EXPECT_EQ(Card().lastInput.size(), 256u);
}

// Builds 00 02, the fill, 00 and then C1 up to 128 bytes, leaving 125 - fill bytes of clear text:
// 117 for a fill of 8. The fill must not contain a zero, which would end it early.
Bytes DecryptedBlock(size_t fill) {
  Bytes block = {0x00, 0x02};
  block.insert(block.end(), fill, 0x5C);
  block.push_back(0x00);
  block.resize(128, 0xC1);
  return block;
}

TEST_F(DaemonTest, Decrypt_FindsTheClearText) {
  Establish();
  auto key = Key(0);
  const Tokend::Context context{Tokend::Context::kAsymmetric, Tokend::Context::kRsa, {}};
  Card().signAnswer = DecryptedBlock(8);
  // The bytes of the cipher text do not matter, since the scripted card answers with signAnswer;
  // only the length is checked by the handle.
  EXPECT_EQ(key->decrypt(context, Bytes(128, 9)), Bytes(128 - 11, 0xC1));
  // The last field tells whether the card is expected to be called: a cipher text of the wrong
  // length is refused first, while bad padding shows only in the answer.
  const struct {
    const char* name;
    Bytes answer;
    size_t cipher;
    uint32_t error;
    bool asked;
  } cases[] = {
      {"seven FF", DecryptedBlock(7), 128, cssm::kInvalidData, true},
      {"block type 1", [] { Bytes b = DecryptedBlock(8); b[1] = 1; return b; }(), 128, cssm::kInvalidData, true},
      {"no separator", [] { Bytes b(128, 0x5C); b[0] = 0; b[1] = 2; return b; }(), 128, cssm::kInvalidData, true},
      {"short answer", Bytes(127, 0), 128, cssm::kInvalidData, true},
      {"short cipher text", DecryptedBlock(8), 127, cssm::kInputLengthError, false},
      {"long cipher text", DecryptedBlock(8), 129, cssm::kInputLengthError, false},
  };
  for (const auto& c : cases) {
    Card().calls.clear();
    Card().signAnswer = c.answer;
    EXPECT_EQ(ErrorOf([&] { key->decrypt(context, Bytes(c.cipher, 9)); }), c.error) << c.name;
    // One call means the operation alone, as the connection from the probe is still open.
    EXPECT_EQ(Card().calls.size(), c.asked ? 1u : 0u) << c.name;
  }
}

// The steps build on each other through the cached status, so their order matters.
TEST_F(DaemonTest, PinOperations_CacheAndErrors) {
  Establish();
  const uint8_t pin[] = "123456";
  token_->verifyPIN(1, pin, 6);
  Card().verifiedCode = DRXH_NOT_AUTHENTICATED;  // not asked while cached
  EXPECT_FALSE(token_->isLocked());
  token_->unverifyPIN(-1);
  EXPECT_TRUE(token_->isLocked());  // asked again after the log-out
  // Logging out takes -1 and no other number, and the status can be asked for PIN 1 alone.
  EXPECT_EQ(ErrorOf([&] { token_->unverifyPIN(1); }), cssm::kSampleValueNotSupported);
  EXPECT_EQ(ErrorOf([&] { token_->pinStatus(2); }), cssm::kSampleValueNotSupported);

  Card().loginCode = DRXH_BAD_AUTH;
  EXPECT_EQ(ErrorOf([&] { token_->verifyPIN(1, pin, 6); }), cssm::kOperationAuthDenied);
  Card().loginCode = DRXH_CARD_LOCKED;
  EXPECT_EQ(ErrorOf([&] { token_->verifyPIN(1, pin, 6); }), cssm::kOperationAuthDenied);
  // The status is stored before the exception is thrown, so it can be read after the failure.
  EXPECT_EQ(token_->cachedStatus(), 0x6983u);

  Card().pinSetCode = DRXH_BAD_AUTH;
  EXPECT_EQ(ErrorOf([&] { token_->changePIN(1, pin, 6, pin, 6); }), cssm::kOperationAuthDenied);
  EXPECT_EQ(token_->cachedStatus(), 0x6300u);
  // Answered from the cached 0x6300 of the failed change, without asking the card.
  EXPECT_TRUE(token_->isLocked());

  // Empties the cache; otherwise the next line would return 0x6300 and not reach the card's error.
  token_->didEnd();
  Card().verifiedCode = DRXH_COMMUNICATION_ERROR;
  EXPECT_EQ(ErrorOf([&] { token_->pinStatus(1); }), cssm::kInternalError);  // 0x6F00
}

TEST_F(DaemonTest, GetOwner_PinZeroPreAuthorisation) {
  // Both fields start at 7, so the checks below show that each was written.
  Tokend::AclOwner owner{7, 7};
  token_->getOwner(owner);
  EXPECT_EQ(owner.subjectType, 0x10009u);
  EXPECT_EQ(owner.subjectValue, 0x1010000u);
  EXPECT_TRUE(Card().calls.empty());  // no card call
}

TEST_F(DaemonTest, GetAcl_ThreeEntriesBuiltOnce) {
  const struct {
    uint32_t subjectType;
    std::vector<uint32_t> authorizations;
    const char* tag;
  } expected[] = {
      {1, {21}, ""},              // anyone reads the records
      {79, {0x1010001}, "PIN1"},  // a password: PIN 1 pre-authorised
      {84, {0x1010001}, "PIN1"},  // a prompted password, empty prompt
  };
  uint32_t count = 0;
  const Tokend::AclEntry* entries = nullptr;
  token_->getAcl("any tag", count, entries);
  ASSERT_EQ(count, std::size(expected));
  ASSERT_NE(entries, nullptr);
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i].subjectType, expected[i].subjectType);
    EXPECT_EQ(entries[i].authorizations, expected[i].authorizations);
    EXPECT_EQ(entries[i].tag, expected[i].tag);
    EXPECT_EQ(entries[i].prompt, "");
  }
  // Later requests, whatever their tag, get the same list unchanged.
  for (const char* tag : {"any tag", "PIN2", ""}) {
    uint32_t again = 0;
    const Tokend::AclEntry* same = nullptr;
    token_->getAcl(tag, again, same);
    EXPECT_EQ(again, 3u) << tag;
    // Comparing the pointers shows that the list was neither rebuilt nor moved, so entries handed
    // out earlier stay valid.
    EXPECT_EQ(same, entries) << tag;
  }
  EXPECT_TRUE(Card().calls.empty());
}

// Covers the range that MRError maps itself and words it passes on to its base. 0x6983 lies
// outside that range and still gives 32, the authorisation refusal, through the base.
TEST_F(DaemonTest, MRError_Map) {
  const std::pair<uint16_t, uint32_t> cases[] = {
      {0x6302, 32}, {0x6301, 32}, {0x6303, 32}, {0x6A82, 0x8001111B}, {0x6F00, 1}, {0x9000, 0}, {0x6983, 32},
  };
  for (const auto& [word, code] : cases) EXPECT_EQ(static_cast<uint32_t>(MRError(word).osStatus()), code) << word;
  EXPECT_STREQ(MRError(0x6300).what(), "CAC error");
}

TEST_F(DaemonTest, DidDisconnect_ReconnectsAtTheNextUse) {
  Establish();
  token_->didDisconnect();
  EXPECT_FALSE(token_->connected());
  // didDisconnect closes the handle at once instead of waiting for the next use.
  EXPECT_EQ(Card().openConnections, 0);
  Card().calls.clear();
  Card().signAnswer = Bytes(128, 1);
  const Tokend::Context sign{Tokend::Context::kSignature, Tokend::Context::kRsa, {}};
  Key(0)->generateSignature(sign, 8, Bytes(20, 1));
  // The connection is made again inside the signing call, through the link that the key record
  // shares with the token.
  EXPECT_EQ(Card().calls, (std::vector<std::string>{"connect", "sign"}));
  EXPECT_TRUE(token_->connected());
}

// Exceptions must not leave Dispatch: they come back as the status of the reply.
TEST_F(DaemonTest, Dispatch_ErrorsBecomeModuleCodes) {
  Establish();
  Tokend::protocol::Request request;
  request.op = Tokend::protocol::Op::kSign;
  request.key = 1;
  request.digest = 8;
  // One byte too many for digest 8, which takes 20; the first reply carries the length error.
  request.data = Bytes(21, 1);
  auto reply = Tokend::Dispatch(*token_, request);
  EXPECT_EQ(Tokend::protocol::ParseReply(reply.data(), reply.size())->status, static_cast<int32_t>(0x8001094D));
  // A key number that is not there; the error is the one that status word 0x6A82 maps to.
  request.key = 9;
  reply = Tokend::Dispatch(*token_, request);
  EXPECT_EQ(Tokend::protocol::ParseReply(reply.data(), reply.size())->status, static_cast<int32_t>(0x8001111B));
  Tokend::protocol::Request status;
  status.op = Tokend::protocol::Op::kPinStatus;
  status.number = 2;
  reply = Tokend::Dispatch(*token_, status);
  EXPECT_EQ(Tokend::protocol::ParseReply(reply.data(), reply.size())->status, static_cast<int32_t>(0x80011029));
}

}  // namespace
}  // namespace tl::tokend
