/*
 * Checks, without a card, how FASC-N bytes turn into text, how that text splits into fields, how
 * codes get their descriptions, and which status a signature earns. One byte vector runs through
 * the first stages: Decode makes its 40 characters, and SetFascn cuts them at fixed positions into
 * the codes and values that the tests read back. The table-driven suites pair a parameter struct
 * with a list of named cases. The signature tests make their signers at run time, sign sample
 * content, and compare the result with the numbers 0, 1 and 2 of TLSignatureStatus.
 */
#include "piv_chuid.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "card_management.h"
#include "piv_signature.h"
#include "tl/sim/piv_objects.h"

namespace {

using Chuid = TLPIVCardholderUniqueIdentifier;
using tl::sim::Bytes;

QString Decode(const Bytes& bytes) { return FiveBits::Convert(bytes.data(), static_cast<uint32_t>(bytes.size())); }

// The vector's 25 bytes are 200 bits, which make 40 characters of five bits. The first five bits,
// 11010, hold the data bits 1, 1, 0, 1 with the lowest first, so 1 + 2 + 8 = 11 and '0' + 11 is
// ';'. In the same way 13 gives '=' and 15 gives '?'.
TEST(FiveBitsConvert, FascnVectorDecodesToItsFortyCharacters) {
  EXPECT_EQ(Decode(tl::sim::kFascnVector), QStringLiteral(";0032=0001=092446=0=1=1112223333112232?7"));
}

TEST(FiveBitsConvert, BadParityKeepsItsPlaceAsCodeZero) {
  Bytes bytes = tl::sim::kFascnVector;
  // 0xD8 turns the first five bits from 11010 into 11011, which has four ones and so fails odd
  // parity. The three bits after them stay 000, so the second character is not touched.
  bytes[0] = 0xD8;
  const QString text = Decode(bytes);
  ASSERT_EQ(text.size(), 40);
  EXPECT_EQ(text.at(0).unicode(), 0);
  EXPECT_EQ(text.mid(1), QStringLiteral("0032=0001=092446=0=1=1112223333112232?7"));
}

TEST(FiveBitsConvert, LeftoverBitsAreDropped) {
  EXPECT_EQ(Decode({0xD0}).size(), 1);  // 8 bits: one character
  EXPECT_EQ(Decode({}).size(), 0);
  // A null pointer gives an empty string even when the length says there are four bytes.
  EXPECT_EQ(FiveBits::Convert(nullptr, 4).size(), 0);
}

// One split of the FASC-N vector cut to a number of leading bytes. The name becomes part of the
// test's name, so it may hold only letters, digits and underscores.
struct SplitCase {
  const char* name;
  size_t bytes;  // of the FASC-N vector
  std::vector<std::pair<int, const char*>> codes;
};

class ChuidSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(ChuidSplit, FieldsComeFromFixedPositions) {
  TLCardManagement session;  // splitting needs no card
  Chuid chuid(session);
  const Bytes& v = tl::sim::kFascnVector;
  chuid.SetFascn(Decode(Bytes(v.begin(), v.begin() + static_cast<long>(GetParam().bytes))));
  for (const auto& [index, code] : GetParam().codes) EXPECT_EQ(chuid.GetCode(index), QString::fromLatin1(code)) << index;
}

// In the 40 characters the start mark is at position 0 and '=' stands at 5, 10, 17, 19 and 21. The
// person identifier takes positions 22 to 31, then come the category at 32, the organizational
// identifier at 33 to 36 and the association category at 37, with no separators between them. With
// 15 bytes there are 120 / 5 = 24 characters, so just positions 22 and 23 remain of the person
// identifier, which gives "11".
INSTANTIATE_TEST_SUITE_P(
    Fascn, ChuidSplit,
    ::testing::Values(SplitCase{"Whole",
                                25,
                                {{1, "0032"},
                                 {2, "0001"},
                                 {3, "092446"},
                                 {4, "0"},
                                 {5, "1"},
                                 {6, "1112223333"},
                                 {7, "1"},
                                 {8, "1223"},
                                 {9, "2"}}},
                      // 15 bytes: 24 characters; the person identifier is cut
                      // short and the fields after it are empty.
                      SplitCase{"Short", 15, {{5, "1"}, {6, "11"}, {7, ""}, {8, ""}, {9, ""}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A field's description may depend on another field: field 8 is looked up in the table that field
// 7 selects. A code with no named row is shown as itself.
TEST(ChuidSplit, DescriptionsFollowTheCodesAndTheCategory) {
  TLCardManagement session;
  Chuid chuid(session);
  chuid.SetFascn(Decode(tl::sim::kFascnVector));
  EXPECT_EQ(chuid.GetDefaultValue(1), QStringLiteral("0032"));  // no named row
  EXPECT_EQ(chuid.GetDefaultValue(7), QStringLiteral("Federal Government Agency"));
  EXPECT_EQ(chuid.GetDefaultValue(8), QStringLiteral("1223"));  // agency table, no named row
  EXPECT_EQ(chuid.GetDefaultValue(9), QStringLiteral("Civil"));
  // Category 2 reads the identifier as a state, 4 as a country.
  chuid.SetFascn(QStringLiteral(";0032=0001=092446=0=1=111222333320028??"));
  // The new text replaces the fields of the first one in the same object. Position 32 now holds 2,
  // so the 0028 at positions 33 to 36 is read as a state.
  EXPECT_EQ(chuid.GetDefaultValue(8), QStringLiteral("Mississipi"));
  chuid.SetFascn(QStringLiteral(";0032=0001=092446=0=1=111222333340028??"));
  // Position 32 now holds 4, so the same 0028 names a country. The blank at the end belongs to the
  // expected text.
  EXPECT_EQ(chuid.GetDefaultValue(8), QStringLiteral("Antigua and Barbuda "));
}

struct CodeCase {
  const char* name;
  QString (*describe)(const QString&);
  const char* code;
  QString text;
};

class ChuidCodes : public ::testing::TestWithParam<CodeCase> {};

TEST_P(ChuidCodes, DescribeByExactMatchElseTheCode) {
  EXPECT_EQ(GetParam().describe(QString::fromLatin1(GetParam().code)), GetParam().text);
}

QString Organizational(const char* category, const char* code) {
  return Chuid::GetOrganizationalDescription(QString::fromLatin1(category), QString::fromLatin1(code));
}

// The keys are compared as text: "2300 " with a blank, "97ex" in lower case and "28" without its
// leading zeros all miss and come back unchanged. A text such as "<protected>" passes through in
// the same way, and an empty code stays empty.
INSTANTIATE_TEST_SUITE_P(
    Tables, ChuidCodes,
    ::testing::Values(
        CodeCase{"AgencyTexCourt", Chuid::GetAgencyDescription, "2300", QStringLiteral("U.S. Tex Court")},
        CodeCase{"AgencyFirst", Chuid::GetAgencyDescription, "0000", QStringLiteral("The Legislative Branch")},
        CodeCase{"AgencyTrailingBlank", Chuid::GetAgencyDescription, "0559",
                 QStringLiteral("GAO except Comptroller General ")},
        CodeCase{"AgencyLast", Chuid::GetAgencyDescription, "96RC",
                 QStringLiteral("Permanent International Association of Road Congresses")},
        CodeCase{"AgencyLetters", Chuid::GetAgencyDescription, "97EX", QStringLiteral("Office of the Inspector General")},
        CodeCase{"AgencyUnknown", Chuid::GetAgencyDescription, "ZZZZ", QStringLiteral("ZZZZ")},
        CodeCase{"AgencyKnownWithBlank", Chuid::GetAgencyDescription, "2300 ", QStringLiteral("2300 ")},
        CodeCase{"AgencyLowerCase", Chuid::GetAgencyDescription, "97ex", QStringLiteral("97ex")},
        CodeCase{"StateUnknown", Chuid::GetStateDescription, "ZZZZ", QStringLiteral("ZZZZ")},
        CodeCase{"StateNotNumeric", Chuid::GetStateDescription, "28", QStringLiteral("28")},
        CodeCase{"StateOutOfOrderRow", Chuid::GetStateDescription, "0079", QStringLiteral("Wake Island")},
        CodeCase{"CountryFirst", Chuid::GetCountryDescription, "0004", QStringLiteral("Afghanistan")},
        CodeCase{"CountryOldName", Chuid::GetCountryDescription, "0180", QStringLiteral("Zaire")},
        CodeCase{"CountryLatin1", Chuid::GetCountryDescription, "0376", QString::fromUtf8("Israël")},
        CodeCase{"CountryIvoire", Chuid::GetCountryDescription, "0384", QString::fromUtf8("Côte d'Ivoire")},
        CodeCase{"CountryUs", Chuid::GetCountryDescription, "0840", QStringLiteral("United States")},
        CodeCase{"CountryFromIsoCodes", Chuid::GetCountryDescription, "0276", QStringLiteral("Germany")},
        CodeCase{"CountryCodeBefore2011", Chuid::GetCountryDescription, "0736", QStringLiteral("Sudan")},
        CodeCase{"CountryUnknown", Chuid::GetCountryDescription, "ZZZZ", QStringLiteral("ZZZZ")},
        CodeCase{"CompanyAlwaysTheCode", Chuid::GetCompanyDescription, "0028", QStringLiteral("0028")},
        CodeCase{"CategoryLocal", Chuid::GetOrganizationalCategoryDescription, "5", QStringLiteral("Locally Assigned")},
        CodeCase{"CategoryUnknown", Chuid::GetOrganizationalCategoryDescription, "6", QStringLiteral("6")},
        CodeCase{"PersonZero", Chuid::GetPersonCategoryDescription, "0", QStringLiteral("0")},
        CodeCase{"PersonEight", Chuid::GetPersonCategoryDescription, "8", QStringLiteral("8")},
        CodeCase{"PersonBeneficiary", Chuid::GetPersonCategoryDescription, "7",
                 QStringLiteral("Organization Beneficiary")},
        CodeCase{"EmptyCode", Chuid::GetAgencyDescription, "", QString()},
        CodeCase{"Protected", Chuid::GetCountryDescription, "<protected>", QStringLiteral("<protected>")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChuidCodes, OrganizationalDescriptionByCategory) {
  EXPECT_EQ(Organizational("1", "1900"), QStringLiteral("STATE, Department of"));
  EXPECT_EQ(Organizational("2", "0028"), QStringLiteral("Mississipi"));
  EXPECT_EQ(Organizational("3", "0028"), QStringLiteral("0028"));
  EXPECT_EQ(Organizational("4", "0028"), QStringLiteral("Antigua and Barbuda "));
  EXPECT_EQ(Organizational("9", "0028"), QStringLiteral("0028"));
}

// Signature statuses of the CHUID: signers from the signature itself, no
// trust anchor, then the first signer's validity.
struct StatusCase {
  const char* name;
  tl::sim::SignerValidity validity;
  bool tamper;
  int status;
};

class ChuidSignature : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ChuidSignature, CheckSignature_GivesTheStatus) {
  const tl::sim::PivSigner signer = *tl::sim::MakeChuidSigner(GetParam().validity);
  Bytes content = tl::sim::PivChuidSignedContent(tl::sim::PivChuid{});
  // The last argument puts the signer's certificate into the signature, which the check needs, as
  // it gets no certificate from its caller.
  const Bytes signature = tl::sim::SignDetached(signer, content, true);
  if (GetParam().tamper) content[5] ^= 1;
  EXPECT_EQ(Chuid::CheckSignature(content.data(), static_cast<uint32_t>(content.size()), signature.data(),
                                  static_cast<uint32_t>(signature.size())),
            GetParam().status);
}

// Tampered uses a signer within its validity, so status 1 can come just from the changed content.
// The two date cases sign unchanged content, since status 2 is given only to a signature that
// verifies.
INSTANTIATE_TEST_SUITE_P(Statuses, ChuidSignature,
                         ::testing::Values(StatusCase{"Valid", tl::sim::SignerValidity::kValid, false, 0},
                                           StatusCase{"Tampered", tl::sim::SignerValidity::kValid, true, 1},
                                           StatusCase{"Expired", tl::sim::SignerValidity::kExpired, false, 2},
                                           StatusCase{"NotYetValid", tl::sim::SignerValidity::kNotYetValid, false, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ChuidSignature, CheckSignature_WithoutSignerOrDecodableSignatureIsNotVerified) {
  const tl::sim::PivSigner signer = *tl::sim::MakeChuidSigner(tl::sim::SignerValidity::kValid);
  const Bytes content = tl::sim::PivChuidSignedContent(tl::sim::PivChuid{});
  const Bytes bare = tl::sim::SignDetached(signer, content, false);  // no certificate carried
  EXPECT_EQ(Chuid::CheckSignature(content.data(), static_cast<uint32_t>(content.size()), bare.data(),
                                  static_cast<uint32_t>(bare.size())),
            1);
  const Bytes junk = {0x30, 0x03, 0x02, 0x01, 0x00};
  EXPECT_EQ(Chuid::CheckSignature(content.data(), static_cast<uint32_t>(content.size()), junk.data(), 5), 1);
  EXPECT_EQ(Chuid::CheckSignature(content.data(), static_cast<uint32_t>(content.size()), nullptr, 0), 1);
}

// A biometric block verifies only against the CHUID's signer: a block signed
// by another key that carries its own certificate does not.
TEST(BlockSignature, CheckBlockSignature_OnlyTheChuidSignerCounts) {
  const tl::sim::PivSigner signer = *tl::sim::MakeChuidSigner(tl::sim::SignerValidity::kValid);
  // The forger differs from the signer in its key but not in its validity, so a refusal cannot
  // come from the dates.
  const tl::sim::PivSigner forger = *tl::sim::MakeChuidSigner(tl::sim::SignerValidity::kValid);
  const Bytes chuid = tl::sim::SignDetached(signer, tl::sim::PivChuidSignedContent(tl::sim::PivChuid{}), true);
  const Bytes data = {1, 2, 3, 4, 5};
  struct Case {
    const char* name;
    Bytes block;
    int status;
  };
  // A block from the right signer passes with or without its own certificate, and a block from the
  // forger fails both ways, so the carried certificate makes no difference.
  const Case cases[] = {
      {"ChuidSigner", tl::sim::SignDetached(signer, data, false), 0},
      {"ChuidSignerCarryingItsCertificate", tl::sim::SignDetached(signer, data, true), 0},
      {"ForgerCarryingItsCertificate", tl::sim::SignDetached(forger, data, true), 1},
      {"ForgerBare", tl::sim::SignDetached(forger, data, false), 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tl::console::CheckBlockSignature(data.data(), 5, c.block.data(), static_cast<uint32_t>(c.block.size()),
                                               chuid.data(), static_cast<uint32_t>(chuid.size())),
              c.status)
        << c.name;
  }
  // The validity is the CHUID signer's.
  const tl::sim::PivSigner expired = *tl::sim::MakeChuidSigner(tl::sim::SignerValidity::kExpired);
  const Bytes expiredChuid = tl::sim::SignDetached(expired, tl::sim::PivChuidSignedContent({}), true);
  // The block is bare and still verifies, with the certificate from expiredChuid; the result is
  // then 2 and not 1 because the dates are looked at after the signature.
  const Bytes block = tl::sim::SignDetached(expired, data, false);
  EXPECT_EQ(tl::console::CheckBlockSignature(data.data(), 5, block.data(), static_cast<uint32_t>(block.size()),
                                             expiredChuid.data(), static_cast<uint32_t>(expiredChuid.size())),
            2);
}

}  // namespace
