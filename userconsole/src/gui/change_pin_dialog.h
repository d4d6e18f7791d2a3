// The PIN change wizard: choose the reader, type the current and the new PIN
// while the rules light up, read the outcome. The change runs on the
// reader's worker (ChangePinTask), which answers with event 1009.
#pragma once

#include <QDialog>
#include <QString>
#include <QWidget>

#include "card.h"
#include "events.h"

class QComboBox;
class QPushButton;
class QReader;
class QSelPinView;
class QStackedWidget;
class QStatusPinView;

// The reader page: the readers whose card can be handled.
class QSelReaderView : public QWidget {
  Q_OBJECT
 public:
  explicit QSelReaderView(QWidget* parent = nullptr);

  // Lists, in the reader list's order, every reader whose card is usable.
  void refreshCombo();
  // Selects the entry of exactly that name; no match changes nothing.
  void setReaderName(const QString& name);
  QString getReaderName() const;
  QComboBox* combo() const { return combo_; }

 signals:
  void sigCurrentReaderChanged(const QString& name);

 public slots:
  void slotCurrentReaderChanged(const QString& name);

 protected:
  // An empty list says so, so that Next goes off.
  void showEvent(QShowEvent* event) override;

 private:
  QComboBox* combo_;
};

class QChangePinDialog : public QDialog {
  Q_OBJECT
 public:
  enum State : unsigned { kChooseReader = 0, kEnterPins = 1, kOutcome = 2, kSubmitted = 3 };

  // Starts on the PIN page when a reader is named, else on the reader page.
  QChangePinDialog(const QString& readerName, QWidget* parent = nullptr, Qt::WindowFlags flags = {});
  ~QChangePinDialog() override;

  void setState(unsigned state);
  // The status, then the outcome page.
  void setStatus(TLChangePinStatus status);
  // The first reader of that name, card or no card; none when there is none.
  QReader* getReader() const;
  // From the submission until the change's result (1009) arrived, whatever
  // the page meanwhile: the task posts its result to this dialog, which
  // must not be deleted before.
  bool isBusy() const { return busy_; }

  unsigned state() const { return state_; }
  TLChangePinStatus status() const { return status_; }
  QString readerName() const { return readerName_; }
  QSelReaderView* readerPage() const { return readerPage_; }
  QSelPinView* pinPage() const { return pinPage_; }
  QStatusPinView* statusPage() const { return statusPage_; }
  QPushButton* backButton() const { return back_; }
  QPushButton* nextButton() const { return next_; }
  QPushButton* thirdButton() const { return third_; }

 public slots:
  void next();
  void back();
  // Hides the wizard with empty PIN fields.
  void reject() override;
  void slotNewPinReady(bool ready);
  void slotNewDevice(QReader* reader, TLInfoType type);
  void slotDeviceRemoved(QReader* reader);
  void slotCurrentReaderChanged(const QString& name);

 protected:
  bool event(QEvent* event) override;

 private:
  void EnterPins();
  void ShowOutcome();
  void Submit();
  void PinChanged(const CTLEvent& event);

  QStackedWidget* pages_;
  QPushButton* back_;
  QPushButton* next_;
  QPushButton* third_;
  QSelReaderView* readerPage_;
  QSelPinView* pinPage_;
  QStatusPinView* statusPage_;
  unsigned state_ = kChooseReader;
  QString readerName_;
  TLChangePinStatus status_ = kPinChangeAuthFailed;
  bool busy_ = false;
};
