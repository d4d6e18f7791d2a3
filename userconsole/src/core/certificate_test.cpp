/*
 * Checks how certificate, key and private-key-blob objects fill their fields from a DER
 * certificate, from a blob of typed records, or from both. The Records fixture makes one key and a
 * certificate for it. Expected identifiers and moduli are computed from that key directly through
 * OpenSSL, so the classes are not measured against their own output. Table-driven tests print the
 * case name on failure, so a row can be added without a new test.
 */
#include "certificate.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "attribute_blob.h"
#include "test/test_certificates.h"

namespace {

using namespace tl::console::testing;
using Bytes = std::vector<uint8_t>;

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Gives the modulus most significant byte first with no leading zero, since BN_num_bytes counts
// significant bytes only: 128 bytes for a 1024-bit key. The identifier checks hash exactly this
// form. OpenSSL allocates n because it starts null, so it is freed here.
Bytes ModulusOf(EVP_PKEY* key) {
  BIGNUM* n = nullptr;
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
  Bytes out(static_cast<size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, out.data());
  BN_free(n);
  return out;
}

Bytes Sha1(const Bytes& data) {
  Bytes out(20);
  SHA1(data.data(), data.size(), out.data());
  return out;
}

// The hand-written bytes show the record layout: four bytes of type, four of length, both least
// significant first, then the value. {0x02, 1, 0, 0, 9, 0, 0, 0, 'x'} is type 0x102 claiming 9
// bytes with one present. In LengthWraps, 0xFFFFFFF9 + 8 becomes 1 in 32 bits, which a check on
// the sum would accept although the value does not fit.
TEST(AttributeBlob, WalkAttributeBlob_StopsAtARecordRunningPastTheEnd) {
  struct Case {
    const char* name;
    Bytes blob;
    std::vector<uint32_t> types;
  };
  const Case cases[] = {
      {"Two", Concat({Record(3, Text("a")), Record(0x102, Text("bc"))}), {3, 0x102}},
      {"LengthPastTheEnd", Concat({Record(3, Text("a")), Bytes{0x02, 1, 0, 0, 9, 0, 0, 0, 'x'}}), {3}},
      // 8 + length wraps in 32 bits.
      {"LengthWraps", Concat({Record(3, Text("a")), Bytes{0x02, 1, 0, 0, 0xF9, 0xFF, 0xFF, 0xFF, 'x'}}), {3}},
      {"ShorterThanAHeader", Bytes{3, 0, 0, 0, 0, 0, 0}, {}},
      {"EmptyValue", Record(0x11, {}), {0x11}},
      {"TrailingBytes", Concat({Record(3, Text("a")), Bytes{1, 2, 3}}), {3}},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> seen;
    WalkAttributeBlob(c.blob.data(), static_cast<uint32_t>(c.blob.size()),
                      [&](uint32_t type, const uint8_t*, uint32_t) { seen.push_back(type); });
    EXPECT_EQ(seen, c.types) << c.name;
  }
}

class Records : public ::testing::Test {
 protected:
  void SetUp() override {
    // The key comes first because the certificate is made from it. 1024 bits give the 128-byte
    // modulus.
    key_ = RsaKey(1024);
    der_ = MakeCertificate(key_.get(), CertSpec{});
  }
  std::shared_ptr<EVP_PKEY> key_;
  Bytes der_;
};

TEST_F(Records, CertificateAttributes_DerivedFromTheCertificate) {
  const TLByteArray cert = Array(der_);
  const TLCertificateAttributes a(&cert, nullptr);
  EXPECT_EQ(Vector(a.value), der_);
  EXPECT_EQ(Vector(a.serialNumber), (Bytes{1, 2, 3}));
  EXPECT_EQ(Vector(a.issuer), Text("Alice"));
  EXPECT_EQ(Vector(a.subject), Text("Alice"));
  EXPECT_EQ(Vector(a.label), Text("Alice's Example Corp ID"));
  // The identifier is SHA-1 over the bare modulus bytes, not over the encoded public key.
  EXPECT_EQ(Vector(a.identifier), Sha1(ModulusOf(key_.get())));
  EXPECT_FALSE(a.privateKeyFlag);
}

// Type 3 carries the label, 0x101 the subject and 0x80000100 the private-key flag. A label from
// the blob beats the derived one and the last one wins, while a subject from the blob gives way to
// the common name. The flag is set by a one-byte record holding 1, or by the label "User
// Certificate" with its closing zero.
TEST_F(Records, CertificateAttributes_LabelRules) {
  struct Case {
    const char* name;
    Bytes blob;
    Bytes label, subject;
    bool keyFlag;
  };
  // Text adds no terminator, so the zero is appended by hand: 17 bytes here against 16 in the case
  // without it.
  const Bytes userCertificate = Concat({Text("User Certificate"), Bytes{0}});
  const Case cases[] = {
      {"SecondLabelWins", Concat({Record(3, Text("one")), Record(3, Text("two"))}), Text("two"), Text("Alice"), false},
      {"LabelOnlySubjectDerived", Record(3, Text("mine")), Text("mine"), Text("Alice"), false},
      {"SubjectOnlyReplacedByCommonName", Record(0x101, Text("Other")), Text("Alice's Example Corp ID"),
       Text("Alice"), false},
      {"UserCertificateWithZeroSetsTheFlag", Record(3, userCertificate), userCertificate, Text("Alice"), true},
      {"UserCertificateWithoutZero", Record(3, Text("User Certificate")), Text("User Certificate"), Text("Alice"),
       false},
      {"FlagRecordOfTwoBytesIgnored", Record(0x80000100, {1, 1}), Text("Alice's Example Corp ID"), Text("Alice"),
       false},
      {"FlagRecordZero", Record(0x80000100, {0}), Text("Alice's Example Corp ID"), Text("Alice"), false},
      {"FlagRecordOne", Record(0x80000100, {1}), Text("Alice's Example Corp ID"), Text("Alice"), true},
      // A record cut short ends the walk; what came before stays.
      {"RecordPastTheEnd", Concat({Record(3, Text("kept")), Bytes{0x01, 1, 0, 0, 50, 0, 0, 0}}), Text("kept"),
       Text("Alice"), false},
  };
  const TLByteArray cert = Array(der_);
  for (const Case& c : cases) {
    const TLByteArray blob = Array(c.blob);
    const TLCertificateAttributes a(&cert, &blob);
    EXPECT_EQ(Vector(a.label), c.label) << c.name;
    EXPECT_EQ(Vector(a.subject), c.subject) << c.name;
    EXPECT_EQ(a.privateKeyFlag, c.keyFlag) << c.name;
  }
}

// With an organization the label is "<name>'s <organization> ID", without one "<name> ID". With
// neither, the leading blank remains. Of two common names the first counts, unlike repeated label
// records, where the last does.
TEST(DefaultLabel, CommonNameAndOrganization) {
  auto key = RsaKey(1024);
  struct Case {
    const char* name;
    Name subject;
    const char* label;
  };
  const Case cases[] = {
      {"Both", {{"CN", "Alice"}, {"O", "Example Corp"}}, "Alice's Example Corp ID"},
      {"CommonNameOnly", {{"CN", "Alice"}}, "Alice ID"},
      {"Neither", {{"C", "US"}}, " ID"},
      {"FirstOfTwoCommonNames", {{"CN", "One"}, {"CN", "Two"}}, "One ID"},
  };
  for (const Case& c : cases) {
    CertSpec spec;
    spec.subject = c.subject;
    const TLByteArray cert = Array(MakeCertificate(key.get(), spec));
    EXPECT_EQ(Vector(TLCertificateAttributes(&cert, nullptr).label), Text(c.label)) << c.name;
  }
}

TEST_F(Records, KeyAttributes_ModulusIdentifierAndExponent) {
  const TLByteArray cert = Array(der_);
  const TLPrivateKeyAttributes k(&cert, nullptr, nullptr);
  EXPECT_EQ(Vector(k.modulus), ModulusOf(key_.get()));
  EXPECT_EQ(Vector(k.identifier), Sha1(ModulusOf(key_.get())));
  EXPECT_EQ(Vector(k.label), Text("Alice's Example Corp ID"));
  // Without bytes the certificate comes from the certificate blob.
  const TLByteArray certificateBlob = Array(Record(0x11, der_));
  const TLPublicKeyAttributes p(nullptr, nullptr, &certificateBlob);
  // 65537 in three bytes. The value reads the same from both ends, so this line does not pin down
  // the byte order.
  EXPECT_EQ(Vector(p.publicExponent), (Bytes{0x01, 0x00, 0x01}));
  EXPECT_EQ(Vector(p.identifier), Sha1(ModulusOf(key_.get())));
  // An identifier read from the blob stays.
  const TLByteArray blob = Array(Record(0x102, Text("id")));
  EXPECT_EQ(Vector(TLPrivateKeyAttributes(&cert, &blob, nullptr).identifier), Text("id"));
}

// The key's DER encoding with dP cut to 63 bytes (the structure is not
// checked for consistency, only split).
Bytes KeyWithShortDp(EVP_PKEY* key) {
  const char* names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,         OSSL_PKEY_PARAM_RSA_D,
                         OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                         OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  std::vector<BIGNUM*> numbers;
  for (const char* name : names) {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key, name, &bn);
    // Masking keeps the low 504 bits and setting bit 503 makes the top one 1, so the number has
    // exactly 63 significant bytes whatever the random key was.
    if (std::string(name) == OSSL_PKEY_PARAM_RSA_EXPONENT1) BN_mask_bits(bn, 63 * 8), BN_set_bit(bn, 63 * 8 - 1);
    OSSL_PARAM_BLD_push_BN(build, name, bn);
    // The builder keeps only a pointer to each number until OSSL_PARAM_BLD_to_param runs, so they
    // are collected here and freed at the end.
    numbers.push_back(bn);
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* made = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &made, EVP_PKEY_KEYPAIR, params);
  unsigned char* der = nullptr;
  // If OpenSSL refuses the numbers, made stays null and the result is empty, which the caller's
  // ASSERT_FALSE turns into a failure.
  const int length = made != nullptr ? i2d_PrivateKey(made, &der) : 0;
  Bytes out(der, der + (length > 0 ? length : 0));
  OPENSSL_free(der);
  EVP_PKEY_free(made);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  for (BIGNUM* bn : numbers) BN_clear_free(bn);
  return out;
}

