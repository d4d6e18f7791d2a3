// What the two PIN change dialogs (the wizard and the forced change) share:
// their frame and the outcome of a failed change.
#pragma once

#include "card.h"

class QDialog;
class QPushButton;
class QSelPinView;
class QStackedWidget;
class QStatusPinView;
class QWidget;

struct TLPinChangeFrame {
  QStackedWidget* pages;
  QPushButton* back;
  QPushButton* next;
  QPushButton* third;  // "&Cancel" or "&Finish"
  QSelPinView* pinPage;
  QStatusPinView* statusPage;
};

// Lays the dialog out: white background, fixed size, the picture beside the
// page stack, then the button row (Back, Next, a spacer, the third button).
// The stack holds the dialog's own first page, then a PIN page and an
// outcome page.
TLPinChangeFrame TLBuildPinChangeFrame(QDialog* dialog, QWidget* firstPage);

// The outcome of a failed change by the PIN status read after it: 0, 2 or 3
// authentication failed, 1 locked, anything else a PIN error.
TLChangePinStatus TLChangeStatusOfPin(int pinStatus);

// "Tolvane - PIN Change Tool", with " - <reader>" when a reader is named.
QString TLPinChangeTitle(const QString& readerName);
