// The console's one way to show a message box. Tests replace the sink with
// one that records the request and answers at once, so every dialog path runs
// headless.
#pragma once

#include <QMessageBox>
#include <QString>
#include <functional>

class QWidget;

struct TLMessageRequest {
  QWidget* parent = nullptr;
  QMessageBox::Icon icon = QMessageBox::Critical;
  QString title;
  QString text;
  QMessageBox::StandardButtons buttons = QMessageBox::Ok;
  QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
  QMessageBox::StandardButton escapeButton = QMessageBox::NoButton;
};

using TLMessageBoxSink = std::function<QMessageBox::StandardButton(const TLMessageRequest&)>;

// Shows the request (modally, through the sink when one is set) and answers
// the button chosen.
QMessageBox::StandardButton TLShowMessage(const TLMessageRequest& request);

// The console's error box: critical, "Tolvane Error found", one OK button.
void TLShowError(QWidget* parent, const QString& text);

// Replaces the sink; an empty sink restores the real message box.
void TLSetMessageBoxSink(TLMessageBoxSink sink);

// The texts that more than one window shows.
QString TLLastAttemptText();
QString TLCardLockedText();
