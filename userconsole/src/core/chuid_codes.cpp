// Code tables of the CHUID: agencies, states, countries, organizational and
// person categories. Rows are searched from the first with exact comparison;
// the first match wins and no match gives the code itself.
#include <iterator>

#include "load_string.h"
#include "piv_chuid.h"

namespace {

struct CodeRow {
  const char* key;
  const char* text;  // Latin-1
};

// The federal agency code list (keys in the list's order, named rows only).
constexpr CodeRow kAgencies[] = {
#include "codetables/agencies.inc"
};

// ISO 3166-1 numeric codes with a leading 0, ordered by name.
constexpr CodeRow kCountries[] = {
#include "codetables/countries.inc"
};

// The FIPS 5-2 state and territory codes, in the order cards were issued
// against.
constexpr CodeRow kStates[] = {
    {"0001", "Alabama"}, {"0002", "Alaska"}, {"0004", "Arizona"},
    {"0005", "Arkansas"}, {"0006", "California"}, {"0008", "Colorado"},
    {"0009", "Connecticut"}, {"0010", "Delaware"}, {"0011", "District of Columbia"},
    {"0012", "Florida"}, {"0013", "Georgia"}, {"0015", "Hawaii"},
    {"0016", "Idaho"}, {"0017", "Illinois"}, {"0018", "Indiana"},
    {"0019", "Iowa"}, {"0020", "Kansas"}, {"0021", "Kentucky"},
    {"0022", "Louisiana"}, {"0023", "Maine"}, {"0024", "Maryland"},
    {"0025", "Massachusetts"}, {"0026", "Michigan"}, {"0027", "Minnesota"},
    {"0028", "Mississipi"}, {"0029", "Missouri"}, {"0030", "Montana"},
    {"0031", "Nebraska"}, {"0032", "Nevada"}, {"0033", "New Hampshire"},
    {"0034", "New Jersey"}, {"0035", "New Mexico"}, {"0036", "New York"},
    {"0037", "North Carolina"}, {"0038", "North Dakota"}, {"0039", "Ohio"},
    {"0040", "Oklahoma"}, {"0041", "Oregon"}, {"0042", "Pennsylvania"},
    {"0044", "Rhode Island"}, {"0045", "South Carolina"}, {"0046", "South Dakota"},
    {"0047", "Tennessee"}, {"0048", "Texas"}, {"0049", "Utah"},
    {"0050", "Vermont"}, {"0051", "Virginia"}, {"0053", "Washington"},
    {"0054", "West Virginia"}, {"0055", "Wisconsin"}, {"0056", "Wyoming"},
    {"0060", "American Samoa"}, {"0064", "Federated States of Micronesia"}, {"0066", "Guam"},
    {"0068", "Marshall Island"}, {"0069", "Northern Mariana Islands"}, {"0070", "Palau"},
    {"0072", "Puerto Rico"}, {"0074", "U.S. Minor Outlying Islands"}, {"0078", "Virgin Islands of the U.S."},
    {"0081", "Baker Island"}, {"0084", "Howland Island"}, {"0086", "Jarvis Island"},
    {"0067", "Johnston Atoll"}, {"0089", "Kingman Reef"}, {"0071", "Midway Islands"},
    {"0076", "Navassa Island"}, {"0095", "Palmyra Atoll"}, {"0079", "Wake Island"},
};

constexpr CodeRow kOrganizationalCategories[] = {
    {"1", "Federal Government Agency"}, {"2", "State Government Agency"}, {"3", "Commercial Enterprise"},
    {"4", "Foreign Government"},        {"5", "Locally Assigned"},
};

constexpr CodeRow kPersonCategories[] = {
    {"1", "Employee"},   {"2", "Civil"},
    {"3", "Executive Staff"}, {"4", "Uniformed Service"},
    {"5", "Contractor"}, {"6", "Organization Affiliate"},
    {"7", "Organization Beneficiary"},
};

template <size_t N>
QString Describe(const CodeRow (&table)[N], const QString& code) {
  const QByteArray key = code.toLatin1();
  // A code with characters outside Latin-1 matches no row.
  if (QString::fromLatin1(key) != code) return code;
  for (const CodeRow& row : table)
    if (key == row.key) return LoadString(QString::fromLatin1(row.text));
  return code;
}

}  // namespace

QString TLPIVCardholderUniqueIdentifier::GetAgencyDescription(const QString& code) {
  return Describe(kAgencies, code);
}

QString TLPIVCardholderUniqueIdentifier::GetStateDescription(const QString& code) {
  return Describe(kStates, code);
}

QString TLPIVCardholderUniqueIdentifier::GetCountryDescription(const QString& code) {
  return Describe(kCountries, code);
}

// No company table exists: a company code shows as itself.
QString TLPIVCardholderUniqueIdentifier::GetCompanyDescription(const QString& code) { return code; }

QString TLPIVCardholderUniqueIdentifier::GetOrganizationalCategoryDescription(const QString& code) {
  return Describe(kOrganizationalCategories, code);
}

QString TLPIVCardholderUniqueIdentifier::GetPersonCategoryDescription(const QString& code) {
  return Describe(kPersonCategories, code);
}

QString TLPIVCardholderUniqueIdentifier::GetOrganizationalDescription(const QString& category, const QString& code) {
  if (category == QLatin1String("1")) return GetAgencyDescription(code);
  if (category == QLatin1String("2")) return GetStateDescription(code);
  if (category == QLatin1String("3")) return GetCompanyDescription(code);
  if (category == QLatin1String("4")) return GetCountryDescription(code);
  return code;
}
