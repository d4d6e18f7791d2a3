/*
 * Checks the table walks, the rule evaluation and the command and right mappings against small
 * hand-built hex tables. Rule cases look a rule up and evaluate it once per right, with a callback
 * standing in for the plug-ins. Object cases take the command list found for an object and feed it
 * to the rule id lookup. Cut tables must give the corrupt-data code, while intact tables lacking
 * the entry must give the unknown-attribute code. Found rules, lists and records point into the
 * byte buffers, so each buffer has to outlive its result.
 */
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gscv2access.h"
#include "tl/sim/apdu.h"

namespace tl::gsc {
namespace {

using sim::Bytes;
using sim::FromHex;

// The order matters: the simulated search takes the first suitable right from the left.
constexpr int32_t kRights[] = {200, 201, 202, 204, 206, 208, 209};

// Plug-in 05 works through secure messaging in force; 06 does not.
struct FakePlugins {
  // The right being asked about; it reaches the callback through the untyped state pointer.
  int32_t right;
};
// Methods that KnownMethodAdmits does not recognise fall through to the fake plug-ins. Method 05
// then admits whatever the right is, and any other number refuses.
int32_t Admits(void* state, uint8_t method, uint8_t parameter) {
  const int32_t right = static_cast<FakePlugins*>(state)->right;
  bool admitted = false;
  if (KnownMethodAdmits(method, parameter, right, &admitted)) return admitted ? 1 : 0;
  return method == 0x05 ? 1 : 0;
}

// Rights the rule admits, and the rights search's answer.
std::set<int32_t> Admitted(bool privateEncoding, const Bytes& table, uint8_t acrId, int32_t* searched) {
  std::set<int32_t> out;
  *searched = 201;
  // Keeps the first hit. Without a hit the answer stays at the preset 201, so an expected 201 can
  // mean either "never" or "nothing suitable".
  bool found = false;
  for (int32_t right : kRights) {
    FakePlugins state{right};
    const MethodCheck check{Admits, &state};
    uint32_t admitted = 0;
    int32_t rc;
    if (privateEncoding) {
      PrivateRule rule;
      rc = FindPrivateRule(table.data(), static_cast<uint32_t>(table.size()), acrId, &rule);
      if (rc == 0) rc = EvaluatePrivateRule(rule, check, &admitted);
    } else {
      StandardRule rule;
      rc = FindStandardRule(table.data(), static_cast<uint32_t>(table.size()), acrId, &rule);
      if (rc == 0) rc = EvaluateStandardRule(rule, check, &admitted);
    }
    // A non-fatal check is needed because this function returns a value, and the ASSERT macros
    // work only in void functions. After a failed lookup admitted is still 0, so the right is
    // simply left out.
    EXPECT_EQ(rc, 0);
    if (admitted == 1) out.insert(right);
    // A right must be both admitted and listed in SupportedDrxcardAR to be the search's answer.
    // The case that admits just 208 yet expects 201 depends on 208 not being in that list.
    bool supported = false;
    for (int32_t s : SupportedDrxcardAR) supported = supported || s == right;
    if (admitted == 1 && supported && !found) {
      *searched = right;
      found = true;
    }
  }
  return out;
}

// One rule table with the full set of rights it should admit and the single right the search
// should settle on.
struct RuleCase {
  const char* name;
  bool privateEncoding;
  const char* table;
  uint8_t acrId;
  std::set<int32_t> admitted;
  int32_t searched;
};

TEST(EvaluateRule, RightsOfEachRuleKind) {
  // In A0 07 07 03 02 1E 00 1D 00 the item has 7 bytes: rule 7, type 3, two methods. 1E admits 206
  // and 208, 1D admits 202, so "any" gives all three and the search stops at 202. The same methods
  // under type 0 share no right, so the set is empty.
  const RuleCase cases[] = {
      // Standard: A0 L id type n {method param}.
      {"no methods, type 0", false, "A0 03 07 00 00", 7, {200, 208}, 200},
      {"no methods, type 1", false, "A0 03 07 01 00", 7, {201}, 201},
      {"no methods, type 2 admits nothing", false, "A0 03 07 02 00", 7, {}, 201},
      {"type 3: PIN or external auth", false, "A0 07 07 03 02 1E 00 1D 00", 7, {202, 206, 208}, 202},
      {"type 0: PIN and external auth", false, "A0 07 07 00 02 1E 00 1D 00", 7, {}, 201},
      {"type 0: PIN and always", false, "A0 07 07 00 02 1E 00 00 00", 7, {208}, 201},
      {"one method decides whatever the type", false, "A0 05 07 00 01 1E 00", 7, {206, 208}, 206},
      {"PIN with parameter 2 adds 209", false, "A0 05 07 00 01 1E 02", 7, {206, 208, 209}, 206},
      {"method 1F", false, "A0 05 07 00 01 1F 00", 7, {204}, 204},
      {"plug-in in force admits every right", false, "A0 05 07 00 01 05 00", 7, {200, 201, 202, 204, 206, 208, 209}, 200},
      {"plug-in not in force admits nothing", false, "A0 05 07 00 01 06 00", 7, {}, 201},
      {"other items and rules are skipped", false, "99 01 00 A0 03 01 01 00 A0 03 07 00 00", 7, {200, 208}, 200},
      // Private: L id x methodlist expression; entry bit 7 more, bit 6 or.
      {"always", true, "05 07 00 00 00 00", 7, {200, 208}, 200},
      {"never", true, "05 07 00 01 01 00", 7, {201}, 201},
      {"PIN or plug-in in force", true, "08 07 00 9E 05 DE 00 05 00", 7, {200, 201, 202, 204, 206, 208, 209}, 200},
      {"PIN and plug-in in force", true, "09 07 00 9E 25 03 9E 00 05 00", 7, {206, 208}, 206},
      {"PIN and plug-in not in force", true, "09 07 00 9E 26 03 9E 00 06 00", 7, {}, 201},
      {"PIN or external auth", true, "08 07 00 9E 1D DE 00 1D 00", 7, {202, 206, 208}, 202},
      {"(PIN and ext auth) or always", true, "0A 07 00 9E 1D 9E 00 DD 00 00 00", 7, {200, 208}, 200},
      {"method number is bits 0-4 of the entry", true, "05 07 00 1E 3E 02", 7, {206, 208, 209}, 206},
  };
  for (const auto& c : cases) {
    int32_t searched = 0;
    // The set comparison catches rights admitted by mistake as well as missing ones. The case name
    // is printed because the loop hides which row failed.
    EXPECT_EQ(Admitted(c.privateEncoding, FromHex(c.table), c.acrId, &searched), c.admitted) << c.name;
    EXPECT_EQ(searched, c.searched) << c.name;
  }
}

// Shared by the tests below; the expected code is the same for all rows of a list, so it is not
// stored.
struct CorruptCase {
  const char* name;
  const char* table;
};

TEST(FindStandardRule, CutItemsAreCorruptAndAbsentRulesUnknown) {
  // The first row declares 5 bytes but has 4. In the second, rule 1 is intact and skipped before
  // the lone tag is met. The third declares two methods, needing 4 bytes, where its item leaves 2.
  const CorruptCase corrupt[] = {
      {"item past the table", "A0 05 07 00 01 1E"},
      {"lone tag byte", "A0 03 01 01 00 A0"},
      {"methods past the item", "A0 05 07 00 02 1E 00"},
      {"item too short for its header", "A0 02 07 00"},
  };
  StandardRule rule;
  for (const auto& c : corrupt) {
    const Bytes t = FromHex(c.table);
    EXPECT_EQ(FindStandardRule(t.data(), static_cast<uint32_t>(t.size()), 7, &rule), DRXCARD_CORRUPTEDCARD) << c.name;
  }
  const Bytes t = FromHex("A0 03 01 01 00");
  EXPECT_EQ(FindStandardRule(t.data(), static_cast<uint32_t>(t.size()), 7, &rule), DRXCARD_UNKNOWNATT);
  // A null pointer is accepted with length 0 and counts as an empty table, not as a bad parameter.
  EXPECT_EQ(FindStandardRule(nullptr, 0, 7, &rule), DRXCARD_UNKNOWNATT);
}

TEST(FindPrivateRule, CutRecordsAreCorrupt) {
  // Each row breaks one step of the lookup. In 04 07 00 1E 1E the first 1E is the complete method
  // list, leaving one byte for a two-byte entry. In 05 07 00 1E 9E 00 bit 7 of 9E promises a
  // second entry, but the record has ended.
  const CorruptCase corrupt[] = {
      {"record past the table", "09 07 00 1E"},
      {"method list without its last byte", "03 07 00 9E"},
      {"method parameter missing", "03 07 00 3E"},
      {"no expression", "03 07 00 1E"},
      {"expression entry cut", "04 07 00 1E 1E"},
      {"expression announces another entry", "05 07 00 1E 9E 00"},
      {"record shorter than its header", "01 07"},
  };
  PrivateRule rule;
  for (const auto& c : corrupt) {
    const Bytes t = FromHex(c.table);
    EXPECT_EQ(FindPrivateRule(t.data(), static_cast<uint32_t>(t.size()), 7, &rule), DRXCARD_CORRUPTEDCARD) << c.name;
  }
}

TEST(FindShortAppletId, BothEncodings) {
  const Bytes aid = FromHex("A0 00 00 00 79 01 00");
  // Applet 2 has the two-byte AID A0 00 and comes first, so finding applet 1 requires stepping
  // over an AID that is a prefix of the wanted one.
  const Bytes standard = FromHex("93 05 02 92 02 A0 00 93 0A 01 92 07 A0 00 00 00 79 01 00");
  const Bytes privateTable = FromHex("02 00 02 A0 00 01 00 07 A0 00 00 00 79 01 00");
  uint8_t sid = 0;
  ASSERT_EQ(FindStandardShortAppletId(standard.data(), static_cast<uint32_t>(standard.size()), aid.data(), 7, &sid), 0);
  EXPECT_EQ(sid, 1);
  ASSERT_EQ(FindPrivateShortAppletId(privateTable.data(), static_cast<uint32_t>(privateTable.size()), aid.data(), 7,
                                     &sid),
            0);
  EXPECT_EQ(sid, 1);
  // A prefix of the AID is not the AID.
  EXPECT_EQ(FindStandardShortAppletId(standard.data(), static_cast<uint32_t>(standard.size()), aid.data(), 2, &sid), 0);
  // The first two bytes of aid equal applet 2's whole AID, so that applet is found. Six bytes
  // match neither entry.
  EXPECT_EQ(sid, 2);
  EXPECT_EQ(FindStandardShortAppletId(standard.data(), static_cast<uint32_t>(standard.size()), aid.data(), 6, &sid),
            DRXCARD_UNKNOWNATT);

  // In the second row the outer item is intact: its 5 bytes are 01 92 07 A0 00. The nested AID
  // claims 7 bytes and has 2, so the bound has to come from the item, not from the table.
  const CorruptCase standardCorrupt[] = {
      {"item past the table", "93 0A 01 92 07 A0 00 00 00 79 01"},
      {"AID past its item", "93 05 01 92 07 A0 00 00"},
      {"empty applet item", "93 00"},
  };
  for (const auto& c : standardCorrupt) {
    const Bytes t = FromHex(c.table);
    EXPECT_EQ(FindStandardShortAppletId(t.data(), static_cast<uint32_t>(t.size()), aid.data(), 7, &sid),
              DRXCARD_CORRUPTEDCARD)
        << c.name;
  }
  const Bytes cut = FromHex("01 00 07 A0 00 00");
  EXPECT_EQ(FindPrivateShortAppletId(cut.data(), static_cast<uint32_t>(cut.size()), aid.data(), 7, &sid),
            DRXCARD_CORRUPTEDCARD);
}

TEST(GetAPDUACRID, CommandsOfTheMinimalContainer) {
  // Object 01 00 of the minimal card, plus a symmetric import carrying P1 01.
  const Bytes objects = FromHex(
      "80 23 01 00 82 1F 01 00 D8 01 01 05 42 00 02 46 00 02 D8 00 02 52 04 01 00 52 04 02 00 58 04 01 02 58 04 02 02");
  // Two bytes, as the lookup reads exactly oid[0] and oid[1].
  const uint8_t oid[2] = {0x01, 0x00};
  const uint8_t* list = nullptr;
  uint32_t listLength = 0;
  ASSERT_EQ(FindStandardObjectCommands(objects.data(), static_cast<uint32_t>(objects.size()), 1, oid, &list,
                                       &listLength),
            0);
  // D8 occurs twice in the list: first with mask 01 and P1 01 for rule 5, then without parameters
  // for rule 2. The symmetric import has P1 01 and stops at the first; the plain import has P1 00,
  // fails there and reaches the second.
  const struct {
    uint32_t command;
    int32_t expected;  // rule id, or a code
  } cases[] = {
      {kCommandSign, 2},        {kCommandImportKey, 2},     {kCommandImportSymmetricKey, 5},
      {kCommandReadTags, 0},    {kCommandReadValues, 0},    {kCommandUpdateTags, 2},
      {kCommandUpdateValues, 2}, {kCommandGetCertificate, DRXCARD_UNKNOWNATT}, {kCommandGetCode, DRXCARD_UNKNOWNATT},
  };
  for (const auto& c : cases) {
    // EE is not a rule id in the table, so a lookup that returned 0 without writing acrId would
    // show up as a mismatch.
    uint8_t ins, p1, p2, key, acrId = 0xEE;
    ASSERT_EQ(GetAPDUProperties(c.command, &ins, &p1, &p2, &key), 0);
    const int32_t rc = GetAPDUACRID(list, listLength, ins, p1, p2, key, &acrId);
    EXPECT_EQ(rc == 0 ? acrId : rc, c.expected) << "command " << c.command;
  }
  // An entry cut short, a parameter announced by the mask but missing.
  uint8_t acrId = 0;
  // The masks require 3, 4 and 6 bytes, but 2, 3 and 5 are given. INS 99 matches none of them,
  // which shows that lengths are checked even for entries of other commands.
  for (const char* hex : {"42 00", "52 04 01", "42 07 00 00 00"}) {
    const Bytes l = FromHex(hex);
    EXPECT_EQ(GetAPDUACRID(l.data(), static_cast<uint32_t>(l.size()), 0x99, 0, 0, 0, &acrId), DRXCARD_CORRUPTEDCARD)
        << hex;
  }
  // Object or applet not listed; objects past their applet item.
  const uint8_t other[2] = {0x02, 0x00};
  EXPECT_EQ(FindStandardObjectCommands(objects.data(), static_cast<uint32_t>(objects.size()), 1, other, &list,
                                       &listLength),
            DRXCARD_UNKNOWNATT);
  EXPECT_EQ(FindStandardObjectCommands(objects.data(), static_cast<uint32_t>(objects.size()), 9, oid, &list,
                                       &listLength),
            DRXCARD_UNKNOWNATT);
  // The applet item fits the table exactly, but the object in it declares 5 bytes where 2 remain.
  const Bytes cut = FromHex("80 06 01 00 82 05 01 00");
  EXPECT_EQ(FindStandardObjectCommands(cut.data(), static_cast<uint32_t>(cut.size()), 1, oid, &list, &listLength),
            DRXCARD_CORRUPTEDCARD);
}

TEST(FindPrivateObjectCommands, RecordsWithinRecords) {
  // [L][sid x {m oid2 commands}]
  const Bytes objects = FromHex("0B 01 00 08 01 00 42 00 02 20 00 00 08 1F 00 05 FF FF 20 00 00");
  const uint8_t oid[2] = {0x01, 0x00};
  const uint8_t* list = nullptr;
  uint32_t listLength = 0;
  ASSERT_EQ(FindPrivateObjectCommands(objects.data(), static_cast<uint32_t>(objects.size()), 1, oid, &list,
                                      &listLength),
            0);
  // The object record has 8 bytes; without its two id bytes, 6 remain as the command list.
  EXPECT_EQ(Bytes(list, list + listLength), FromHex("42 00 02 20 00 00"));
  const uint8_t aca[2] = {0xFF, 0xFF};
  ASSERT_EQ(FindPrivateObjectCommands(objects.data(), static_cast<uint32_t>(objects.size()), 0x1F, aca, &list,
                                      &listLength),
            0);
  EXPECT_EQ(Bytes(list, list + listLength), FromHex("20 00 00"));
  // The second string holds the object's bytes in full, yet the applet record ends after 4 of
  // them. A walk bounded by the table alone would accept it.
  for (const char* hex : {"0A 01 00 07 01 00 42", "04 01 00 07 01 00 42 00 02", "01 01"}) {
    const Bytes t = FromHex(hex);
    EXPECT_EQ(FindPrivateObjectCommands(t.data(), static_cast<uint32_t>(t.size()), 1, oid, &list, &listLength),
              DRXCARD_CORRUPTEDCARD)
        << hex;
  }
}

TEST(FindPlugin, RecordsOfAidLengthPlusSeven) {
  // The first record takes 2 + 7 = 9 bytes, so plug-in 05 starts at offset 9. Its last four bytes
  // 80 00 01 00 give 80 as the sm byte and 01 as the in-force byte.
  const Bytes table = FromHex("06 00 02 A0 01 00 00 00 00 05 00 07 A0 00 00 00 79 03 00 80 00 01 00");
  PluginRecord record;
  ASSERT_EQ(FindPlugin(table.data(), static_cast<uint32_t>(table.size()), 5, &record), 0);
  EXPECT_EQ(Bytes(record.smAid, record.smAid + record.smAidLength), FromHex("A0 00 00 00 79 03 00"));
  EXPECT_EQ(record.smByte, 0x80);
  EXPECT_EQ(record.inForceByte, 0x01);
  EXPECT_EQ(FindPlugin(table.data(), static_cast<uint32_t>(table.size()), 7, &record), DRXCARD_UNKNOWNATT);
  // Only the unused final byte is dropped. The record is still corrupt, because the lookup demands
  // all n + 7 bytes, including those it does not return.
  const Bytes cut(table.begin(), table.end() - 1);
  EXPECT_EQ(FindPlugin(cut.data(), static_cast<uint32_t>(cut.size()), 5, &record), DRXCARD_CORRUPTEDCARD);
}

TEST(GetAPDUProperties, TableAndErrors) {
  // Commands 2 and 13 share their bytes, as do 11 and 14, so a command cannot be recovered from
  // its bytes.
  const struct {
    uint32_t command;
    const char* bytes;  // INS P1 P2 key
  } cases[] = {
      {0, "42000000"}, {1, "46000000"}, {2, "D8000000"}, {3, "88000000"}, {4, "D8010000"},
      {5, "52000001"}, {6, "52000002"}, {7, "58000001"}, {8, "58000002"}, {9, "36000000"},
      {10, "24010000"}, {11, "20000000"}, {12, "2C020000"}, {13, "D8000000"}, {14, "20000000"},
  };
  for (const auto& c : cases) {
    uint8_t b[4];
    ASSERT_EQ(GetAPDUProperties(c.command, &b[0], &b[1], &b[2], &b[3]), 0);
    EXPECT_EQ(sim::Hex(Bytes(b, b + 4)), c.bytes) << c.command;
  }
  uint8_t b[4];
  // 15 is the first number past the table. The null case uses a valid command, so the error can
  // come only from the pointer.
  EXPECT_EQ(GetAPDUProperties(15, &b[0], &b[1], &b[2], &b[3]), DRXCARD_UNKNOWN_ERROR);
  EXPECT_EQ(GetAPDUProperties(0, nullptr, &b[1], &b[2], &b[3]), DRXCARD_BADPARAM);
}

TEST(DRXCARDToApplet_AR, BothMaps) {
  // The way back is not always the inverse. 209, 214 and 999 all become code 1 and return as 201,
  // while -1 becomes 16 and returns as 208.
  const struct {
    int32_t right, code, back;
  } cases[] = {
      {200, 0, 200}, {201, 1, 201}, {202, 2, 202}, {203, 3, 203}, {204, 4, 204}, {205, 5, 205},
      {206, 6, 206}, {207, 7, 207}, {215, 8, 215}, {208, 16, 208}, {-1, 16, 208}, {209, 1, 201},
      {214, 1, 201}, {999, 1, 201},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DRXCARDToApplet_AR(c.right), c.code) << c.right;
    EXPECT_EQ(AppletToDRXCARD_AR(DRXCARDToApplet_AR(c.right)), c.back) << c.right;
  }
  // Codes between and beyond the mapped ones give -1. That value must be checked before it is
  // passed on as a right, since DRXCARDToApplet_AR turns -1 into code 16.
  for (int32_t code : {9, 15, 17, 255, -1}) EXPECT_EQ(AppletToDRXCARD_AR(code), -1) << code;
}

}  // namespace
}  // namespace tl::gsc
