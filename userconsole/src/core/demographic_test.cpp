/*
 * Checks the demographic data from the bottom up: the tag sort, the tag table, the code and rank
 * lookups, then whole loads through a session. The first groups call static functions with tables
 * of cases and need no card. The load tests script applets and containers on the shared fake, run
 * the loader and compare the items as lines of text. They also look at the fake's call log to see
 * that a load which fails midway still ends with the clean-up.
 */
#include "demographic.h"

#include <gtest/gtest.h>

#include <QStringList>
#include <cstring>
#include <string>
#include <vector>

#include "card_management.h"
#include "tl/drxh_fake.h"

namespace {

using tl::drxhfake::Bytes;
using tl::drxhfake::Fake;

// An input list and what the in-place sort must leave of it.
struct SortCase {
  std::vector<unsigned char> tags;
  std::vector<unsigned char> sorted;
};

class SortTags : public ::testing::TestWithParam<SortCase> {};

TEST_P(SortTags, SortTagArray_KnownTagsByOrderUnknownStay) {
  // A copy, because the parameter is constant and the sort works in place.
  std::vector<unsigned char> tags = GetParam().tags;
  // The empty row passes a count of 0, with a data pointer that may be null, and still expects
  // success.
  EXPECT_EQ(TLDemographicInfoList::SortTagArray(tags.data(), static_cast<unsigned int>(tags.size())), 0);
  EXPECT_EQ(tags, GetParam().sorted);
}

// In the first row the orders 24, 22, 2, 0 are fully reversed. In the second, 99 has no order and
// keeps the middle place while its neighbours change sides. The third holds a repeated tag, and
// the fourth has the orders 28, 12, 11, 9.
INSTANTIATE_TEST_SUITE_P(Lists, SortTags,
                         ::testing::Values(SortCase{{0x26, 0x24, 0x03, 0x01}, {0x01, 0x03, 0x24, 0x26}},
                                           SortCase{{0x24, 0x99, 0x01}, {0x01, 0x99, 0x24}},
                                           SortCase{{0x12, 0x12, 0x01}, {0x01, 0x12, 0x12}},
                                           SortCase{{0xD3, 0x63, 0x62, 0x17}, {0x17, 0x62, 0x63, 0xD3}},
                                           SortCase{{}, {}}));

// Covers both sides of each fallback; 0x99 stands for a tag the table does not hold.
TEST(TagTable, GetTagOrderAndLabel_KnownAndUnknown) {
  EXPECT_EQ(TLDemographicInfoList::GetTagOrder(0x1A), 40);
  EXPECT_EQ(TLDemographicInfoList::GetTagOrder(0x99), -1);
  EXPECT_EQ(TLDemographicInfoList::GetTagLabel(0x24), "Branch of Service Code");
  EXPECT_TRUE(TLDemographicInfoList::GetTagLabel(0x99).isEmpty());
  EXPECT_EQ(TLDemographicInfoList::GetCodeDescription(0x01, "Ann"), "Ann");
  // The value comes back unchanged even though the tag has no label.
  EXPECT_EQ(TLDemographicInfoList::GetCodeDescription(0x99, "raw"), "raw");
  EXPECT_TRUE(TLDemographicInfoList::GetCodeDescription(0x25, "E5").isEmpty());
  // The rank gives nothing here because its text also depends on the branch, which this function
  // is not given.
  EXPECT_TRUE(TLDemographicInfoList::GetCodeDescription(0x26, "SSG").isEmpty());
  EXPECT_EQ(TLDemographicInfoList::GetCodeDescription(0x20, "DD99"), "DEPARTMENT OF DEFENSE");
  // A listed code whose name is not known here gives the code itself.
  EXPECT_EQ(TLDemographicInfoList::GetCodeDescription(0x20, "DD07"), "DD07");
  EXPECT_EQ(TLDemographicInfoList::GetCodeDescription(0x36, "GS"), "General Schedule");
}

using Table = QString (*)(const QString&);

// One lookup: the table's function, the code as read from a card, and the expected text.
struct CodeCase {
  Table table;
  const char* value;
  // Empty where no row may match the value.
  const char* text;
};

class CodeTables : public ::testing::TestWithParam<CodeCase> {};

// The value is passed on as it stands, so blanks and letter case reach the table.
TEST_P(CodeTables, Lookup_ExactCodeFirstRow) {
  EXPECT_EQ(GetParam().table(QString::fromLatin1(GetParam().value)).toStdString(), GetParam().text);
}

using L = TLDemographicInfoList;
// The blood type rows "01", " 1" and "1 " show that a code is neither trimmed nor read as a
// number, and the branch row "a" that case counts. ZZ99 gives a different text in each of the two
// agency tables, while NV33 gives the same one. The double blank in the JL01 text is part of what
// is expected.
INSTANTIATE_TEST_SUITE_P(
    Rows, CodeTables,
    ::testing::Values(CodeCase{L::GetBloodTypeCodeDescription, "1", "A+"},
                      CodeCase{L::GetBloodTypeCodeDescription, "01", ""},
                      CodeCase{L::GetBloodTypeCodeDescription, " 1", ""},
                      CodeCase{L::GetBloodTypeCodeDescription, "1 ", ""},
                      CodeCase{L::GetBloodTypeCodeDescription, "0", ""},
                      CodeCase{L::GetBranchOfServiceCodeDescription, "A", "Army"},
                      CodeCase{L::GetBranchOfServiceCodeDescription, "a", ""},
                      CodeCase{L::GetUSGovAgencyCodeDescription, "NV33", "Military Sealift Command"},
                      CodeCase{L::GetNonUSGovAgencyCodeDescription, "NV33", "Military Sealift Command"},
                      CodeCase{L::GetUSGovAgencyCodeDescription, "ZZ99", "All Other Agencies"},
                      CodeCase{L::GetNonUSGovAgencyCodeDescription, "ZZ99", "Unlisted NonDOD Government Agency"},
                      CodeCase{L::GetUSGovAgencyCodeDescription, "JL01", "SUPREME  COURT OF THE UNITED STATES"},
                      // Listed codes whose names are not known here give the
                      // code; unlisted ones and other cases give nothing.
                      CodeCase{L::GetUSGovAgencyCodeDescription, "AF02", "AF02"},
                      CodeCase{L::GetUSGovAgencyCodeDescription, "af02", ""},
                      CodeCase{L::GetUSGovAgencyCodeDescription, "DD03", ""},
                      CodeCase{L::GetPayPlanCodeDescription, "AF", "AF"},
                      CodeCase{L::GetPayPlanCodeDescription, "EX", "Executive Schedule"},
                      CodeCase{L::GetPayPlanCodeDescription, "AA", ""},
                      CodeCase{L::GetPayPlanCodeDescription, "ZZ",
                               "Not applicable (use only with pay basis without compensation when others N/A)"},
                      CodeCase{L::GetPersonIdentifierTypeCodeDescription, "X", "Generated #"},
                      CodeCase{L::GetOrganDonorCodeDescription, "Z", "Organ donor status unknown"},
                      CodeCase{L::GetDoDContractorCodeDescription, "99", "All Other contract positions"},
                      CodeCase{L::GetPersonnelEntitlementCodeDescription, "17", ""},
                      CodeCase{L::GetPersonnelEntitlementCodeDescription, "30",
                               "Emergency Essential - CONUS living in quarters"},
                      CodeCase{L::GetPersonnelCategoryCodeDescription, "V", "Reserve"},
                      CodeCase{L::GetDirectCareCodeDescription, "O", "Outpatient Only"},
                      CodeCase{L::GetCivilianHCareCodeDescription, "M", "CHAMPUS"},
                      CodeCase{L::GetExchangeCodeDescription, "", ""},
                      CodeCase{L::GetCommissaryCodeDescription, "", ""},
                      CodeCase{L::GetMWRCodeDescription, "", ""},
                      CodeCase{L::GetPayPlanCodeDescription, "", ""},
                      CodeCase{L::GetUSGovAgencyCodeDescription, "", ""}));

// Every code of the agency and pay plan lists gives a text, so no item of a
// card holding one is dropped.
struct ListCase {
  // Becomes part of the test's name, where GoogleTest accepts just letters, digits and
  // underscores.
  const char* name;
  Table table;
  const char* codes;  // separated by blanks
  // Guards the list itself: a code lost or joined to its neighbour while editing changes the
  // number.
  int count;
};

class CodeLists : public ::testing::TestWithParam<ListCase> {};

TEST_P(CodeLists, Lookup_EveryListedCodeGivesAText) {
  // Two blanks in a row would give an empty entry, which raises the number of codes and fails the
  // next check.
  const QStringList codes = QString::fromLatin1(GetParam().codes).split(' ');
  ASSERT_EQ(codes.size(), GetParam().count);
  // A non-fatal check, so one run reports every code without a text, each by its name.
  for (const QString& code : codes) EXPECT_FALSE(GetParam().table(code).isEmpty()) << code.toStdString();
}

// Adjacent string literals are joined with nothing between them, so each piece but the last of a
// list must end with a blank. Without the one after AF0M, the next code would merge into
// "AF0MAF0N" and the count would be one short.
INSTANTIATE_TEST_SUITE_P(
    Lists, CodeLists,
    ::testing::Values(ListCase{"USGovAgency", L::GetUSGovAgencyCodeDescription,
                               "AF01 AF02 AF03 AF04 AF05 AF06 AF07 AF08 AF09 AF0B AF0D AF0I AF0J AF0K AF0M "
                               "AF0N AF0R AF0U AF0Y AF10 AF1C AF1G AF1L AF1M AF1Q AF1S AF1W AF27 AF28 AF29 "
                               "AF2A AF2B AF2C AF2D AF2E AF2F AF2G AF2H AF2I AF2K AF2L AF2M AF2N AF2P AF2Q "
                               "AF2R AF2S AF2T AF2U AF2V AF2W AF2X AF2Y AF2Z AF34 AF3C AF3D AF3G AF3I AF3L "
                               "AF3M AF3N AF3O AF3Q AF3R AF3S AF3T AF3V AF3W AF3Y AF3Z AF99 AFNG AFZG AFZS "
                               "AG99 AR99 ARAE ARAS ARAT ARAU ARCB ARCD ARCE ARCS ARCZ ARE0 ARE1 ARE2 ARE3 "
                               "ARE5 AREB ARED AREN ARFC ARGB ARHR ARHS ARJ1 ARJA ARMA ARMC ARMD ARMP ARMT "
                               "ARMW ARNG ARP1 ARP8 ARPC ARRC ARSA ARSB ARSC ARSE ARSF ARSJ ARSP ARSS ARSU "
                               "ARTC ARX2 ARX3 ARX4 ARX5 ARX6 ARX7 ARX8 ARX9 ARXA ARXB ARXC ARXD ARXK ARXL "
                               "ARXM ARXP ARXQ ARXT ARXX BO99 CE99 CM99 DC99 DD01 DD02 DD04 DD05 DD06 DD07 "
                               "DD08 DD09 DD10 DD11 DD12 DD13 DD15 DD16 DD17 DD21 DD23 DD25 DD26 DD27 DD28 "
                               "DD34 DD35 DD36 DD48 DD50 DD58 DD59 DD60 DD61 DD62 DD99 DJ99 DL99 DN99 EC99 "
                               "ED99 EQ99 GS99 HE31 HE32 HE33 HE34 HE35 HE36 HE37 HE38 HE39 HE98 HE99 HU99 "
                               "IN99 JL01 LL01 LL02 NN99 NQ99 NS99 NV08 NV09 NV10 NV11 NV14 NV15 NV18 NV19 "
                               "NV22 NV23 NV24 NV25 NV27 NV30 NV33 NV39 NV60 NV61 NV62 NV63 NV65 NV69 NV70 "
                               "NV72 NV74 NV99 NVZS OV99 PO99 QQ99 ST99 TD02 TD99 TN99 TR99 TS99 VA99 WH01 "
                               "WH03 WH99 ZZ99",
                               243},
                      ListCase{"PayPlan", L::GetPayPlanCodeDescription,
                               "AD AF AJ AL BB BL BP BS CA CC CE CG CP CS CU CY CZ DA DG DH DN DP DS DT DW "
                               "DX EA EB EC ED EE EF EG EH EI EM EO EP ES ET EX FA FC FD FE FO FP FZ GD GG "
                               "GH GM GN GS GW JG JL JP JQ JR JT KA KG KL KS LE LG MA MC ME MO MW NA NS OC "
                               "PA PE PG RS SA SB SC SD SE SF SG SH SJ SL SM SN SP SR SS ST SZ TA TB TC TD "
                               "TE TM TP TR TS VC VG VH VM VN VP WA WB WD WE WG WJ WK WL WM WN WO WQ WR WS "
                               "WT WU WW WY WZ XA XB XC XD XF XG XH XL XN XP XS YV YW ZA ZP ZS ZT ZZ",
                               148}),
    [](const auto& info) { return std::string(info.param.name); });

// The fields follow the argument order of GetRankCodeDescription, rank before branch, then the
// expected text.
struct RankCase {
  const char* rank;
  const char* branch;
  const char* text;
};

class Ranks : public ::testing::TestWithParam<RankCase> {};

// The branch is given by its raw code, such as "A", and not by its description.
TEST_P(Ranks, GetRankCodeDescription_ByBranch) {
  EXPECT_EQ(TLDemographicInfoList::GetRankCodeDescription(GetParam().rank, GetParam().branch).toStdString(),
            GetParam().text);
}

// Built in code because one rank is tried against many branches: nine that know CAPT, six that do
// not, then seven single cases.
std::vector<RankCase> RankCases() {
  std::vector<RankCase> cases;
  for (const char* branch : {"1", "2", "3", "C", "F", "H", "M", "N", "O"}) cases.push_back({"CAPT", branch, "Captain"});
  // No match has two causes here: "A" has ranks, as later cases show, but not this one, while the
  // empty branch names no list at all.
  for (const char* branch : {"A", "4", "X", "D", "Z", ""}) cases.push_back({"CAPT", branch, ""});
  // The same code means different ranks by branch: WO1 under "1" and "A", and PFC under "M" and
  // "A" below.
  cases.push_back({"WO1", "1", "Warrant Officer Class 2"});
  cases.push_back({"WO1", "A", "Warrant Officer"});
  cases.push_back({"PFC", "M", "Private (no insignia)"});
  cases.push_back({"PFC", "A", "Private First Class"});
  cases.push_back({"SSG", "A", "Staff Sergeant"});
  // Shows that "X" has a rank list of its own, although CAPT is not in it.
  cases.push_back({"N/A", "X", "Not Applicable"});
  cases.push_back({"", "A", ""});
  return cases;
}

// Without a name function the cases are numbered from 0 in the order they were added, so adding
// one in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Branches, Ranks, ::testing::ValuesIn(RankCases()));

// ---- loading through the session ---------------------------------------------

const Bytes kPersonAid = {0xA0, 0x00, 0x00, 0x01, 0x16, 0x04, 0x00};
// Differs from kPersonAid in the last byte alone, so the two containers are told apart only when
// the full AID is used.
const Bytes kBenefitsAid = {0xA0, 0x00, 0x00, 0x01, 0x16, 0x04, 0x01};

// A connected session on a reset fake. The log still holds the connection's calls, so the tests
// look for particular lines or the last one instead of comparing the whole log.
class DemographicLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before the connection, so that no script or log of an earlier test reaches this one.
    Fake().Reset();
    ASSERT_EQ(session_.Connect(), DRXH_OK);
  }
  void TearDown() override { (void)session_.Disconnect(); }

  // label -> description, value for each item of an applet.
  static std::vector<std::string> Items(const TLDemographicData& applet) {
    std::vector<std::string> lines;
    for (size_t i = 0; i < applet.items().size(); ++i) {
      const TLDemographicInfo* item = applet.items().at(i);
      // An item that was protected ends in "[]", because its value stays empty while its
      // description is filled.
      lines.push_back((item->label + " = " + item->description + " [" + item->value + "]").toStdString());
    }
    return lines;
  }

  TLCardManagement session_{QStringLiteral("Sim Reader 0")};
};

