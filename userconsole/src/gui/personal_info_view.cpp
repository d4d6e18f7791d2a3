/*
 * Turns the objects of a card snapshot into tabs of captioned rows, a scaled photo and signature
 * results. The card's flags decide which groups are tried: demographic applets need the CAC bit,
 * while the two PIV tabs need either bit, and each builder returns without a tab when its objects
 * are absent. A running row number is passed by reference through the row helpers, so rows left
 * out make no gaps in a grid. Each page is filled before it is added as a tab.
 */
#include "personal_info_view.h"

#include <QDate>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPixmap>
#include <QVBoxLayout>

#include "card.h"
#include "demographic.h"
#include "facial_photo.h"
#include "load_string.h"
#include "piv_biometric.h"
#include "piv_chuid.h"
#include "printed_information.h"
#include "view_parts.h"

namespace {

using Chuid = TLPIVCardholderUniqueIdentifier;

// Works on a copy of the widget's font, so the widget itself keeps its weight.
QFont BoldFont(const QWidget* widget) {
  QFont bold = widget->font();
  bold.setWeight(QFont::Bold);
  return bold;
}

// A tab page: a horizontal box of a 20 x 20 spacer, the grid (added by the
// caller) and a 20 x 20 spacer.
QGridLayout* NewGrid() {
  // The stretch factors 1 and 2 share spare width so that the value column gets twice as much as
  // the caption column.
  auto* grid = new QGridLayout;
  grid->setColumnStretch(0, 1);
  grid->setColumnStretch(1, 2);
  return grid;
}

// value, or value "\r\n" other when other is not empty and differs.
QString WithSecond(const QString& value, const QString& other) {
  // With "1234" and "1234" the result is the single line "1234"; with "1234" and "5678" it is two
  // lines, so a disagreement between the two sources stays visible.
  if (!other.isEmpty() && other != value) return value + QStringLiteral("\r\n") + other;
  return value;
}

}  // namespace

void CreateLabel(const QString& caption, const QString& value, const QFont& font, QGridLayout* grid, int& row,
                 bool always) {
  // Returning before the row is added leaves row unchanged, so the next caption takes this place.
  if (!always && value.isEmpty()) return;
  TLAddCaptionRow(grid, row, font, caption, value);
}

void CreateSignatureIcon(bool valid, const QString& text, const QFont& font, QGridLayout* grid, int& row) {
  auto* icon = new QLabel;
  // scaled() ignores the aspect ratio by default, so either icon fills exactly 25 x 25 pixels.
  icon->setPixmap(QPixmap(valid ? QStringLiteral(":/images/icon_ok.png") : QStringLiteral(":/images/icon_nok.png"))
                      .scaled(25, 25));
  // The object name is the only text-free mark of the result on the icon; the tests find and count
  // the icons by it.
  icon->setObjectName(valid ? QStringLiteral("signatureValid") : QStringLiteral("signatureInvalid"));
  auto* label = TLPlainLabel(LoadString(text));
  label->setFont(font);
  grid->addWidget(icon, row, 0, Qt::AlignLeft);
  grid->addWidget(label, row, 1, Qt::AlignLeft);
  // Row must end one past the last row used, because callers put the next row or the final stretch
  // there.
  ++row;
}

QTabPersonalInfo::QTabPersonalInfo(QWidget* parent) : QTabWidget(parent) {}

int QTabPersonalInfo::addPlainTab(QWidget* page, const QString& title) {
  QString escaped = title;
  // QTabWidget takes a single '&' as a shortcut marker and hides it. "A & B" is stored as "A && B"
  // and drawn as "A & B".
  escaped.replace(QLatin1Char('&'), QStringLiteral("&&"));
  return addTab(page, escaped);
}

QString QTabPersonalInfo::plainTabText(int index) const {
  QString text = tabText(index);
  // Reverses addPlainTab. Pairs are replaced from left to right without overlap, so a title that
  // itself held "&&" is stored as "&&&&" and comes back as "&&".
  text.replace(QStringLiteral("&&"), QStringLiteral("&"));
  return text;
}

