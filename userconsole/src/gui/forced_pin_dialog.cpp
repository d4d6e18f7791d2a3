/*
 * Runs a PIN change between two threads: a worker that uses the card session and the GUI thread
 * that asks the user. The worker, in showDialog, posts a request and waits in sendEvent until the
 * GUI calls Answer. Submit stores the PINs and answers 0; the worker takes them, tries the change
 * and posts the outcome, which the next submission or cancel answers. The PINs are shared under
 * pinsMutex_, the tries and the PIN status as atomics written before the outcome is posted.
 */
#include "forced_pin_dialog.h"

#include <QMutexLocker>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "application.h"
#include "card_management.h"
#include "load_string.h"
#include "message_box.h"
#include "pin_change_frame.h"
#include "pin_views.h"
#include "reader.h"
#include "thread_pool.h"

namespace {

constexpr int kCancelled = -18000;

// The outcome page by status; Next is hidden in every case, Back shown only
// for another try.
struct OutcomeRow {
  TLChangePinStatus status;
  const char* text;
  const char* third;
};

// ShowOutcome searches this by status. A status without a row would leave the text and the third
// button's label of the previous outcome standing.
constexpr OutcomeRow kOutcomes[] = {
    {kPinChanged, "Your smart card PIN has been changed successfully.\n\nTo close this wizard, click Finish.",
     "&Finish"},
    {kPinChangeAuthFailed, "The PIN authentication failed.\n\nTo proceed another try, click Back", "&Cancel"},
    {kPinChangeNoCard,
     "Tolvane detected there is no smart card inserted in\nthis smart card reader. Please insert a smart card\n"
     "before proceeding",
     "&Cancel"},
    {kPinChangeCardLocked, "Tolvane detected the card is locked", "&Cancel"},
    {kPinChangeOtherError, "PIN error", "&Cancel"},
};

}  // namespace

QInitView::QInitView(QWidget* parent) : QWidget(parent), bar_(new QProgressBar(this)), timer_(new QTimer(this)) {
  bar_->setRange(0, 10);
  bar_->setValue(-1);
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(20, 20, 20, 20);
  box->setSpacing(20);
  box->addWidget(bar_);
  connect(timer_, &QTimer::timeout, this, &QInitView::timerDone);
}

void QInitView::showEvent(QShowEvent* event) {
  timer_->start(50);
  QWidget::showEvent(event);
}

void QInitView::hideEvent(QHideEvent* event) {
  timer_->stop();
  bar_->reset();
  QWidget::hideEvent(event);
}

// A reset bar has the value -1, so the first tick of a running task gives 0 and the eleventh,
// after about 550 ms, the full 10. Later ticks stay there.
void QInitView::timerDone() {
  if (g_Semaphore.available() > 0) {
    bar_->setValue(qMin(bar_->value() + 1, bar_->maximum()));
  } else {
    bar_->reset();
  }
}

QChangePinDlgStandAlone::QChangePinDlgStandAlone(const QString& readerName, QWidget* parent, Qt::WindowFlags flags)
    : QDialog(parent, flags), readerName_(readerName) {
  initPage_ = new QInitView;
  const TLPinChangeFrame frame = TLBuildPinChangeFrame(this, initPage_);
  pages_ = frame.pages;
  back_ = frame.back;
  next_ = frame.next;
  third_ = frame.third;
  pinPage_ = frame.pinPage;
  statusPage_ = frame.statusPage;
  connect(back_, &QPushButton::clicked, this, &QChangePinDlgStandAlone::back);
  connect(next_, &QPushButton::clicked, this, &QChangePinDlgStandAlone::next);
  connect(third_, &QPushButton::clicked, this, &QChangePinDlgStandAlone::cancel);

  connect(pinPage_, &QSelPinView::sigNewPinReady, this, &QChangePinDlgStandAlone::slotNewPinReady);
  if (g_Application != nullptr) {
    connect(g_Application, &TLApplication::sigNewCardInfoLight, this, &QChangePinDlgStandAlone::slotNewCardInfoLight);
    connect(g_Application, &TLApplication::sigReaderRemoved, this, &QChangePinDlgStandAlone::slotReaderRemoved);
    connect(g_Application, &TLApplication::sigCardRemoved, this, &QChangePinDlgStandAlone::slotCardRemoved);
  }
  // Any count but 1 keeps the last-attempt box away until the worker has stored a real one.
  triesLeft_ = 100;
  setState(kInitial);
  setWindowTitle(TLPinChangeTitle(readerName_));
}

