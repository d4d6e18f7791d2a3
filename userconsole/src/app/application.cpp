/*
 * Follows each reader from its arrival to its removal by means of posted events. event() sorts
 * them by type: a new reader is given a worker, an inserted card queues the properties task to
 * that worker, and the task's result returns as another event that fills the reader's card and
 * signals the windows. Personal information takes the same route, but starts from slotGetInfo and
 * may bring a login dialog along. Results name their reader by serial, not by pointer, so one that
 * outlives its reader is dropped. Shutdown() ends all this and must let waiting workers go before
 * it joins them.
 */
#include "application.h"

#include "gui_trap.h"
#include "message_box.h"
#include "reader_monitor.h"

TLApplication* g_Application = nullptr;
QList<QReader*> TLApplication::PtrReaderList;

namespace {

constexpr int kUnknownCard = -18026;

}  // namespace

TLApplication::TLApplication(int& argc, char** argv, const TLConsoleTimings& timings)
    : QApplication(argc, argv), timings_(timings), pool_(timings_) {}

TLApplication::~TLApplication() { Shutdown(); }

void TLApplication::startReadersMonitor() {
  monitorStarted_ = true;
  StartReadersMonitor(this, timings_);
}

int TLApplication::sendEventToGUI(TLGUITrap& trap, QObject* receiver, CTLEventParam* event) {
  // The request is opened before the event is posted, because the GUI may answer before this
  // thread reaches enter(); the trap keeps such an early answer.
  const quint64 request = trap.begin();
  if (request == 0 || receiver == nullptr) {
    // An event that is not posted still belongs to this function.
    delete event;
    return trap.enter(0);
  }
  event->request = request;
  // Qt owns the event from here on and may already have deleted it, so the wait uses the local
  // copy of the number.
  QCoreApplication::postEvent(receiver, event);
  return trap.enter(request);
}

void TLApplication::Shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  if (monitorStarted_) StopReadersMonitor();
  // The traps are closed before the pool is joined: this thread cannot answer a dialog's question
  // while it waits in stop(), so a worker blocked in a trap would hold the join forever.
  TLGUITrap::CloseAll(-18000);
  pool_.stop();
  qDeleteAll(PtrReaderList);
  PtrReaderList.clear();
}

void TLApplication::setWindows(TLConsoleWindows* windows, QWidget* mainWindow) {
  windows_ = windows;
  mainWindow_ = mainWindow;
}

QReader* TLApplication::GetReader(const CTLEvent* event) const {
  for (QReader* reader : PtrReaderList) {
    // A serial that is not 0 decides alone, even if a new reader has the same name; events that
    // carry no serial are matched by name.
    if (event->reader != 0 ? reader->serial() == event->reader : reader->name == event->readerName) return reader;
  }
  return nullptr;
}

void TLApplication::UpdateToolMenu() {
  bool usable = false;
  for (const QReader* reader : PtrReaderList) {
    if (reader->CanHandleCard()) {
      usable = true;
      break;
    }
  }
  emit sigActivateToolMenu(usable);
}

void TLApplication::slotGetInfo(QReader* reader, TLInfoType type) {
  if (type != kInfoPersonal || reader == nullptr || shutDown_) return;
  TLTaskArgs args;
  args.reader = reader->serial();
  if (windows_ != nullptr) {
    args.loginDialog = windows_->CreateLoginDialog(mainWindow_);
    // The worker gets the dialog's interface, while this list keeps the object so that
    // UpdatePersonalinfo can delete it on the GUI thread.
    if (args.loginDialog != nullptr) loginDialogs_.append({reader->serial(), args.loginDialog->dialogObject()});
  }
  (void)pool_.enqueueTask(reader->workerId, this, &PersonalInfoTask, std::move(args));
}

bool TLApplication::event(QEvent* event) {
  const int type = event->type();
  if (type < kFirstConsoleEvent) return QApplication::event(event);
  // The cast relies on every type from kFirstConsoleEvent up being a CTLEvent when it is sent to
  // this object.
  auto* tlEvent = static_cast<CTLEvent*>(event);
  switch (type) {
    case kEventCardInserted: AddCard(tlEvent); break;
    case kEventCardRemoved: RemoveCard(tlEvent); break;
    case kEventReaderAdded: AddReader(tlEvent); break;
    case kEventReaderRemoved: RemoveReader(tlEvent); break;
    case kEventCardProperties: UpdateSmartCardInfo(tlEvent); break;
    case kEventPersonalInfo: UpdatePersonalinfo(tlEvent); break;
    default: break;
  }
  return true;
}

