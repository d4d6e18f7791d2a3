/*
 * Exercises card properties, model detection, applet lists, card clearing and typed attribute
 * access against a simulated card. A test describes its containers with Pki or Data, hands them to
 * a PropsRig and calls the function under test through rig.ctx. rig.Pair(i) gives the tag and
 * value buffers of the i-th container, so the order of the list passed to the rig fixes the
 * indexes used later. Tables that vary the card build a new rig for each case, while tables that
 * vary only the arguments share one. Lengths and counts are in-out values, so they are set again
 * before a call that needs the full capacity.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gscv2props.h"
#include "props_rig.h"
#include "tl/sim/gscv2_pin.h"

namespace tl::gsc {
namespace {

using sim::Bytes;
using testing::PropsRig;
using testing::RigContainer;
using testing::Stored;

// A container of type 4 whose third field follows the high byte of the object id: 0x0200 gives
// 0x0100 + 0x02 = 0x0102. keyUnits counts steps of 64 bits, so the default 0x10 is a 1024-bit key.
RigContainer Pki(uint16_t oid, uint8_t keyUnits = 0x10) {
  RigContainer c{4, oid, static_cast<uint16_t>(0x0100 + (oid >> 8)), ""};
  c.keyUnits = keyUnits;
  return c;
}

// A container of type 1 with the same right on every command; a test then overrides just the
// commands it is about. As the case names below show, 200 is always, 201 never, 202 external
// authentication and 206 PIN.
RigContainer Data(uint16_t oid, const std::string& service, int32_t right = 200) {
  RigContainer c{1, oid, static_cast<uint16_t>(0x0100 + (oid >> 8)), service};
  for (auto& [command, r] : c.rights) r = right;
  return c;
}

// The string records carry a length, so the text is built from pointer and count without relying
// on a terminating null.
std::string Text(const uint8_t* p, uint32_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

TEST(GetCardProperties, CardIdentifierLengths) {
  PropsRig rig({Pki(0x0100)});
  uint32_t n = 0;
  // A null identifier buffer turns the call into a length query, which succeeds even though n goes
  // in as 0.
  EXPECT_EQ(GetCardProperties(&rig.ctx, nullptr, &n, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(n, 10u);
  uint8_t id[16] = {};
  // 8 bytes are too few for the 10-byte identifier. The call fails but still stores 10, so a
  // caller can allocate and try again.
  n = 8;
  EXPECT_EQ(GetCardProperties(&rig.ctx, id, &n, nullptr, nullptr, nullptr, nullptr), DRXCARD_BUFFERTOOSMALL);
  EXPECT_EQ(n, 10u);
  n = sizeof id;
  EXPECT_EQ(GetCardProperties(&rig.ctx, id, &n, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(Bytes(id, id + n), testing::kRigCuid);
  EXPECT_EQ(GetCardProperties(nullptr, nullptr, &n, nullptr, nullptr, nullptr, nullptr), DRXCARD_BADPARAM);
}

TEST(GetCardProperties, StringsRecord) {
  PropsRig rig({Pki(0x0100)});
  uint8_t maker[32], model[32], product[32];
  DRXCARD_CARD_STRINGS s{};
  // Room for 3 of the 5 characters of "Maker". This is the first string checked, so the call stops
  // before it replaces the capacities of the other two.
  s.manufacturer = {maker, 3};
  s.model = {model, sizeof model};
  s.product = {product, sizeof product};
  EXPECT_EQ(GetCardProperties(&rig.ctx, nullptr, nullptr, &s, nullptr, nullptr, nullptr), DRXCARD_BUFFERTOOSMALL);
  EXPECT_EQ(s.manufacturer.length, 5u);
  EXPECT_EQ(s.model.length, sizeof model);  // untouched
  EXPECT_EQ(s.product.length, sizeof product);

  // The failed call left the needed 5 here, while model and product still hold their full
  // capacities, so one reset prepares the retry.
  s.manufacturer.length = sizeof maker;
  ASSERT_EQ(GetCardProperties(&rig.ctx, nullptr, nullptr, &s, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(Text(maker, s.manufacturer.length), "Maker");
  EXPECT_EQ(Text(model, s.model.length), "Model X");
  EXPECT_EQ(Text(product, s.product.length), "Marrowby Tolvane");
  EXPECT_EQ(s.word6, 1u);
  EXPECT_EQ(s.word7, 0u);
  EXPECT_EQ(s.word8, 1u);
  EXPECT_EQ(s.word9, 0u);
  EXPECT_EQ(s.word14, 1u);
  // No static container of service 15.
  EXPECT_EQ(s.publicDataSize, -1);
  EXPECT_EQ(s.publicFreeSpace, -1);
  EXPECT_EQ(s.privateDataSize, -1);
  EXPECT_EQ(s.privateFreeSpace, -1);

  // Lengths only when no data pointer is given.
  DRXCARD_CARD_STRINGS lengths{};
  ASSERT_EQ(GetCardProperties(&rig.ctx, nullptr, nullptr, &lengths, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(lengths.manufacturer.length, 5u);
  EXPECT_EQ(lengths.model.length, 7u);
  EXPECT_EQ(lengths.product.length, 16u);
}

TEST(GetCardProperties, PublicDataContainerSizes) {
  // Index 1 in the rig below. The two update rights move from the default 200 to 208, and the
  // value buffer gets a size of its own so that the reported size can be told from the rig's
  // default.
  RigContainer pub = Data(0x0200, "GC-Object");
  pub.rights[kCommandUpdateTags] = 208;
  pub.rights[kCommandUpdateValues] = 208;
  pub.valueSize = 0x400;
  PropsRig rig({Pki(0x0100), pub});
  // Three content bytes occupy four in the value buffer. Free space must count the stored form,
  // giving 1024 - 4 = 1020 and not 1021.
  rig.Pair(1).Add(0x01, Stored({'a', 'b', 'c'}));  // 4 value bytes
  DRXCARD_CARD_STRINGS s{};
  ASSERT_EQ(GetCardProperties(&rig.ctx, nullptr, nullptr, &s, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(s.publicDataSize, 0x400);
  EXPECT_EQ(s.publicFreeSpace, 0x400 - 4);
}

TEST(GetCardProperties, PinEntryCapacity) {
  PropsRig rig({Pki(0x0100)});
  DRXCARD_PIN_INFO pin{};
  DRXCARD_CARD_PROPERTIES p{};
  p.pins = &pin;
  // A non-null array with a count of 0 is a buffer that is too small, not a count query. The
  // needed count still comes back, and the entry stays zeroed.
  p.pinCount = 0;
  EXPECT_EQ(GetCardProperties(&rig.ctx, nullptr, nullptr, nullptr, &p, nullptr, nullptr), DRXCARD_BUFFERTOOSMALL);
  EXPECT_EQ(p.pinCount, 1u);
  EXPECT_EQ(pin.one, 0u);  // nothing filled

  p.pinCount = 1;
  ASSERT_EQ(GetCardProperties(&rig.ctx, nullptr, nullptr, nullptr, &p, nullptr, nullptr), 0);
  EXPECT_EQ(p.pinCount, 1u);
  // The fixture's item 31 is 06 08 01 00; GET CHALLENGE answers (refused,
  // not a communication error): challenge-response unlock.
  EXPECT_EQ(pin.one, 1u);
  // Item 31 is read byte by byte: 06 is the minimum length, 08 the maximum and 01 the weak-PIN
  // policy.
  EXPECT_EQ(pin.minLength, 6u);
  EXPECT_EQ(pin.maxLength, 8u);
  EXPECT_EQ(pin.unlockMethod, 2u);
  EXPECT_EQ(pin.weakPinPolicy, 1u);
}

// The size range comes from the smallest and largest key on the card: units 0x08 and 0x0C give 8 *
// 64 = 512 and 12 * 64 = 768 bits. Without a PKI container the range falls back to 512 to 2048.
// The size codes are 1, 2, 4 and 8 for 512, 768, 1024 and 2048 bits.
TEST(GetCardProperties, KeySizesAndSizeCodes) {
  const struct {
    const char* name;
    std::vector<RigContainer> boxes;
    uint32_t minBits, maxBits;
    std::vector<uint32_t> codes;
  } cases[] = {
      {"1024 and 2048", {Pki(0x0100, 0x10), Pki(0x0200, 0x20)}, 1024, 2048, {4, 8}},
      {"512 and 768", {Pki(0x0100, 0x08), Pki(0x0200, 0x0C)}, 512, 768, {1, 2}},
      {"no PKI container", {Data(0x0200, "GC-Object")}, 512, 2048, {}},
  };
  for (const auto& c : cases) {
    PropsRig rig(c.boxes);
    uint32_t minBits = 0, maxBits = 0;
    ASSERT_EQ(GetCardProperties(&rig.ctx, nullptr, nullptr, nullptr, nullptr, &minBits, &maxBits), 0) << c.name;
    EXPECT_EQ(minBits, c.minBits) << c.name;
    EXPECT_EQ(maxBits, c.maxBits) << c.name;

    std::vector<DRXCARD_PKI_KEY_INFO> pki(4);
    // The second call asks for the records as well, and the range must stay the same. Four slots
    // are more than any of these cards fills, so pkiCount has to come back lowered.
    DRXCARD_CARD_PROPERTIES p{};
    p.pki = pki.data();
    p.pkiCount = 4;
    // Zeroed again so that the results of the first call cannot satisfy the checks on the second.
    minBits = maxBits = 0;
    ASSERT_EQ(GetCardProperties(&rig.ctx, nullptr, nullptr, nullptr, &p, &minBits, &maxBits), 0) << c.name;
    EXPECT_EQ(minBits, c.minBits) << c.name;
    EXPECT_EQ(maxBits, c.maxBits) << c.name;
    // Must be an ASSERT: the loop below indexes pki by the expected count and relies on both
    // counts being equal.
    ASSERT_EQ(p.pkiCount, c.codes.size()) << c.name;
    for (size_t i = 0; i < c.codes.size(); ++i) EXPECT_EQ(pki[i].sizeCode, c.codes[i]) << c.name << " " << i;
  }
}

TEST(GetCardProperties, RecordArraysTooSmallGiveTheNeededCount) {
  PropsRig rig({Pki(0x0100), Pki(0x0200), Data(0x0300, "GC-Object")});
  DRXCARD_PKI_KEY_INFO pki[1] = {};
  DRXCARD_DATA_CONTAINER_INFO data[1] = {};
  DRXCARD_CARD_PROPERTIES p{};
  p.pki = pki;
  p.pkiCount = 1;
  p.data = data;
  p.dataCount = 0;
  EXPECT_EQ(GetCardProperties(&rig.ctx, nullptr, nullptr, nullptr, &p, nullptr, nullptr), DRXCARD_BUFFERTOOSMALL);
  EXPECT_EQ(p.pkiCount, 2u);
  EXPECT_EQ(p.dataCount, 0u);  // checked after the PKI array
  // With two PKI slots the check moves on to the data array, where 0 slots meet one container. A
  // caller with several short arrays therefore learns the needed counts one call at a time.
  p.pkiCount = 2;
  EXPECT_EQ(GetCardProperties(&rig.ctx, nullptr, nullptr, nullptr, &p, nullptr, nullptr), DRXCARD_BUFFERTOOSMALL);
  EXPECT_EQ(p.dataCount, 1u);
}

// Rights 200 and 206 both count as usable, 201 and 202 do not. In these cases pinManaged follows
// the import right alone: it is 0 for import 202 although generation is 206, and stays 1 when
// generation is 201.
TEST(GetCardProperties, RightsGiveTheFlagsAndEntries) {
  struct Case {
    const char* name;
    int32_t importRight, generateRight;
    uint8_t keyPresent;
    uint32_t pinManaged, keyGeneration;
    DRXCARD_PKI_KEY_INFO entry;
  };
  // importable needs a usable import right and an empty key slot. The second case has right 200
  // but a key present, so importRight is 1 while importable is 0.
  const Case cases[] = {
      {"PIN rights", 206, 206, 0, 1, 1, {4, 1, 1, 1}},
      {"always, key present", 200, 200, 1, 1, 1, {4, 0, 1, 1}},
      {"import needs external authentication", 202, 206, 0, 0, 1, {4, 0, 0, 1}},
      {"no generation", 206, 201, 0, 1, 0, {4, 1, 1, 0}},
  };
  for (const auto& c : cases) {
    RigContainer box = Pki(0x0100);
    box.rights[kCommandImportKey] = c.importRight;
    box.rights[kCommandGenerateKey] = c.generateRight;
    box.keyPresent = c.keyPresent;
    PropsRig rig({box});
    DRXCARD_PKI_KEY_INFO pki{};
    DRXCARD_CARD_PROPERTIES p{};
    p.pki = &pki;
    p.pkiCount = 1;
    ASSERT_EQ(GetCardProperties(&rig.ctx, nullptr, nullptr, nullptr, &p, nullptr, nullptr), 0) << c.name;
    EXPECT_EQ(p.standalone, 0u) << c.name;
    EXPECT_EQ(p.pinManaged, c.pinManaged) << c.name;
    EXPECT_EQ(p.keyGeneration, c.keyGeneration) << c.name;
    EXPECT_EQ(p.word2, 1u);
    EXPECT_EQ(p.word3, 0u);
    EXPECT_EQ(p.word4, 1u);
    EXPECT_EQ(p.word5, 0u);
    EXPECT_EQ(p.word6, 1u);
    EXPECT_EQ(pki.sizeCode, c.entry.sizeCode) << c.name;
    EXPECT_EQ(pki.importable, c.entry.importable) << c.name;
    EXPECT_EQ(pki.importRight, c.entry.importRight) << c.name;
    EXPECT_EQ(pki.generateRight, c.entry.generateRight) << c.name;
  }
}

TEST(GetCardProperties, DataAndSymmetricKeyEntries) {
  // Reading is then set to 200 while the other commands keep 206, so a mix-up of the read and
  // update rights would show.
  RigContainer data = Data(0x0300, "GC-Object", 206);
  data.rights[kCommandReadValues] = 200;
  // The leading 2 is the container type of a symmetric key, next to 1 in Data and 4 in Pki.
  RigContainer ski{2, 0x0400, 0x0400, ""};
  ski.keyUnits = 2;
  ski.skiFlags = 0x01;
  PropsRig rig({data, ski});
  DRXCARD_DATA_CONTAINER_INFO d{};
  DRXCARD_SKI_KEY_INFO s{};
  DRXCARD_CARD_PROPERTIES p{};
  p.data = &d;
  p.dataCount = 1;
  p.ski = &s;
  p.skiCount = 1;
  ASSERT_EQ(GetCardProperties(&rig.ctx, nullptr, nullptr, nullptr, &p, nullptr, nullptr), 0);
  EXPECT_EQ(p.pinManaged, 1u);
  ASSERT_EQ(p.dataCount, 1u);
  // Neither buffer size is set in this test, so both expected values are the rig's defaults.
  EXPECT_EQ(d.tagBufferSize, 0x100u);
  EXPECT_EQ(d.valueBufferSize, 0x800u);
  // Data entries hand out the right code itself, unlike the PKI entries, whose rights are reduced
  // to 0 or 1.
  EXPECT_EQ(d.valueReadRight, 200u);
  EXPECT_EQ(d.valueUpdateRight, 206u);
  ASSERT_EQ(p.skiCount, 1u);
  EXPECT_EQ(s.kind, 2u);
  EXPECT_EQ(s.keyType, 2u);
  EXPECT_EQ(s.one, 1u);
}

TEST(GetDataModel, TextAndLength) {
  PropsRig rig({Pki(0x0100)}, 0x10);
  char text[8] = {};
  uint32_t n = sizeof text;
  ASSERT_EQ(GetDataModelText(&rig.ctx, text, &n), 0);
  EXPECT_STREQ(text, "0x10");
  // The length includes the terminating null: four characters and one null make 5.
  EXPECT_EQ(n, 5u);
  // Four bytes would hold the characters but not the null, so this is the largest size that must
  // still be refused.
  n = 4;
  EXPECT_EQ(GetDataModelText(&rig.ctx, text, &n), DRXCARD_BUFFERTOOSMALL);
  EXPECT_EQ(n, 5u);
  n = 0;
  EXPECT_EQ(GetDataModelText(&rig.ctx, nullptr, &n), 0);
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(GetDataModelText(&rig.ctx, text, nullptr), DRXCARD_BADPARAM);
}

// The second argument selects the question: false asks for CAC, true for PIV. Model 0x02 is CAC
// only, 0x10 is both and 0x01 neither. A model that does not match is a flag of 0 with a return of
// 0, not an error.
TEST(IsCardOfModel, CacAndPivByDataModel) {
  const struct {
    uint8_t model;
    uint32_t cac, piv;
  } cases[] = {{0x01, 0, 0}, {0x02, 1, 0}, {0x10, 1, 1}};
  for (const auto& c : cases) {
    PropsRig rig({Pki(0x0100)}, c.model);
    // Starts at a value that is neither answer, so an expected 0 must have been written by the
    // call.
    uint32_t flag = 7;
    EXPECT_EQ(IsCardOfModel(&rig.ctx, false, &flag), 0);
    EXPECT_EQ(flag, c.cac) << int(c.model);
    EXPECT_EQ(IsCardOfModel(&rig.ctx, true, &flag), 0);
    EXPECT_EQ(flag, c.piv) << int(c.model);
    EXPECT_EQ(IsCardOfModel(&rig.ctx, true, nullptr), DRXCARD_BADPARAM);
  }
}

TEST(GetDemographicAppletList, ServicesThreeToSixInListOrder) {
  PropsRig rig({Data(0x0500, "GC-Benefits"), Data(0x0300, "GC-Person"), Pki(0x0100)});
  // GC-Personnel is configured but not on the card.
  uint32_t count = 0;
  // First of two calls: a null list gives the count, which then serves as the capacity of the
  // filling call.
  ASSERT_EQ(GetDemographicAppletList(&rig.ctx, nullptr, &count), 0);
  ASSERT_EQ(count, 2u);
  std::vector<DRXCARD_DEMOGRAPHIC_APPLET> list(count);
  ASSERT_EQ(GetDemographicAppletList(&rig.ctx, list.data(), &count), 0);
  // The result is not sorted by object id: 05 comes before 03.
  const struct {
    uint8_t oid;
    const char* label;
  } expected[] = {{0x05, "Benefits"}, {0x03, "Cardholder information"}};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(list[i].aidLength, 7u);
    // The AID is A0 00 00 00 79 followed by the two bytes of the object id, so 0x0500 ends in 05
    // 00. Eight bytes are compared although the AID has seven, as the byte after it must be zero.
    EXPECT_EQ(Bytes(list[i].aid, list[i].aid + 8), (Bytes{0xA0, 0x00, 0x00, 0x00, 0x79, expected[i].oid, 0x00, 0x00}));
    EXPECT_STREQ(list[i].label, expected[i].label);
  }
  PropsRig bare({Pki(0x0100)}, 0x01, false);
  // Starts at 9 to show that 0 is written. A card with no matching applet is a success with an
  // empty list.
  count = 9;
  EXPECT_EQ(GetDemographicAppletList(&bare.ctx, nullptr, &count), 0);
  EXPECT_EQ(count, 0u);
}

TEST(GetCardUIDDataFields, FieldsInTheirOrder) {
  PropsRig rig({Pki(0x0100)});
  uint8_t cplc[kApduBufferSize];
  uint32_t n = sizeof cplc;
  ASSERT_EQ(GetCardUIDData(&rig.ctx, cplc, &n), 0);
  ASSERT_GE(n, kCplcLength);
  uint8_t storage[42] = {};
  DRXCARD_BUFFER a1[5], a2[3], a3[4], a4[3], a5[3];
  DRXCARD_BUFFER* fields[5] = {a1, a2, a3, a4, a5};
  // Sizes of the 18 fields, 5 + 3 + 4 + 3 + 3 over the five arrays. They add up to the 42 bytes of
  // storage.
  const std::vector<uint32_t> sizes = {2, 2, 2, 2, 2, 2, 4, 2, 2, 2, 2, 2, 2, 2, 4, 2, 2, 4};
  size_t k = 0, at = 0;
  for (DRXCARD_BUFFER* a : fields) {
    for (size_t i = 0; i < (a == a1 ? 5u : a == a3 ? 4u : 3u); ++i, ++k) {
      a[i].data = storage + at;
      // The length goes in as 0 and the field is still filled, so it is an output and no capacity.
      // Each data pointer must have room for its whole field, as listed in sizes.
      a[i].length = 0;
      at += sizes[k];
    }
  }
  fields[1] = nullptr;  // an array left out
  ASSERT_EQ(GetCardUIDDataFields(&rig.ctx, fields), 0);
  EXPECT_EQ(a1[0].length, 2u);
  EXPECT_EQ(a4[2].length, 4u);
  EXPECT_EQ(a5[2].length, 4u);
  EXPECT_EQ(Bytes(storage, storage + 10), Bytes(cplc, cplc + 10));
  EXPECT_EQ(Bytes(storage + 10, storage + 18), Bytes(8, 0));  // second array not filled
  // Leaving out the second array does not shift the later fields: its 2 + 4 + 2 bytes still count,
  // so the third array starts at 10 + 8 = 18.
  EXPECT_EQ(Bytes(storage + 18, storage + 42), Bytes(cplc + 18, cplc + 42));
}

// The buffers of every container, as the card holds them.
std::vector<sim::BufferPair> Buffers(PropsRig& rig) {
  std::vector<sim::BufferPair> out;
  // Copied into the vector, so the snapshot keeps the old contents when the card changes.
  for (size_t i = 0; i < rig.boxes.size(); ++i) out.push_back(rig.Pair(i));
  return out;
}

// One key container without a usable import right holds back the whole operation: the two data
// containers allow every command with right 200, yet they keep their contents too. The PIN case is
// refused because nobody has logged in.
TEST(ClearCard, RefusedWithoutTheRightErasingNothing) {
  const struct {
    const char* name;
    int32_t importRight;
    int32_t rc;
  } cases[] = {
      {"import needs external authentication", 202, DRXCARD_ACCESSDENIED},
      {"import never allowed", 201, DRXCARD_ACCESSDENIED},
      {"PIN not verified", 206, DRXCARD_ACCESSDENIED},
  };
  for (const auto& c : cases) {
    RigContainer pki = Pki(0x0100);
    pki.rights[kCommandImportKey] = c.importRight;
    PropsRig rig({pki, Data(0x0200, "GC-User"), Data(0x0300, "GC-Object")});
    sim::AddGscPin(rig.card);
    testing::PutCertificate(rig.Pair(0), testing::MakeCert(1024, "Ann", "", false, false).der);
    rig.Pair(1).Add(0x85, Stored({'x'}));
    rig.Pair(2).Add(0x01, Stored({'y'}));
    // Stores a 1 that ClearCard should discard, which the flag check at the end of the loop
    // depends on.
    ASSERT_EQ(SetDisableDefaultCertificate(&rig.ctx, 1), 0);
    const auto before = Buffers(rig);
    // Drops the commands sent during setup, so the Sent checks below see those of ClearCard alone.
    rig.card.sim->ClearLog();
    EXPECT_EQ(ClearCard(&rig.ctx), c.rc) << c.name;
    // Equal buffers alone could hide an erase followed by a rewrite; the empty Sent lists below
    // rule that out for commands 0x58 and 0xD8.
    const auto after = Buffers(rig);
    for (size_t i = 0; i < before.size(); ++i) {
      EXPECT_EQ(after[i].tags, before[i].tags) << c.name << " " << i;
      EXPECT_EQ(after[i].values, before[i].values) << c.name << " " << i;
    }
    EXPECT_TRUE(rig.Sent(0x58).empty()) << c.name;
    EXPECT_TRUE(rig.Sent(0xD8).empty()) << c.name;
    // The cache entries are renewed all the same.
    uint32_t flag = 7;
    EXPECT_EQ(GetDisableDefaultCertificate(&rig.ctx, &flag), 0);
    EXPECT_EQ(flag, 0u) << c.name;
  }
  EXPECT_EQ(ClearCard(nullptr), DRXCARD_BADPARAM);
}

TEST(ClearCard, EmptiesKeyAndUserContainersKeepingCardholderData) {
  const struct {
    const char* name;
    int32_t keyRight;
    bool login;
  } cases[] = {{"rights always", 200, false}, {"PIN verified", 206, true}};
  for (const auto& c : cases) {
    RigContainer pki = Pki(0x0100);
    // The key containers carry the right under test on every command. The data containers keep
    // 200, so the login matters for the keys alone.
    for (auto& [command, r] : pki.rights) r = c.keyRight;
    RigContainer ski{2, 0x0600, 0x0600, ""};
    ski.keyUnits = 1;
    for (auto& [command, r] : ski.rights) r = c.keyRight;
    // The order fixes the indexes: 0 to 3 are the PKI, symmetric key, GC-User and GC-Object
    // containers that must end up empty, and 4 is GC-Person, which must survive.
    PropsRig rig({pki, ski, Data(0x0200, "GC-User"), Data(0x0300, "GC-Object"), Data(0x0400, "GC-Person")});
    sim::AddGscPin(rig.card);
    testing::PutCertificate(rig.Pair(0), testing::MakeCert(1024, "Ann", "", false, false).der);
    rig.Pair(1).Add(0x93, Stored({'k'}));
    rig.Pair(2).Add(0x85, Stored({'x'}));
    rig.Pair(3).Add(0x01, Stored({'y'}));
    rig.Pair(4).Add(0x01, Stored({'z'}));
    // A copy taken before the call, as comparing the container with itself afterwards would prove
    // nothing.
    const sim::BufferPair cardholder = rig.Pair(4);
    // Right 206 works only after a PIN login; the same right without one is refused in the test
    // above.
    if (c.login) {
      ASSERT_EQ(PinLogin(&rig.ctx, 1, sim::kGscTestPin.data(), static_cast<uint32_t>(sim::kGscTestPin.size())), 0);
    }

    ASSERT_EQ(ClearCard(&rig.ctx), 0) << c.name;
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_TRUE(rig.Pair(i).tags.empty()) << c.name << " " << i;
      EXPECT_TRUE(rig.Pair(i).values.empty()) << c.name << " " << i;
    }
    EXPECT_EQ(rig.Pair(4).tags, cardholder.tags) << c.name;
    EXPECT_EQ(rig.Pair(4).values, cardholder.values) << c.name;
  }
}

}  // namespace
}  // namespace tl::gsc

namespace tl::gsc {
namespace {

constexpr uint32_t kPkiId = 0x01140100u;  // PKI, 1024 bits, object 01 00

TEST(DataTypeRead, PinAttributesFromTheAccessControlApplet) {
  const Bytes kPrefix = sim::FromHex("01050001000000");
  // A zero byte and a missing item are different cases: a minimum of 0 reads as 4, but with no
  // item it is 6. The maximum is 8 either way. Attribute 211 without its item is a successful read
  // of 0xFF.
  const struct {
    const char* name;
    Bytes item31;
    int32_t attribute;
    uint8_t value;
  } cases[] = {
      {"min length", sim::FromHex("3104 06080100"), 214, 6},
      {"min length 0", sim::FromHex("3104 00000000"), 214, 4},
      {"min length absent", {}, 214, 6},
      {"max length 0", sim::FromHex("3104 06000000"), 213, 8},
      {"max length absent", {}, 213, 8},
      {"weak PIN policy", sim::FromHex("3104 06080100"), 212, 1},
      {"change-PIN flag", sim::FromHex("3104 06080001"), 217, 1},
      {"211 absent", {}, 211, 0xFF},
  };
  for (const auto& c : cases) {
    PropsRig rig({Pki(0x0100)});
    // The item goes after a fixed prefix, so an empty item31 leaves the rest of the properties
    // valid and tests just its absence.
    Bytes properties = kPrefix;
    properties.insert(properties.end(), c.item31.begin(), c.item31.end());
    rig.card.aca->SetProperties(0x40, properties);
    // The filler shows how far the call writes: out[1] must still be 0xEE after a one-byte
    // attribute.
    uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    uint32_t n = sizeof out;
    ASSERT_EQ(DataTypeRead(&rig.ctx, DRXCARD_PIN_CREDENTIAL_ID, c.attribute, out, &n), 0) << c.name;
    EXPECT_EQ(n, 1u) << c.name;
    EXPECT_EQ(out[0], c.value) << c.name;
    EXPECT_EQ(out[1], 0xEE) << c.name;
  }
  PropsRig rig({Pki(0x0100)});
  uint8_t out[1];
  uint32_t n = 0;
  EXPECT_EQ(DataTypeRead(&rig.ctx, DRXCARD_PIN_CREDENTIAL_ID, 214, out, &n), DRXCARD_BUFFERTOOSMALL);
  EXPECT_EQ(n, 1u);
  // The same zero length with a null buffer is a size query and succeeds, while the non-null
  // buffer above was too small.
  n = 0;
  EXPECT_EQ(DataTypeRead(&rig.ctx, DRXCARD_PIN_CREDENTIAL_ID, 214, nullptr, &n), 0);
  EXPECT_EQ(n, 1u);
}

TEST(DataTypeRead, CodesOfTheAttributeTable) {
  PropsRig rig({Pki(0x0100)});
  // The code depends on the attribute together with the kind of credential: 150 is a bad parameter
  // for a PKI id, while the update tests address it on the symmetric id 0x00170100. In 0x01170100
  // the second byte, 0x17, is the type 23 that is refused.
  const struct {
    uint32_t id;
    int32_t attribute;
    int32_t rc;
  } cases[] = {
      {kPkiId, 106, DRXCARD_ACCESSDENIED},
      {kPkiId, 113, DRXCARD_ACCESSDENIED},
      {DRXCARD_PIN_CREDENTIAL_ID, 218, DRXCARD_ACCESSDENIED},
      {kPkiId, 111, DRXCARD_UNKNOWNATT},
      {kPkiId, 101, DRXCARD_BADPARAM},
      {kPkiId, 150, DRXCARD_BADPARAM},
      {0x00170100u, 160, DRXCARD_NOTSUPPORTED},
      {0x01170100u, 100, DRXCARD_BADPARAM},  // PKI type 23
  };
  for (const auto& c : cases) {
    uint8_t out[8];
    uint32_t n = sizeof out;
    EXPECT_EQ(DataTypeRead(&rig.ctx, c.id, c.attribute, out, &n), c.rc) << c.attribute;
  }
  uint8_t out[8];
  EXPECT_EQ(DataTypeRead(&rig.ctx, kPkiId, 100, out, nullptr), DRXCARD_BADPARAM);
  EXPECT_EQ(DataTypeRead(nullptr, kPkiId, 100, out, nullptr), DRXCARD_BADPARAM);
}

TEST(DataTypeRead, PkiAttributesFallBackToTheBuiltValues) {
  PropsRig rig({Pki(0x0100)});
  const auto cert = testing::MakeCert(1024, "Ann", "Org", false, false);
  testing::PutCertificate(rig.Pair(0), cert.der);
  Bytes name(64);
  uint32_t n = static_cast<uint32_t>(name.size());
  // Nothing has been written for 114 or 104 on this card, so both come from the fallback; the
  // modulus is the one in the certificate just stored.
  ASSERT_EQ(DataTypeRead(&rig.ctx, kPkiId, 114, name.data(), &n), 0);
  EXPECT_EQ(n, 42u);
  Bytes modulus(256);
  n = static_cast<uint32_t>(modulus.size());
  ASSERT_EQ(DataTypeRead(&rig.ctx, kPkiId, 104, modulus.data(), &n), 0);
  modulus.resize(n);
  // The attribute delivers the modulus in the reverse byte order of cert.modulus.
  EXPECT_EQ(modulus, Bytes(cert.modulus.rbegin(), cert.modulus.rend()));
  // An absent item of an attribute without a built form is empty.
  n = 8;
  EXPECT_EQ(DataTypeRead(&rig.ctx, kPkiId, 105, modulus.data(), &n), 0);
  // Absence is not reported as an error, so a caller has to look at the length as well as the
  // return code.
  EXPECT_EQ(n, 0u);
}

TEST(DataTypeUpdate, RefusedArgumentsSendNothing) {
  PropsRig rig({Pki(0x0100)});
  // One byte over the limit, the smallest size that must be refused.
  const Bytes big(kMaxComponent + 1, 0x11);
  const Bytes five(5, 0x22);
  const Bytes fifteen(15, 0x33);
  // An extra of -1 means that no extra byte is given. Attribute 100 takes none: it is written with
  // -1 in WrittenAttributeReadsBack and refused here with 7.
  const struct {
    const char* name;
    uint32_t id;
    int32_t attribute;
    int32_t extra;
    const Bytes* data;
    int32_t rc;
  } cases[] = {
      {"counter of 5 bytes", 0x00170100u, 150, -1, &five, DRXCARD_BADPARAM},
      {"extra byte for 100", kPkiId, 100, 7, &five, DRXCARD_BADPARAM},
      {"RSA component past a command", kPkiId, 106, -1, &big, DRXCARD_BADPARAM},
      {"last RSA component past a command", kPkiId, 108, -1, &big, DRXCARD_BADPARAM},
      {"symmetric key past a command", 0x00170100u, 151, -1, &big, DRXCARD_BADPARAM},
      {"unlock key of 15 bytes", DRXCARD_PIN_CREDENTIAL_ID, 218, -1, &fifteen, DRXCARD_BADPARAM},
      {"attribute 101", kPkiId, 101, -1, &five, DRXCARD_BADPARAM},
  };
  for (const auto& c : cases) {
    // Read anew for each case because the rig is shared. An unchanged counter shows that the
    // arguments were rejected before anything went to the card.
    const int before = testing::FakePorts::current->transmits;
    EXPECT_EQ(DataTypeUpdate(&rig.ctx, c.id, c.attribute, c.extra, c.data->data(),
                             static_cast<uint32_t>(c.data->size())),
              c.rc)
        << c.name;
    EXPECT_EQ(testing::FakePorts::current->transmits, before) << c.name;
  }
}

TEST(DataTypeUpdate, CodesOfTheAttributeTable) {
  PropsRig rig({Pki(0x0100)});
  const uint8_t one = 1;
  // Being readable does not make an attribute writable: 211 and 212 can be read above, yet here
  // they give DRXCARD_ACCESSDENIED and DRXCARD_NOTSUPPORTED. For 210 the data decides: one byte is
  // denied, while null data of length 0 is accepted.
  const struct {
    uint32_t id;
    int32_t attribute;
    const uint8_t* data;
    uint32_t length;
    int32_t rc;
  } cases[] = {
      {DRXCARD_PIN_CREDENTIAL_ID, 211, &one, 1, DRXCARD_ACCESSDENIED},
      {DRXCARD_PIN_CREDENTIAL_ID, 215, &one, 1, DRXCARD_ACCESSDENIED},
      {DRXCARD_PIN_CREDENTIAL_ID, 212, &one, 1, DRXCARD_NOTSUPPORTED},
      {DRXCARD_PIN_CREDENTIAL_ID, 219, &one, 1, DRXCARD_NOTSUPPORTED},
      {DRXCARD_PIN_CREDENTIAL_ID, 210, &one, 1, DRXCARD_ACCESSDENIED},
      {DRXCARD_PIN_CREDENTIAL_ID, 210, nullptr, 0, 0},
      {kPkiId, 111, &one, 1, DRXCARD_UNKNOWNATT},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DataTypeUpdate(&rig.ctx, c.id, c.attribute, -1, c.data, c.length), c.rc) << c.attribute;
  }
}

TEST(DataTypeUpdate, WrittenAttributeReadsBack) {
  PropsRig rig({Pki(0x0100)});
  std::vector<uint8_t> records;
  const std::string label = "Work";
  // The 4 is the length of "Work" and has to change with the label.
  AppendPkiRecord(&records, kRecLabel, reinterpret_cast<const uint8_t*>(label.data()), 4);
  ASSERT_EQ(DataTypeUpdate(&rig.ctx, kPkiId, 100, -1, records.data(), static_cast<uint32_t>(records.size())), 0);
  Bytes out(64);
  uint32_t n = static_cast<uint32_t>(out.size());
  ASSERT_EQ(DataTypeRead(&rig.ctx, kPkiId, 100, out.data(), &n), 0);
  // Cut to the length the call returned; the 64-byte buffer would otherwise never equal the
  // shorter record.
  out.resize(n);
  EXPECT_EQ(out, records);
}

}  // namespace
}  // namespace tl::gsc
