// The CAC code tables: each an ordered list of (code, text) rows, looked up
// from the first row with exact comparison (case and length included); the
// first match wins, no match gives an empty text. The rank table lists the
// ranks of each branch of service.
#include <iterator>

#include "demographic.h"
#include "load_string.h"

namespace {

// One row of a table. Both strings are literals, so rows own nothing and can be copied freely.
// They are read as Latin-1, so a character outside that set cannot be written here directly.
struct CodeRow {
  const char* code;
  // Lookup honours the null case. GetRankCodeDescription passes the text on without that check, so
  // rows in the rank lists need a real text.
  const char* text;  // null: the code is shown as it stands
};

// Taking the array by reference lets the compiler supply the row count, so a table can grow
// without a separate size to maintain. It also means a plain pointer to rows will not compile
// here, which is why the rank lists are walked by their own loop.
template <size_t N>
QString Lookup(const CodeRow (&rows)[N], const QString& value) {
  for (const CodeRow& row : rows) {
    // Nothing is trimmed or folded before the comparison: with kPersonIdentifierType, "S" finds
    // "SSN", while "s" and "S " find no row. QLatin1String wraps the literal without building a
    // QString for each row.
    if (value != QLatin1String(row.code)) continue;
    // The text, or the code standing in for it, goes through LoadString in both cases, so a change
    // to a text here also changes the string handed to that function.
    return LoadString(QString::fromLatin1(row.text != nullptr ? row.text : row.code));
  }
  // A null QString, which also counts as empty. A caller that wants to show an unknown code must
  // test for this and use the code itself.
  return {};
}

// Codes are single capital letters. The order of rows has no effect on the result as long as no
// code occurs twice; with a duplicate, the later row could not be reached.
const CodeRow kPersonIdentifierType[] = {
    {"D", "Temporary"},
    {"F", "Foreign"},
    {"N", "Invalid SSN"},
    {"P", "Service #"},
    {"S", "SSN"},
    {"T", "Test"},
    {"X", "Generated #"},
};

// The codes are digits held as text, not numbers. "9" is a real row and gives "Unknown", whereas
// "0" has no row and gives an empty text, so the two cases stay distinguishable for the caller.
const CodeRow kBloodType[] = {
    {"1", "A+"},
    {"2", "A-"},
    {"3", "B+"},
    {"4", "B-"},
    {"5", "AB+"},
    {"6", "AB-"},
    {"7", "O+"},
    {"8", "O-"},
    {"9", "Unknown"},
};

// "Z" states that the status is unknown; it is not a default. A value such as "A" does not fall
// back to it but gives an empty text.
const CodeRow kOrganDonor[] = {
    {"N", "The person is not an organ donor"},
    {"Y", "The person is an organ donor"},
    {"Z", "Organ donor status unknown"},
};

// Entitlement is split into "L" and "U" here, so "Y", which kCommissary and kMWR use for eligible,
// finds nothing in this table. The privilege tables therefore cannot share one list.
const CodeRow kExchange[] = {
    {"L", "Eligible for and has limited exchange privileges"},
    {"N", "Not eligible for exchange privileges"},
    {"U", "Eligible for and has unlimited exchange privileges"},
    {"X", "Eligible for exchange privileges, but the privileges were removed by a verifying official"},
};

const CodeRow kCommissary[] = {
    {"N", "Not eligible for commissary privileges"},
    {"X", "Eligible for commissary privileges, but the privileges were removed by a verifying officer"},
    {"Y", "Eligible for and has commissary privileges"},
};

const CodeRow kMWR[] = {
    {"N", "Not eligible for morale, welfare, and recreation privileges"},
    {"X", "Eligible for morale, welfare, and recreation privileges, but the privileges were removed by a verifying official"},
    {"Y", "Eligible for and has morale, welfare, and recreation privileges"},
};

// The letters have their own meaning in each care table. "F" here reads "Outpatient Only -
// Reimbursable", a text that kDirectCare holds under "P", while its own "F" says something else.
// Passing a code to the wrong one of the two can give a plausible but false text.
const CodeRow kCivilianHCare[] = {
    {"F", "Outpatient Only - Reimbursable"},
    {"M", "CHAMPUS"},
    {"N", "None"},
};

const CodeRow kDirectCare[] = {
    {"D", "Outpatient care within the national capital region (NCR) fees waived; outpatient care outside NCR and all inpatient care at interagency rate"},
    {"F", "Outpatient at no charge and inpatient care at full reimbursable rate"},
    {"N", "Not eligible for direct care privileges"},
    {"O", "Outpatient Only"},
    {"P", "Outpatient Only - Reimbursable"},
    {"R", "Space available - Reimbursable direct care"},
    {"S", "Eligible for inpatient and outpatient care at no cost to the patient at a military treatment facility"},
    {"X", "Eligible for direct care privileges, but the privileges were removed by a verifying officer"},
};

// The leading zero is part of the code: "01" matches and "1" does not. "99" is matched like the
// others and does not catch unlisted codes, so "05" gives an empty text.
const CodeRow kDoDContractor[] = {
    {"01", "Contractor Surgeon"},
    {"02", "Member of United Seaman's Service"},
    {"03", "National Oceanic and Atmospheric Administration Civilian Shipboard Officer"},
    {"04", "National Oceanic and Atmospheric Administration Civilian Shipboard Crewman"},
    {"99", "All Other contract positions"},
};

// The included list is pasted between the braces, so it has to consist of {code, text}
// initializers separated by commas. It must not be empty, as an array without elements is not
// valid C++.
const CodeRow kUSGovAgency[] = {
#include "codetables/us_agencies.inc"
};

// These letters are also the keys that select a rank list in kBranches. A new branch added here
// gets a description at once, but its ranks stay empty until a list is added there too.
const CodeRow kBranchOfService[] = {
    {"1", "Foreign Army"},
    {"2", "Foreign Navy"},
    {"3", "Foreign Marine Corps"},
    {"4", "Foreign Air Force"},
    {"A", "Army"},
    {"C", "Coast Guard"},
    {"D", "Department of Defense"},
    {"F", "Air Force"},
    {"H", "Public Health Service"},
    {"M", "Marine Corps"},
    {"N", "Navy"},
    {"O", "National Oceanic and Atmospheric Administration"},
    {"X", "Other"},
};

// The letters have gaps: "G", "P" and "S" have no row and so give an empty text. This is a
// different code set from the branch table, where "A" is "Army" and not "Active Duty".
const CodeRow kPersonnelCategory[] = {
    {"A", "Active Duty"},
    {"B", "Presidential Appointee"},
    {"C", "DoD Civil Service"},
    {"D", "Disabled American Veteran"},
    {"E", "DoD Contractor"},
    {"F", "Former Member"},
    {"H", "Medal of Honor"},
    {"I", "Other Government Agency Employees"},
    {"J", "Academy Student"},
    {"K", "DoD Non-Appropriated Fund Employees"},
    {"L", "Lighthouse Service"},
    {"M", "Non-Government Agency Personnel"},
    {"N", "National Guard"},
    {"O", "Other Government Agency Contractors"},
    {"Q", "Reserve Retiree"},
    {"R", "Retired"},
    {"T", "Foreign Military"},
    {"U", "Foreign National Employee"},
    {"V", "Reserve"},
};

// Four-character codes, compared whole. "ZZ99" describes an unlisted agency only when the value is
// that very code; other unlisted codes give an empty text.
const CodeRow kNonUSGovAgency[] = {
    {"NV33", "Military Sealift Command"},
    {"ZZ99", "Unlisted NonDOD Government Agency"},
};

// Two-digit codes with gaps: "17", "19" and "27" have no row. Because rows are found by comparison
// and not by position, the gaps need no filler, and the code must not be used as an index.
const CodeRow kPersonnelEntitlement[] = {
    {"01", "On Active Duty"},
    {"02", "Activation for Special Operation"},
    {"03", "Appellate Leave"},
    {"04", "Military Prisoner"},
    {"05", "POW/MIA"},
    {"06", "Sep. from Sel. Reserve"},
    {"07", "PDRL after TDRL"},
    {"08", "Non-CONUS Assignment"},
    {"09", "Living in Guam or Puerto Rico"},
    {"10", "Living in Quarters"},
    {"11", "Death while Active"},
    {"12", "Transition Compensation w/Ret."},
    {"13", "Retired Pay"},
    {"14", "DoD Sponsored in US"},
    {"15", "DoD Non-sponsored in US"},
    {"16", "DoD Sponsored Overseas"},
    {"18", "Transition Compensation w/o Ret."},
    {"20", "TA-30"},
    {"21", "TA-Res"},
    {"22", "TA-60"},
    {"23", "TA-120"},
    {"24", "TA-SSB"},
    {"25", "TA-VSI"},
    {"26", "TA-Composite"},
    {"28", "Emergency Essential - overseas only"},
    {"29", "Emergency Essential - CONUS"},
    {"30", "Emergency Essential - CONUS living in quarters"},
};

// Filled in the same way as kUSGovAgency: the included list supplies the rows, and the array takes
// its size from them.
const CodeRow kPayPlan[] = {
#include "codetables/pay_plans.inc"
};

// Branch "1": Foreign Army.
const CodeRow kRanksForeignArmy[] = {
    {"PTE", "Private"},
    {"LCPL", "Lance Corporal"},
    {"CPL", "Corporal"},
    {"SGT", "Sergeant"},
    {"SSGT", "Staff Sergeant"},
    {"WO1", "Warrant Officer Class 2"},
    {"WO2", "Warrant Officer Class 1"},
    {"2LT", "Second Lieutenant"},
    {"LT", "Lieutenant"},
    {"CAPT", "Captain"},
    {"MAJ", "Major"},
    {"LTCOL", "Lieutenant Colonel"},
    {"COL", "Colonel"},
    {"BRIG", "Brigadier"},
    {"MAJGEN", "Major General"},
    {"LTGEN", "Lieutenant General"},
    {"GEN", "General"},
};

// Branch "2": Foreign Navy.
const CodeRow kRanksForeignNavy[] = {
    {"ORD", "Ordinary"},
    {"AB", "AB"},
    {"LH", "Leading Hand"},
    {"PO", "Petty Officer"},
    {"CPO", "Chief Petty Officer"},
    {"WO", "Warrant Officer"},
    {"SLT", "Sub Lieutenant"},
    {"LT", "Lieutenant"},
    {"LTCDR", "Lieutenant Commander"},
    {"CDR", "Commander"},
    {"CAPT", "Captain"},
    {"CMDR", "Commodore"},
    {"RADM", "Rear Admiral"},
    {"VADM", "Vice Admiral"},
    {"ADM", "Admiral"},
};

// Branch "3": Foreign Marine Corps.
const CodeRow kRanksForeignMarineCorps[] = {
    {"PTE", "Private"},
    {"LCPL", "Lance Corporal"},
    {"CPL", "Corporal"},
    {"SGT", "Sergeant"},
    {"SSGT", "Colour Sergeant"},
    {"WO1", "Warrant Officer Class 2"},
    {"WO2", "Warrant Officer Class 1"},
    {"2LT", "Second Lieutenant"},
    {"LT", "Lieutenant"},
    {"CAPT", "Captain"},
    {"MAJ", "Major"},
    {"LTCOL", "Lieutenant Colonel"},
    {"COL", "Colonel"},
    {"BRIG", "Brigadier"},
    {"MAJGEN", "Major General"},
    {"LTGEN", "Lieutenant General"},
    {"GEN", "General"},
};

// Branch "4": Foreign Air Force.
const CodeRow kRanksForeignAirForce[] = {
    {"AC", "Aircraftsman"},
    {"LAC", "Leading Aircraftsman"},
    {"SAC", "Senior Aircraftsman"},
    {"CPL", "Corporal"},
    {"SGT", "Sergeant"},
    {"FLTSGT", "Flight Sergeant"},
    {"WO", "Warrant Officer"},
    {"PLTOFF", "Pilot Officer"},
    {"FLGOFF", "Flying Officer"},
    {"SGNLDR", "Squadron Leader"},
    {"WGCDR", "Wing Commander"},
    {"GPCAPT", "Group Captain"},
    {"ACOMDR", "Air Commodore"},
    {"AVM", "Air Vice Marshal"},
    {"AMSHL", "Air Marshal"},
    {"ACMSHL", "Air Chief Marshal"},
    {"FLTLT", "Flight Lieutenant"},
};

// Branch "A": Army.
const CodeRow kRanksArmy[] = {
    {"CADET", "Cadet"},
    {"OC", "Officer Candidate"},
    {"ROTC", "Reserve Officer Training Corps"},
    {"PV1", "Private (no insignia)"},
    {"PV2", "Private"},
    {"PFC", "Private First Class"},
    {"CPL", "Corporal"},
    {"SP4", "Specialist 4"},
    {"SPC", "Specialist"},
    {"SGT", "Sergeant"},
    {"SP5", "Specialist 5"},
    {"SP6", "Specialist 6"},
    {"SSG", "Staff Sergeant"},
    {"1SG", "First Sergeant"},
    {"MSG", "Master Sergeant"},
    {"SGM", "Sergeant Major"},
    {"SMA", "Sergeant Major of the Army"},
    {"SFC", "Sergeant First Class"},
    {"PSG", "Platoon Sergeant"},
    {"CSM", "Command Sergeant Major"},
    {"SP7", "Specialist 7"},
    {"SP8", "Specialist 8"},
    {"SP9", "Specialist 9"},
    {"2LT", "Second Lieutenant"},
    {"1LT", "First Lieutenant"},
    {"CPT", "Captain"},
    {"MAJ", "Major"},
    {"LTC", "Lieutenant Colonel"},
    {"COL", "Colonel"},
    {"BG", "Brigadier General"},
    {"MG", "Major General"},
    {"LTG", "Lieutenant General"},
    {"GEN", "General"},
    {"WO1", "Warrant Officer"},
    {"CW2", "Chief Warrant Officer 2"},
    {"CW3", "Chief Warrant Officer 3"},
    {"CW4", "Chief Warrant Officer 4"},
    {"CW5", "Chief Warrant Officer 5"},
    {"MW4", "Master Warrant Officer"},
};

// Branch "C": Coast Guard.
const CodeRow kRanksCoastGuard[] = {
    {"AOC", "Aviation Officer Candidate"},
    {"MIDSHP", "Midshipman"},
    {"OC", "Officer Candidate"},
    {"ROTC", "Reserve Officer Training Corps"},
    {"SR", "Seaman Recruit"},
    {"SA", "Seaman Apprentice"},
    {"SN", "Seaman"},
    {"PO3", "Petty Officer Third Class"},
    {"PO2", "Petty Officer Second Class"},
    {"PO1", "Petty Officer First Class"},
    {"CPO", "Chief Petty Officer"},
    {"SCPO", "Senior Chief Petty Officer"},
    {"MCPO", "Master Chief Petty Officer"},
    {"MCPOCG", "Master Chief Petty Officer of the Coast Guard"},
    {"ENS", "Ensign"},
    {"LTJG", "Lieutenant Junior Grade"},
    {"LT", "Lieutenant"},
    {"LCDR", "Lieutenant Commander"},
    {"CDR", "Commander"},
    {"CAPT", "Captain"},
    {"RADM", "Rear Admiral"},
    {"VADM", "Vice Admiral"},
    {"ADM", "Admiral"},
    {"WO-1", "Warrant Officer"},
    {"CWO-2", "Chief Warrant Officer 2"},
    {"CWO-3", "Chief Warrant Officer 3"},
    {"CWO-4", "Chief Warrant Officer 4"},
    {"CWO-5", "Chief Warrant Officer 5"},
};

// Branch "F": Air Force.
const CodeRow kRanksAirForce[] = {
    {"AOC", "Aviation Officer Candidate"},
    {"CADET", "Cadet"},
    {"OC", "Officer Candidate"},
    {"ROTC", "Reserve Officer Training Corps"},
    {"AB", "Airman Basic"},
    {"AMN", "Airman"},
    {"A1C", "Airman First Class"},
    {"SGT", "Sergeant"},
    {"SRA", "Senior Airman"},
    {"SSGT", "Staff Sergeant"},
    {"TSGT", "Technical Sergeant"},
    {"MSGT", "Master Sergeant"},
    {"SMSGT", "Senior Master Sergeant"},
    {"CMSAF", "Chief Master Sergeant of the Air Force"},
    {"CMSGT", "Chief Master Sergeant"},
    {"2NDLT", "Second Lieutenant"},
    {"1STLT", "First Lieutenant"},
    {"CAPT", "Captain"},
    {"MAJ", "Major"},
    {"LTCOL", "Lieutenant Colonel"},
    {"COL", "Colonel"},
    {"BGEN", "Brigadier General"},
    {"MAJGEN", "Major General"},
    {"LTGEN", "Lieutenant General"},
    {"GEN", "General"},
    {"WO", "Warrant Officer"},
    {"CWO-2", "Chief Warrant Officer 2"},
    {"CWO-3", "Chief Warrant Officer 3"},
    {"CWO-4", "Chief Warrant Officer 4"},
};

// Branch "H": Public Health Service.
const CodeRow kRanksPublicHealthService[] = {
    {"ENS", "Ensign"},
    {"LTJG", "Lieutenant Junior Grade"},
    {"LT", "Lieutenant"},
    {"LCDR", "Lieutenant Commander"},
    {"CDR", "Commander"},
    {"CAPT", "Captain"},
    {"RADM", "Rear Admiral"},
    {"VADM", "Vice Admiral"},
    {"ADM", "Admiral"},
};

// Branch "M": Marine Corps.
const CodeRow kRanksMarineCorps[] = {
    {"OC", "Officer Candidate"},
    {"ROTC", "Reserve Officer Training Corps"},
    {"PVT", "Private First Class"},
    {"PFC", "Private (no insignia)"},
    {"LCPL", "Lance Corporal"},
    {"CPL", "Corporal"},
    {"SGT", "Sergeant"},
    {"SSGT", "Staff Sergeant"},
    {"GYSGT", "Gunnery Sergeant"},
    {"1STSGT", "First Sergeant"},
    {"MSGT", "Master Sergeant"},
    {"MGYSGT", "Master Gunnery Sergeant"},
    {"SGTMAJ", "Sergeant Major"},
    {"SMOFMC", "Sergeant Major of the Marine Corps"},
    {"2NDLT", "Second Lieutenant"},
    {"1STLT", "First Lieutenant"},
    {"CAPT", "Captain"},
    {"MAJ", "Major"},
    {"LTCOL", "Lieutenant Colonel"},
    {"COL", "Colonel"},
    {"BGEN", "Brigadier General"},
    {"MAJGEN", "Major General"},
    {"LTGEN", "Lieutenant General"},
    {"GEN", "General"},
    {"WO", "Warrant Officer"},
    {"CWO2", "Chief Warrant Officer 2"},
    {"CWO3", "Chief Warrant Officer 3"},
    {"CWO4", "Chief Warrant Officer 4"},
    {"CWO5", "Chief Warrant Officer 5"},
};

// Branch "N": Navy.
const CodeRow kRanksNavy[] = {
    {"AOC", "Aviation Officer Candidate"},
    {"MIDSHP", "Midshipman"},
    {"OC", "Officer Candidate"},
    {"ROTC", "Reserve Officer Training Corps"},
    {"SR", "Seaman Recruit"},
    {"SA", "Seaman Apprentice"},
    {"SN", "Seaman"},
    {"PO3", "Petty Officer Third Class"},
    {"PO2", "Petty Officer Second Class"},
    {"PO1", "Petty Officer First Class"},
    {"CPO", "Chief Petty Officer"},
    {"SCPO", "Senior Chief Petty Officer"},
    {"MCPO", "Master Chief Petty Officer"},
    {"MCPON", "Master Chief Petty Officer of the Navy"},
    {"ENS", "Ensign"},
    {"LTJG", "Lieutenant Junior Grade"},
    {"LT", "Lieutenant"},
    {"LCDR", "Lieutenant Commander"},
    {"CDR", "Commander"},
    {"CAPT", "Captain"},
    {"RADM", "Rear Admiral"},
    {"VADM", "Vice Admiral"},
    {"ADM", "Admiral"},
    {"WO-1", "Warrant Officer"},
    {"CWO-2", "Chief Warrant Officer 2"},
    {"CWO-3", "Chief Warrant Officer 3"},
    {"CWO-4", "Chief Warrant Officer 4"},
    {"CWO-5", "Chief Warrant Officer 5"},
};

// Branch "O": National Oceanic and Atmospheric Administration.
const CodeRow kRanksNoaa[] = {
    {"ENS", "Ensign"},
    {"LTJG", "Lieutenant Junior Grade"},
    {"LT", "Lieutenant"},
    {"LCDR", "Lieutenant Commander"},
    {"CDR", "Commander"},
    {"CAPT", "Captain"},
    {"RADM", "Rear Admiral"},
    {"VADM", "Vice Admiral"},
    {"ADM", "Admiral"},
};

// Branch "X": Other.
const CodeRow kRanksOther[] = {
    {"N/A", "Not Applicable"},
};

// The branches that have rank lists, in lookup order ("D", Department of
// Defense, has none).
struct BranchRanks {
  // Compared in the same exact way as the codes in kBranchOfService.
  const char* branch;
  // Points at the first row of one of the arrays above. They have static storage, so the pointer
  // stays valid for the whole run and nothing is freed.
  const CodeRow* ranks;
  // Needed because the pointer no longer carries the array's length, and the lists have no end
  // marker. It is the only bound of the rank loop.
  size_t count;
};
// Takes pointer and count from the same array, so the two cannot drift apart when rows are added.
// std::size rejects a bare pointer at compile time.
#define TL_RANKS(branch, rows) {branch, rows, std::size(rows)}
// Puts lists of different lengths, and so of different array types, into one table that can be
// searched at run time. Each branch occurs once; a second entry for the same branch would not be
// reached, since the search ends at the first one.
const BranchRanks kBranches[] = {
    TL_RANKS("1", kRanksForeignArmy),
    TL_RANKS("2", kRanksForeignNavy),
    TL_RANKS("3", kRanksForeignMarineCorps),
    TL_RANKS("4", kRanksForeignAirForce),
    TL_RANKS("A", kRanksArmy),
    TL_RANKS("C", kRanksCoastGuard),
    TL_RANKS("F", kRanksAirForce),
    TL_RANKS("H", kRanksPublicHealthService),
    TL_RANKS("M", kRanksMarineCorps),
    TL_RANKS("N", kRanksNavy),
    TL_RANKS("O", kRanksNoaa),
    TL_RANKS("X", kRanksOther),
};
#undef TL_RANKS

}  // namespace

