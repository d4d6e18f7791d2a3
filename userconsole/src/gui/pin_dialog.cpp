/*
 * Logs in to a smart card with a small state machine on the worker, while the GUI thread does the
 * work on widgets. A step that needs the user becomes an event sent through trap_; event()
 * dispatches it, pending_ keeps its request number, and accept(), reject() or the Retry branch
 * replies through Answer(). The PIN crosses from the field to the worker in pin_, under pinMutex_,
 * and must be stored before the reply, since the reply ends the worker's wait. Whatever result
 * showDialog returns, a kEventLoginDone has been sent first to hide the dialog.
 */
#include "pin_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMutexLocker>
#include <QPushButton>
#include <QVBoxLayout>

#include "application.h"
#include "card_management.h"
#include "forced_pin_dialog.h"
#include "load_string.h"
#include "message_box.h"
#include "pin_views.h"
#include "reader.h"
#include "view_parts.h"

namespace {

// Any nonzero answer to a question counts as a refusal in showDialog; this is the one the dialog
// gives, and also the result by which the forced PIN change reports that it was not completed.
constexpr int kCancelled = -18000;

// The login's states; 3, 4 and 5 are also its results.
enum LoginState { kReadStatus = 0, kAskPin = 1, kLogin = 2, kUserCancelled = 3, kLoggedIn = 4, kFailed = 5 };

// The parameter of a PIN error (1011).
enum PinError { kErrorLocked = 0, kErrorAccess = 1, kErrorWrongPin = 2 };

}  // namespace

QPinDialog::QPinDialog(QWidget* parent, Qt::WindowFlags flags)
    : QDialog(parent, flags),
      ok_(new QPushButton(tr("&OK"), this)),
      cancel_(new QPushButton(tr("&Cancel"), this)),
      field_(new QLineEdit(this)) {
  setWindowTitle(LoadString(QStringLiteral("Tolvane - Login")));
  TLWhiteBackground(this);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  field_->setAlignment(Qt::AlignLeft);
  field_->setEchoMode(QLineEdit::Password);

  auto* box = TLBannerBox(this);
  box->addSpacing(10);
  auto* prompt = new QHBoxLayout;
  prompt->addSpacing(20);
  prompt->addWidget(new QLabel(LoadString(QStringLiteral("Please enter your PIN.")), this), 0, Qt::AlignLeft);
  prompt->addStretch();
  box->addLayout(prompt);
  box->addSpacing(10);
  auto* entry = new QHBoxLayout;
  entry->addSpacing(20);
  entry->addWidget(new QLabel(LoadString(QStringLiteral("PIN")), this), 0, Qt::AlignLeft);
  entry->addSpacing(20);
  entry->addWidget(field_, 0, Qt::AlignLeft);
  entry->addStretch();
  box->addLayout(entry);
  box->addSpacing(10);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(ok_);
  buttons->addWidget(cancel_);
  box->addLayout(buttons);
  box->addSpacing(10);
  connect(ok_, &QPushButton::clicked, this, &QPinDialog::accept);
  connect(cancel_, &QPushButton::clicked, this, &QPinDialog::reject);
}

QChangePinDlgStandAlone* QPinDialog::forcedDialog() const { return forced_.data(); }

QPinDialog::~QPinDialog() {
  field_->setText(QString());
  WipePin();
  // The forced dialog has this dialog's parent, not this dialog, as its own, so it must be deleted
  // here. While it is still running the deletion is left to the event loop. The QPointer is null
  // if the dialog is already gone, and deleting null does nothing.
  if (forced_ != nullptr && forced_->isRunning()) {
    forced_->deleteLater();
  } else {
    delete forced_.data();
  }
}

int QPinDialog::sendEvent(int type, int param) {
  return TLApplication::sendEventToGUI(trap_, this, new CTLEventParam(type, param));
}

