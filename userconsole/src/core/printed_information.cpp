/*
 * Fills two maps with the same text under the same field index, so GetCode and GetDefaultValue
 * agree after a load. Load selects the service once and then reads one tag per field through the
 * same reader.
 */
#include "printed_information.h"

#include "data_object.h"

TLPIVPrintedInformation::TLPIVPrintedInformation(TLCardManagement& session) : session_(session) {}

TLPIVPrintedInformation::~TLPIVPrintedInformation() {
  codes_.clear();
  values_.clear();
}

int TLPIVPrintedInformation::Load(bool& silent) {
  TLDataObjectReader reader(session_, silent);
  // A failed selection returns before either map is touched, so texts from an earlier load stay.
  if (int rc = reader.SelectByService(kPivServicePrintedInformation); rc != 0) return rc;
  for (int index = kName; index <= kAffiliation2; ++index) {
    TLByteArray value;
    TLDataObjectReader::Outcome outcome{};
    if (int rc = reader.ReadValue(static_cast<uint8_t>(index), &value, &outcome); rc != 0) return rc;
    QString text;
    if (outcome == TLDataObjectReader::Outcome::kValue) text = TLDataObjectReader::Text(value);
    if (outcome == TLDataObjectReader::Outcome::kProtected) text = ProtectedText();
    codes_[index] = text;
    values_[index] = text;
  }
  for (int index = kAffiliation2 + 1; index <= kLastField; ++index) {
    codes_[index] = QString();
    values_[index] = QString();
  }
  return 0;
}
