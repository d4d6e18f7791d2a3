/*
 * Runs the PIN change as a state machine over stacked pages: choose a reader, enter PINs, submit,
 * show the outcome. setState is the hub that sets page and buttons, and a state can lead straight
 * to the outcome, as when the reader is gone. Submit hands the PINs to the reader's worker and
 * sets busy_; the answer arrives as an event, which PinChanged turns into a status. Card signals
 * from the application feed the same states. The reader is remembered by name and looked up again
 * for each use.
 */
#include "change_pin_dialog.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "application.h"
#include "load_string.h"
#include "message_box.h"
#include "pin_change_frame.h"
#include "pin_views.h"
#include "reader.h"
#include "thread_pool.h"

namespace {

// The outcome page by status: its text and what the buttons become. Back
// and Next hidden once stay hidden.
struct Outcome {
  TLChangePinStatus status;
  const char* text;
  bool backEnabled;
  bool hideBackAndNext;
  const char* third;
};

// A failed PIN or a missing card leaves Back on for another try; a locked card or another error
// hides it, so the wizard can only be closed.
constexpr Outcome kOutcomes[] = {
    {kPinChanged, "Your smart card PIN has been changed successfully.\n\nTo close this wizard, click Finish.", false,
     false, "&Finish"},
    {kPinChangeAuthFailed, "The PIN authentication failed.\n\nTo proceed another try, click Back", true, false,
     "&Cancel"},
    {kPinChangeNoCard,
     "Tolvane detected there is no smart card inserted in\nthis smart card reader. Please insert a smart card\n"
     "before proceeding",
     true, false, "&Cancel"},
    {kPinChangeCardLocked,
     "Your smart card has been locked by too many invalid PIN\nentries.\n\nTo close this wizard, click Finish.", false,
     true, "&Finish"},
    {kPinChangeOtherError, "PIN error", false, true, "&Cancel"},
};

}  // namespace

QSelReaderView::QSelReaderView(QWidget* parent) : QWidget(parent), combo_(new QComboBox(this)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  row->addSpacing(10);
  auto* column = new QVBoxLayout;
  column->addSpacing(10);
  auto* intro = new QLabel(LoadString(QStringLiteral(
                               "Please choose the smart card reader that contains the\ncard for which you desire to "
                               "change the PIN code")),
                           this);
  intro->setAlignment(Qt::AlignLeft);
  column->addWidget(intro);
  column->addSpacing(30);
  auto* caption = new QLabel(LoadString(QStringLiteral("List of detected readers")), this);
  caption->setAlignment(Qt::AlignLeft);
  column->addWidget(caption);
  column->addWidget(combo_);
  column->addStretch();
  row->addLayout(column);
  row->addStretch();
  connect(combo_, &QComboBox::currentTextChanged, this, &QSelReaderView::slotCurrentReaderChanged);
  // This first fill happens before the dialog has connected to the page, so setState reads the
  // chosen name itself to decide whether Next is on.
  refreshCombo();
}

// Clearing drops the user's choice, and Qt then selects the first reader added. Listeners
// therefore see an empty name followed by that reader's name, or just the empty name when no
// reader qualifies.
void QSelReaderView::refreshCombo() {
  combo_->clear();
  for (const QReader* reader : TLApplication::PtrReaderList) {
    if (reader->CanHandleCard()) combo_->addItem(reader->name);
  }
}

void QSelReaderView::setReaderName(const QString& name) {
  const int index = combo_->findText(name, Qt::MatchExactly | Qt::MatchCaseSensitive);
  // A name that is no longer listed leaves the current choice as it is.
  if (index >= 0) combo_->setCurrentIndex(index);
}

QString QSelReaderView::getReaderName() const { return combo_->currentText(); }

void QSelReaderView::slotCurrentReaderChanged(const QString& name) { emit sigCurrentReaderChanged(name); }

void QSelReaderView::showEvent(QShowEvent* event) {
  // A list that was empty and stays empty changes no text and so sends no signal; this one tells
  // the dialog to keep Next off.
  if (combo_->count() == 0) emit sigCurrentReaderChanged(QString());
  QWidget::showEvent(event);
}