QString QPinDialog::TakePin() {
  QMutexLocker lock(&pinMutex_);
  // The text is moved out, not copied, so pin_ no longer holds it and the worker's string is the
  // one to wipe.
  return std::exchange(pin_, QString());
}

void QPinDialog::WipePin() {
  QMutexLocker lock(&pinMutex_);
  TLWipePin(pin_);
}

bool QPinDialog::holdsPin() {
  QMutexLocker lock(&pinMutex_);
  return !pin_.isEmpty();
}

int QPinDialog::showDialog(TLCardManagement& session) {
  readerName_ = session.reader();
  int tries = 0;
  int state = kReadStatus;
  for (;;) {
    switch (state) {
      case kReadStatus:
        // The call also fills in tries, which travels to the GUI as the parameter of kEventAskPin.
        // A locked card or an unreadable status shows its message and ends with 5 without asking
        // for a PIN.
        switch (session.GetPINStatus(&tries)) {
          case kPinLocked:
            (void)sendEvent(kEventPinError, kErrorLocked);
            state = kFailed;
            break;
          case kPinLoginNeeded: state = kAskPin; break;
          case kPinNotInitialized:
          case kPinVerified: state = kLoggedIn; break;
          default:
            (void)sendEvent(kEventPinError, kErrorAccess);
            state = kFailed;
            break;
        }
        break;
      case kAskPin: state = sendEvent(kEventAskPin, tries) == 0 ? kLogin : kUserCancelled; break;
      case kLogin: {
        QString pin = TakePin();
        const int rc = session.Login(pin);
        // Wiped before the result is looked at, so the PIN does not stay in memory while an error
        // message waits for the user.
        TLWipePin(pin);
        if (rc == 0) {
          state = kLoggedIn;
        } else if (session.PinStatusAfterFailure(rc, &tries) == kPinLocked) {
          // The try that locked the card: no Retry to offer.
          (void)sendEvent(kEventPinError, kErrorLocked);
          state = kFailed;
        } else {
          // Retry goes back to reading the status, not straight to asking, so the next question
          // carries a fresh number of tries and a card locked in the meantime is noticed.
          state = sendEvent(kEventPinError, kErrorWrongPin) == 0 ? kReadStatus : kUserCancelled;
        }
        break;
      }
      case kLoggedIn: {
        (void)sendEvent(kEventLoginDone, 0);
        // Only a dialog made by this login's PIN request is run (the GUI
        // wrote it before answering that request).
        QChangePinDlgStandAlone* forced = forced_.data();
        // Of all the results the forced dialog can return, kCancelled alone turns the successful
        // login into 5; with any other the login stands and 4 is returned.
        if (session.IsForceChangePINActivated() && forced != nullptr &&
            forced->showDialog(session, true) == kCancelled)
          return kFailed;
        return kLoggedIn;
      }
      default:
        (void)sendEvent(kEventLoginDone, 0);
        return state;
    }
  }
}

void QPinDialog::Answer(int answer) {
  // Clearing pending_ makes each question answerable once: a later click or card removal finds 0
  // and sends nothing.
  trap_.exit(pending_, answer);
  pending_ = 0;
}

void QPinDialog::SetButtonsEnabled(bool enabled) {
  ok_->setEnabled(enabled);
  cancel_->setEnabled(enabled);
}

void QPinDialog::accept() {
  // An OK that answers no question would leave a PIN nobody takes.
  if (pending_ == 0) return;
  {
    QMutexLocker lock(&pinMutex_);
    TLWipePin(pin_);
    pin_ = TLTakeFieldText(field_);
  }
  // The dialog stays visible while the worker logs in, so the buttons are disabled to stop a
  // second OK; Retry enables them again.
  SetButtonsEnabled(false);
  Answer(0);
}

// Does not hide the dialog: it stays with disabled buttons until the worker has reacted and Finish
// hides it.
void QPinDialog::reject() {
  field_->setText(QString());
  SetButtonsEnabled(false);
  // Without a pending question a PIN given by OK is on its way to the
  // worker, which takes and wipes it.
  if (pending_ == 0) return;
  WipePin();
  Answer(kCancelled);
}

