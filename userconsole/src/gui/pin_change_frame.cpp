/*
 * Builds the widgets shared by the PIN change dialogs and hands them back as a struct of pointers;
 * connecting the buttons and switching pages is left to the caller. Two helpers turn a PIN status
 * into an outcome and make the window title. The widgets are parented to the dialog or its page
 * stack, so the caller does not delete them.
 */
#include "pin_change_frame.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "pin_views.h"
#include "view_parts.h"

TLPinChangeFrame TLBuildPinChangeFrame(QDialog* dialog, QWidget* firstPage) {
  auto* pages = new QStackedWidget(dialog);
  // The values follow the field order of the struct. The three buttons share one type, so swapping
  // them would still compile.
  TLPinChangeFrame frame{pages,
                         new QPushButton(QDialog::tr("< &Back"), dialog),
                         new QPushButton(QDialog::tr("&Next >"), dialog),
                         new QPushButton(QDialog::tr("&Cancel"), dialog),
                         new QSelPinView(pages),
                         new QStatusPinView(pages)};
  // The order of adding fixes the stack indexes: first page 0, PIN page 1, outcome page 2.
  pages->addWidget(firstPage);
  pages->addWidget(frame.pinPage);
  pages->addWidget(frame.statusPage);
  TLWhiteBackground(dialog);
  auto* box = new QVBoxLayout(dialog);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(0);
  box->setSizeConstraint(QLayout::SetFixedSize);
  auto* top = new QHBoxLayout;
  top->addWidget(TLPicture(QStringLiteral(":/images/change_pin_C24.bmp"), dialog));
  top->addWidget(frame.pages);
  top->addStretch();
  box->addLayout(top);
  box->addSpacing(10);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(frame.back);
  buttons->addWidget(frame.next);
  buttons->addSpacing(10);
  buttons->addWidget(frame.third);
  box->addLayout(buttons);
  box->addSpacing(20);
  return frame;
}

TLChangePinStatus TLChangeStatusOfPin(int pinStatus) {
  switch (pinStatus) {
    case kPinNotInitialized:
    case kPinLoginNeeded:
    // Even a verified PIN counts as failed authentication here, because the function is asked only
    // after a change has failed.
    case kPinVerified: return kPinChangeAuthFailed;
    case kPinLocked: return kPinChangeCardLocked;
    default: return kPinChangeOtherError;
  }
}

QString TLPinChangeTitle(const QString& readerName) {
  const QString title = QStringLiteral("Tolvane - PIN Change Tool");
  return readerName.isEmpty() ? title : title + QStringLiteral(" - ") + readerName;
}