TEST(PrivateKeyBlob, CrtPartsOfA1024BitKeyTakeHalfTheModulusWidth) {
  auto key = RsaKey(1024);
  const Bytes der = KeyWithShortDp(key.get());
  ASSERT_FALSE(der.empty());
  const TLByteArray bytes = Array(der);
  const TLPrivateKeyBlob blob(&bytes);
  for (const TLByteArray* part : {&blob.prime1, &blob.prime2, &blob.coefficient, &blob.exponent1, &blob.exponent2})
    EXPECT_EQ(part->GetLen(), 64u);
  EXPECT_EQ(blob.modulus.GetLen(), 128u);
  EXPECT_EQ(Vector(blob.publicExponent), (Bytes{0x01, 0x00, 0x01}));
  // dP has 63 significant bytes: stored least significant first, the 64th
  // byte zero.
  EXPECT_EQ(blob.exponent1.GetValue()[63], 0);
  // Bit 503 lies in byte 62 (62 * 8 + 7), so with least-significant-first storage this byte must
  // be nonzero.
  EXPECT_NE(blob.exponent1.GetValue()[62], 0);
  BIGNUM* p = nullptr;
  EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, &p);
  Bytes expected(64);
  BN_bn2lebinpad(p, expected.data(), 64);
  BN_clear_free(p);
  EXPECT_EQ(Vector(blob.prime1), expected);
}