QChangePinDialog::QChangePinDialog(const QString& readerName, QWidget* parent, Qt::WindowFlags flags)
    : QDialog(parent, flags), readerName_(readerName) {
  readerPage_ = new QSelReaderView;
  const TLPinChangeFrame frame = TLBuildPinChangeFrame(this, readerPage_);
  pages_ = frame.pages;
  back_ = frame.back;
  next_ = frame.next;
  third_ = frame.third;
  pinPage_ = frame.pinPage;
  statusPage_ = frame.statusPage;
  connect(back_, &QPushButton::clicked, this, &QChangePinDialog::back);
  connect(next_, &QPushButton::clicked, this, &QChangePinDialog::next);
  connect(third_, &QPushButton::clicked, this, &QChangePinDialog::reject);

  connect(pinPage_, &QSelPinView::sigNewPinReady, this, &QChangePinDialog::slotNewPinReady);
  connect(readerPage_, &QSelReaderView::sigCurrentReaderChanged, this, &QChangePinDialog::slotCurrentReaderChanged);
  if (g_Application != nullptr) {
    connect(g_Application, &TLApplication::sigNewCardInfo, this, &QChangePinDialog::slotNewDevice);
    connect(g_Application, &TLApplication::sigCardRemoved, this, &QChangePinDialog::slotDeviceRemoved);
  }
  // Needs the pages and buttons assigned above. A reader given by the caller skips the first page,
  // and if it is not in the list the wizard opens on the no-card outcome.
  setState(readerName_.isEmpty() ? kChooseReader : kEnterPins);
  setWindowTitle(TLPinChangeTitle(readerName_));
}

// The PIN page is still alive here, since child widgets are destroyed after this body.
QChangePinDialog::~QChangePinDialog() { pinPage_->clearPINs(); }

QReader* QChangePinDialog::getReader() const {
  for (QReader* reader : TLApplication::PtrReaderList) {
    if (reader->name == readerName_) return reader;
  }
  return nullptr;
}

void QChangePinDialog::setStatus(TLChangePinStatus status) {
  // Stored first, because ShowOutcome picks its table row by status_.
  status_ = status;
  setState(kOutcome);
}

void QChangePinDialog::setState(unsigned state) {
  // Stored before branching: EnterPins and Submit can call setStatus, which enters setState again,
  // and the inner kOutcome must be the value that remains.
  state_ = state;
  switch (state) {
    case kChooseReader:
      third_->setText(tr("&Cancel"));
      // On when a reader is chosen; the reader page's signal keeps it so.
      next_->setEnabled(!readerPage_->getReaderName().isEmpty());
      back_->setEnabled(false);
      pages_->setCurrentWidget(readerPage_);
      break;
    case kEnterPins: EnterPins(); break;
    case kOutcome: ShowOutcome(); break;
    case kSubmitted: Submit(); break;
    default: break;
  }
}

void QChangePinDialog::EnterPins() {
  setWindowTitle(TLPinChangeTitle(readerName_));
  third_->setEnabled(true);
  third_->setText(tr("&Cancel"));
  // Stays off until the PIN page reports a usable entry through slotNewPinReady.
  next_->setEnabled(false);
  back_->setEnabled(true);
  QReader* reader = getReader();
  if (reader == nullptr) {
    setStatus(kPinChangeNoCard);
    return;
  }
  pinPage_->setPinPolicy(reader->card.pinPolicy);
  pinPage_->clearPINs();
  pinPage_->slotPinChanged(QString());
  pages_->setCurrentWidget(pinPage_);
  // Also reached through Back: after a wrong PIN that leaves one try, PinChanged has stored
  // pinTries = 1, so the warning appears before the next entry.
  if (reader->card.pinTries == 1) TLShowError(this, TLLastAttemptText());
}

void QChangePinDialog::ShowOutcome() {
  next_->setEnabled(false);
  pinPage_->clearPINs();  // a card removal can leave the PIN page with PINs typed
  for (const Outcome& outcome : kOutcomes) {
    if (outcome.status != status_) continue;
    if (outcome.hideBackAndNext) {
      back_->hide();
      next_->hide();
    }
    back_->setEnabled(outcome.backEnabled);
    third_->setText(tr(outcome.third));
    // Submit turned this button off, and it is the one way out that each outcome offers.
    third_->setEnabled(true);
    third_->show();
    statusPage_->setStatus(LoadString(QString::fromUtf8(outcome.text)));
    break;
  }
  pages_->setCurrentWidget(statusPage_);
}

