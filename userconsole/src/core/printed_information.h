// TLPIVPrintedInformation: the PIV card's printed information (service 22):
// the cardholder's name and the two lines of the employee affiliation as
// printed on the card, read with TLDataObjectReader.
#pragma once

#include <QMap>
#include <QString>

class TLCardManagement;

class TLPIVPrintedInformation {
 public:
  // Field indices and the container tag each is read from.
  static constexpr int kName = 1;          // tag 0x01
  static constexpr int kAffiliation1 = 2;  // tag 0x02
  static constexpr int kAffiliation2 = 3;  // tag 0x03
  static constexpr int kLastField = 6;     // 4 to 6: not read, emptied by a successful load

  explicit TLPIVPrintedInformation(TLCardManagement& session);
  virtual ~TLPIVPrintedInformation();
  TLPIVPrintedInformation(const TLPIVPrintedInformation&) = delete;
  TLPIVPrintedInformation& operator=(const TLPIVPrintedInformation&) = delete;

  // Reads tags 0x01 to 0x03 into fields 1 to 3: the text, empty for a tag
  // of length 0 or absent, "<protected>" without the PIN. 0, or the code of
  // the first failure (the fields read before it stay).
  int Load(bool& silent);

  // An index never set gives an empty text.
  QString GetCode(int index) const { return codes_.value(index); }
  QString GetDefaultValue(int index) const { return values_.value(index); }

 private:
  TLCardManagement& session_;
  QMap<int, QString> codes_;
  QMap<int, QString> values_;
};