QChangePinDlgStandAlone::~QChangePinDlgStandAlone() {
  pinPage_->clearPINs();
  WipePins();
}

int QChangePinDlgStandAlone::sendEvent(int type, qintptr param) {
  return TLApplication::sendEventToGUI(trap_, this, new CTLEventParam(type, param));
}

int QChangePinDlgStandAlone::showDialog(TLCardManagement& session, bool) {
  if (sendEvent(kEventChangeDemanded, 0) != 0) return kCancelled;
  for (;;) {
    TLChangePinStatus outcome = kPinChangeNoCard;
    // Cleared on each pass: if Connect fails, Outcome must not write the status of an earlier
    // attempt to the reader.
    recordedPinStatus_ = -1;
    if (session.Connect() == 0) {
      QString current, next;
      TakePins(current, next);
      const int rc = session.ChangePIN(current, next);
      TLWipePin(current);
      TLWipePin(next);
      if (rc == 0) {
        (void)sendEvent(kEventChangeOutcome, kPinChanged);
        // The answer to the success page is ignored, because the PIN is already changed however
        // the dialog closes.
        return 0;
      }
      int tries = triesLeft_;
      const int pinStatus = session.PinStatusAfterFailure(rc, &tries);
      triesLeft_ = tries;
      recordedPinStatus_ = pinStatus;
      outcome = TLChangeStatusOfPin(pinStatus);
    }
    // Any other answer means new PINs were submitted, so the loop connects again and takes them.
    // After a missing card that happens once slotNewCardInfoLight has brought back the PIN page.
    if (sendEvent(kEventChangeOutcome, outcome) == kCancelled) return kCancelled;
  }
}

// Moves the PINs out and leaves the members empty, so each submission is used once and holdsPins()
// turns false.
void QChangePinDlgStandAlone::TakePins(QString& current, QString& next) {
  QMutexLocker lock(&pinsMutex_);
  current = std::exchange(currentPin_, QString());
  next = std::exchange(newPin_, QString());
}

void QChangePinDlgStandAlone::WipePins() {
  QMutexLocker lock(&pinsMutex_);
  TLWipePin(currentPin_);
  TLWipePin(newPin_);
}

bool QChangePinDlgStandAlone::holdsPins() {
  QMutexLocker lock(&pinsMutex_);
  return !currentPin_.isEmpty() || !newPin_.isEmpty();
}

QReader* QChangePinDlgStandAlone::getReader() const {
  for (QReader* reader : TLApplication::PtrReaderList) {
    if (reader->cardPresent && reader->name == readerName_) return reader;
  }
  return nullptr;
}

void QChangePinDlgStandAlone::setStatus(TLChangePinStatus status) {
  status_ = status;
  setState(kOutcome);
}

void QChangePinDlgStandAlone::setState(unsigned state) {
  // Set before the page work, so that a sigNewPinReady sent during it is judged by the new state:
  // heeded on the PIN page, ignored on the others.
  state_ = state;
  switch (state) {
    case kInitial:
      back_->hide();
      next_->hide();
      third_->hide();
      pages_->setCurrentWidget(initPage_);
      break;
    case kEnterPins: EnterPins(); break;
    case kOutcome: ShowOutcome(); break;
    case kSubmitted: Submit(); break;
    default: break;
  }
}

void QChangePinDlgStandAlone::EnterPins() {
  setWindowTitle(TLPinChangeTitle(readerName_));
  third_->hide();
  third_->setEnabled(true);
  third_->setText(tr("&Cancel"));
  next_->setEnabled(false);
  next_->show();
  back_->hide();
  QReader* reader = getReader();
  // Without a card there is no policy to apply, so the current page stays, with Next off.
  if (reader == nullptr) return;
  pinPage_->setPinPolicy(reader->card.pinPolicy);
  pinPage_->clearPINs();
  pinPage_->slotPinChanged(QString());
  pages_->setCurrentWidget(pinPage_);
}

void QChangePinDlgStandAlone::ShowOutcome() {
  next_->setEnabled(false);
  pinPage_->clearPINs();  // a card removal can leave the PIN page with PINs typed
  next_->hide();
  back_->setVisible(status_ == kPinChangeAuthFailed);
  back_->setEnabled(true);
  for (const OutcomeRow& outcome : kOutcomes) {
    if (outcome.status != status_) continue;
    third_->setText(tr(outcome.third));
    statusPage_->setStatus(LoadString(QString::fromUtf8(outcome.text)));
    break;
  }
  third_->setEnabled(true);
  third_->show();
  pages_->setCurrentWidget(statusPage_);
  // Comes last, when the page behind the box is complete. The worker stored triesLeft_ before
  // posting the outcome, so 1 means the failed change left a single try.
  if (status_ == kPinChangeAuthFailed && triesLeft_ == 1) TLShowError(this, TLLastAttemptText());
  if (status_ == kPinChangeCardLocked && g_Application != nullptr) g_Application->UpdateToolMenu();
}

