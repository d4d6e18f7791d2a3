/*
 * Builds three widgets: two that show only the logo, and one with a title above four caption rows.
 * The card view starts with empty values; UpdateView fills the labels from a card, and the getters
 * read the labels back, so they answer what is shown.
 */
#include "card_views.h"

#include <QBitmap>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QVBoxLayout>

#include "card.h"
#include "load_string.h"
#include "view_parts.h"

namespace {

// The logo with a transparent background, at the bottom right.
void AddLogo(QWidget* view) {
  auto* logo = new QLabel(view);
  QPixmap pixmap(QStringLiteral(":/images/tllogo.bmp"));
  // Qt takes the background colour from a corner and clears it inward from the edges, so enclosed
  // areas of that colour stay opaque. A missing image skips this and leaves the label empty.
  if (!pixmap.isNull()) pixmap.setMask(pixmap.createHeuristicMask());
  logo->setPixmap(pixmap);
  auto* box = new QHBoxLayout(view);
  box->addWidget(logo, 0, Qt::AlignRight | Qt::AlignBottom);
}

}  // namespace

QBlanckView::QBlanckView(QWidget* parent) : QWidget(parent) { AddLogo(this); }
QReaderView::QReaderView(QWidget* parent) : QWidget(parent) { AddLogo(this); }

QCardView::QCardView(QWidget* parent) : QWidget(parent) {
  auto* box = new QVBoxLayout(this);
  box->addLayout(TLViewTitle(this, QStringLiteral(":/images/smart_card_info.png"), QStringLiteral("Smart Card Info")));
  box->addSpacing(20);
  auto* row = new QHBoxLayout;
  row->addSpacing(20);
  auto* grid = new QGridLayout;
  QFont bold = font();
  bold.setWeight(QFont::Bold);
  int line = 0;
  userName_ = TLAddCaptionRow(grid, line, bold, QStringLiteral("User Name :"), QString());
  // Keeps the value column at least 180 pixels wide while the texts are empty or short.
  userName_->setMinimumSize(180, 1);
  manufacturer_ = TLAddCaptionRow(grid, line, bold, QStringLiteral("Manufacturer :"), QString());
  model_ = TLAddCaptionRow(grid, line, bold, QStringLiteral("Model :"), QString());
  serial_ = TLAddCaptionRow(grid, line, bold, QStringLiteral("Serial Number :"), QString());
  grid->setRowStretch(line, 20);
  row->addLayout(grid);
  row->addSpacing(20);
  row->addStretch();
  box->addLayout(row);
}

// The labels keep the texts given here, so a later change to the card shows only after another
// call.
void QCardView::UpdateView(const TLCard& card) {
  userName_->setText(card.userName);
  manufacturer_->setText(card.manufacturer);
  model_->setText(card.model);
  serial_->setText(card.serialNumber);
}

QString QCardView::userName() const { return userName_->text(); }
QString QCardView::manufacturer() const { return manufacturer_->text(); }
QString QCardView::model() const { return model_->text(); }
QString QCardView::serialNumber() const { return serial_->text(); }
