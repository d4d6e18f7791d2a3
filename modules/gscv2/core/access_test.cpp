/*
 * Exercises the access-rule lookups against a simulated card, from the raw tables and properties
 * up to the right that a command needs. A test builds a Rig, which ties together a registry, a
 * fake port layer, the simulated card and a context, then changes the applet's tables or
 * properties and asks its questions. Results are checked along with the log of commands that
 * reached the card. Table changes have to come before the first question, because tables and
 * properties already read are not requested again. Output variables often start with odd values,
 * so that an unwanted write shows up.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_ports.h"
#include "gscv2access.h"
#include "registry_fixture.h"
#include "tl/sim/gscv2_aca.h"
#include "tl/sim/gscv2_card.h"

namespace tl::gsc {
namespace {

using sim::Bytes;
using sim::FromHex;
using testing::FakePorts;
using testing::MakeContext;
using testing::SwitchOn;

// The card identity shared by the rigs. A second context made with the same value counts as the
// same card, which the caching test relies on.
const Bytes kCuid = FromHex("40907861012311223344");

// Takes the first argument by value, so the caller's bytes stay as they are and a shared table can
// be extended without harm.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The card URL of the minimal card's PKI container.
CARD_URL PkiUrl() {
  // Zeroing matters beyond tidiness: the second bytes of appId and objectId stay 00, which makes
  // both ids 01 00.
  CARD_URL url{};
  url.present = 1;
  std::memcpy(url.rid, sim::kGscRid.data(), 5);
  url.appType = 0x04;
  url.objectId[0] = 0x01;
  url.appId[0] = 0x01;
  return url;
}

struct Rig {
  tl::testing::TempRoot root;
  FakePorts fake;
  sim::GscV2Card card = sim::MakeGscV2Card();
  DRXCARDContext ctx;
  const Bytes& aca = sim::kGscAcaAid;
  // The registry has to be written before LoadRegistryInfo reads it, and the card attached and the
  // context made before the profile is initialised.
  Rig() {
    testing::RegistryFixture{}.Write(root);
    LoadRegistryInfo();
    fake.SetCard(card.sim);
    ctx = MakeContext(kCuid);
    InitializeProfileCommon(&ctx, 0, 0, nullptr, 0, nullptr, 0);
  }
  // The destructor body runs before the members are destroyed, so the loaded registry data is
  // released while root still exists.
  ~Rig() { FreeRegistryInfo(); }
  // Returns a reference into the simulated card, so changes made through it affect the card's
  // later answers.
  sim::AcaApplet& Aca() { return sim::AcaOf(card); }
  uint32_t AcaLength() const { return static_cast<uint32_t>(aca.size()); }

  int32_t Right(uint32_t command, int32_t* right) {
    return GetCardURLAPDUAccessRight(&ctx, aca.data(), AcaLength(), PkiUrl(), command, right);
  }
  // Commands the card received with the given INS, as hex.
  std::vector<std::string> Sent(uint8_t ins) const {
    std::vector<std::string> out;
    for (const auto& e : card.sim->Log()) {
      // INS is the second byte of a command, after CLA; the size test keeps shorter log entries
      // from being read out of bounds.
      if (e.command.size() >= 2 && e.command[1] == ins) out.push_back(sim::Hex(e.command));
    }
    return out;
  }
};

TEST(GetCardURLAPDUAccessRight, MinimalCardRightPerCommand) {
  Rig rig;
  const struct {
    uint32_t command;
    int32_t rc;
    int32_t right;
  } cases[] = {
      {kCommandSign, 0, 206},         {kCommandGenerateKey, 0, 206}, {kCommandImportKey, 0, 206},
      {kCommandReadTags, 0, 200},     {kCommandReadValues, 0, 200},  {kCommandUpdateTags, 0, 206},
      {kCommandUpdateValues, 0, 206}, {kCommandGetCertificate, DRXCARD_UNKNOWNATT, -7},
      {15, DRXCARD_UNKNOWN_ERROR, -7},
  };
  for (const auto& c : cases) {
    // The value -7 is no valid right, so finding it afterwards proves that a failed lookup wrote
    // nothing. Command 15 is one past the last entry in the command table.
    int32_t right = -7;
    EXPECT_EQ(rig.Right(c.command, &right), c.rc) << c.command;
    EXPECT_EQ(right, c.right) << c.command;
  }
  EXPECT_EQ(GetCardURLAPDUAccessRight(&rig.ctx, rig.aca.data(), rig.AcaLength(), PkiUrl(), 0, nullptr),
            DRXCARD_BADPARAM);
}

TEST(GetAppletAPDUACRID, AccessControlAppletIsItsOwnContainer) {
  Rig rig;
  const Bytes container = FromHex("A0 00 00 00 79 01 00");
  const struct {
    const Bytes* aid;
    uint32_t command;
    int32_t expected;  // rule id or code
  } cases[] = {
      {&rig.aca, kCommandPinVerify, 0},     {&rig.aca, kCommandPinChange, 0},
      {&rig.aca, kCommandPinUnblock, 3},    {&rig.aca, kCommandPinState, 0},
      {&container, kCommandSign, 2},        {&container, kCommandReadValues, 0},
      {&rig.aca, kCommandSign, DRXCARD_UNKNOWNATT},
  };
  // One column holds either a rule id or an error code. PIN verify and the state query must agree
  // because they send the same bytes, while signing is not listed for the access-control applet
  // and fails.
  for (const auto& c : cases) {
    uint8_t acrId = 0xEE;
    const int32_t rc = GetAppletAPDUACRID(&rig.ctx, rig.aca.data(), rig.AcaLength(), c.aid->data(),
                                          static_cast<uint32_t>(c.aid->size()), c.command, &acrId);
    EXPECT_EQ(rc == 0 ? acrId : rc, c.expected) << c.command;
  }
  // The unblock rule asks for external authentication.
  uint32_t flag = 7;
  ASSERT_EQ(IsAccessRightSupportedByACRID(&rig.ctx, rig.aca.data(), rig.AcaLength(), 202, 3, &flag), 0);
  EXPECT_EQ(flag, 1u);
  // Asking for a rule that does not exist must be an error, so that a caller can tell it from a
  // rule that refuses the right.
  EXPECT_EQ(IsAccessRightSupportedByACRID(&rig.ctx, rig.aca.data(), rig.AcaLength(), 202, 9, &flag),
            DRXCARD_UNKNOWNATT);
  EXPECT_EQ(GetAppletAPDUACRID(&rig.ctx, rig.aca.data(), rig.AcaLength(), container.data(), 7, 0, nullptr),
            DRXCARD_BADPARAM);
}

TEST(ReadAcrTable, TablesAreAskedOfTheCardOncePerCard) {
  Rig rig;
  int32_t right = 0;
  ASSERT_EQ(rig.Right(kCommandSign, &right), 0);
  // The order follows the lookup: applet table (P1 21) for the short id, object table (10) for the
  // rule id, rule table (00) for the verdict. The rule table appears once although every candidate
  // right reads it again.
  EXPECT_EQ(rig.Sent(0x4C), (std::vector<std::string>{"804C210000", "804C100000", "804C000000"}));
  EXPECT_EQ(rig.Sent(0x56).size(), 1u);  // the properties, once, into the registry

  // Further questions, in this context or a new one for the same card: no
  // command at all.
  rig.card.sim->ClearLog();
  ASSERT_EQ(rig.Right(kCommandUpdateTags, &right), 0);
  // A fresh context has nothing of its own to reuse, so the empty log below shows that the tables
  // are kept by card and not by context.
  DRXCARDContext other = MakeContext(kCuid);
  ASSERT_EQ(GetCardURLAPDUAccessRight(&other, rig.aca.data(), rig.AcaLength(), PkiUrl(), kCommandReadTags, &right), 0);
  EXPECT_EQ(right, 200);
  EXPECT_TRUE(rig.card.sim->Log().empty());

  // The rule table is kept whole as applet data of the access-control applet.
  AcrTableData rules;
  ASSERT_EQ(ReadAcrTable(&rig.ctx, rig.aca.data(), rig.AcaLength(), kStandardRuleTable, &rules), 0);
  EXPECT_EQ(Bytes(rules.data(), rules.data() + rules.size()), sim::MinimalAcrTable(sim::kAcrStandardRules));
  EXPECT_TRUE(rig.card.sim->Log().empty());
}

TEST(ReadAcrTable, ManyAnswerForms) {
  // Ninety filler rules before the four of the minimal card: 474 bytes.
  Bytes longRules;
  // Filler ids run from 0x10 to 0x69, clear of the minimal card's low ids. At five bytes each they
  // make 450 bytes, and the 24 of the real table bring the total to 474.
  for (int id = 0x10; id < 0x10 + 90; ++id) longRules = Cat(longRules, {0xA0, 0x03, static_cast<uint8_t>(id), 1, 0});
  longRules = Cat(longRules, sim::MinimalAcrTable(sim::kAcrStandardRules));
  const struct {
    const char* name;
    bool longTable;
    sim::SwitchKind kind;
    std::vector<std::string> expected;
  } cases[] = {
      {"over 256 bytes", true, sim::SwitchKind::kSw, {"804C000000", "00C00000DA"}},
      {"data then 61 xx", false, sim::SwitchKind::kData61, {"804C000000", "00C000000C"}},
      {"6C xx", false, sim::SwitchKind::kForce6C, {"804C000000", "804C000018"}},
  };
  // The expected lengths follow from the table sizes: 474 - 256 leaves 218 bytes, hence DA. The
  // 24-byte table is fetched as 12 and then 0C more, or asked for again in full with 18.
  for (const auto& c : cases) {
    Rig rig;
    if (c.longTable) rig.Aca().SetTable(sim::kAcrStandardRules, longRules);
    // In this table kSw stands for a card that answers normally, so no switch is added for it.
    if (c.kind != sim::SwitchKind::kSw) rig.card.sim->AddSwitch(SwitchOn(c.kind, 0x4C));
    AcrTableData rules;
    ASSERT_EQ(ReadAcrTable(&rig.ctx, rig.aca.data(), rig.AcaLength(), kStandardRuleTable, &rules), 0) << c.name;
    EXPECT_EQ(Bytes(rules.data(), rules.data() + rules.size()), rig.Aca().Table(sim::kAcrStandardRules)) << c.name;
    std::vector<std::string> sent = rig.Sent(0x4C);
    // The commands are grouped by INS and not by time. That still gives the real order here, since
    // the table request comes before any request for remaining data.
    for (const auto& r : rig.Sent(0xC0)) sent.push_back(r);
    EXPECT_EQ(sent, c.expected) << c.name;
    int32_t right = 0;
    // Checks that a table put together from several answers can also be used to evaluate a rule.
    // The filler rules come first, so the search has to get past them.
    ASSERT_EQ(rig.Right(kCommandSign, &right), 0) << c.name;
    EXPECT_EQ(right, 206) << c.name;
  }
}

TEST(ReadAcrTable, TruncatedOrOverlongTablesAreCorruptCardData) {
  Bytes full;  // 32,768 bytes: filler items, then rule 02 (PIN)
  while (full.size() < kMaxAcrTable - 8) full = Cat(full, FromHex("A1 03 00 00 00"));
  // The filler stops at 32,760 bytes, that is 6,552 items of five, and this eight-byte rule fills
  // the table to the exact limit. Being last, it is found only if the entire table is kept and
  // searched.
  full = Cat(full, FromHex("A0 06 02 00 01 1E 00 00"));
  ASSERT_EQ(full.size(), kMaxAcrTable);
  const struct {
    const char* name;
    uint8_t p1;
    Bytes table;
    int32_t expected;
  } cases[] = {
      {"applet item cut", sim::kAcrStandardApplets, FromHex("93 0A 01 92 07 A0 00 00 00 79 01"), DRXCARD_CORRUPTEDCARD},
      {"object item cut", sim::kAcrStandardObjects, FromHex("80 1F 01 00 82 1B 01 00 42 00 02"), DRXCARD_CORRUPTEDCARD},
      {"command entry cut", sim::kAcrStandardObjects, FromHex("80 07 01 00 82 03 01 00 46"), DRXCARD_CORRUPTEDCARD},
      {"rule methods cut", sim::kAcrStandardRules, FromHex("A0 05 02 00 02 1E 00"), DRXCARD_CORRUPTEDCARD},
      {"rule table of 32,769 bytes", sim::kAcrStandardRules, Cat(full, {0x00}), DRXCARD_CORRUPTEDCARD},
      {"rule table of 32,768 bytes", sim::kAcrStandardRules, full, 0},
  };
  for (const auto& c : cases) {
    Rig rig;
    // Just one table is replaced per case and the other two stay intact. Signing needs all three,
    // so damage in any of them reaches the result.
    rig.Aca().SetTable(c.p1, c.table);
    int32_t right = 0;
    EXPECT_EQ(rig.Right(kCommandSign, &right), c.expected) << c.name;
    if (c.expected == 0) {
      EXPECT_EQ(right, 206) << c.name;
    }
  }
}

TEST(ReadAcrTable, RefusalIsMappedAndNothingKept) {
  Rig rig;
  // This switch refuses a single time, which is why the second read below succeeds. Two logged
  // commands prove that the refusal was not remembered as the table's content.
  rig.card.sim->AddSwitch(SwitchOn(sim::SwitchKind::kSw, 0x4C, false, 0, 0, 0x6982));
  AcrTableData rules;
  EXPECT_EQ(ReadAcrTable(&rig.ctx, rig.aca.data(), rig.AcaLength(), kStandardAppletTable, &rules),
            DRXCARD_ACCESSDENIED);
  ASSERT_EQ(ReadAcrTable(&rig.ctx, rig.aca.data(), rig.AcaLength(), kStandardAppletTable, &rules), 0);
  EXPECT_EQ(Bytes(rules.data(), rules.data() + rules.size()), sim::MinimalAcrTable(sim::kAcrStandardApplets));
  EXPECT_EQ(rig.Sent(0x4C).size(), 2u);
}

TEST(ReadAcrTable, EndlessAnnouncementsWithoutDataEnd) {
  Rig rig;
  // Both switches stay on, so every answer promises 16 more bytes and delivers none. The reader
  // has to give up by itself, and the count below pins that at three commands.
  rig.card.sim->AddSwitch(SwitchOn(sim::SwitchKind::kSw, 0x4C, true, 0, 0, 0x6110));
  rig.card.sim->AddSwitch(SwitchOn(sim::SwitchKind::kSw, 0xC0, true, 0, 0, 0x6110));
  AcrTableData rules;
  EXPECT_EQ(ReadAcrTable(&rig.ctx, rig.aca.data(), rig.AcaLength(), kStandardRuleTable, &rules),
            DRXCARD_CORRUPTEDCARD);
  EXPECT_EQ(rig.Sent(0x4C).size() + rig.Sent(0xC0).size(), 3u);
}

// A card whose access-control applet uses the private encoding.
void MakePrivate(Rig& rig) {
  // Changes the reported kind, which makes the lookups choose the private tables. It must happen
  // before the first question, since the properties are kept once read.
  rig.Aca().SetProperties(0x40, FromHex("01 05 10 01 00 00 00 30 01 08"));
  rig.Aca().SetTable(sim::kAcrPrivateApplets, FromHex("01 00 07 A0 00 00 00 79 01 00"));
  // Container 01 00: sign under rule 04, read tags under 00, update tags under 02.
  rig.Aca().SetTable(sim::kAcrPrivateObjects, FromHex("10 01 00 0D 01 00 42 00 04 52 04 01 00 58 04 01 02 "
                                                      "08 1F 00 05 FF FF 20 00 02"));
  sim::UseSmVariant(rig.Aca());  // rule 04: PIN and plug-in 05 in force
  // Read back after UseSmVariant has installed its rules, so that rule 05 is added to them. Taking
  // the table earlier would lose rule 04 when it is written back.
  Bytes rules = rig.Aca().Table(sim::kAcrPrivateRules);
  rules = Cat(rules, FromHex("08 05 00 9E 06 DE 00 06 00"));  // PIN or plug-in 06
  rig.Aca().SetTable(sim::kAcrPrivateRules, rules);
  // Appended for the same reason: plug-in 05 must stay listed next to 06.
  rig.Aca().SetTable(sim::kAcrPlugins, Cat(rig.Aca().Table(sim::kAcrPlugins),
                                           FromHex("06 00 07 A0 00 00 00 79 03 01 80 00 00 00")));
}

TEST(GetCardURLAPDUAccessRight, PrivateEncodingWithPlugins) {
  Rig rig;
  MakePrivate(rig);
  int32_t right = 0;
  // Both methods of rule 04 must pass. The plug-in admits any right, so the PIN method alone
  // narrows the answer to 206.
  ASSERT_EQ(rig.Right(kCommandSign, &right), 0);
  EXPECT_EQ(right, 206);  // PIN and secure messaging
  ASSERT_EQ(rig.Right(kCommandReadTags, &right), 0);
  EXPECT_EQ(right, 200);
  ASSERT_EQ(rig.Right(kCommandUpdateTags, &right), 0);
  EXPECT_EQ(right, 206);
  // The container lists a READ BUFFER entry for the tag buffer but none for the value buffer, so
  // the data-byte key decides between success and failure here.
  EXPECT_EQ(rig.Right(kCommandReadValues, &right), DRXCARD_UNKNOWNATT);
  // Only tables of the private encoding were asked for.
  for (const auto& sent : rig.Sent(0x4C)) {
    EXPECT_TRUE(sent == "804C610000" || sent == "804C500000" || sent == "804C400000" || sent == "804C600000") << sent;
  }

  // Rule 05: PIN, or a plug-in in force that lets every right through.
  uint32_t flag = 0;
  ASSERT_EQ(IsAccessRightSupportedByACRID(&rig.ctx, rig.aca.data(), rig.AcaLength(), 200, 0x05, &flag), 0);
  EXPECT_EQ(flag, 1u);
  const uint8_t method[2] = {0x06, 0x00};
  EXPECT_EQ(IsAccessRightSupportedByACR(&rig.ctx, rig.aca.data(), rig.AcaLength(), 204, method), 1);
  const uint8_t absent[2] = {0x09, 0x00};
  // An unlisted plug-in gives a plain 0 here, though CheckSMAFromPluginID reports
  // DRXCARD_UNKNOWNATT for it.
  EXPECT_EQ(IsAccessRightSupportedByACR(&rig.ctx, rig.aca.data(), rig.AcaLength(), 204, absent), 0);
  uint32_t any = 0;
  // GET CERTIFICATE has no entry in this container, yet the call succeeds because kRightUnknown is
  // answered before the lookup.
  ASSERT_EQ(IsAccessRightSupportedByCardURLAPDU(&rig.ctx, rig.aca.data(), rig.AcaLength(), PkiUrl(),
                                                kCommandGetCertificate, kRightUnknown, &any),
            0);
  EXPECT_EQ(any, 1u);
}

TEST(CheckSMAFromACRID, SecureMessagingRuleGivesAppletAndKeyReference) {
  Rig rig;
  // The kind byte is not changed, and the test still works because CheckSMAFromACRID goes straight
  // to the private rule table.
  sim::UseSmVariant(rig.Aca());
  const struct {
    const char* name;
    uint8_t rule;
    uint32_t room;
    int32_t rc;
    uint32_t flag;
    uint32_t length;
    uint8_t keyReference;
  } cases[] = {
      {"PIN and plug-in 05", 0x04, 16, 0, 1, 7, 0x03},
      {"buffer too short", 0x04, 6, DRXCARD_BUFFERTOOSMALL, 1, 7, 0xEE},
      {"PIN only", 0x02, 16, 0, 0, 16, 0x02},
      {"always", 0x00, 16, 0, 0, 16, 0x02},
      {"rule not listed", 0x09, 16, DRXCARD_UNKNOWNATT, 9, 16, 0xEE},
  };
  // The start values 9 and 0xEE show what each outcome leaves alone. A short buffer still sets the
  // flag and the needed length 7 but not the key reference; an unlisted rule changes nothing at
  // all.
  for (const auto& c : cases) {
    uint32_t flag = 9;
    uint8_t aid[16] = {};
    uint32_t length = c.room;
    uint8_t keyReference = 0xEE;
    EXPECT_EQ(CheckSMAFromACRID(&rig.ctx, rig.aca.data(), rig.AcaLength(), c.rule, &flag, aid, &length, &keyReference),
              c.rc)
        << c.name;
    EXPECT_EQ(flag, c.flag) << c.name;
    EXPECT_EQ(length, c.length) << c.name;
    EXPECT_EQ(keyReference, c.keyReference) << c.name;
    if (c.rc == 0 && c.flag == 1) {
      EXPECT_EQ(Bytes(aid, aid + length), FromHex("A0 00 00 00 79 03 00")) << c.name;
    }
  }
  uint32_t flag = 0;
  // The length pointer is required even when no AID buffer is passed, unlike in
  // CheckSMAFromPluginID.
  EXPECT_EQ(CheckSMAFromACRID(&rig.ctx, rig.aca.data(), rig.AcaLength(), 4, &flag, nullptr, nullptr, nullptr),
            DRXCARD_BADPARAM);
}

TEST(CheckSMAFromPluginID, SecureMessagingByteAndInForceByte) {
  Rig rig;
  rig.Aca().SetTable(sim::kAcrPlugins, FromHex("05 00 01 A1 80 00 00 00  06 00 01 A2 80 00 01 00  07 00 01 A3 00 00 00 00"));
  const struct {
    uint8_t plugin;
    int32_t rc;
    uint32_t flag;  // the caller's value is 5
  } cases[] = {
      {5, 0, 1},                   // in force
      {6, 0, 5},                   // not in force: left alone
      {7, 0, 0},                   // no secure messaging
      {8, DRXCARD_UNKNOWNATT, 5},  // not listed
  };
  for (const auto& c : cases) {
    uint32_t flag = 5;
    // Zero room is no error here, because the size is compared only when an AID buffer is given.
    uint32_t length = 0;
    EXPECT_EQ(CheckSMAFromPluginID(&rig.ctx, rig.aca.data(), rig.AcaLength(), c.plugin, &flag, nullptr, &length), c.rc)
        << int(c.plugin);
    EXPECT_EQ(flag, c.flag) << int(c.plugin);
  }
}

TEST(GetACAProperties, EveryItemAndItsDefault) {
  Rig rig;
  rig.Aca().SetProperties(0x40, FromHex("01 05 10 01 02 03 04 2A 02 11 22 31 04 05 0A 01 01 32 04 05 06 07 08 "
                                        "20 02 00 09 21 01 00 25 01 00 30 01 0C 23 03 AA BB CC 40 01 99"));
  uint32_t v[16];
  // A recognisable start value separates an output that was written with 0 from one that was never
  // written.
  for (auto& x : v) x = 0xDEAD;
  uint8_t profile[8];
  uint32_t profileLength = sizeof profile;
  // Filled by position, so the index in v, and in the expected arrays below, follows the field
  // order of AcaPropertyOutputs.
  AcaPropertyOutputs out{&v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7],
                         &v[8], &v[9], &v[10], &v[11], &v[12], &v[13], &v[14], &v[15], profile, &profileLength};
  ASSERT_EQ(GetACAProperties(&rig.ctx, rig.aca.data(), rig.AcaLength(), out, false), 0);
  uint32_t version = 0;
  const uint8_t versionBytes[4] = {1, 2, 3, 4};
  // Copying the four bytes yields the host's own byte order, so the expected version holds on any
  // platform.
  std::memcpy(&version, versionBytes, 4);
  const uint32_t expected[16] = {0x10, version, 0x11, 0x22, 0x0A, 0x05, 0x01, 0x01,
                                 0x07, 0x08, 0x05, 0x06, 0x09, 0x0C, 0x00, 0x00};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(v[i], expected[i]) << "output " << i;
  EXPECT_EQ(Bytes(profile, profile + profileLength), FromHex("AA BB CC"));

  // An applet that reports nothing: the defaults, kind and version untouched.
  Rig bare;
  bare.Aca().SetProperties(0x40, FromHex("40 01 99"));
  for (auto& x : v) x = 0xDEAD;
  // The length goes in as room and comes out as size. After the first call it is 3, so it has to
  // be set again before reuse.
  profileLength = sizeof profile;
  ASSERT_EQ(GetACAProperties(&bare.ctx, bare.aca.data(), bare.AcaLength(), out, false), 0);
  // The first two entries keep 0xDEAD, which is why KindByte sets its own start value before
  // asking.
  const uint32_t defaults[16] = {0xDEAD, 0xDEAD, 0, 0, 8, 6, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF, 3, 3, 1, 8, 1, 1};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(v[i], defaults[i]) << "default " << i;
  EXPECT_EQ(profileLength, 0u);
}

TEST(GetACAProperties, ChangePinFlagComesFromTheCache) {
  Rig rig;
  // The card says 00; the registry copy is written by the first call.
  AcaPropertyOutputs noFlag;
  uint32_t pinLength = 0;
  noFlag.pinFieldLength = &pinLength;
  // An output pointer left null is simply not asked for. This call does not ask for the flag, so
  // the flag is not cached by it.
  ASSERT_EQ(GetACAProperties(&rig.ctx, rig.aca.data(), rig.AcaLength(), noFlag, false), 0);
  EXPECT_EQ(pinLength, 8u);

  // Asked for the flag with nothing cached: the card is asked, the flag kept.
  rig.card.sim->ClearLog();
  uint32_t flag = 7;
  AcaPropertyOutputs withFlag;
  withFlag.changePinFlag = &flag;
  ASSERT_EQ(GetACAProperties(&rig.ctx, rig.aca.data(), rig.AcaLength(), withFlag, false), 0);
  EXPECT_EQ(flag, 0u);
  EXPECT_EQ(rig.Sent(0x56).size(), 1u);

  // The PIN change rewrote the cached flag: it wins over the registry copy,
  // and no command is sent.
  const uint8_t changed = 1;
  // Writes the flag as a PIN change would. The card and the registry copy still say 0, so reading
  // 1 afterwards can only come from the cache.
  ASSERT_EQ(SetCacheAppletData(&rig.ctx, rig.aca.data(), rig.AcaLength(), CACHE_ID_APPLET_DATA, kSubChangePinFlag,
                               kCardData, &changed, 1),
            0);
  rig.card.sim->ClearLog();
  ASSERT_EQ(GetACAProperties(&rig.ctx, rig.aca.data(), rig.AcaLength(), withFlag, false), 0);
  EXPECT_EQ(flag, 1u);
  EXPECT_TRUE(rig.card.sim->Log().empty());
}

TEST(GetACAProperties, MalformedAnswerIsAskedAgainWithP101AndReadWithinBounds) {
  Rig rig;
  rig.Aca().SetProperties(0x40, FromHex("30 05 08"));               // runs past the status word
  rig.Aca().SetProperties(0x01, FromHex("30 01 0C 23 02 AA BB 31 09 01"));  // last item cut
  uint32_t pinLength = 0, attr214 = 0;
  // One byte of room for a two-byte profile id makes the call fail, and the checks below show that
  // the other outputs are filled even so.
  uint8_t profile[1];
  uint32_t profileLength = sizeof profile;
  AcaPropertyOutputs out;
  out.pinFieldLength = &pinLength;
  out.pinAttr214 = &attr214;
  out.profileId = profile;
  out.profileIdLength = &profileLength;
  EXPECT_EQ(GetACAProperties(&rig.ctx, rig.aca.data(), rig.AcaLength(), out, false), DRXCARD_BUFFERTOOSMALL);
  EXPECT_EQ(profileLength, 2u);
  EXPECT_EQ(pinLength, 12u);
  // The variable starts at 0, so the 6 is a default supplied by GetACAProperties.
  EXPECT_EQ(attr214, 6u);  // the cut item is not read
  EXPECT_EQ(rig.Sent(0x56), (std::vector<std::string>{"8056400000", "8056010000"}));
}

}  // namespace
}  // namespace tl::gsc
