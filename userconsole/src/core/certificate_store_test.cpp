// The card certificate store on the link-time DRXH* fake: credential types
// by key size and the refusals before anything is created, the writes and
// their clean-up, the default mark and the default certificate's names.
#include "certificate_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "attribute_blob.h"
#include "card_management.h"
#include "drxhat.h"
#include "test/test_certificates.h"
#include "tl/drxh_fake.h"

namespace {

using namespace tl::console::testing;
using tl::drxhfake::Fake;
using Bytes = std::vector<uint8_t>;

// With der null on entry, i2d_PrivateKey allocates the buffer itself, so it has to be released
// with OPENSSL_free. A negative length on failure is clamped to 0 and gives an empty result.
Bytes PrivateKeyDer(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int length = i2d_PrivateKey(key, &der);
  Bytes out(der, der + (length > 0 ? length : 0));
  OPENSSL_free(der);
  return out;
}

// Matches the start of a recorded call, so a bare function name covers any arguments, while
// "DRXHDeleteCredential 8" would also match credential 80. Pick test identifiers that don't begin
// with one another.
bool Called(const std::string& prefix) { return Fake().Count(prefix) > 0; }

class StoreTest : public ::testing::Test {
 protected:
  // The order matters: Reset comes before Connect so the session opens on a fresh fake, and
  // ClearCalls comes after it so that connecting leaves nothing in the calls a test counts.
  void SetUp() override {
    Fake().Reset();
    ASSERT_EQ(session_.Connect(), DRXH_OK);
    Fake().ClearCalls();
  }
  void TearDown() override { (void)session_.Disconnect(); }

  // An entry with its private key, its certificate of the key's size.
  static TLCertificate KeyEntry(unsigned bits, bool isDefault, const Bytes& container = {1, 1, 'K', 'E', 'Y'}) {
    auto key = RsaKey(bits);
    const TLByteArray cert = Array(MakeCertificate(key.get(), CertSpec{}));
    const TLByteArray der = Array(PrivateKeyDer(key.get()));
    const TLByteArray name = Array(container);
    return TLCertificate(true, isDefault, false, &cert, &der, &name);
  }