void QChangePinDialog::Submit() {
  QReader* reader = getReader();
  if (reader == nullptr) {
    setStatus(kPinChangeNoCard);
    return;
  }
  // The buttons stay off while the worker has the request; ShowOutcome sets them again.
  next_->setEnabled(false);
  back_->setEnabled(false);
  third_->setEnabled(false);
  // A reader without a worker (id 0) would keep the request, and the wizard
  // busy, for ever.
  if (g_Application == nullptr || reader->workerId == 0 ||
      g_Application->pool().getThread(reader->workerId) == nullptr) {
    pinPage_->clearPINs();
    setStatus(kPinChangeOtherError);
    return;
  }
  // The request owns the only copies of the PINs and wipes them.
  TLTaskArgs args;
  args.reader = reader->serial();
  // Taken only after the checks above, so the PINs leave the page only when there is a worker to
  // receive them.
  pinPage_->takePins(args.currentPin, args.newPin);
  busy_ = g_Application->pool().enqueueTask(reader->workerId, this, &ChangePinTask, std::move(args));
  // A refused task sends no event, so without this the wizard would wait with all its buttons off.
  if (!busy_) setStatus(kPinChangeOtherError);
}

void QChangePinDialog::next() {
  if (state_ == kChooseReader) {
    // Copied before the state changes, because EnterPins looks the reader up by this name.
    readerName_ = readerPage_->getReaderName();
    setState(kEnterPins);
  } else if (state_ == kEnterPins && !busy_) {
    setState(kSubmitted);
  }
}

void QChangePinDialog::back() {
  if (state_ == kEnterPins) {
    pinPage_->clearPINs();
    // Selects the reader used so far, if it is still listed.
    readerPage_->setReaderName(readerName_);
    setState(kChooseReader);
  } else if (state_ == kOutcome) {
    // The status goes back to 2 first, so that a page that finds no card
    // (status 3) keeps its own.
    const bool noCard = status_ == kPinChangeNoCard;
    status_ = kPinChangeAuthFailed;
    // A missing card leads back to the reader list, a failed PIN to the PIN page for the same
    // reader.
    setState(noCard ? kChooseReader : kEnterPins);
  }
}

// The third button ends here under each of its captions, Finish included, so the dialog's result
// is Rejected even after a successful change.
void QChangePinDialog::reject() {
  pinPage_->clearPINs();
  QDialog::reject();
}

void QChangePinDialog::slotNewPinReady(bool ready) {
  // Only the PIN page submits, and one change at a time.
  if (state_ != kEnterPins || busy_) return;
  next_->setEnabled(ready);
  if (ready) next_->setFocus();
}

void QChangePinDialog::slotNewDevice(QReader*, TLInfoType type) {
  if (type == kInfoCard) readerPage_->refreshCombo();
}

void QChangePinDialog::slotDeviceRemoved(QReader* reader) {
  // Set before the list is rebuilt: once the state is kOutcome, the signals from refreshCombo no
  // longer switch Next on. If a change is still running, busy_ stays set and its answer later
  // replaces this page.
  if (reader != nullptr && reader->name == readerName_) setStatus(kPinChangeNoCard);
  readerPage_->refreshCombo();
}

void QChangePinDialog::slotCurrentReaderChanged(const QString& name) {
  // The list is also rebuilt while other pages show, and there Next must not follow it.
  if (state_ == kChooseReader) next_->setEnabled(!name.isEmpty());
}

void QChangePinDialog::PinChanged(const CTLEvent& event) {
  // Cleared for success and failure alike, or a second try could never be submitted.
  busy_ = false;
  if (event.result == 0) {
    setStatus(kPinChanged);
    return;
  }
  // The reader may have gone while the worker ran; the status then still comes from the event
  // alone.
  if (QReader* reader = getReader()) {
    reader->card.pinTries = event.card.pinTries;
    reader->card.pinStatus = event.card.pinStatus;
  }
  const TLChangePinStatus status = TLChangeStatusOfPin(event.card.pinStatus);
  // Runs after the card's new PIN status is stored, so the menu is updated with the locked state
  // in place.
  if (status == kPinChangeCardLocked && g_Application != nullptr) g_Application->UpdateToolMenu();
  setStatus(status);
}

bool QChangePinDialog::event(QEvent* event) {
  // Qt's own events go on to QDialog. Types from kFirstConsoleEvent up end here, even those not
  // acted on, and the type is checked before the cast to CTLEvent.
  if (static_cast<int>(event->type()) < kFirstConsoleEvent) return QDialog::event(event);
  if (event->type() == static_cast<QEvent::Type>(kEventPinChanged)) PinChanged(*static_cast<CTLEvent*>(event));
  return true;
}
