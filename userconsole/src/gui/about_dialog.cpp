/*
 * Builds the whole dialog in its constructor: a grid with the product text and logo in the upper
 * row, the read-only system text and the OK button below. The system description is read once,
 * while the dialog is built, by a static method that also works without a dialog. systemText
 * answers from the widget, so it gives what is on screen.
 */
#include "about_dialog.h"

#include <QAction>
#include <QGridLayout>
#include <QLabel>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "load_string.h"
#include "tl/system_info.h"
#include "view_parts.h"

QString AboutDlg::SystemDescriptionText() {
  const tl::session::SystemDescription system = tl::session::ReadSystemDescription();
  // One arg call with all the texts fills the places in a single pass, so a "%1" inside a system
  // name is not replaced in turn.
  return QStringLiteral("-- Mac OS Version --\nPlatform Info = %1\nVersion = %2 %3\nBuild Number = %4")
      .arg(QString::fromStdString(system.name), QString::fromStdString(system.version), QStringLiteral("(Intel)"),
           QString::fromStdString(system.kernelRelease));
}

AboutDlg::AboutDlg(QWidget* parent)
    : QDialog(parent, Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint) {
  setWindowTitle(LoadString(QStringLiteral("About Tolvane User Console")));
  TLWhiteBackground(this);

  auto* box = TLBannerBox(this);
  box->addSpacing(10);

  auto* grid = new QGridLayout;
  // Columns 0 and 3 are empty margins; column 1 takes the spare width.
  grid->setColumnMinimumWidth(0, 10);
  grid->setColumnMinimumWidth(3, 10);
  grid->setColumnStretch(1, 20);
  auto* product = new QLabel(this);
  product->setTextFormat(Qt::PlainText);
  product->setText(LoadString(QStringLiteral(
      "Tolvane 3.0\nBuild 3.0.0.16\nSmart card middleware for your desktop\n\nInformation about your system :")));
  QFont small = product->font();
  small.setPointSize(10);
  product->setFont(small);
  grid->addWidget(product, 0, 1, Qt::AlignLeft);
  auto* logo = new QLabel(this);
  logo->setPixmap(QPixmap(QStringLiteral(":/images/Tolvane.png")).scaled(30, 30));
  grid->addWidget(logo, 0, 2, Qt::AlignHCenter);

  system_ = new QPlainTextEdit(this);
  system_->setReadOnly(true);
  system_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  system_->setFrameStyle(QFrame::Box | QFrame::Sunken);
  system_->setLineWidth(0);
  system_->setMidLineWidth(1);
  // Set as plain text, so markup in a system name is shown literally.
  system_->setPlainText(SystemDescriptionText());
  grid->addWidget(system_, 1, 1);

  auto* buttons = new QVBoxLayout;
  buttons->addSpacing(10);
  auto* ok = new QPushButton(LoadString(QStringLiteral("&OK")), this);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  buttons->addWidget(ok);
  // The stretch keeps OK at the top of its cell.
  buttons->addStretch();
  grid->addLayout(buttons, 1, 2);
  box->addLayout(grid);
  box->addSpacing(10);

  auto* close = new QAction(this);
  close->setShortcut(QKeySequence(QStringLiteral("Ctrl+W")));
  connect(close, &QAction::triggered, this, &QDialog::close);
  // The shortcut works only once its action belongs to a widget; no menu or button holds this one.
  addAction(close);
}

QString AboutDlg::systemText() const { return system_->toPlainText(); }
