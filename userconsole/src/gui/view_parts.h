// Pieces the console's views share: a title row and the caption rows of
// their grids. Every value label shows its text as plain text.
#pragma once

#include <QString>

class QFont;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QVBoxLayout;
class QWidget;

// A 30 x 30 icon and a bold title, left-aligned, then a stretch.
QHBoxLayout* TLViewTitle(QWidget* parent, const QString& icon, const QString& title);

// A bold caption in column 0 and the value, framed as a plain box, in
// column 1, at `row`, which is advanced. Answers the value label.
QLabel* TLAddCaptionRow(QGridLayout* grid, int& row, const QFont& bold, const QString& caption, const QString& value);

// A label that shows its text literally.
QLabel* TLPlainLabel(const QString& text, QWidget* parent = nullptr);

// The widget's background white in every colour group.
void TLWhiteBackground(QWidget* widget);

// A label showing a compiled-in picture.
QLabel* TLPicture(const QString& resource, QWidget* parent = nullptr);

// The owner's vertical box (no margin or spacing, fixed to its size hint)
// starting with the banner and the gradient.
QVBoxLayout* TLBannerBox(QWidget* owner);
