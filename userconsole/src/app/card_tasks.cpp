// The three card tasks. Each runs on its worker's thread with the worker's
// session and reports with one posted event; none touches a QReader or a
// widget.
#include <QCoreApplication>

#include "card_properties.h"
#include "certificate_store.h"
#include "console_windows.h"
#include "demographic.h"
#include "events.h"
#include "keychain_wait.h"
#include "piv_biometric.h"
#include "piv_chuid.h"
#include "printed_information.h"
#include "thread_pool.h"

namespace {

// Takes over the event: Qt deletes it after delivery, or it is deleted here when nobody asked for
// the result. Callers must not touch it afterwards.
void Post(sREQUEST& request, CTLEvent* event) {
  if (request.requester == nullptr) {
    delete event;
    return;
  }
  QCoreApplication::postEvent(request.requester, event);
}

// Fills the session's card in place and needs a connected session. Single reads may fail without
// failing the task; their fields are then left to the calls' own outcome.
void ReadCardProperties(TLCardManagement& session) {
  TLCard& card = session.card();
  TLCardProperties properties(session);
  if (properties.IsPIVCard()) card.flags |= kCardFlagPiv;
  if (properties.IsCACCard()) card.flags |= kCardFlagCac;
  (void)properties.GetManufacturerAndModel(card.manufacturer, card.model);
  (void)properties.GetSerialNumber(card.serialNumber);
  (void)properties.GetCardATR(card.atr);
  card.pinTries = 0;
  card.pinStatus = session.GetPINStatus(&card.pinTries);
  if (card.pinStatus == kPinInvalidId) {
    // The invalid-id status is kept only if the Card Manager is confirmed locked, and then nothing
    // more is read. Otherwise it becomes kPinOtherError, so the application does not tell the user
    // that the Card Manager is blocked.
    if (session.IsCardManagerLocked()) return;
    card.pinStatus = kPinOtherError;
  }
  (void)session.getPinPolicy();
  // A card that is neither CAC nor PIV is asked for its user name first; if that is empty, and for
  // CAC and PIV cards, the name comes from the default certificate.
  if ((card.flags & (kCardFlagCac | kCardFlagPiv)) == 0) {
    (void)properties.GetUserName(card.userName);
    if (!card.userName.isEmpty()) return;
  }
  TLCardCertificateStore store(session);
  card.userName = store.GetDefaultCertUserName();
}

void CardPropertiesProc(TLCardManagement& session, sREQUEST& request) {
  auto* event = new CTLEvent(kEventCardProperties, request.args.reader);
  // The semaphore works as a count of running tasks: one is released at the start and taken back
  // after posting, so 0 available means that none is under way.
  g_Semaphore.release(1);
  TLCard& card = session.card();
  // The session's card lives on from task to task, so what the previous card left is cleared
  // before anything can fail.
  card.userName.clear();
  card.manufacturer.clear();
  card.model.clear();
  card.atr.clear();
  card.serialNumber.clear();
  card.reserved1 = 0;
  card.reserved2 = 0;
  card.flags = 0;
  card.pinStatus = kPinOtherError;

  constexpr int kNoCard = 1;  // GetReaderState: no card in the reader
  // Gives the token for the inserted card time to appear before the card is used. The lambda lets
  // the wait see an empty reader; without timings the limit is 17 seconds.
  WaitForKeychainChange(
      session.reader().toLatin1().toStdString(), [&session] { return session.GetReaderState() != kNoCard; },
      request.timings != nullptr ? request.timings->keychainWaitMs : 17000);
  const int connected = session.Connect();
  if (connected != 0) {
    card.flags = kCardFlagNotConnected;
  } else {
    ReadCardProperties(session);
    (void)session.Disconnect();
  }
  event->card = card;
  // Only the event's copy lets go of these objects; the session's card keeps its own references.
  event->card.demographicList.reset();
  event->card.chuid.reset();
  event->card.facialImage.reset();
  event->card.printedInformation.reset();
  event->card.fingerprints.reset();
  event->result = connected;
  Post(request, event);
  g_Semaphore.acquire(1);
}

// Loads one PIV object; keeps it and marks the result 0 when its load
// answers 0.
template <typename T>
void LoadPivObject(TLCardManagement& session, bool& silent, std::shared_ptr<T>& member, int& result) {
  auto object = std::make_shared<T>(session);
  if (object->Load(silent) == 0) {
    member = std::move(object);
    result = 0;
  }
}

// Expects result to hold a failure on entry. The demographic list sets it to its own answer; after
// that a PIV object can only turn it to 0. So a list that fails followed by a CHUID that loads
// gives 0, and if nothing loads the failure stays. The flags are those the last properties task
// left in the session's card.
void ReadPersonalInfo(TLCardManagement& session, sREQUEST& request, int& result) {
  // The outcome of the login is ignored: without one, the data that needs no PIN can still be
  // read.
  if (request.args.loginDialog != nullptr) (void)request.args.loginDialog->showDialog(session);
  TLCard& card = session.card();
  bool silent = true;
  if ((card.flags & kCardFlagCac) != 0) {
    card.demographicList = std::make_shared<TLDemographicDataList>(session);
    result = card.demographicList->LoadDemographicDataList(silent);
  }
  if ((card.flags & (kCardFlagCac | kCardFlagPiv)) != 0) {
    card.facialImageSize = 0;
    auto facial = std::make_shared<TLPIVCardholderFacialImage>(session);
    if (facial->IsFacialImagePresent(silent, card.facialImageSize)) {
      (void)facial->Load(silent);
      // Presence is enough here: the image object is kept and counts as success even if its Load
      // fails.
      card.facialImage = std::move(facial);
      result = 0;
    }
    LoadPivObject(session, silent, card.printedInformation, result);
    LoadPivObject(session, silent, card.fingerprints, result);
    LoadPivObject(session, silent, card.chuid, result);
    card.silent = silent;
  }
}

void PersonalInfoProc(TLCardManagement& session, sREQUEST& request) {
  auto* event = new CTLEvent(kEventPersonalInfo, request.args.reader);
  event->result = -18000;
  g_Semaphore.release(1);
  TLCard& card = session.card();
  // Cleared before connecting, so a failed connection cannot post objects from an earlier request.
  // The flags stay, as ReadPersonalInfo needs them.
  card.demographicList.reset();
  card.chuid.reset();
  card.facialImage.reset();
  card.printedInformation.reset();
  card.fingerprints.reset();
  if (session.Connect() == 0) {
    ReadPersonalInfo(session, request, event->result);
    (void)session.Disconnect();
  }
  // The objects go to the event: the session's card keeps none of them.
  event->card = card;
  card.demographicList.reset();
  card.chuid.reset();
  card.facialImage.reset();
  card.printedInformation.reset();
  card.fingerprints.reset();
  Post(request, event);
  g_Semaphore.acquire(1);
}

void ChangePinProc(TLCardManagement& session, sREQUEST& request) {
  auto* event = new CTLEvent(kEventPinChanged, 0);
  event->result = -18000;
  if (session.Connect() == 0) {
    event->result = session.ChangePIN(request.args.currentPin, request.args.newPin);
    // Tries and status are read again while the card is still connected. A wrong PIN on a card
    // with 3 tries thus reports 2 tries and login needed.
    if (event->result != 0) {
      session.card().pinTries = 0;
      session.card().pinStatus = session.PinStatusAfterFailure(event->result, &session.card().pinTries);
    }
    (void)session.Disconnect();
  }
  event->card = session.card();
  Post(request, event);  // the request wipes both PINs when it goes
}

// A dropped personal-information request still reports, so the application
// frees its login dialog.
void PersonalInfoDropped(sREQUEST& request) {
  auto* event = new CTLEvent(kEventPersonalInfo, request.args.reader);
  event->result = DRXH_ERROR;
  Post(request, event);
}

// A dropped PIN change reports as a change that failed on no card, so the
// wizard is no longer busy.
void ChangePinDropped(sREQUEST& request) {
  auto* event = new CTLEvent(kEventPinChanged, 0);
  event->result = DRXH_ERROR;
  event->card.pinStatus = kPinOtherError;
  Post(request, event);
}

}  // namespace

// The third entry is called for a request dropped unrun when its reader goes. The properties task
// has none, so its drop goes unreported: no dialog or wizard waits for it.
const sTASK CardPropertiesTask{CardPropertiesProc, true};
const sTASK PersonalInfoTask{PersonalInfoProc, true, PersonalInfoDropped};
const sTASK ChangePinTask{ChangePinProc, false, ChangePinDropped};