// Appends tabs and removes none, so it is meant to run once per view. The call order fixes the tab
// order: applets in list order, then identification, then cardholder information.
void QTabPersonalInfo::UpdateView(const TLCard& card) {
  if (card.demographicList && (card.flags & kCardFlagCac) != 0) {
    for (size_t i = 0; i < card.demographicList->size(); ++i) {
      const TLDemographicData* applet = card.demographicList->at(i);
      auto* page = new QWidget;
      auto* box = new QHBoxLayout(page);
      box->addSpacing(20);
      QGridLayout* grid = NewGrid();
      const QFont bold = BoldFont(this);
      int row = 0;
      for (size_t j = 0; j < applet->items().size(); ++j) {
        const TLDemographicInfo* item = applet->items().at(j);
        // Passing true keeps the caption of an item even when its description is empty, unlike the
        // CHUID rows.
        CreateLabel(item->label, item->description, bold, grid, row, true);
      }
      // Row is now the first unused row. Its large stretch takes up the spare height and keeps the
      // filled rows together at the top.
      grid->setRowStretch(row, 20);
      box->addLayout(grid);
      box->addSpacing(20);
      addPlainTab(page, applet->name());
    }
  }
  if ((card.flags & (kCardFlagCac | kCardFlagPiv)) != 0) {
    AddPivCardHolderIdentificationView(card);
    AddPivCardHolderInfoView(card);
  }
  // With no tabs there is no index 0 to select.
  if (count() > 0) setCurrentIndex(0);
}

void QTabPersonalInfo::AddPivCardHolderIdentificationView(const TLCard& card) {
  if (!card.chuid) return;
  const Chuid& chuid = *card.chuid;
  auto* page = new QWidget;
  auto* box = new QHBoxLayout(page);
  box->addSpacing(20);
  QGridLayout* grid = NewGrid();
  const QFont bold = BoldFont(this);
  int row = 0;
  const auto value = [&chuid](int index) { return chuid.GetDefaultValue(index); };
  // The agency code can come from two elements of the CHUID; WithSecond shows the second only when
  // it adds something.
  CreateLabel(QStringLiteral("Agency:"), WithSecond(value(Chuid::kAgencyCode), value(Chuid::kChuidAgencyCode)), bold,
              grid, row, false);
  CreateLabel(QStringLiteral("System Code:"), value(Chuid::kSystemCode), bold, grid, row, false);
  CreateLabel(QStringLiteral("Credential Number:"), value(Chuid::kCredentialNumber), bold, grid, row, false);
  CreateLabel(QStringLiteral("Credential Series:"), value(Chuid::kCredentialSeries), bold, grid, row, false);
  CreateLabel(QStringLiteral("Individual Credential Series:"), value(Chuid::kIndividualCredentialIssue), bold, grid,
              row, false);
  CreateLabel(QStringLiteral("Person Identifier:"), value(Chuid::kPersonIdentifier), bold, grid, row, false);
  CreateLabel(QStringLiteral("DUNS:"), value(Chuid::kDuns), bold, grid, row, false);
  CreateLabel(QStringLiteral("Global Unique Identifier:"), value(Chuid::kGuid), bold, grid, row, false);
  // The stored text must be a real date in year, month, day order: "20301231" gives 31 December
  // 2030, while "20091331" has month 13, gives an invalid QDate and leaves the row out.
  const QDate expiration = QDate::fromString(value(Chuid::kExpirationDate), QStringLiteral("yyyyMMdd"));
  if (expiration.isValid())
    CreateLabel(QStringLiteral("Card Expiration Date:"), QLocale().toString(expiration, QStringLiteral("MMMM dd, yyyy")),
                bold, grid, row, false);
  CreateLabel(QStringLiteral("Organizational Category:"), value(Chuid::kOrganizationalCategory), bold, grid, row,
              false);
  CreateLabel(QStringLiteral("Organization"),
              WithSecond(value(Chuid::kOrganizationalIdentifier), value(Chuid::kOrganizationIdentifier)), bold, grid,
              row, false);
  CreateLabel(QStringLiteral("Person/Association Category:"), value(Chuid::kAssociationCategory), bold, grid, row,
              false);
  // The spacer occupies a row of its own; the increment puts the signature line below it rather
  // than on top of it.
  grid->addItem(new QSpacerItem(20, 20), row++, 0);
  // Every status other than kSignatureValid is shown as invalid, including that of an unsigned
  // CHUID.
  const bool valid = chuid.GetSignatureStatus() == kSignatureValid;
  CreateSignatureIcon(valid,
                      valid ? QStringLiteral("CHUID: the digital signature is Valid")
                            : QStringLiteral("CHUID: the digital signature is Invalid"),
                      bold, grid, row);
  grid->setRowStretch(row, 20);
  box->addLayout(grid);
  box->addSpacing(20);
  addPlainTab(page, LoadString(QStringLiteral("PIV Cardholder Identification")));
}

