// The forced PIN change: when the card demands a new PIN after the login,
// the login's worker runs showDialog, which tells the user, shows this
// dialog modally and changes the PIN on the worker's own session, as often
// as the user retries. The worker asks through the dialog's TLGUITrap
// (events 1014 and 1015); the GUI thread answers.
#pragma once

#include <QDialog>
#include <QMutex>
#include <QString>
#include <QWidget>
#include <atomic>

#include "card.h"
#include "gui_trap.h"

class CTLEventParam;
class QProgressBar;
class QPushButton;
class QReader;
class QSelPinView;
class QStackedWidget;
class QStatusPinView;
class QTimer;
class TLCardManagement;

// The busy page: a bar that fills while a card task runs.
class QInitView : public QWidget {
  Q_OBJECT
 public:
  explicit QInitView(QWidget* parent = nullptr);
  QProgressBar* bar() const { return bar_; }
  QTimer* timer() const { return timer_; }

 public slots:
  // Every 50 ms while shown: one step more (up to full) while a card task
  // runs, else empty.
  void timerDone();

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  QProgressBar* bar_;
  QTimer* timer_;
};

class QChangePinDlgStandAlone : public QDialog {
  Q_OBJECT
 public:
  enum State : unsigned { kInitial = 0, kEnterPins = 1, kOutcome = 2, kSubmitted = 3 };

  QChangePinDlgStandAlone(const QString& readerName, QWidget* parent, Qt::WindowFlags flags);
  ~QChangePinDlgStandAlone() override;

  // Worker thread, on its open session: 0 when the PIN was changed, -18000
  // when the user gave up or the change failed for good.
  int showDialog(TLCardManagement& session, bool forced);
  // Worker thread: posts the event to this dialog and waits for the answer.
  int sendEvent(int type, qintptr param);

  // The first reader of that name with a card present; none otherwise.
  QReader* getReader() const;
  void setState(unsigned state);
  // The status, then the outcome page.
  void setStatus(TLChangePinStatus status);

  unsigned state() const { return state_; }
  TLChangePinStatus status() const { return status_; }
  int triesLeft() const { return triesLeft_; }
  QSelPinView* pinPage() const { return pinPage_; }
  QStatusPinView* statusPage() const { return statusPage_; }
  QInitView* initPage() const { return initPage_; }
  QPushButton* backButton() const { return back_; }
  QPushButton* nextButton() const { return next_; }
  QPushButton* thirdButton() const { return third_; }
  // True while submitted PINs wait for the worker (tests).
  bool holdsPins();
  // True while its modal run (event 1015) is on the stack: delete it later.
  bool isRunning() const { return running_; }

 public slots:
  void next();
  void back();
  // The third button: closes the dialog and answers the worker (0 after
  // success, else -18000); the worker's later requests get that answer at
  // once.
  void cancel();
  void slotNewPinReady(bool ready);
  void slotNewCardInfoLight(int result);
  void slotReaderRemoved(QReader* reader);
  void slotCardRemoved(QReader* reader);
  // Neither Escape nor the window system closes this dialog.
  void accept() override {}
  void reject() override {}

 protected:
  bool event(QEvent* event) override;

 private:
  void EnterPins();
  void ShowOutcome();
  void Submit();
  void Demanded(const CTLEventParam& event);
  void Outcome(const CTLEventParam& event);
  void Answer(int answer);
  void TakePins(QString& current, QString& next);
  void WipePins();

  std::atomic<int> triesLeft_{100};  // written by the worker after a failed change
  QStackedWidget* pages_;
  QPushButton* back_;
  QPushButton* next_;
  QPushButton* third_;
  QSelPinView* pinPage_;
  QInitView* initPage_;
  QStatusPinView* statusPage_;
  unsigned state_ = kInitial;
  QMutex pinsMutex_;  // the worker takes the PINs, the GUI sets and wipes them
  QString currentPin_;
  QString newPin_;
  QString readerName_;
  TLChangePinStatus status_ = kPinChangeAuthFailed;
  // The PIN status the worker read after a failed change, -1 for none.
  std::atomic<int> recordedPinStatus_{-1};
  TLGUITrap trap_;
  quint64 pending_ = 0;  // the worker's request the user's choice answers
  bool running_ = false;
};