// Scripts two applets with their tags out of display order. Of the nine tags in the first, four
// give no item: 0x99 has no label, blood type "0" matches no row, the pay grade has no
// description, and the middle name is empty.
TEST_F(DemographicLoad, LoadDemographicDataList_AppletsItemsAndDescriptions) {
  auto& card = Fake().card();
  card.AddApplet(kPersonAid, "GC-Person");
  card.AddApplet(kBenefitsAid, "GC-Benefits");
  Fake().Aid(kPersonAid)
      .Text(0x26, "SSG")
      .Text(0x24, "A")
      .Text(0x03, "Tester")
      .Text(0x99, "no label")
      .Text(0x01, "Ann")
      .Text(0x11, "0")   // not in the table
      .Text(0x25, "E6")  // pay grade: no description
      .Text(0x02, "")    // described by its empty value
      .Text(0x06, "19800101");
  // In display order the guarded tag 0x12 comes last (8, 25, 30), so the prompt appears after the
  // other two values were read.
  Fake().Aid(kBenefitsAid).Text(0x11, "7").Guarded(0x12, "U").Text(0x34, "A");
  TLDemographicDataList list(session_);
  bool silent = false;
  ASSERT_EQ(list.LoadDemographicDataList(silent), DRXH_OK);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list.at(0)->name(), "GC-Person");
  // The AID is compared by its bytes and its length of 7, which shows that the rest of the
  // 256-byte field was left out.
  EXPECT_TRUE(list.at(0)->aid().isEqual(kPersonAid.data(), static_cast<uint32_t>(kPersonAid.size())));
  // The rank is scripted ahead of the branch, so its description here depends on the sort.
  EXPECT_EQ(Items(*list.at(0)), (std::vector<std::string>{"Person First Name = Ann [Ann]",
                                                         "Person Last Name = Tester [Tester]",
                                                         "Date of Birth = 19800101 [19800101]",
                                                         "Branch of Service Code = Army [A]",
                                                         "Rank Code = Staff Sergeant [SSG]"}));
  // The prompt for the guarded exchange code was cancelled.
  EXPECT_EQ(Items(*list.at(1)), (std::vector<std::string>{"Blood Type Code = O+ [7]",
                                                         "Personnel Category Code = Active Duty [A]",
                                                         "Exchange Code = <protected> []"}));
  // The flag stays set for the caller, who can hand it to the next load.
  EXPECT_TRUE(silent);
  EXPECT_EQ(Fake().card().prompts, 1);
  // One clean-up for each applet, because each is loaded through its own reader.
  EXPECT_EQ(Fake().Count("DRXHSelectContainerEx null 0 1"), 2u);
}

