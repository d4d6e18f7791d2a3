/*
 * Builds the page on which a new PIN is typed and judged, and a plain page that shows a result
 * text. A change in any of the three PIN fields runs slotPinChanged, which checks the new PIN
 * against the stored policy_, updates the rule icons through SetRule and emits the overall verdict
 * as sigNewPinReady. The surrounding dialog sets the policy with setPinPolicy and collects the
 * PINs with takePins, which leaves the fields empty.
 */
#include "pin_views.h"

#include <openssl/crypto.h>

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QVBoxLayout>

#include "load_string.h"

namespace {

// The text is looked up by LoadString here, so callers pass the plain English string.
QLabel* Caption(const QString& text, QWidget* parent) {
  auto* label = new QLabel(LoadString(text), parent);
  label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  return label;
}

QLineEdit* PinField(QWidget* parent) {
  auto* field = new QLineEdit(parent);
  field->setEchoMode(QLineEdit::Password);
  field->setAlignment(Qt::AlignLeft);
  return field;
}

}  // namespace

QSelPinView::QSelPinView(QWidget* parent) : QWidget(parent) {
  current_ = PinField(this);
  confirm_ = PinField(this);
  new_ = PinField(this);
  rules_ = new QGroupBox(LoadString(QStringLiteral("Your new PIN must satisfy the following conditions:")), this);

  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(0);
  box->addSpacing(10);
  auto* intro = new QHBoxLayout;
  intro->addSpacing(10);
  intro->addWidget(Caption(QStringLiteral("Please type your current PIN and the new PIN you want to use"), this));
  intro->addSpacing(10);
  box->addLayout(intro);
  box->addSpacing(20);

  auto* grid = new QGridLayout;
  // Captions stand in column 1 and fields in column 3 of rows 0, 2 and 4. The other columns and
  // the odd rows are spacing, and column 4 takes up the spare width.
  grid->setColumnMinimumWidth(0, 10);
  grid->setColumnMinimumWidth(2, 10);
  grid->setColumnStretch(4, 20);
  grid->addWidget(Caption(QStringLiteral("Enter your PIN:"), this), 0, 1);
  grid->addWidget(current_, 0, 3);
  grid->addItem(new QSpacerItem(2, 2), 1, 1);
  grid->addWidget(Caption(QStringLiteral("Enter New PIN:"), this), 2, 1);
  grid->addWidget(new_, 2, 3);
  grid->addItem(new QSpacerItem(2, 2), 3, 1);
  grid->addWidget(Caption(QStringLiteral("Confirm New PIN:"), this), 4, 1);
  grid->addWidget(confirm_, 4, 3);
  box->addLayout(grid);
  box->addSpacing(20);

  auto* rulesRow = new QHBoxLayout;
  rulesRow->addSpacing(10);
  rulesRow->addWidget(rules_);
  rulesRow->addStretch();
  box->addLayout(rulesRow);
  box->addStretch();

  auto* ruleGrid = new QGridLayout(rules_);
  ruleGrid->setColumnStretch(1, 20);
  // The row number is the Rule value, so the order of the enum is the order on screen, and a new
  // rule needs this bound and the three arrays to grow with it.
  for (int row = 0; row < 5; ++row) {
    icons_[row] = new QLabel(rules_);
    texts_[row] = new QLabel(rules_);
    texts_[row]->setTextFormat(Qt::PlainText);
    ruleGrid->addWidget(icons_[row], row, 0);
    ruleGrid->addWidget(texts_[row], row, 1);
  }

  // Connected after the rule labels exist, because the slot sets their icons.
  for (QLineEdit* field : {current_, confirm_, new_})
    connect(field, &QLineEdit::textChanged, this, &QSelPinView::slotPinChanged);
  setPinPolicy(TLPinPolicy{});
}

void QSelPinView::setPinPolicy(const TLPinPolicy& policy) {
  policy_ = policy;
  if (!policy.enabled) {
    rules_->hide();
    return;
  }
  rules_->show();
  auto row = [this](Rule rule, bool shown, const QString& text) {
    texts_[rule]->setText(text);
    icons_[rule]->setVisible(shown);
    texts_[rule]->setVisible(shown);
  };
  // A limit of -1 means that there is none, so its row is hidden and slotPinChanged skips the
  // comparison.
  row(kMinLength, policy.minLength != -1,
      LoadString(QStringLiteral("Must contains at least %1 characters")).arg(policy.minLength));
  row(kMaxLength, policy.maxLength != -1, LoadString(QStringLiteral("Must not exceed %1 characters")).arg(policy.maxLength));
  row(kDigitsOnly, policy.digitsOnly, LoadString(QStringLiteral("Must contain only digits")));
  row(kConfirmation, true, LoadString(QStringLiteral("Must be correctly confirmed")));
  row(kNotTooSimple, policy.weakCheck, LoadString(QStringLiteral("Must not be too simple (e.g. 1234)")));
}

