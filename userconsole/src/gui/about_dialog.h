// The console's About box: product and build lines and what the system it
// runs on says about itself.
#pragma once

#include <QDialog>

class QPlainTextEdit;

class AboutDlg : public QDialog {
  Q_OBJECT
 public:
  explicit AboutDlg(QWidget* parent = nullptr);

  // The system description shown in the box.
  static QString SystemDescriptionText();
  QString systemText() const;

 private:
  QPlainTextEdit* system_;
};