// The rank is dropped for two different reasons. With "D" the branch item exists but has no rank
// list; with "Q" the branch has no description, so there is no item for the rank to find.
TEST_F(DemographicLoad, LoadDemographicInfoList_RankNeedsAKnownBranchBeforeIt) {
  for (const char* branch : {"D", "Q"}) {
    // Starts each pass with an empty container, so the tags of the branch before it are not listed
    // as well.
    Fake().card().byAid.clear();
    Fake().Aid(kPersonAid).Text(0x26, "SSG").Text(0x24, branch);
    TLDemographicDataList list(session_);
    // Made by hand and loaded directly, so the list supplies just the session and its own applets
    // stay empty. 7 is the length of the AID.
    TLDemographicData applet("GC-Person", TLByteArray(kPersonAid.data(), 7));
    bool silent = false;
    ASSERT_EQ(list.LoadDemographicInfoList(silent, &applet), DRXH_OK);
    // "D" is a branch without ranks; "Q" no branch at all.
    const std::vector<std::string> expected =
        std::string(branch) == "D" ? std::vector<std::string>{"Branch of Service Code = Department of Defense [D]"}
                                   : std::vector<std::string>{};
    EXPECT_EQ(Items(applet), expected) << branch;
  }
}

TEST_F(DemographicLoad, LoadDemographicDataList_NoApplets) {
  TLDemographicDataList list(session_);
  bool silent = false;
  EXPECT_EQ(list.LoadDemographicDataList(silent), DRXH_OK);
  EXPECT_EQ(list.size(), 0u);
  // With a count of 0 the loader returns after the size query and does not make the second call.
  EXPECT_EQ(Fake().Count("DRXHGetDemographicAppletList read"), 0u);
  (void)session_.Disconnect();
  // A lost connection gives an error, so it can be told apart from a card without applets.
  EXPECT_EQ(list.LoadDemographicDataList(silent), DRXH_ERROR);
}