void QTabPersonalInfo::AddPivCardHolderInfoView(const TLCard& card) {
  // A fingerprint object may exist without holding data, so both the pointer and IsPresent() are
  // checked.
  const bool fingerprints = card.fingerprints && card.fingerprints->IsPresent();
  if (!card.printedInformation && !fingerprints && !card.facialImage) return;
  auto* page = new QWidget;
  auto* box = new QHBoxLayout(page);
  box->addSpacing(20);
  // Set only after a successful decode. It gates the facial signature row, so no verdict is shown
  // for a picture the user cannot see.
  bool photoShown = false;
  if (card.facialImage && !card.facialImage->GetImage().isEmpty()) {
    // The label is made before decoding, so it exists without a pixmap when the image data is
    // refused.
    auto* photo = new QLabel(page);
    photo->setObjectName(QStringLiteral("photo"));
    box->addWidget(photo, 0, Qt::AlignTop);
    box->addSpacing(10);
    const QImage image = TLDecodeFacialPhoto(card.facialImage->GetImage(), card.facialImage->GetImageDataType());
    if (!image.isNull()) {
      // The bounds never exceed the image's own size, so a small photo is not enlarged. A 900 x
      // 300 image gets bounds of 300 x 300, and keeping the aspect ratio makes it 300 x 100; a 200
      // x 100 image stays as it is.
      const QSize bounds(qMin(image.width(), 300), qMin(image.height(), 400));
      photo->setPixmap(QPixmap::fromImage(image).scaled(bounds, Qt::KeepAspectRatio, Qt::FastTransformation));
      photoShown = true;
    }
  }
  if (card.printedInformation || fingerprints || photoShown) {
    QGridLayout* grid = NewGrid();
    const QFont bold = BoldFont(this);
    int row = 0;
    if (card.printedInformation) {
      const TLPIVPrintedInformation& printed = *card.printedInformation;
      const struct {
        const char* caption;
        int index;
      } rows[] = {{"Name", TLPIVPrintedInformation::kName},
                  {"Employee Affiliation 1", TLPIVPrintedInformation::kAffiliation1},
                  {"Employee Affiliation 2", TLPIVPrintedInformation::kAffiliation2}};
      // Empty codes are skipped here, caption included, so passing true to CreateLabel makes no
      // difference to which rows appear.
      for (const auto& r : rows)
        if (!printed.GetCode(r.index).isEmpty())
          CreateLabel(QString::fromLatin1(r.caption), printed.GetCode(r.index), bold, grid, row, true);
      grid->addItem(new QSpacerItem(20, 20), row++, 0);
    }
    if (fingerprints) {
      const bool valid = card.fingerprints->GetSignatureStatus() == kSignatureValid;
      CreateSignatureIcon(valid,
                          valid ? QStringLiteral("Fingerprints: the digital signature is Valid")
                                : QStringLiteral("Fingerprints: the digital signature is Invalid"),
                          bold, grid, row);
    }
    if (photoShown) {
      const bool valid = card.facialImage->GetSignatureStatus() == kSignatureValid;
      CreateSignatureIcon(valid,
                          valid ? QStringLiteral("Facial Image: the digital signature is Valid")
                                : QStringLiteral("Facial Image: the digital signature is Invalid"),
                          bold, grid, row);
    }
    grid->setRowStretch(row, 20);
    box->addLayout(grid);
  }
  box->addSpacing(20);
  addPlainTab(page, LoadString(QStringLiteral("PIV Cardholder Info")));
}

// The tab widget is created as a child of this view, so Qt deletes it with the view and tabs()
// stays valid for the view's lifetime.
QPersonalInfoView::QPersonalInfoView(QWidget* parent) : QWidget(parent), tabs_(new QTabPersonalInfo(this)) {
  auto* box = new QVBoxLayout(this);
  box->addLayout(TLViewTitle(this, QStringLiteral(":/images/personal_info.png"), QStringLiteral("My Personal Info")));
  box->addWidget(tabs_);
}

void QPersonalInfoView::UpdateView(const TLCard& card) { tabs_->UpdateView(card); }
