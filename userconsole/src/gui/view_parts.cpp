/*
 * Builds the label, row and layout pieces that the views assemble; each call makes new Qt objects
 * or restyles a widget passed in. Titles and captions go through LoadString before TLPlainLabel,
 * while values reach it as given. No state is kept between calls: a grid's row counter belongs to
 * the caller.
 */
#include "view_parts.h"

#include <QFont>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QPixmap>
#include <QVBoxLayout>
#include <QWidget>

#include "load_string.h"

QLabel* TLPlainLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(parent);
  // The default, AutoText, would render a value that looks like HTML as rich text.
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  return label;
}

QHBoxLayout* TLViewTitle(QWidget* parent, const QString& icon, const QString& title) {
  auto* row = new QHBoxLayout;
  auto* picture = new QLabel(parent);
  // scaled() ignores the aspect ratio by default, so a 60 x 30 icon is squeezed.
  picture->setPixmap(QPixmap(icon).scaled(30, 30));
  auto* text = TLPlainLabel(LoadString(title), parent);
  QFont bold = text->font();
  bold.setWeight(QFont::Bold);
  text->setFont(bold);
  row->addWidget(picture, 0, Qt::AlignLeft);
  row->addWidget(text, 0, Qt::AlignLeft);
  row->addStretch();
  return row;
}

QLabel* TLAddCaptionRow(QGridLayout* grid, int& row, const QFont& bold, const QString& caption, const QString& value) {
  auto* captionLabel = TLPlainLabel(LoadString(caption));
  captionLabel->setFont(bold);
  auto* valueLabel = TLPlainLabel(value);
  valueLabel->setFrameStyle(QFrame::Box | QFrame::Plain);
  valueLabel->setLineWidth(1);
  grid->addWidget(captionLabel, row, 0, Qt::AlignLeft);
  grid->addWidget(valueLabel, row, 1, Qt::AlignLeft);
  // Changes the caller's variable: starting from 0, two calls fill rows 0 and 1 and leave 2.
  ++row;
  return valueLabel;
}

void TLWhiteBackground(QWidget* widget) {
  QPalette palette = widget->palette();
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
    palette.setColor(group, widget->backgroundRole(), Qt::white);
  widget->setPalette(palette);
}

QLabel* TLPicture(const QString& resource, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setPixmap(QPixmap(resource));
  return label;
}

QVBoxLayout* TLBannerBox(QWidget* owner) {
  auto* box = new QVBoxLayout(owner);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(0);
  // The owner cannot be resized by hand and follows its content as callers add below the pictures.
  box->setSizeConstraint(QLayout::SetFixedSize);
  box->addWidget(TLPicture(QStringLiteral(":/images/banner.bmp"), owner));
  box->addWidget(TLPicture(QStringLiteral(":/images/gradient.bmp"), owner));
  return box;
}