// This and the following one-table lookups differ only in the table they name. They read no member
// of the class, so the result depends on the value alone, and an unknown value gives an empty
// text.
QString TLDemographicInfoList::GetPersonIdentifierTypeCodeDescription(const QString& value) { return Lookup(kPersonIdentifierType, value); }
QString TLDemographicInfoList::GetBloodTypeCodeDescription(const QString& value) { return Lookup(kBloodType, value); }
QString TLDemographicInfoList::GetOrganDonorCodeDescription(const QString& value) { return Lookup(kOrganDonor, value); }
QString TLDemographicInfoList::GetExchangeCodeDescription(const QString& value) { return Lookup(kExchange, value); }
QString TLDemographicInfoList::GetCommissaryCodeDescription(const QString& value) { return Lookup(kCommissary, value); }
QString TLDemographicInfoList::GetMWRCodeDescription(const QString& value) { return Lookup(kMWR, value); }
QString TLDemographicInfoList::GetCivilianHCareCodeDescription(const QString& value) { return Lookup(kCivilianHCare, value); }
QString TLDemographicInfoList::GetDirectCareCodeDescription(const QString& value) { return Lookup(kDirectCare, value); }
QString TLDemographicInfoList::GetDoDContractorCodeDescription(const QString& value) { return Lookup(kDoDContractor, value); }
QString TLDemographicInfoList::GetUSGovAgencyCodeDescription(const QString& value) { return Lookup(kUSGovAgency, value); }
// Covers "D" as well, so a card with that branch shows "Department of Defense" here while its rank
// lookup comes back empty.
QString TLDemographicInfoList::GetBranchOfServiceCodeDescription(const QString& value) { return Lookup(kBranchOfService, value); }
QString TLDemographicInfoList::GetPersonnelCategoryCodeDescription(const QString& value) { return Lookup(kPersonnelCategory, value); }
QString TLDemographicInfoList::GetNonUSGovAgencyCodeDescription(const QString& value) { return Lookup(kNonUSGovAgency, value); }
QString TLDemographicInfoList::GetPersonnelEntitlementCodeDescription(const QString& value) { return Lookup(kPersonnelEntitlement, value); }
QString TLDemographicInfoList::GetPayPlanCodeDescription(const QString& value) { return Lookup(kPayPlan, value); }

// A rank code has a meaning only together with its branch: "AB" is "Airman Basic" under "F" but
// "AB" under "2". Both arguments are QStrings, so swapping them compiles and would just find
// nothing; the rank comes first.
QString TLDemographicInfoList::GetRankCodeDescription(const QString& rank, const QString& branch) {
  for (const BranchRanks& list : kBranches) {
    if (branch != QLatin1String(list.branch)) continue;
    for (size_t i = 0; i < list.count; ++i) {
      // Exact comparison within the chosen list: "CPT" under "A" gives "Captain", but "CAPT" under
      // "A" has no row, although other branches use that spelling.
      if (rank == QLatin1String(list.ranks[i].code)) return LoadString(QString::fromLatin1(list.ranks[i].text));
    }
    // The branch was found but has no such rank. The search stops here, so a rank is not taken
    // from another branch's list.
    return {};
  }
  // Reached when the branch has no list, as with "D", an empty branch or an unlisted letter. The
  // caller cannot tell this from an unknown rank, as both give an empty text.
  return {};
}