// The second of three applets fails: the first stays complete, the second stays with what it had
// read, and the third is not added.
TEST_F(DemographicLoad, LoadDemographicDataList_FailedAppletStopsTheWalk) {
  auto& card = Fake().card();
  card.AddApplet(kPersonAid, "GC-Person");
  card.AddApplet(kBenefitsAid, "GC-Benefits");
  card.AddApplet({0xA0, 0x00, 0x00, 0x01, 0x16, 0x04, 0x02}, "Third");
  Fake().Aid(kPersonAid).Text(0x01, "Ann");
  // A tag listed but missing ends a CAC applet's load.
  Fake().Aid(kBenefitsAid).Text(0x11, "1");
  // Lists the tag without giving it a value, so ReadTagList reports it and ReadValue then finds it
  // unknown.
  Fake().Aid(kBenefitsAid).tags.push_back(0x34);
  TLDemographicDataList list(session_);
  bool silent = false;
  EXPECT_EQ(list.LoadDemographicDataList(silent), DRXH_UNKNOWN_ID);
  // The failed applet counts too, because it is stored before its tags are loaded.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(Items(*list.at(0)), std::vector<std::string>{"Person First Name = Ann [Ann]"});
  // Blood type has order 8 and the missing tag 25, so this item was already stored when the load
  // stopped.
  EXPECT_EQ(Items(*list.at(1)), std::vector<std::string>{"Blood Type Code = A+ [1]"});
  // The failing return still runs the reader's destructor.
  EXPECT_EQ(Fake().Calls().back(), "DRXHSelectContainerEx null 0 1");
}