void QPinDialog::slotReaderRemoved(QReader* reader) {
  if (reader != nullptr && reader->name == readerName_) reject();
}

void QPinDialog::slotCardRemoved(QReader* reader) {
  if (reader != nullptr && reader->name == readerName_) reject();
}

void QPinDialog::showEvent(QShowEvent* event) {
  if (g_Application != nullptr) {
    // The dialog is shown again after each Retry; the unique connection keeps one removal from
    // calling the slot several times.
    connect(g_Application, &TLApplication::sigReaderRemoved, this, &QPinDialog::slotReaderRemoved,
            Qt::UniqueConnection);
    connect(g_Application, &TLApplication::sigCardRemoved, this, &QPinDialog::slotCardRemoved, Qt::UniqueConnection);
  }
  QDialog::showEvent(event);
}

void QPinDialog::AskPin(const CTLEventParam& event) {
  pending_ = event.request;
  // The parameter is the number of tries left. At 1 the warning comes before show(), so the user
  // reads it before typing.
  if (event.paramInt() == 1) TLShowError(this, TLLastAttemptText());
  setWindowTitle(LoadString(QStringLiteral("Tolvane - Login - ")) + readerName_);
  // The one a previous request made was never run: only the last is.
  delete forced_.data();
  // Widgets must be created on the GUI thread, so the dialog is prepared here, before the question
  // is answered, for the worker to run later if the card demands a change.
  forced_ = new QChangePinDlgStandAlone(readerName_, parentWidget(),
                                        Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::FramelessWindowHint);
  show();
}

void QPinDialog::ShowPinError(const CTLEventParam& event) {
  hide();
  pending_ = event.request;
  switch (event.paramInt()) {
    case kErrorWrongPin: {
      TLMessageRequest wrong;
      wrong.parent = this;
      wrong.title = QStringLiteral("Tolvane Error found");
      wrong.text = LoadString(QStringLiteral("The PIN you entered is incorrect.\n\n"));
      wrong.buttons = QMessageBox::Retry | QMessageBox::Cancel;
      wrong.defaultButton = QMessageBox::Retry;
      wrong.escapeButton = QMessageBox::Cancel;
      if (TLShowMessage(wrong) == QMessageBox::Retry) {
        SetButtonsEnabled(true);
        field_->setText(QString());
        Answer(0);  // dropped when a removal answered meanwhile
      } else {
        reject();
      }
      break;
    }
    case kErrorLocked:
      TLShowError(this, TLCardLockedText());
      // The message leaves no choice, but the worker is still waiting, so reject() releases it;
      // showDialog ignores the answer to this error.
      reject();
      break;
    default:
      TLShowError(this, LoadString(QStringLiteral("Smart Card access error")));
      reject();
      break;
  }
}

void QPinDialog::Finish(const CTLEventParam& event) {
  // This notice is answered with its own number and not through pending_, which normally is 0 by
  // now; reject() then empties the field.
  trap_.exit(event.request, 0);
  reject();
  QDialog::reject();  // hides; close() alone would keep a visible dialog
}

bool QPinDialog::event(QEvent* event) {
  const int type = static_cast<int>(event->type());
  // Lower numbers are Qt's own events and go to QDialog. The casts below rely on these three
  // numbers being sent as CTLEventParam, as sendEvent does.
  if (type < kFirstConsoleEvent) return QDialog::event(event);
  switch (type) {
    case kEventAskPin: AskPin(*static_cast<CTLEventParam*>(event)); break;
    case kEventPinError: ShowPinError(*static_cast<CTLEventParam*>(event)); break;
    case kEventLoginDone: Finish(*static_cast<CTLEventParam*>(event)); break;
    default: break;
  }
  return true;
}
