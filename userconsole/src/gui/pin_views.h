// The pages the PIN change dialogs share: the PIN page with its five rule
// rows, and the outcome page.
#pragma once

#include <QString>
#include <QWidget>
#include <array>

#include "card.h"
#include "secret_text.h"  // TLWipePin

class QGroupBox;
class QLabel;
class QLineEdit;

class QSelPinView : public QWidget {
  Q_OBJECT
 public:
  enum Rule { kMinLength = 0, kMaxLength = 1, kDigitsOnly = 2, kConfirmation = 3, kNotTooSimple = 4 };

  explicit QSelPinView(QWidget* parent = nullptr);

  // Copies the policy and shows the rule rows it asks for; a disabled policy
  // hides the rules box.
  void setPinPolicy(const TLPinPolicy& policy);
  // Empties the new PIN, the confirmation and the current PIN (with their
  // undo history).
  void clearPINs();
  // Moves the current and the new PIN out of the page: the fields are
  // emptied and the confirmation's copy wiped, so the caller holds the only
  // copies (to wipe with TLWipePin).
  void takePins(QString& current, QString& next);

  QString currentPin() const;
  QString newPin() const;

  // Weak: at most two characters, or every step between neighbouring
  // Latin-1 codes (modulo 256) equal to the first.
  static bool IsPinWeak(const QString& pin);
  // True as soon as one character is not a decimal digit.
  static bool IsAlphaPinWeak(const QString& pin);

  // What the rule rows show (for tests and the dialogs).
  bool ruleMet(Rule rule) const { return met_[rule]; }
  bool ruleShown(Rule rule) const;
  QString ruleText(Rule rule) const;
  bool rulesShown() const;
  QLineEdit* currentField() const { return current_; }
  QLineEdit* newField() const { return new_; }
  QLineEdit* confirmField() const { return confirm_; }

 signals:
  void sigNewPinReady(bool ready);

 public slots:
  void slotPinChanged(const QString& unused);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void SetRule(Rule rule, bool met);

  QLineEdit* current_;
  QLineEdit* confirm_;
  QLineEdit* new_;
  QGroupBox* rules_;
  std::array<QLabel*, 5> icons_{};
  std::array<QLabel*, 5> texts_{};
  std::array<bool, 5> met_{};
  TLPinPolicy policy_;
};


// The field's text, moved out: the field is emptied with its undo history,
// so the answer is the text's only copy.
QString TLTakeFieldText(QLineEdit* field);

class QStatusPinView : public QWidget {
  Q_OBJECT
 public:
  explicit QStatusPinView(QWidget* parent = nullptr);
  void setStatus(const QString& text);
  QString status() const;

 private:
  QLabel* label_;
};