TEST(PrivateKeyBlob, KeyThatDoesNotDecodeLeavesEveryPartEmpty) {
  // A SEQUENCE holding just a NULL: well-formed DER, but no key.
  const TLByteArray junk = Array({0x30, 0x02, 0x05, 0x00});
  const TLPrivateKeyBlob blob(&junk);
  EXPECT_TRUE(blob.isEmpty());
  EXPECT_TRUE(blob.prime1.isEmpty());
}

TEST_F(Records, Certificate_ContainerNameAndFlags) {
  const TLByteArray cert = Array(der_);
  // Stored alone (key flag false) without a container name: 01 01 and the
  // 20-byte identifier.
  const TLCertificate alone(false, false, false, &cert);
  EXPECT_EQ(alone.containerName.GetLen(), 22u);
  // 2 prefix bytes plus 20 of SHA-1 make the 22 checked above.
  EXPECT_EQ(Vector(alone.containerName), Concat({Bytes{1, 1}, Sha1(ModulusOf(key_.get()))}));
  EXPECT_FALSE(alone.keyOnlyFlag);
  EXPECT_EQ(alone.credentialId, 0xFFFFFFFFu);
  // A key without certificate bytes nor a value record: key only.
  const TLByteArray blob = Array(Record(3, Text("key")));
  const TLCertificate keyOnly(true, false, false, nullptr, nullptr, nullptr, nullptr, nullptr, &blob);
  EXPECT_TRUE(keyOnly.keyOnlyFlag);
  EXPECT_TRUE(keyOnly.containerName.isEmpty());
  // The private-key flag of the blob turns the key flag on.
  const TLByteArray flagged = Array(Record(0x80000100, {1}));
  EXPECT_TRUE(TLCertificate(false, false, false, &cert, nullptr, nullptr, nullptr, nullptr, &flagged).keyFlag);
  // A given container name is taken as it is.
  const TLByteArray name = Array({1, 1, 'A', 'B', 'C'});
  EXPECT_TRUE(TLCertificate(true, false, false, &cert, nullptr, &name).containerName.isEqual(name));
}

}  // namespace