// Records that overstate their AID length or leave their name unterminated
// are read within their fields.
TEST_F(DemographicLoad, LoadDemographicDataList_RecordFieldsClamped) {
  auto& card = Fake().card();
  // An AID that fills its whole field, so the clamped length of 256 gives exactly these bytes.
  card.AddApplet(Bytes(256, 0xA1), std::string(255, 'N'));
  const uint32_t overstated = 0xFFFF;
  // Overwrites the length at offset 256 with 65535, far more than the 256 bytes of the field in
  // front of it.
  std::memcpy(card.appletRecords.data() + 256, &overstated, sizeof overstated);
  // Fills the name field from offset 260 up to the end of the record, so that the field's size is
  // the only thing that can end the name.
  std::fill(card.appletRecords.begin() + 260, card.appletRecords.end(), 'N');  // no terminator
  // Scripted under the full 256-byte AID, so the item found at the end proves that the clamped AID
  // was used for the selection.
  Fake().Aid(Bytes(256, 0xA1)).Text(0x01, "Ann");
  TLDemographicDataList list(session_);
  bool silent = false;
  ASSERT_EQ(list.LoadDemographicDataList(silent), DRXH_OK);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list.at(0)->aid().GetLen(), 256u);
  // All 256 characters are kept; a full field needs no zero to end it.
  EXPECT_EQ(list.at(0)->name(), QString(256, 'N'));
  EXPECT_EQ(list.at(0)->items().size(), 1u);
}