void TLApplication::AddReader(CTLEvent* event) {
  for (const QReader* reader : PtrReaderList) {
    if (reader->name == event->readerName) return;
  }
  auto* reader = new QReader(event->readerName);
  // Worker 0 means none: the pool had no free one, or the application is shutting down. The reader
  // is listed all the same.
  reader->workerId = shutDown_ ? 0 : pool_.getThreadHandle(reader->name);
  PtrReaderList.append(reader);
  emit sigNewReader(reader);
}

void TLApplication::RemoveReader(CTLEvent* event) {
  QReader* reader = GetReader(event);
  if (reader == nullptr) return;
  pool_.ReleaseThreadHandle(reader->workerId);
  // Receivers must drop their pointer during this signal, since the reader is deleted right after
  // it.
  emit sigReaderRemoved(reader);
  PtrReaderList.removeOne(reader);
  delete reader;
}

void TLApplication::AddCard(CTLEvent* event) {
  QReader* reader = GetReader(event);
  if (reader == nullptr) return;
  // Set before the task is queued, because UpdateSmartCardInfo discards a result for a reader
  // without a card.
  reader->cardPresent = true;
  TLTaskArgs args;
  args.reader = reader->serial();
  (void)pool_.enqueueTask(reader->workerId, this, &CardPropertiesTask, std::move(args));
  emit sigNewCard(reader);
}

void TLApplication::RemoveCard(CTLEvent* event) {
  if (QReader* reader = GetReader(event)) {
    reader->cardPresent = false;
    // The signal goes out before the card's data is cleared, so receivers can still look at it.
    emit sigCardRemoved(reader);
    reader->RemoveCard();
  }
  UpdateToolMenu();
}

void TLApplication::UpdateSmartCardInfo(CTLEvent* event) {
  QReader* reader = GetReader(event);
  // The card may have been pulled while its properties were being read; the late result must not
  // fill an empty reader.
  if (reader == nullptr || !reader->cardPresent) {
    UpdateToolMenu();
    return;
  }
  TLCard& card = reader->card;
  card.flags = event->card.flags;
  if (event->result != 0) {
    if (event->result == kUnknownCard) TLShowError(nullptr, QStringLiteral("Unknown card."));
    UpdateToolMenu();
    return;
  }
  const TLCard& snapshot = event->card;
  // Copied field by field: the snapshot's personal-information pointers are null, and assigning
  // the whole card would drop those already loaded.
  card.userName = snapshot.userName;
  card.manufacturer = snapshot.manufacturer;
  card.model = snapshot.model;
  card.serialNumber = snapshot.serialNumber;
  card.reserved1 = snapshot.reserved1;
  card.reserved2 = snapshot.reserved2;
  card.pinPolicy = snapshot.pinPolicy;
  card.pinTries = snapshot.pinTries;
  card.pinStatus = snapshot.pinStatus;
  emit sigNewCardInfo(reader, kInfoCard);
  if (card.pinStatus == kPinLocked) {
    TLShowError(nullptr, TLCardLockedText());
  } else if (card.pinStatus == kPinInvalidId) {
    TLShowError(nullptr, QStringLiteral("Your smart card's Card Manager is blocked;\nplease contact the person or organization\n"
                             "who gave you this card."));
  }
  UpdateToolMenu();
}

void TLApplication::UpdatePersonalinfo(CTLEvent* event) {
  // Done before the reader is looked up, so the dialog is freed even when the reader has gone.
  // With two requests for one reader, each result frees one dialog, the oldest first.
  for (auto it = loginDialogs_.begin(); it != loginDialogs_.end(); ++it) {
    if (it->first == event->reader) {
      if (it->second) it->second->deleteLater();
      loginDialogs_.erase(it);
      break;
    }
  }
  QReader* reader = GetReader(event);
  if (reader == nullptr) return;  // the event's objects go with it
  if (event->result != 0) {
    emit sigCancelCardInfo(reader, kInfoPersonal);
    return;
  }
  TLCard& card = reader->card;
  // A result of 0 does not promise every object; those that failed to load arrive as null.
  if ((card.flags & kCardFlagCac) != 0) card.demographicList = event->card.demographicList;
  if ((card.flags & (kCardFlagCac | kCardFlagPiv)) != 0) {
    card.chuid = event->card.chuid;
    card.facialImage = event->card.facialImage;
    card.printedInformation = event->card.printedInformation;
    card.fingerprints = event->card.fingerprints;
    card.facialImageSize = event->card.facialImageSize;
  }
  emit sigNewCardInfo(reader, kInfoPersonal);
}