// The PINs must be in place and the lock released before Answer, since the worker may wake at once
// and call TakePins.
void QChangePinDlgStandAlone::Submit() {
  {
    QMutexLocker lock(&pinsMutex_);
    pinPage_->takePins(currentPin_, newPin_);
  }
  next_->setEnabled(false);
  Answer(0);
}

void QChangePinDlgStandAlone::Answer(int answer) {
  trap_.exit(pending_, answer);
  pending_ = 0;
}

void QChangePinDlgStandAlone::next() {
  if (state_ == kEnterPins) setState(kSubmitted);
}

void QChangePinDlgStandAlone::back() {
  if (state_ != kOutcome) return;
  setState(kEnterPins);
  status_ = kPinChangeAuthFailed;
}

void QChangePinDlgStandAlone::cancel() {
  const int answer = status_ == kPinChanged ? 0 : kCancelled;
  // Names the base class because this class's own reject() does nothing; this call is what ends
  // exec() in Demanded.
  QDialog::reject();
  pinPage_->clearPINs();
  Answer(answer);
  // A worker still changing the PIN has no request pending: its next one
  // gets this answer at once instead of waiting on a closed dialog.
  trap_.close(answer);
  WipePins();
}

void QChangePinDlgStandAlone::slotNewPinReady(bool ready) {
  // Only the PIN page submits; Next stays off from the submission on.
  if (state_ != kEnterPins) return;
  next_->setEnabled(ready);
  if (ready) next_->setFocus();
}

void QChangePinDlgStandAlone::slotNewCardInfoLight(int result) {
  if (result == 0) {
    setState(kEnterPins);
  } else {
    setStatus(kPinChangeNoCard);
  }
}

// A removal changes the page but does not answer the worker, whose request stays pending until the
// user cancels or submits again.
void QChangePinDlgStandAlone::slotReaderRemoved(QReader* reader) {
  if (reader != nullptr && reader->name == readerName_) setStatus(kPinChangeNoCard);
}

void QChangePinDlgStandAlone::slotCardRemoved(QReader* reader) {
  if (reader != nullptr && reader->name == readerName_) setStatus(kPinChangeNoCard);
}

// The request is kept first, as every way out has to answer it. With the card gone the worker gets
// -18000 and no dialog opens; otherwise exec() stays on the stack while the outcome events of all
// retries are handled inside it.
void QChangePinDlgStandAlone::Demanded(const CTLEventParam& event) {
  pending_ = event.request;
  TLMessageRequest notice;
  notice.icon = QMessageBox::Warning;
  notice.title = QStringLiteral("Marrowby");
  notice.text = LoadString(QStringLiteral("You must change your PIN the first time you open a session."));
  TLShowMessage(notice);
  if (getReader() == nullptr) {
    Answer(kCancelled);
    return;
  }
  setState(kEnterPins);
  running_ = true;
  exec();
  running_ = false;
}

void QChangePinDlgStandAlone::Outcome(const CTLEventParam& event) {
  pending_ = event.request;
  status_ = static_cast<TLChangePinStatus>(event.paramInt());
  const int pinStatus = recordedPinStatus_;
  // The reader is updated here, on the GUI thread, and before setState, so that the new status is
  // in place when a locked card makes ShowOutcome call UpdateToolMenu.
  if (pinStatus != -1) {
    if (QReader* reader = getReader()) reader->card.pinStatus = pinStatus;
  }
  setState(kOutcome);
}

// The casts rely on sendEvent, which builds both event types as CTLEventParam. Console events end
// here, even those with no case.
bool QChangePinDlgStandAlone::event(QEvent* event) {
  const int type = static_cast<int>(event->type());
  if (type < kFirstConsoleEvent) return QDialog::event(event);
  switch (type) {
    case kEventShowPinEntry: setState(kEnterPins); break;
    case kEventChangeOutcome: Outcome(*static_cast<CTLEventParam*>(event)); break;
    case kEventChangeDemanded: Demanded(*static_cast<CTLEventParam*>(event)); break;
    default: break;
  }
  return true;
}
