/*
 * Runs the PKI attribute reads and the default certificate functions against a simulated card. A
 * test describes its containers to PropsRig, puts generated certificates and raw items into them,
 * then calls the library through rig.ctx and compares the result with values taken from the same
 * certificate. The fake ports stand in for the transport and the cache, so tests can count
 * commands, look into the cache or make it refuse. Items must be in place before the first read,
 * because later reads may be answered from the cache.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gscv2props.h"
#include "props_rig.h"
#include "tlcryptotools.h"

namespace tl::gsc {
namespace {

using sim::Bytes;
using testing::MakeCert;
using testing::PropsRig;
using testing::PutCertificate;
using testing::RigContainer;
using testing::Stored;

// The buffer holds two digits and the terminator that snprintf adds; only the digits reach the
// result.
std::string HexUpper(const uint8_t* p, size_t n) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02X", p[i]);
    out += two;
  }
  return out;
}

// Calls twice: a null buffer first to learn the length, then a buffer of that size. A failure
// returns an empty vector, and so does a value of length zero, so callers have to look at rc to
// tell them apart.
Bytes Read(PropsRig& rig, int32_t attribute, size_t box, int32_t* rc) {
  uint32_t n = 0;
  *rc = ReadPKIAttribute(&rig.ctx, attribute, rig.Url(box), nullptr, &n);
  if (*rc != 0) return {};
  Bytes out(n);
  *rc = ReadPKIAttribute(&rig.ctx, attribute, rig.Url(box), out.data(), &n);
  out.resize(n);
  return out;
}

std::string LabelOf(const Bytes& records) {
  std::vector<PkiRecord> list;
  EXPECT_EQ(ParsePkiRecords(records.data(), static_cast<uint32_t>(records.size()), &list), 0);
  for (const auto& r : list) {
    if (r.type == kRecLabel) return std::string(r.value.begin(), r.value.end());
  }
  return "<none>";
}

// The third field follows from the high byte of oid: 0x0300 gives 0x0103. Containers of one rig
// therefore need different high bytes to stay distinct here.
RigContainer Pki(uint16_t oid, const std::string& service = "") {
  return RigContainer{4, oid, static_cast<uint16_t>(0x0100 + (oid >> 8)), service};
}

// The expected digits are computed here from the modulus of the generated certificate, so the name
// is tied to the key and not to a stored sample.
TEST(ReadPKIAttribute, ContainerNameOfA1024BitKey) {
  PropsRig rig({Pki(0x0100)});
  const auto cert = MakeCert(1024, "Ann", "Org", false, false);
  PutCertificate(rig.Pair(0), cert.der);
  uint8_t digest[20];
  ASSERT_EQ(cert.modulus.size(), 128u);
  ASSERT_EQ(tliToolSHA1(cert.modulus.data(), 128, digest), 0);

  int32_t rc = 0;
  const Bytes name = Read(rig, kAttrPkiContainerName, 0, &rc);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(name.size(), 42u);
  EXPECT_EQ(name[0], 0x01);
  EXPECT_EQ(name[1], 0x01);
  EXPECT_EQ(std::string(name.begin() + 2, name.end()), HexUpper(digest, 20));

  // A short buffer: the length and DRXCARD_BUFFERTOOSMALL.
  Bytes small(10);
  // Goes in as the room available and comes back as the length needed, 42.
  uint32_t n = 10;
  EXPECT_EQ(ReadPKIAttribute(&rig.ctx, kAttrPkiContainerName, rig.Url(0), small.data(), &n), DRXCARD_BUFFERTOOSMALL);
  EXPECT_EQ(n, 42u);
}

// The modulus comes back reversed against the certificate's order. The certificate is self-signed,
// so issuer and subject must be equal, which checks both without spelling out a name.
TEST(ReadPKIAttribute, ValuesFromTheCertificate) {
  PropsRig rig({Pki(0x0100)});
  const Bytes serial = {0x7F, 0x01, 0x02, 0x03};
  const auto cert = MakeCert(1024, "Ann", "Org", false, false, serial);
  PutCertificate(rig.Pair(0), cert.der);

  int32_t rc = 0;
  const Bytes modulus = Read(rig, kAttrPkiModulus, 0, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(modulus, Bytes(cert.modulus.rbegin(), cert.modulus.rend()));

  const Bytes records = Read(rig, kAttrPkiRecords, 0, &rc);
  ASSERT_EQ(rc, 0);
  std::vector<PkiRecord> list;
  ASSERT_EQ(ParsePkiRecords(records.data(), static_cast<uint32_t>(records.size()), &list), 0);
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0].type, kRecSerial);
  EXPECT_EQ(list[0].value, serial);  // as the certificate's DER holds it
  EXPECT_EQ(list[1].type, kRecIssuer);
  EXPECT_EQ(list[2].type, kRecSubject);
  EXPECT_EQ(list[1].value, list[2].value);  // self-signed
  // No service label on a non-PIV data model: the names make the label.
  EXPECT_EQ(LabelOf(records), "Ann's Org ID");

  const Bytes exponent = Read(rig, kAttrPkiExponent, 0, &rc);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(ParsePkiRecords(exponent.data(), static_cast<uint32_t>(exponent.size()), &list), 0);
  ASSERT_EQ(list.size(), 3u);
  // Record 1 is the exponent, 65537 in four bytes with the least significant first; the identifier
  // and the label stand around it.
  EXPECT_EQ(list[1].value, (Bytes{0x01, 0x00, 0x01, 0x00}));

  EXPECT_EQ(Read(rig, kAttrPkiCertificate, 0, &rc), Bytes{});
  EXPECT_EQ(rc, DRXCARD_UNKNOWN_ERROR);
}

// The same common name is used throughout, so only the organisation and the service decide the
// label. The service name "PKI-Sign" is turned into "Signature Certificate" and then replaces the
// names altogether.
TEST(ReadPKIAttribute, LabelByDataModelAndNames) {
  const struct {
    const char* name;
    std::string org;
    std::string service;
    std::string label;
  } cases[] = {
      {"names with organisation", "Org", "", "Ann's Org ID"},
      {"names without organisation", "", "", "Ann's ID"},
      {"service label", "Org", "PKI-Sign", "Signature Certificate"},
  };
  for (const auto& c : cases) {
    PropsRig rig({Pki(0x0100, c.service)});
    PutCertificate(rig.Pair(0), MakeCert(1024, "Ann", c.org, false, false).der);
    int32_t rc = 0;
    EXPECT_EQ(LabelOf(Read(rig, kAttrPkiId, 0, &rc)), c.label) << c.name;
    EXPECT_EQ(rc, 0) << c.name;
  }
}

// The first container is listed in the table and takes its label from there, although its
// certificate has names. The second is not listed, so its label is built from the common name and
// an index.
TEST(ReadPKIAttribute, PivLabelFromTheLabelTableOrTheIndex) {
  // GC-User container 02 00 holds item 91 naming container 01 01.
  RigContainer gc{1, 0x0200, 0x0200, "GC-User"};
  gc.rights[kCommandReadValues] = 200;
  PropsRig rig({Pki(0x0101), Pki(0x0300), gc}, 0x10);
  PutCertificate(rig.Pair(0), MakeCert(1024, "Ann", "Org", false, false).der);
  PutCertificate(rig.Pair(1), MakeCert(1024, "Ann", "", false, false).der);
  // Two records of 2-byte identifier, 1-byte length and label: 01 01 with "Work", and 09 09 with
  // "X", which matches no container of this rig.
  rig.Pair(2).Add(0x91, Stored({0x01, 0x01, 0x04, 'W', 'o', 'r', 'k', 0x09, 0x09, 0x01, 'X'}));
  int32_t rc = 0;
  EXPECT_EQ(LabelOf(Read(rig, kAttrPkiId, 0, &rc)), "Work");
  EXPECT_EQ(rc, 0);
  // Not in the table: names and the index among unlisted PKI containers.
  EXPECT_EQ(LabelOf(Read(rig, kAttrPkiId, 1, &rc)), "Ann's 2");
  EXPECT_EQ(rc, 0);
}

// A damaged table must end the read with an error. Falling back to the names, as for an unlisted
// container, would hide the damage.
TEST(ReadPKIAttribute, CorruptLabelTableIsCorruptCardData) {
  RigContainer gc{1, 0x0200, 0x0200, "GC-User"};
  PropsRig rig({Pki(0x0101), gc}, 0x10);
  PutCertificate(rig.Pair(0), MakeCert(1024, "Ann", "Org", false, false).der);
  // The second record claims 9 bytes where 1 is left.
  rig.Pair(1).Add(0x91, Stored({0x09, 0x09, 0x01, 'X', 0x01, 0x01, 0x09, 'W'}));
  int32_t rc = 0;
  Read(rig, kAttrPkiId, 0, &rc);
  EXPECT_EQ(rc, DRXCARD_CORRUPTEDCARD);
}

// Item 67 holds override records in the usual record layout. Here it replaces only the label,
// which must show in the three attributes that carry one, while the container name still comes
// from the modulus digest.
TEST(ReadPKIAttribute, OverridesReplaceSubjectIdentifierAndLabel) {
  PropsRig rig({Pki(0x0100)});
  const auto cert = MakeCert(1024, "Ann", "Org", false, false);
  PutCertificate(rig.Pair(0), cert.der);
  Bytes overrides;
  const std::string work = "Work";
  AppendPkiRecord(&overrides, kRecLabel, reinterpret_cast<const uint8_t*>(work.data()), 4);
  rig.Pair(0).Add(0x67, Stored(overrides));
  int32_t rc = 0;
  for (int32_t a : {kAttrPkiId, kAttrPkiRecords, kAttrPkiExponent}) {
    EXPECT_EQ(LabelOf(Read(rig, a, 0, &rc)), "Work") << a;
    EXPECT_EQ(rc, 0) << a;
  }
  uint8_t digest[20];
  ASSERT_EQ(tliToolSHA1(cert.modulus.data(), 128, digest), 0);
  const Bytes name = Read(rig, kAttrPkiContainerName, 0, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(std::string(name.begin() + 2, name.end()), HexUpper(digest, 20));
}

// The first item claims 16 value bytes where 2 are left, and the second has 5 of the 8 header
// bytes. In the third, 8 + 0xFFFFFFFF wraps to 7 in 32 bits, which would seem to fit the 12-byte
// item if the sum were compared without care.
TEST(ReadPKIAttribute, OverrideRecordPastTheItemIsCorruptCardData) {
  const struct {
    const char* name;
    Bytes item;
  } cases[] = {
      {"length past the item", {0x03, 0, 0, 0, 0x10, 0, 0, 0, 'W', 'o'}},
      {"header cut short", {0x03, 0, 0, 0, 0x01}},
      {"length that wraps", {0x03, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 'W', 'o', 'r', 'k'}},
  };
  for (const auto& c : cases) {
    PropsRig rig({Pki(0x0100)});
    PutCertificate(rig.Pair(0), MakeCert(1024, "Ann", "Org", false, false).der);
    rig.Pair(0).Add(0x67, Stored(c.item));
    int32_t rc = 0;
    Read(rig, kAttrPkiId, 0, &rc);
    EXPECT_EQ(rc, DRXCARD_CORRUPTEDCARD) << c.name;
  }
}

// A missing certificate is not an error. The container name shrinks to its 01 01 prefix with no
// digits after it, and the record list is empty, both with return code 0.
TEST(ReadPKIAttribute, ContainerWithoutCertificate) {
  PropsRig rig({Pki(0x0100)});
  rig.Pair(0).Add(0x01, Stored({0x00}));  // some other item
  int32_t rc = 0;
  EXPECT_EQ(Read(rig, kAttrPkiContainerName, 0, &rc), (Bytes{0x01, 0x01}));
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Read(rig, kAttrPkiRecords, 0, &rc), Bytes{});
  EXPECT_EQ(rc, 0);

  // Served from the cache the second time: no command reaches the card.
  const int before = testing::FakePorts::current->transmits;
  EXPECT_EQ(Read(rig, kAttrPkiContainerName, 0, &rc), (Bytes{0x01, 0x01}));
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(testing::FakePorts::current->transmits, before);
}

// The search takes the digits without the 01 01 prefix, hence the + 2. It wants the full 40: the
// first 39 digits of a right name find nothing.
TEST(FindPKICredentialFromContainerInfo, FindsTheContainerByItsFortyDigits) {
  PropsRig rig({Pki(0x0100), Pki(0x0200)});
  PutCertificate(rig.Pair(0), MakeCert(1024, "Ann", "Org", false, false).der);
  PutCertificate(rig.Pair(1), MakeCert(1024, "Bob", "Org", false, false).der);
  int32_t rc = 0;
  const Bytes name = Read(rig, kAttrPkiContainerName, 1, &rc);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(name.size(), 42u);

  uint32_t id = 0;
  EXPECT_EQ(FindPKICredentialFromContainerInfo(&rig.ctx, name.data() + 2, 40, &id), 0);
  EXPECT_EQ(id, 0x01140200u);  // PKI, type 20 (1024 bits), object 02 00
  EXPECT_EQ(FindPKICredentialFromContainerInfo(&rig.ctx, name.data() + 2, 39, &id), DRXCARD_UNKNOWNCREDID);
  EXPECT_EQ(FindPKICredentialFromContainerInfo(nullptr, name.data() + 2, 40, &id), DRXCARD_BADPARAM);
}

// The first two containers meet one condition each, so the third is the right answer only if both
// are required. The result is the 40 digits without the prefix, and the same bytes go into the
// cache.
TEST(ComputeDefaultContainer, FirstContainerWithAlternateNameAndLogonUsage) {
  PropsRig rig({Pki(0x0100), Pki(0x0200), Pki(0x0300)});
  PutCertificate(rig.Pair(0), MakeCert(1024, "Ann", "Org", true, false).der);   // no logon usage
  PutCertificate(rig.Pair(1), MakeCert(1024, "Ann", "Org", false, true).der);   // no alternate name
  PutCertificate(rig.Pair(2), MakeCert(1024, "Ann", "Org", true, true).der);
  int32_t rc = 0;
  const Bytes name = Read(rig, kAttrPkiContainerName, 2, &rc);
  ASSERT_EQ(rc, 0);

  uint8_t out[64];
  uint32_t n = sizeof out;
  ASSERT_EQ(ComputeDefaultContainer(&rig.ctx, 0, 200, out, &n), 0);
  EXPECT_EQ(Bytes(out, out + n), Bytes(name.begin() + 2, name.end()));
  EXPECT_EQ(testing::FakePorts::current->Item(rig.ctx.dataCacheHandle, CACHE_ID_DEFAULT_CONTAINER),
            Bytes(name.begin() + 2, name.end()));
}

// Finding none is a success with length 0, so a caller has to test the length and not just the
// return code.
TEST(ComputeDefaultContainer, NoneFoundIsLengthZeroAndNotCached) {
  PropsRig rig({Pki(0x0100)});
  PutCertificate(rig.Pair(0), MakeCert(1024, "Ann", "Org", true, false).der);
  uint8_t out[64];
  uint32_t n = sizeof out;
  ASSERT_EQ(ComputeDefaultContainer(&rig.ctx, 0, 200, out, &n), 0);
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(testing::FakePorts::current->Has(rig.ctx.dataCacheHandle, CACHE_ID_DEFAULT_CONTAINER));
}

// The flag is set on a match and otherwise left as it was, so the caller must clear it first. This
// lets one flag gather the outcome of several calls.
TEST(IsThatCertificateTemplate, SetsTheFlagOnlyWhenTheUsageIsListed) {
  PropsRig rig({Pki(0x0100)});
  const auto logon = MakeCert(1024, "Ann", "", false, true);
  const auto plain = MakeCert(1024, "Ann", "", false, false);
  const char* kLogon = "1.3.6.1.4.1.311.20.2.2";
  const struct {
    const char* name;
    const Bytes* der;
    const char* oid;
    uint32_t flagIn, flagOut;
  } cases[] = {
      {"listed", &logon.der, kLogon, 0, 1},
      {"other usage listed", &logon.der, "1.3.6.1.5.5.7.3.1", 0, 0},
      {"no usages", &plain.der, kLogon, 0, 0},
      {"never cleared", &plain.der, kLogon, 1, 1},
  };
  for (const auto& c : cases) {
    uint32_t flag = c.flagIn;
    EXPECT_EQ(IsThatCertificateTemplate(c.der->data(), static_cast<uint32_t>(c.der->size()), c.oid, &flag), 0)
        << c.name;
    EXPECT_EQ(flag, c.flagOut) << c.name;
  }
  // Well-formed DER, a sequence holding one boolean, but no certificate. The call still returns 0
  // and leaves the flag at 7.
  const Bytes junk = {0x30, 0x03, 0x01, 0x01, 0x00};
  uint32_t flag = 7;
  EXPECT_EQ(IsThatCertificateTemplate(junk.data(), 5, kLogon, &flag), 0);
  EXPECT_EQ(flag, 7u);
  // Bytes that do not parse return 0, as just shown, so this error comes from the null flag.
  EXPECT_EQ(IsThatCertificateTemplate(logon.der.data(), 5, kLogon, nullptr), DRXCARD_BADPARAM);
}

// Item 85 leads to the certificate by its container name, and the answer is then to be kept in
// item 90 as an identifier. A failed write must not cost the caller the answer; it is only noted
// in the profile.
TEST(GetDefaultCertCredential, GcUserItemAndContainerName) {
  RigContainer gc{1, 0x0200, 0x0200, "GC-User"};
  gc.rights[kCommandReadValues] = 200;
  gc.rights[kCommandUpdateValues] = 206;
  PropsRig rig({Pki(0x0100), gc});
  PutCertificate(rig.Pair(0), MakeCert(1024, "Ann", "Org", true, true).der);
  int32_t rc = 0;
  const Bytes name = Read(rig, kAttrPkiContainerName, 0, &rc);
  ASSERT_EQ(rc, 0);

  // Item 85 names the container; 90 is absent and cannot be written
  // without the PIN: the identifier comes back and profile field 7 is set.
  rig.Pair(1).Add(0x85, Stored(Bytes(name.begin() + 2, name.end())));
  // 6982 is the ISO 7816-4 status for a security condition that is not satisfied.
  rig.card.sim->AddSwitch(testing::SwitchOn(sim::SwitchKind::kSw, 0x58, true, 0, 0, 0x6982));
  uint32_t id = 0;
  EXPECT_EQ(GetDefaultCertCredential(&rig.ctx, &id), 0);
  EXPECT_EQ(id, 0x01140100u);
  EXPECT_EQ(rig.ctx.profile[GetIndexOfDrxcardContext(&rig.ctx, kDefaultCertPending)], 1);
  EXPECT_EQ(GetDefaultCertCredential(&rig.ctx, nullptr), DRXCARD_BADPARAM);

  // Once item 90 is on the card it is the answer.
  rig.card.sim->ClearSwitches();
  // Reset by hand, so that the 0 expected below shows that the second call did not set it again.
  rig.ctx.profile[GetIndexOfDrxcardContext(&rig.ctx, kDefaultCertPending)] = 0;
  id = 0;
  EXPECT_EQ(GetDefaultCertCredential(&rig.ctx, &id), 0);
  EXPECT_EQ(id, 0x01140100u);
  EXPECT_EQ(rig.ctx.profile[GetIndexOfDrxcardContext(&rig.ctx, kDefaultCertPending)], 0);
  uint8_t stored[4] = {};
  uint32_t n = sizeof stored;
  EXPECT_EQ(ReadStaticValue(&rig.ctx, rig.Url(1), 0x90, stored, &n, false), 0);
  // The test never adds item 90 itself, so these bytes come from the library's own write:
  // 0x01140100 with the least significant byte first.
  EXPECT_EQ(Bytes(stored, stored + n), (Bytes{0x00, 0x01, 0x14, 0x01}));
}

// The GC-User container exists but holds neither item 85 nor item 90. The certificate container on
// the card is not offered instead.
TEST(GetDefaultCertCredential, WithoutGcUserItemsIsUnknown) {
  RigContainer gc{1, 0x0200, 0x0200, "GC-User"};
  PropsRig rig({Pki(0x0100), gc});
  rig.Pair(1).Add(0x01, Stored({0x00}));
  uint32_t id = 0;
  EXPECT_EQ(GetDefaultCertCredential(&rig.ctx, &id), DRXCARD_UNKNOWNCREDID);
}

// The start value 7 shows that the 0 is really written. The stored word has four different bytes,
// so a change in their order would be noticed.
TEST(GetDisableDefaultCertificate, ZeroBeforeAnySetThenTheStoredWord) {
  PropsRig rig({Pki(0x0100)});
  uint32_t flag = 7;
  EXPECT_EQ(GetDisableDefaultCertificate(&rig.ctx, &flag), 0);
  EXPECT_EQ(flag, 0u);
  EXPECT_EQ(SetDisableDefaultCertificate(&rig.ctx, 0x01020304), 0);
  EXPECT_EQ(GetDisableDefaultCertificate(&rig.ctx, &flag), 0);
  EXPECT_EQ(flag, 0x01020304u);
  EXPECT_EQ(GetDisableDefaultCertificate(&rig.ctx, nullptr), DRXCARD_BADPARAM);
  // The cache refusing: nothing reported, the flag reads 0.
  testing::FakePorts::current->failCache = kCacheUnknownError;
  EXPECT_EQ(SetDisableDefaultCertificate(&rig.ctx, 5), 0);
  EXPECT_EQ(GetDisableDefaultCertificate(&rig.ctx, &flag), 0);
  EXPECT_EQ(flag, 0u);
}

}  // namespace
}  // namespace tl::gsc