  // Stores keep a reference to this session. They are locals of the test bodies, so they are gone
  // before TearDown disconnects and the fixture is destroyed.
  TLCardManagement session_{QStringLiteral("Sim Reader 0")};
};

TEST_F(StoreTest, SaveOneCertificate_CredentialTypeByKeySizeAndItsWrites) {
  struct Case {
    unsigned bits;
    int32_t type;
  };
  for (const Case& c : {Case{512, 18}, Case{768, 19}, Case{1024, 20}, Case{2048, 21}}) {
    // Each size starts on a reset fake, otherwise calls recorded for the previous size would count
    // towards this one.
    Fake().Reset();
    ASSERT_EQ(session_.Connect(), DRXH_OK);
    TLCardCertificateStore store(session_);
    TLCertificate entry = KeyEntry(c.bits, false);
    ASSERT_EQ(store.SaveOneCertificateInPhysicalStore(&entry), DRXH_OK) << c.bits;
    EXPECT_EQ(Fake().Count("DRXHInitCredential 2 " + std::to_string(c.type)), 1u) << c.bits;
    const uint32_t id = entry.credentialId;
    ASSERT_NE(id, 0xFFFFFFFFu);
    // The trailing space ends the identifier, so 25 cannot match 256. What remains after the
    // prefix is the attribute number alone.
    const std::string prefix = "DRXHCredentialAttrUpdate " + std::to_string(id) + " ";
    std::vector<std::string> writes;
    for (const std::string& call : Fake().Calls())
      if (call.rfind(prefix, 0) == 0) writes.push_back(call.substr(prefix.size()));
    // The order is part of the check: the container name (114) goes first and the key blob (113)
    // last. The failed-write test relies on it too, since its third answer has to meet attribute
    // 103.
    EXPECT_EQ(writes, (std::vector<std::string>{"114", "102", "103", "100", "113"})) << c.bits;
    // The key blob: n, p, q, dP, dQ, qInv at their widths, e last.
    const Bytes& material = Fake().card().attributes[{id, 113}];
    // The modulus takes bits / 8 bytes, the five CRT parts bits / 16 each, and the exponent 3. For
    // 1024 bits that is 128 + 5 * 64 + 3 = 451.
    EXPECT_EQ(material.size(), c.bits / 8 + 5 * (c.bits / 16) + 3) << c.bits;
    EXPECT_TRUE(std::equal(entry.privateKey.modulus.GetValue(),
                           entry.privateKey.modulus.GetValue() + entry.privateKey.modulus.GetLen(), material.begin()));
    const Bytes& blob = Fake().card().attributes[{id, 103}];
    const TLByteArray written = Array(blob);
    EXPECT_TRUE(LastAttribute(&written, 0x03).isEqual(entry.certificateAttributes.label)) << c.bits;
  }
}

TEST_F(StoreTest, SaveOneCertificate_RefusesBeforeCreatingAnything) {
  TLCardCertificateStore store(session_);
  // 1536 bits has no credential type: the card would split it at 1024.
  TLCertificate odd = KeyEntry(1536, false);
  EXPECT_EQ(store.SaveOneCertificateInPhysicalStore(&odd), DRXH_BAD_PARAM);
  // A default entry whose container name is shorter than its prefix.
  TLCertificate shortName = KeyEntry(1024, true, {0x01});
  // The single-byte name is refused because the entry is marked default: the mark stores the name
  // after its 2-byte prefix, and one byte cannot hold that prefix.
  EXPECT_EQ(store.SaveOneCertificateInPhysicalStore(&shortName), DRXH_BAD_PARAM);
  EXPECT_FALSE(Called("DRXHInitCredential"));
  EXPECT_FALSE(Called("DRXHCredentialAttrUpdate"));
  // The identifier is still -1, so the entry continues to count as not yet on the card.
  EXPECT_EQ(odd.credentialId, 0xFFFFFFFFu);
}

TEST_F(StoreTest, SaveOneCertificate_FailedWriteDeletesANewCredentialUnlessCancelled) {
  struct Case {
    int32_t code;
    bool deleted;
  };
  for (const Case& c : {Case{DRXH_WRITE_FAILURE, true}, Case{DRXH_CANCELLED, false}}) {
    Fake().Reset();
    ASSERT_EQ(session_.Connect(), DRXH_OK);
    TLCardCertificateStore store(session_);
    TLCertificate entry = KeyEntry(1024, false);
    // 114 and 102 written, 103 fails.
    Fake().Answer("DRXHCredentialAttrUpdate", {DRXH_OK, DRXH_OK, c.code});
    EXPECT_EQ(store.SaveOneCertificateInPhysicalStore(&entry), c.code);
    // 256 is the identifier the fake gives the first credential created after a reset. After a
    // cancel the new credential stays on the card.
    EXPECT_EQ(Called("DRXHDeleteCredential 256"), c.deleted) << c.code;
    // Three calls mean that saving stops at the first failure; attributes 100 and 113 are not
    // attempted.
    EXPECT_EQ(Fake().Count("DRXHCredentialAttrUpdate"), 3u);
  }
  // An entry already on the card keeps its credential.
  Fake().Reset();
  ASSERT_EQ(session_.Connect(), DRXH_OK);
  TLCardCertificateStore store(session_);
  TLCertificate loaded = KeyEntry(1024, false);
  // Any identifier other than -1 makes the save reuse that credential, so the failure below has
  // nothing of its own to clean up.
  loaded.credentialId = 8;
  Fake().Answer("DRXHCredentialAttrUpdate", {DRXH_WRITE_FAILURE});
  EXPECT_EQ(store.SaveOneCertificateInPhysicalStore(&loaded), DRXH_WRITE_FAILURE);
  EXPECT_FALSE(Called("DRXHDeleteCredential"));
  EXPECT_FALSE(Called("DRXHInitCredential"));
  EXPECT_EQ(loaded.credentialId, 8u);
}

TEST_F(StoreTest, SetDefaultContainerName_FailedWriteKeepsAMarkThatExisted) {
  TLCardCertificateStore store(session_);
  const uint8_t name[] = {'A', 'B', 'C'};
  // A mark on the card: the failed write leaves it.
  Fake().card().credentials[{1, 32}] = {40};
  Fake().Answer("DRXHCredentialAttrUpdate", {DRXH_WRITE_FAILURE});
  EXPECT_EQ(store.SetDefaultContainerName(name, 3), DRXH_WRITE_FAILURE);
  EXPECT_FALSE(Called("DRXHDeleteCredential"));
  // A mark this call made goes again.
  Fake().card().credentials.clear();
  Fake().Answer("DRXHCredentialAttrUpdate", {DRXH_WRITE_FAILURE});
  EXPECT_EQ(store.SetDefaultContainerName(name, 3), DRXH_WRITE_FAILURE);
  EXPECT_TRUE(Called("DRXHDeleteCredential 256"));
  // Length 0 without a mark writes nothing.
  Fake().ClearCalls();
  EXPECT_EQ(store.SetDefaultContainerName(nullptr, 0), DRXH_OK);
  EXPECT_FALSE(Called("DRXHInitCredential"));
  EXPECT_FALSE(Called("DRXHCredentialAttrUpdate"));
}

class DefaultCertificate : public StoreTest {
 protected:
  // PKI credentials 7 (container XYZ) and 8 (container ABC, the default).
  void Card(const std::string& commonName, const std::string& email) {
    auto key = RsaKey(1024);
    CertSpec spec;
    // Drops the subject that CertSpec starts with, so an empty argument really leaves that field
    // out of the certificate.
    spec.subject.clear();
    if (!commonName.empty()) spec.subject.emplace_back("CN", commonName);
    if (!email.empty()) spec.subject.emplace_back("emailAddress", email);
    auto& card = Fake().card();
    card.credentials[{1, 32}] = {40};
    // The mark holds the bare name, while attribute 114 carries two prefix bytes before it. {1, 1,
    // 'A', 'B', 'C'} without them equals ABC, so credential 8 matches and 7 does not.
    card.attributes[{40, 200}] = Text("ABC");
    card.credentials[{2, -1}] = {7, 8};
    card.attributes[{7, 114}] = {1, 1, 'X', 'Y', 'Z'};
    card.attributes[{8, 114}] = {1, 1, 'A', 'B', 'C'};
    card.attributes[{8, 102}] = MakeCertificate(key.get(), spec);
  }
};

TEST_F(DefaultCertificate, Getters_NameEmailAndCommonName) {
  Card("Ann Tester", "ann@example.test");
  TLCardCertificateStore store(session_);
  EXPECT_EQ(store.GetDefaultCertUserName(), QStringLiteral("Ann Tester"));
  EXPECT_EQ(store.GetDefaultCertificateEmailAddress(), QStringLiteral("ann@example.test"));
  EXPECT_EQ(store.GetDefaultCertificateSubjectCommonName(), QStringLiteral("Ann Tester"));
  // Credentials are matched by container name first; the certificate of one that does not match is
  // not read.
  EXPECT_FALSE(Called("DRXHCredentialAttrRead 7 102"));
}

TEST_F(DefaultCertificate, Getters_EmailWhenNoCommonName) {
  Card("", "ann@example.test");
  TLCardCertificateStore store(session_);
  EXPECT_EQ(store.GetDefaultCertUserName(), QStringLiteral("ann@example.test"));
  // The common name getter has no fallback; only the user name getter turns to the e-mail address.
  EXPECT_EQ(store.GetDefaultCertificateSubjectCommonName(), QString());
}

TEST_F(DefaultCertificate, Getters_EmptyWithoutMarkOrOnCancel) {
  TLCardCertificateStore store(session_);
  EXPECT_EQ(store.GetDefaultCertUserName(), QString());
  // Without a mark there is no name to look for, so the search ends before the PKI credentials are
  // listed.
  EXPECT_FALSE(Called("DRXHListCredentials 2"));
  Card("Ann Tester", "");
  Fake().ClearCalls();
  Fake().Answer("DRXHCredentialAttrRead", {DRXH_OK, DRXH_OK, DRXH_CANCELLED});
  EXPECT_EQ(store.GetDefaultCertUserName(), QString());
  // The cancel arrives before credential 8 is reached and ends the search. Carrying on would have
  // found 8, which matches, and returned a name.
  EXPECT_FALSE(Called("DRXHCredentialAttrRead 8"));
  // A container name without its prefix does not match.
  Fake().card().attributes[{8, 114}] = Text("ABC");
  // Taking two prefix bytes off ABC leaves C, which differs from the mark.
  EXPECT_EQ(store.GetDefaultCertUserName(), QString());
}

TEST_F(StoreTest, LoadFromPhysicalStore_DefaultMarkAndUnreadableStaticCertificate) {
  auto key = RsaKey(1024);
  auto& card = Fake().card();
  card.credentials[{1, 32}] = {40};
  card.attributes[{40, 200}] = Text("ABC");
  card.credentials[{2, -1}] = {8};
  card.attributes[{8, 102}] = MakeCertificate(key.get(), CertSpec{});
  // Present but empty, which is not the same as missing: a missing attribute reads as
  // DRXH_INVALID_ID.
  card.attributes[{8, 103}] = {};
  card.attributes[{8, 105}] = {};
  card.attributes[{8, 114}] = {1, 1, 'A', 'B', 'C'};
  card.states[8] = 1;
  card.credentials[{1, 30}] = {50};  // attribute 200 missing: DRXH_INVALID_ID
  TLCardCertificateStore store(session_);
  // The error comes from the static credential 50, yet the entry already loaded from credential 8
  // stays in the list. A non-zero result therefore does not mean an empty store.
  EXPECT_EQ(store.LoadFromPhysicalStore(), DRXH_INVALID_ID);
  ASSERT_EQ(store.Count(), 1);
  const TLCertificate* entry = store.GetCertificateAt(0);
  EXPECT_TRUE(entry->defaultFlag);
  EXPECT_TRUE(entry->stateFlag);
  // The key flag is set although credential 8 has no attribute 113 here, so it says nothing about
  // key material having been read.
  EXPECT_TRUE(entry->keyFlag);
  EXPECT_EQ(entry->credentialId, 8u);
  EXPECT_EQ(entry->certificate.subjectCommonName, QStringLiteral("Alice"));
  EXPECT_EQ(store.GetDefaultCertificatePosition(), 0);

  // Deleting the default entry deletes the mark too.
  EXPECT_EQ(store.DeleteCertificateInPhysicalStore(0), DRXH_OK);
  EXPECT_TRUE(Called("DRXHDeleteCredential 8"));
  EXPECT_TRUE(Called("DRXHDeleteCredential 40"));
  EXPECT_EQ(store.Count(), 0);
}

TEST_F(StoreTest, Positions_DefaultMarkAndRefusals) {
  TLCardCertificateStore store(session_);
  const TLByteArray name = Array({0x01});
  ASSERT_EQ(store.AddCertificate(TLCertificate(true, false, false, nullptr, nullptr, &name)), DRXH_OK);
  ASSERT_EQ(store.AddCertificate(TLCertificate(false, false, false)), DRXH_OK);
  EXPECT_EQ(store.SetDefaultCertificate(5), DRXH_BAD_PARAM);
  // The refused position still clears the marks, and "no default" is reported as Count(), here 2,
  // which is not a valid position.
  EXPECT_EQ(store.GetDefaultCertificatePosition(), store.Count());
  EXPECT_EQ(store.CountFromType(true), 1);
  EXPECT_EQ(store.GetFirstCertificatePositionFromType(false), 1);
  int counter = 0;
  EXPECT_EQ(store.GetNextCertificateFromType(counter), store.GetCertificateAt(1));
  // The returned entry is counted as well: entry 0 has a key and is passed, entry 1 is returned,
  // so 0 becomes 2, one more than the position found.
  EXPECT_EQ(counter, 2);
  // A container name shorter than its prefix cannot be the default name.
  EXPECT_EQ(store.SetDefaultCertificateInPhysicalStore(0), DRXH_BAD_PARAM);
  EXPECT_EQ(store.SetDefaultCertificateInPhysicalStore(9), DRXH_BAD_PARAM);
  EXPECT_FALSE(Called("DRXHListCredentials"));
  // Position 2 equals Count(), the first one past the end.
  EXPECT_EQ(store.DeleteCertificate(2), DRXH_BAD_PARAM);
}

TEST_F(StoreTest, RemoveFromPhysicalStore_DeletesEveryCredential) {
  TLCardCertificateStore store(session_);
  // Several entries are needed to expose a loop that steps forward while the list shrinks: it
  // would delete 11 and 13 and leave 12 and 14.
  for (uint32_t id : {11u, 12u, 13u, 14u}) {
    TLCertificate entry(false, false, false);
    entry.credentialId = id;
    ASSERT_EQ(store.AddCertificate(entry), DRXH_OK);
  }
  EXPECT_EQ(store.RemoveFromPhysicalStore(), DRXH_OK);
  EXPECT_EQ(store.Count(), 0);
  EXPECT_EQ(Fake().Count("DRXHDeleteCredential"), 4u);
}

}  // namespace
