/*
 * Sends each message request through one function, to a replaceable sink when one is set and
 * otherwise to a real modal QMessageBox. The sink is shared state, so replacing it affects each
 * later request until it is replaced again.
 */
#include "message_box.h"

namespace {

TLMessageBoxSink& Sink() {
  static TLMessageBoxSink sink;
  return sink;
}

}  // namespace

QMessageBox::StandardButton TLShowMessage(const TLMessageRequest& request) {
  if (Sink()) return Sink()(request);
  QMessageBox box(request.icon, request.title, request.text, request.buttons, request.parent);
  // Plain text keeps markup in the request literal; the default format lets Qt guess and render it
  // as rich text.
  box.setTextFormat(Qt::PlainText);
  // NoButton leaves the choice of default and escape button to Qt.
  if (request.defaultButton != QMessageBox::NoButton) box.setDefaultButton(request.defaultButton);
  if (request.escapeButton != QMessageBox::NoButton) box.setEscapeButton(request.escapeButton);
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

void TLShowError(QWidget* parent, const QString& text) {
  TLMessageRequest request;
  request.parent = parent;
  request.title = QStringLiteral("Tolvane Error found");
  request.text = text;
  TLShowMessage(request);
}

void TLSetMessageBoxSink(TLMessageBoxSink sink) { Sink() = std::move(sink); }

QString TLLastAttemptText() {
  return QStringLiteral(
      "LAST ATTEMPT before the card will lock.\n Once the card is locked, you cannot use it\nuntil unlocked with the "
      "help\nof your Customer Service organization.\nNote that on some smart cards, this may include losing the "
      "content of your card.\n\n");
}

QString TLCardLockedText() {
  return QStringLiteral("The maximum number of tries was exhausted:\nthe smart card is locked.\n\n");
}