// Fails the same applet at three successive stages: the selection, the tag list, and the size of a
// value. Each script is set back to DRXH_OK before the next, so that the load gets one stage
// further.
TEST_F(DemographicLoad, LoadDemographicInfoList_FailuresAfterCleanUp) {
  TLDemographicDataList list(session_);
  TLDemographicData applet("GC-Person", TLByteArray(kPersonAid.data(), 7));
  bool silent = false;
  Fake().Aid(kPersonAid).selectCode = DRXH_CARD_STATE_EMPTY;
  EXPECT_EQ(list.LoadDemographicInfoList(silent, &applet), DRXH_CARD_STATE_EMPTY);
  EXPECT_EQ(Fake().Calls().back(), "DRXHSelectContainerEx null 0 1");
  Fake().Aid(kPersonAid).selectCode = DRXH_OK;
  Fake().Aid(kPersonAid).tagListCode = DRXH_NOT_AUTHENTICATED;
  EXPECT_EQ(list.LoadDemographicInfoList(silent, &applet), DRXH_NOT_AUTHENTICATED);
  Fake().Aid(kPersonAid).tagListCode = DRXH_OK;
  Fake().Aid(kPersonAid).Text(0x01, "Ann");
  // The largest 32-bit length leaves no room for the added zero, so the reader gives up between
  // the size query and the read.
  Fake().Aid(kPersonAid).values[0x01].sizeAnswer = 0xFFFFFFFFu;
  // Clears the log so that the two checks after this load cannot be met or spoiled by the loads
  // before it.
  Fake().ClearCalls();
  EXPECT_EQ(list.LoadDemographicInfoList(silent, &applet), DRXH_NO_MEMORY);
  EXPECT_EQ(Fake().Calls().back(), "DRXHSelectContainerEx null 0 1");
  // The size query was made, but the call that would fetch the bytes was not.
  EXPECT_EQ(Fake().Count("DRXHReadValue 01 read"), 0u);
  // None of the three loads got as far as a stored item.
  EXPECT_EQ(applet.items().size(), 0u);
}

}  // namespace