// Asks isHidden(), not isVisible(), so the answer is right even while the page itself is not on
// screen.
bool QSelPinView::ruleShown(Rule rule) const { return rulesShown() && !texts_[rule]->isHidden(); }
QString QSelPinView::ruleText(Rule rule) const { return texts_[rule]->text(); }
bool QSelPinView::rulesShown() const { return !rules_->isHidden(); }
QString QSelPinView::currentPin() const { return current_->text(); }
QString QSelPinView::newPin() const { return new_->text(); }

void QSelPinView::SetRule(Rule rule, bool met) {
  met_[rule] = met;
  const QPixmap icon(met ? QStringLiteral(":/images/green_ok.png") : QStringLiteral(":/images/red_nok.png"));
  icons_[rule]->setPixmap(icon.scaled(10, 10));
}

// The argument is ignored because three fields share this slot; the new PIN and its confirmation
// are read afresh each time.
void QSelPinView::slotPinChanged(const QString&) {
  const QString pin = new_->text();
  // Starts as the result of the comparison with the confirmation; the rules below can only take it
  // back to false.
  bool ready = pin == confirm_->text();
  SetRule(kConfirmation, ready);
  if (policy_.minLength == -1 || pin.size() >= policy_.minLength) {
    SetRule(kMinLength, true);
    const bool short_enough = policy_.maxLength == -1 || pin.size() <= policy_.maxLength;
    SetRule(kMaxLength, short_enough);
    if (!short_enough) ready = false;
  } else {
    SetRule(kMinLength, false);
    // A PIN that is too short cannot also be too long. With limits 4 and 8, three characters fail
    // the minimum and meet the maximum, while nine do the reverse.
    SetRule(kMaxLength, true);
    ready = false;
  }
  if (policy_.digitsOnly) {
    const bool alpha = IsAlphaPinWeak(pin);
    SetRule(kDigitsOnly, !alpha);
    if (alpha) ready = false;
  }
  if (policy_.weakCheck) {
    const bool weak = IsPinWeak(pin);
    SetRule(kNotTooSimple, !weak);
    if (weak) ready = false;
  }
  emit sigNewPinReady(ready);
}

void QSelPinView::clearPINs() {
  // setText, not clear(): clear() keeps the old text in the undo history.
  for (QLineEdit* field : {new_, confirm_, current_}) field->setText(QString());
}

void QSelPinView::takePins(QString& current, QString& next) {
  // Whatever the caller's strings held is wiped before they are overwritten.
  TLWipePin(current);
  TLWipePin(next);
  current = current_->text();
  next = new_->text();
  QString confirmation = confirm_->text();
  clearPINs();
  // Wiped after clearPINs(), since until then the field may share the same buffer with this copy.
  TLWipePin(confirmation);
}

QString TLTakeFieldText(QLineEdit* field) {
  QString text = field->text();
  field->setText(QString());
  return text;
}

void QSelPinView::showEvent(QShowEvent* event) {
  // A page that is shown again starts empty, without PINs from an earlier use.
  clearPINs();
  QWidget::showEvent(event);
}

bool QSelPinView::IsPinWeak(const QString& pin) {
  // Two characters have a single step, which would always match itself; this also keeps code(0)
  // and code(1) within the text.
  if (pin.size() <= 2) return true;
  QByteArray codes = pin.toLatin1();  // characters outside Latin-1 become '?'
  const auto code = [&codes](qsizetype i) { return static_cast<uint8_t>(codes[i]); };
  const uint8_t step = static_cast<uint8_t>(code(1) - code(0));
  bool weak = true;
  // Stops at the first step that differs. "1234" has steps 1, 1, 1 and "1111" has 0, 0, 0, so both
  // are weak; "9876" steps down by one, which is 255 in eight bits, and is weak too. "1243" has 1,
  // 2 and passes.
  for (qsizetype i = 2; i < codes.size() && weak; ++i) weak = static_cast<uint8_t>(code(i) - code(i - 1)) == step;
  // The Latin-1 copy is a buffer of its own that wiping the PIN string would not reach.
  OPENSSL_cleanse(codes.data(), static_cast<size_t>(codes.size()));
  return weak;
}

bool QSelPinView::IsAlphaPinWeak(const QString& pin) {
  // Decimal digits of other scripts pass as well, since the Unicode category is tested. An empty
  // text gives false, so it meets the digits rule.
  for (QChar c : pin)
    if (c.category() != QChar::Number_DecimalDigit) return true;
  return false;
}

QStatusPinView::QStatusPinView(QWidget* parent) : QWidget(parent), label_(new QLabel(this)) {
  // Plain text keeps characters such as < in a status from being read as markup.
  label_->setTextFormat(Qt::PlainText);
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(20, 20, 20, 20);
  box->setSpacing(20);
  box->addWidget(label_);
}

void QStatusPinView::setStatus(const QString& text) { label_->setText(text); }
QString QStatusPinView::status() const { return label_->text(); }
