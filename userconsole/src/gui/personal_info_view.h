// "My Personal Info": one tab per CAC demographic applet, then the PIV
// cardholder identification (CHUID) and the PIV cardholder information
// (photo, printed information, signature status of the biometric objects).
// The view reads the objects of a card snapshot once and keeps only the
// texts and the picture it made.
#pragma once

#include <QTabWidget>
#include <QWidget>

class QFont;
class QGridLayout;
class TLCard;

class QTabPersonalInfo : public QTabWidget {
 public:
  explicit QTabPersonalInfo(QWidget* parent = nullptr);
  void UpdateView(const TLCard& card);

  // Tab titles are shown as given ('&' escaped, so no mnemonic is made).
  int addPlainTab(QWidget* page, const QString& title);
  QString plainTabText(int index) const;

 private:
  void AddPivCardHolderIdentificationView(const TLCard& card);
  void AddPivCardHolderInfoView(const TLCard& card);
};

// A caption row of a tab's grid: nothing when the value is empty and `always`
// is false.
void CreateLabel(const QString& caption, const QString& value, const QFont& font, QGridLayout* grid, int& row,
                 bool always);
// A signature row: the valid or invalid icon and the bold text.
void CreateSignatureIcon(bool valid, const QString& text, const QFont& font, QGridLayout* grid, int& row);

class QPersonalInfoView : public QWidget {
  Q_OBJECT
 public:
  explicit QPersonalInfoView(QWidget* parent = nullptr);
  void UpdateView(const TLCard& card);
  QTabPersonalInfo* tabs() const { return tabs_; }

 private:
  QTabPersonalInfo* tabs_;
};
