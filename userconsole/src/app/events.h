// The console's custom events: the monitor thread and the workers report to
// the GUI thread only by posting these. Types below 1000 belong to Qt; every
// receiver answers every type of 1000 and above as handled.
#pragma once

#include <QEvent>
#include <QString>
#include <QtGlobal>

#include "card.h"

enum TLEventType : int {
  kEventCardInserted = 1000,    // CEventPlugg, monitor -> application
  kEventCardRemoved = 1001,     // CEventPlugg: card removed, reader empty or state unknown
  kEventReaderAdded = 1002,     // CEventPlugg
  kEventReaderRemoved = 1003,   // CEventPlugg
  kEventCardProperties = 1005,  // CTLEvent, card-properties task -> application
  kEventPersonalInfo = 1007,    // CTLEvent, personal-information task -> application
  kEventPinChanged = 1009,      // CTLEvent, PIN-change task -> PIN change wizard
  kEventAskPin = 1010,          // CTLEventParam through a trap: parameter = tries left
  kEventPinError = 1011,        // CTLEventParam through a trap: 0 locked, 1 access error, 2 wrong PIN
  kEventLoginDone = 1012,       // CTLEventParam through a trap: close the login dialog
  kEventShowPinEntry = 1013,    // CTLEventParam: forced-change dialog, show the PIN entry page
  kEventChangeOutcome = 1014,   // CTLEventParam through a trap: parameter = TLChangePinStatus
  kEventChangeDemanded = 1015,  // CTLEventParam through a trap: a PIN change is demanded
};

inline constexpr int kFirstConsoleEvent = 1000;

// What a view shows (reader, personal information, card).
enum TLInfoType : int { kInfoReader = 1, kInfoPersonal = 2, kInfoCard = 3 };

// A worker's or the monitor's report. A reader is named by its serial number
// (QReader::serial(), never reused in a run), 0 for none: an event whose
// reader went away finds nothing, even when a new reader took its address.
class CTLEvent : public QEvent {
 public:
  CTLEvent(int type, quint64 reader) : QEvent(static_cast<QEvent::Type>(type)), reader(reader) {}

  quint64 reader = 0;
  TLCard card;
  int result = 0;      // 0 or a DRXH_* code
  QString readerName;  // set by the monitor
};

// A monitor event: no reader serial, the reader's PC/SC name.
class CEventPlugg : public CTLEvent {
 public:
  explicit CEventPlugg(int type) : CTLEvent(type, 0) {}
  CEventPlugg(int type, const QString& name) : CTLEvent(type, 0) { readerName = name; }

  int plugged = 1;  // read by nothing
};

// A worker's question to a dialog, answered through the dialog's TLGUITrap
// with the request number the event carries.
class CTLEventParam : public QEvent {
 public:
  CTLEventParam(int type, qintptr param) : QEvent(static_cast<QEvent::Type>(type)), param(param) {}

  int paramInt() const { return static_cast<int>(param); }

  qintptr param = 0;
  quint64 request = 0;  // set by TLApplication::sendEventToGUI; 0 when not through a trap
};
