/*
 * Checks the certificate decoder against certificates generated in the tests, and its helpers
 * against fixed values. The certificate tests build DER bytes from a CertSpec, wrap them in a
 * TLByteArray and compare the decoded fields. The date tests run one table through GetCertDate,
 * and the extension test fills the listing by hand because construction leaves it empty.
 */
#include "certificate_blob.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/evp.h>

#include <string>

#include "drxhat.h"
#include "test/test_certificates.h"

namespace {

using namespace tl::console::testing;

// Subject and issuer both carry two common names, so that the test tells the last-entry rule of
// the subject from the first-entry rule of the issuer.
TEST(CertificateBlob, NamesSerialKeyThumbprintAndUsage) {
  auto key = RsaKey(1024);
  CertSpec spec;
  spec.subject = {{"CN", "First"}, {"CN", "Second"}, {"C", "US"}, {"O", "Example Corp"}, {"OU", "Unit"},
                  {"emailAddress", "alice@example.test"}};
  spec.issuer = {{"CN", "Issuer One"}, {"CN", "Issuer Two"}, {"O", "Issuing Org"}};
  spec.keyUsage = "digitalSignature";
  const auto der = MakeCertificate(key.get(), spec);
  const TLByteArray bytes = Array(der);
  const TLCertificateBlob blob(&bytes);

  EXPECT_EQ(blob.subjectCommonName, QStringLiteral("Second"));  // the last
  EXPECT_EQ(blob.issuerCommonName, QStringLiteral("Issuer One"));  // the first
  EXPECT_EQ(blob.subjectCountry, QStringLiteral("US"));
  EXPECT_EQ(blob.subjectOrganization, QStringLiteral("Example Corp"));
  EXPECT_EQ(blob.subjectOrganizationalUnit, QStringLiteral("Unit"));
  EXPECT_EQ(blob.subjectEmail, QStringLiteral("alice@example.test"));
  EXPECT_EQ(blob.issuerOrganization, QStringLiteral("Issuing Org"));
  // The spec sets no serial, so these three bytes come from the helpers' default and change with
  // it.
  EXPECT_EQ(blob.serial, QStringLiteral("0102 03"));
  EXPECT_EQ(blob.keySize, 1024);
  EXPECT_EQ(blob.modulus.size(), 128 * 2 + 63);  // 64 groups of four digits
  // Version 3, as X.509 counts from zero.
  EXPECT_EQ(blob.version, 2);
  EXPECT_EQ(blob.signatureAlgorithm, QStringLiteral("sha256WithRSAEncryption"));
  EXPECT_TRUE(blob.digitalSignature);
  EXPECT_FALSE(blob.keyEncipherment);
  EXPECT_EQ(blob.purposes, QStringLiteral("<All>"));
  EXPECT_TRUE(blob.allPurposes);

  unsigned char md5[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // The thumbprint covers the whole DER encoding, so hashing the input bytes directly must give
  // the same digest.
  ASSERT_EQ(EVP_Digest(der.data(), der.size(), md5, &n, EVP_md5(), nullptr), 1);
  EXPECT_EQ(blob.thumbprint, GroupedHex(md5, n));
  // MD5 gives 16 bytes: 32 digits in 8 groups with 7 spaces between them.
  EXPECT_EQ(blob.thumbprint.size(), 16 * 2 + 7);
}

// Relies on a default CertSpec adding no key usage extension.
TEST(CertificateBlob, KeyWithoutUsageExtensionLeavesBothFlagsFalse) {
  auto key = RsaKey(1024);
  const TLByteArray bytes = Array(MakeCertificate(key.get(), CertSpec{}));
  const TLCertificateBlob blob(&bytes);
  EXPECT_FALSE(blob.digitalSignature);
  EXPECT_FALSE(blob.keyEncipherment);
}

// Two 0x11 records stand one after the other and the later one must win. The first argument has to
// be null, since certificate bytes would take precedence over the blob.
TEST(CertificateBlob, FromTheLastValueRecordOfAnAttributeBlob) {
  auto key = RsaKey(1024);
  CertSpec first;
  first.subject = {{"CN", "Earlier"}};
  CertSpec second;
  second.subject = {{"CN", "Later"}};
  auto blobBytes = Record(0x11, MakeCertificate(key.get(), first));
  const auto more = Record(0x11, MakeCertificate(key.get(), second));
  blobBytes.insert(blobBytes.end(), more.begin(), more.end());
  const TLByteArray attributes = Array(blobBytes);
  EXPECT_EQ(TLCertificateBlob(nullptr, &attributes).subjectCommonName, QStringLiteral("Later"));
}

// The bytes form a SEQUENCE header with a matching length of 3, but the content is no certificate.
// Purposes must stay empty too, because "<All>" is set only after a successful decode.
TEST(CertificateBlob, BytesThatDoNotDecodeAreKeptAndNothingElseSet) {
  const TLByteArray junk = Array({0x30, 0x03, 0x01, 0x02, 0x03});
  const TLCertificateBlob blob(&junk);
  EXPECT_TRUE(blob.certificate.isEqual(junk));
  EXPECT_TRUE(blob.subjectCommonName.isEmpty());
  EXPECT_TRUE(blob.purposes.isEmpty());
  EXPECT_FALSE(blob.allPurposes);
  EXPECT_EQ(blob.keySize, 0);
  const TLCertificateBlob none;
  EXPECT_TRUE(none.certificate.isEmpty());
}

// Sixteen bytes end on a full group, three end on a half group, and zero bytes give an empty text;
// none may end in a space.
TEST(GroupedHex, SpaceAfterEverySecondByte) {
  uint8_t bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(GroupedHex(bytes, 16), QStringLiteral("0001 0203 0405 0607 0809 0A0B 0C0D 0E0F"));
  EXPECT_EQ(GroupedHex(bytes, 3), QStringLiteral("0001 02"));
  EXPECT_EQ(GroupedHex(bytes, 0), QString());
}

// One row of the date table: the ASN.1 string type and its characters, then the three results
// expected. For a refused time, longText is empty and seconds 0, the values the test starts from.
struct DateCase {
  const char* name;
  int type;
  const char* text;
  const char* shortText;
  const char* longText;
  long seconds;
};

class CertDate : public ::testing::TestWithParam<DateCase> {};

TEST_P(CertDate, GetCertDate_FormatsOrReportsBadTime) {
  const DateCase& c = GetParam();
  ASN1_STRING* time = ASN1_STRING_type_new(c.type);
  // A length of -1 makes OpenSSL measure the text up to its null byte.
  ASN1_STRING_set(time, c.text, -1);
  QString shortText, longText;
  long seconds = 0;
  GetCertDate(time, shortText, longText, seconds);
  ASN1_STRING_free(time);
  EXPECT_EQ(shortText, QString::fromLatin1(c.shortText));
  EXPECT_EQ(longText, QString::fromLatin1(c.longText));
  EXPECT_EQ(seconds, c.seconds);
}

// The first two rows sit on either side of the century rule: 49 ends one second before 2050, at
// 2524607999, and 50 lies before 1970, so its seconds are negative. The bad rows each break one
// condition: the length, the digits, the month or the type.
INSTANTIATE_TEST_SUITE_P(
    Times, CertDate,
    ::testing::Values(
        DateCase{"Year49Is2049", V_ASN1_UTCTIME, "491231235959Z", "12 31 49",
                 "Friday, December 31, 49, 11:59:59 PM GMT", 2524607999L},
        DateCase{"Year50Is1950", V_ASN1_UTCTIME, "500101000000Z", "01 01 50", "Sunday, January 01, 50, 12:00:00 AM GMT",
                 -631152000L},
        DateCase{"NoSeconds", V_ASN1_UTCTIME, "0801021530Z", "01 02 08", "Wednesday, January 02, 08, 03:30:00 PM GMT",
                 1199287800L},
        DateCase{"NineCharacters", V_ASN1_UTCTIME, "080102153", "Bad time value", "", 0},
        DateCase{"LetterInTheFirstTen", V_ASN1_UTCTIME, "08010215A0Z", "Bad time value", "", 0},
        DateCase{"Month13", V_ASN1_UTCTIME, "081302153000Z", "Bad time value", "", 0},
        DateCase{"GeneralizedTime", V_ASN1_GENERALIZEDTIME, "20500101000000Z", "Bad time value", "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Also covers the refusal of position 0, which a caller meets when it goes on after the walk has
// ended.
TEST(CertificateBlob, GetNextExtension_WalksEntriesAndStopsAtPositionZero) {
  TLCertificateBlob blob;
  QString name, value;
  int position = 0;
  EXPECT_EQ(blob.GetNextExtension(position, name, value), DRXH_UNKNOWN_ERROR);
  // Construction leaves the listing empty: the first call ends the walk.
  position = blob.GetFirstExtensionPosition();
  EXPECT_EQ(blob.GetNextExtension(position, name, value), 0);
  EXPECT_EQ(position, 0);

  // The first entry is 34 characters long and the second 21. The walk therefore goes from position
  // 1 to 35, then to 56, which lies past the 55 characters and becomes 0.
  blob.extensions = QStringLiteral("[Key Usage]\r\nDigital Signature\r\n\r\n[Basic]\r\nCA:FALSE\r\n\r\n");
  position = blob.GetFirstExtensionPosition();
  ASSERT_EQ(blob.GetNextExtension(position, name, value), 0);
  EXPECT_EQ(name, QStringLiteral("Key Usage"));
  EXPECT_EQ(value, QStringLiteral("Digital Signature"));
  ASSERT_NE(position, 0);
  ASSERT_EQ(blob.GetNextExtension(position, name, value), 0);
  EXPECT_EQ(name, QStringLiteral("Basic"));
  EXPECT_EQ(value, QStringLiteral("CA:FALSE"));
  // The last entry arrives together with position 0, so a loop has to use name and value before it
  // tests the position.
  EXPECT_EQ(position, 0);
}

}  // namespace
