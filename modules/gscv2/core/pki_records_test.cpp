/*
 * Checks the PKI record code on plain byte vectors, with no card, cache or certificate behind it.
 * Tables of cases drive the triple check, the key size codes, the record parser, the label lookup
 * and the label rules, pinning return codes as well as results. The attribute tests then build
 * values from one hand-made PkiSource and read the record lists back through ParsePkiRecords.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gscv2props.h"
#include "tlcryptotools.h"

namespace tl::gsc {
namespace {

using Bytes = std::vector<uint8_t>;

// Goes through AppendPkiRecord, so the tests hold no second copy of the layout. Type and length
// take 8 bytes before the value: "Work" gives 12 bytes, an empty value 8.
Bytes Record(uint32_t type, const std::string& value) {
  Bytes out;
  AppendPkiRecord(&out, type, reinterpret_cast<const uint8_t*>(value.data()), static_cast<uint32_t>(value.size()));
  return out;
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The rows sit on the edges of the accepted ranges, which have gaps: in family 2, types 35 and 37
// pass but 36 fails. In the rows that use it, -1 acts as a wildcard, and with type -1 even
// attribute 555 passes. Other values out of range, such as family -2 or 4, are refused.
TEST(CheckParameter, AcceptsTheTriplesOfEachFamily) {
  const int32_t kNone = 0x7FFFFFFF;  // no attribute given
  const struct {
    int32_t family, type, attribute, rc;
  } cases[] = {
      {-1, 99, 999, 0},
      {0, 22, 150, 0},
      {0, 23, 161, 0},
      {0, 21, 150, DRXCARD_BADPARAM},
      {0, 22, 162, DRXCARD_BADPARAM},
      {1, 18, 100, 0},
      {1, 21, 114, 0},
      {1, 20, 101, DRXCARD_BADPARAM},
      {1, 20, 115, DRXCARD_BADPARAM},
      {1, 17, 100, DRXCARD_BADPARAM},
      {1, 22, 100, DRXCARD_BADPARAM},
      {2, 10, 200, 0},
      {2, 17, 201, 0},
      {2, 26, 200, 0},
      {2, 35, 200, 0},
      {2, 36, 200, DRXCARD_BADPARAM},
      {2, 37, 200, 0},
      {2, 46, 200, 0},
      {2, 47, 200, DRXCARD_BADPARAM},
      {2, 48, 200, DRXCARD_BADPARAM},
      {2, 49, 200, 0},
      {2, 60, 201, 0},
      {2, 61, 200, DRXCARD_BADPARAM},
      {2, 18, 200, DRXCARD_BADPARAM},
      {2, 10, 202, DRXCARD_BADPARAM},
      {3, 24, 210, 0},
      {3, 25, 219, 0},
      {3, 25, 220, DRXCARD_BADPARAM},
      {3, 26, 210, DRXCARD_BADPARAM},
      {1, -1, 555, 0},
      {2, 10, -1, 0},
      {2, 10, kNone, 0},
      {2, 9, kNone, DRXCARD_BADPARAM},
      {4, 24, 210, DRXCARD_BADPARAM},
      {-2, 24, 210, DRXCARD_BADPARAM},
  };
  for (const auto& c : cases) {
    // A null pointer means no attribute was given. The type is still checked: {2, 10} passes and
    // {2, 9} is refused.
    const int32_t* attribute = c.attribute == kNone ? nullptr : &c.attribute;
    EXPECT_EQ(CheckParameter(c.family, c.type, attribute), c.rc) << c.family << " " << c.type << " " << c.attribute;
  }
}

// The four sizes are 512, 768, 1024 and 2048 bits, and their codes are separate bits. The other
// sizes tried, such as 0 or 192, give 0 instead of an error.
TEST(PkiKeySizeCode, CodesOfTheFourKeySizes) {
  const struct {
    uint32_t bytes, code;
  } cases[] = {{64, 1}, {96, 2}, {128, 4}, {256, 8}, {0, 0}, {192, 0}, {512, 0}};
  for (const auto& c : cases) EXPECT_EQ(PkiKeySizeCode(c.bytes), c.code) << c.bytes;
}

// The two good records take 12 + 10 = 22 bytes. With the last byte dropped, the second still
// claims 2 value bytes where 1 is left, and the list is refused as corrupt.
TEST(ParsePkiRecords, WalksWellFormedListsAndRefusesRecordsPastTheItem) {
  const Bytes two = Cat(Record(kRecLabel, "Work"), Record(kRecId, "ID"));
  std::vector<PkiRecord> records;
  ASSERT_EQ(ParsePkiRecords(two.data(), static_cast<uint32_t>(two.size()), &records), 0);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].type, kRecLabel);
  EXPECT_EQ(Text(records[0].value), "Work");
  EXPECT_EQ(records[1].type, kRecId);
  EXPECT_EQ(Text(records[1].value), "ID");

  Bytes header = Record(kRecLabel, "");  // 8-byte header of an empty record
  Bytes huge = header;
  // Bytes 4 to 7 hold the length, so it becomes 0xFF0000FF, far more than the 16 bytes appended
  // below.
  huge[4] = 0xFF;
  huge[7] = 0xFF;  // a length near 2^32
  const struct {
    const char* name;
    Bytes data;
    int32_t rc;
  } cases[] = {
      {"empty list", {}, 0},
      {"empty record", header, 0},
      {"length past the end", Bytes(two.begin(), two.end() - 1), DRXCARD_CORRUPTEDCARD},
      {"header cut short", Bytes(header.begin(), header.begin() + 5), DRXCARD_CORRUPTEDCARD},
      {"trailing bytes", Cat(two, {0x03}), DRXCARD_CORRUPTEDCARD},
      {"length that wraps", Cat(huge, Bytes(16, 0x41)), DRXCARD_CORRUPTEDCARD},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParsePkiRecords(c.data.data(), static_cast<uint32_t>(c.data.size()), &records), c.rc) << c.name;
  }
}

// A table record is a 2-byte object identifier, a 1-byte length and the label. An object that is
// not listed gives DRXCARD_NOTSUPPORTED, while a record running past the item gives
// DRXCARD_CORRUPTEDCARD, so a caller can tell a missing label from bad data.
TEST(FindLabelInTable, TakesTheLabelOfTheObjectAndBoundsEveryRecord) {
  const Bytes table = {0x01, 0x00, 0x04, 'W', 'o', 'r', 'k', 0x02, 0x00, 0x03, 'S', 'i', 'g', 0x03, 0x00, 0x00};
  const struct {
    const char* name;
    Bytes data;
    uint8_t oid[2];
    int32_t rc;
    std::string label;
  } cases[] = {
      {"first", table, {0x01, 0x00}, 0, "Work"},
      {"second", table, {0x02, 0x00}, 0, "Sig"},
      {"empty label", table, {0x03, 0x00}, 0, ""},
      {"absent", table, {0x04, 0x00}, DRXCARD_NOTSUPPORTED, ""},
      {"empty table", {}, {0x01, 0x00}, DRXCARD_NOTSUPPORTED, ""},
      {"label past the item", {0x01, 0x00, 0x09, 'W', 'o'}, {0x01, 0x00}, DRXCARD_CORRUPTEDCARD, ""},
      {"later record past the item", {0x01, 0x00, 0x01, 'W', 0x02, 0x00, 0x05, 'S'}, {0x02, 0x00},
       DRXCARD_CORRUPTEDCARD, ""},
      {"record header cut short", {0x01, 0x00, 0x01, 'W', 0x02, 0x00}, {0x02, 0x00}, DRXCARD_CORRUPTEDCARD, ""},
  };
  for (const auto& c : cases) {
    // No case expects this start value, so the empty label case passes only if the function wrote
    // the string.
    std::string label = "unset";
    EXPECT_EQ(FindLabelInTable(c.data.data(), static_cast<uint32_t>(c.data.size()), c.oid, &label), c.rc) << c.name;
    if (c.rc == 0) {
      EXPECT_EQ(label, c.label) << c.name;
    }
  }
}

// Outside PIV a service label stands alone, and the names serve when there is none. Under PIV the
// label table wins, and otherwise the service label or the index is joined to the names. The rows
// without a common name succeed with an empty label; PIV with no table, service label or index is
// an error.
TEST(ComposePkiLabel, RulesOfEachDataModel) {
  const std::string ann = "Ann", org = "Org", gc = "From table", sig = "Signature Certificate", two = "2";
  const struct {
    const char* name;
    bool piv;
    const std::string *gc, *service, *index, *cn, *org;
    int32_t rc;
    std::string label;
  } cases[] = {
      {"service label", false, nullptr, &sig, nullptr, &ann, &org, 0, "Signature Certificate"},
      {"names with organisation", false, nullptr, nullptr, nullptr, &ann, &org, 0, "Ann's Org ID"},
      {"names without organisation", false, nullptr, nullptr, nullptr, &ann, nullptr, 0, "Ann's ID"},
      {"no common name", false, nullptr, nullptr, nullptr, nullptr, &org, 0, ""},
      {"piv label table", true, &gc, &sig, &two, &ann, &org, 0, "From table"},
      {"piv service label", true, nullptr, &sig, nullptr, &ann, &org, 0, "Ann's Org Signature Certificate"},
      {"piv index", true, nullptr, nullptr, &two, &ann, nullptr, 0, "Ann's 2"},
      {"piv no common name", true, nullptr, &sig, nullptr, nullptr, &org, 0, ""},
      {"piv nothing", true, nullptr, nullptr, nullptr, &ann, &org, DRXCARD_NOTSUPPORTED, ""},
  };
  for (const auto& c : cases) {
    std::string label = "unset";
    EXPECT_EQ(ComposePkiLabel(c.piv, c.gc, c.service, c.index, c.cn, c.org, &label), c.rc) << c.name;
    if (c.rc == 0) {
      EXPECT_EQ(label, c.label) << c.name;
    }
  }
}

// A source with a 128-byte modulus ending in 01.
PkiSource Source() {
  PkiSource s;
  s.modulus.resize(128);
  // The values wrap past 0xFF, and the two ends differ (C0 and 01), so a reversed modulus can be
  // told from a straight one.
  for (size_t i = 0; i < s.modulus.size(); ++i) s.modulus[i] = static_cast<uint8_t>(0xC0 + i);
  s.modulus.back() = 0x01;
  s.exponent = 65537;
  s.serial = {0x01, 0x02, 0x03};
  s.issuer = {0x30, 0x01, 0x49};
  s.subject = {0x30, 0x01, 0x53};
  EXPECT_EQ(tliToolSHA1(s.modulus.data(), 128, s.keyId), 0);
  s.label = "Ann's Org ID";
  return s;
}

std::vector<PkiRecord> Records(const Bytes& value) {
  std::vector<PkiRecord> records;
  EXPECT_EQ(ParsePkiRecords(value.data(), static_cast<uint32_t>(value.size()), &records), 0);
  return records;
}

// The name is 42 bytes: the prefix 01 01, then the 20 digest bytes as 40 upper-case hex digits
// without a terminator.
TEST(BuildPkiAttribute, ContainerNameIsTheHexOfTheModulusDigest) {
  PkiSource s = Source();
  Bytes name;
  ASSERT_EQ(BuildPkiAttribute(kAttrPkiContainerName, s, &name), 0);
  ASSERT_EQ(name.size(), 42u);
  EXPECT_EQ(name[0], 0x01);
  EXPECT_EQ(name[1], 0x01);
  char hex[41];
  for (int i = 0; i < 20; ++i) std::snprintf(hex + 2 * i, 3, "%02X", s.keyId[i]);
  EXPECT_EQ(std::string(name.begin() + 2, name.end()), std::string(hex, 40));
  // An override of the identifier does not change the name.
  s.overrides.push_back(PkiRecord{kRecId, {0xAA}});
  Bytes again;
  ASSERT_EQ(BuildPkiAttribute(kAttrPkiContainerName, s, &again), 0);
  EXPECT_EQ(again, name);
}

// The order of the records is checked as well as their content. The label override takes the place
// of the source's label and adds no extra record.
TEST(BuildPkiAttribute, RecordsInTheirOrderWithOverrides) {
  PkiSource s = Source();
  const Bytes keyId(s.keyId, s.keyId + 20);
  // 65537 is 0x010001, held in four bytes with the least significant first.
  const Bytes exponent = {0x01, 0x00, 0x01, 0x00};

  Bytes v;
  // This attribute is the bare number without a record header. The modulus record inside
  // kAttrPkiId, by contrast, keeps the byte order of the source.
  ASSERT_EQ(BuildPkiAttribute(kAttrPkiModulus, s, &v), 0);
  ASSERT_EQ(v.size(), 128u);
  EXPECT_EQ(v.front(), 0x01);  // least significant byte first
  EXPECT_EQ(v.back(), 0xC0);

  s.overrides.push_back(PkiRecord{kRecLabel, {'W', 'o', 'r', 'k'}});
  const Bytes work = {'W', 'o', 'r', 'k'};
  const struct {
    int32_t attribute;
    std::vector<std::pair<uint32_t, Bytes>> records;
  } cases[] = {
      {kAttrPkiId, {{kRecId, keyId}, {kRecSubject, s.subject}, {kRecLabel, work}, {kRecModulus, s.modulus}}},
      {kAttrPkiRecords,
       {{kRecSerial, s.serial}, {kRecIssuer, s.issuer}, {kRecSubject, s.subject}, {kRecLabel, work}, {kRecId, keyId}}},
      {kAttrPkiExponent, {{kRecId, keyId}, {kRecExponent, exponent}, {kRecLabel, work}}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(BuildPkiAttribute(c.attribute, s, &v), 0);
    const auto records = Records(v);
    ASSERT_EQ(records.size(), c.records.size()) << c.attribute;
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].type, c.records[i].first) << c.attribute << " " << i;
      EXPECT_EQ(records[i].value, c.records[i].second) << c.attribute << " " << i;
    }
  }
  EXPECT_EQ(BuildPkiAttribute(kAttrPkiCertificate, s, &v), DRXCARD_UNKNOWN_ERROR);
}

}  // namespace
}  // namespace tl::gsc
