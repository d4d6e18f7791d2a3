// The demographic tags the console knows: label, display order and where
// the description comes from.
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>

#include "demographic.h"
#include "drxhat.h"
#include "load_string.h"

namespace {

using Describe = QString (*)(const QString&);

// An empty value gives an empty description, and the applet loader then leaves the item out.
QString ItsValue(const QString& value) { return value; }
// A pay grade that was read therefore gives no item, while the loader finds the rank's text
// through the branch.
QString Nothing(const QString&) { return {}; }

// Ties a tag to its label, its place in the display and the function that describes its value.
struct TagRow {
  unsigned char tag;
  // The key handed to LoadString. The rank lookup in the applet loader compares labels, so
  // changing the one of tag 0x24 here alone would leave ranks without a description.
  const char* label;
  // Smaller comes first. The values run 0 to 15, 20 to 28, 30 to 37 and 40; only their comparison
  // matters, so the gaps have no effect. A negative order would make SortTagArray treat the tag as
  // unknown.
  int order;
  Describe describe;  // the description of a value
};

// Tags by their value; every other tag has no label and the order -1, and
// is described by its value.
const TagRow kTags[] = {
    {0x01, "Person First Name", 0, ItsValue},
    {0x02, "Person Middle Name", 1, ItsValue},
    {0x03, "Person Last Name", 2, ItsValue},
    {0x04, "Person Cadency Name", 3, ItsValue},
    {0x05, "Person Identifier", 4, ItsValue},
    {0x06, "Date of Birth", 5, ItsValue},
    {0x07, "Sex Category Code", 6, ItsValue},
    {0x08, "Person Identifier Type Code", 7, TLDemographicInfoList::GetPersonIdentifierTypeCodeDescription},
    {0x11, "Blood Type Code", 8, TLDemographicInfoList::GetBloodTypeCodeDescription},
    {0x12, "Exchange Code", 30, TLDemographicInfoList::GetExchangeCodeDescription},
    {0x13, "Commissary Code", 31, TLDemographicInfoList::GetCommissaryCodeDescription},
    {0x14, "MWR Code", 32, TLDemographicInfoList::GetMWRCodeDescription},
    {0x17, "DoD EDI Person Identifier", 9, ItsValue},
    {0x18, "Organ Donor", 10, TLDemographicInfoList::GetOrganDonorCodeDescription},
    {0x19, "DoD Contractor Function Code", 20, TLDemographicInfoList::GetDoDContractorCodeDescription},
    {0x1A, "Meal Plan Type Code", 40, ItsValue},
    {0x1B, "Non-Medical Benefits Association End Date", 33, ItsValue},
    {0x1C, "Direct Care End Date", 34, ItsValue},
    {0x20, "US Government Agency/Subagency Code", 21, TLDemographicInfoList::GetUSGovAgencyCodeDescription},
    {0x24, "Branch of Service Code", 22, TLDemographicInfoList::GetBranchOfServiceCodeDescription},
    {0x25, "Pay Grade Code", 23, Nothing},  // no description source
    {0x26, "Rank Code", 24, Nothing},       // described through the branch
    {0x34, "Personnel Category Code", 25, TLDemographicInfoList::GetPersonnelCategoryCodeDescription},
    {0x35, "Non-US Government Agency/Subagency Code", 26, TLDemographicInfoList::GetNonUSGovAgencyCodeDescription},
    {0x36, "Pay Plan Code", 27, TLDemographicInfoList::GetPayPlanCodeDescription},
    {0x62, "Identification Card Issue Date", 11, ItsValue},
    {0x63, "Identification Card Expiration Date", 12, ItsValue},
    {0x65, "Date Demographic Data was Loaded on Chip", 13, ItsValue},
    {0x66, "Date Demographic Data on Chip Expires", 14, ItsValue},
    {0x67, "Card Instance Identifier", 15, ItsValue},
    {0xD0, "Civilian Health Care Entitlement Type Code", 35, TLDemographicInfoList::GetCivilianHCareCodeDescription},
    {0xD1, "Direct Care Benefit Type Code", 36, TLDemographicInfoList::GetDirectCareCodeDescription},
    {0xD2, "Civilian Health Care End Date", 37, ItsValue},
    {0xD3, "Personnel Entitlement Condition Code", 28, TLDemographicInfoList::GetPersonnelEntitlementCodeDescription},
};

// Null means an unknown tag, and each caller has its own fallback: order -1, an empty label, or
// the value unchanged.
const TagRow* Find(unsigned char tag) {
  for (const TagRow& row : kTags) {
    if (row.tag == tag) return &row;
  }
  return nullptr;
}

}  // namespace

int TLDemographicInfoList::GetTagOrder(unsigned char tag) {
  const TagRow* row = Find(tag);
  return row != nullptr ? row->order : -1;
}

QString TLDemographicInfoList::GetTagLabel(unsigned char tag) {
  const TagRow* row = Find(tag);
  return row != nullptr ? LoadString(QString::fromLatin1(row->label)) : QString();
}

// Although an unknown tag gets its value back, the loader drops it because its label is empty.
QString TLDemographicInfoList::GetCodeDescription(unsigned char tag, const QString& value) {
  const TagRow* row = Find(tag);
  return row != nullptr ? row->describe(value) : value;
}

// Sorts a copy and writes it back at the end. With 24 99 01 the orders are 22, -1 and 0: the first
// and last tags change places and 99 stays in the middle, giving 01 99 24.
int TLDemographicInfoList::SortTagArray(unsigned char* tags, unsigned int count) {
  // Comes before the null check, because the data pointer of an empty vector may be null.
  if (count == 0) return DRXH_OK;
  if (tags == nullptr) return DRXH_BAD_PARAM;
  // The nothrow form turns a failed allocation into a null pointer, which becomes a result code
  // instead of an exception.
  std::unique_ptr<unsigned char[]> work(new (std::nothrow) unsigned char[size_t{count} + 1]());
  if (!work) return DRXH_NO_MEMORY;
  std::memcpy(work.get(), tags, count);
  // An exchange sort over the known tags; tags of order -1 neither move
  // nor cause a move.
  for (unsigned int i = 0; i + 1 < count; ++i) {
    for (unsigned int j = i + 1; j < count; ++j) {
      // Looked up again for each pair, because a swap changes the tag at i.
      const int at = GetTagOrder(work[i]), later = GetTagOrder(work[j]);
      // The strict comparison leaves repeated tags as they are.
      if (at >= 0 && later >= 0 && later < at) std::swap(work[i], work[j]);
    }
  }
  std::memcpy(tags, work.get(), count);
  return DRXH_OK;
}
