// QReader: one PC/SC reader as the GUI knows it. Created and destroyed on
// the GUI thread only; TLApplication::PtrReaderList owns them.
#pragma once

#include <QString>
#include <QtGlobal>

#include "card.h"
#include "events.h"

class QReader {
 public:
  explicit QReader(const QString& name);
  ~QReader();
  QReader(const QReader&) = delete;
  QReader& operator=(const QReader&) = delete;

  // The card left: views 2 and 3 forgotten, card absent, snapshot reset.
  void RemoveCard();
  // A present card that connected and whose PIN status is 0, 2 or 3.
  bool CanHandleCard() const;
  // This reader's identity in events: unique within the run.
  quint64 serial() const { return serial_; }
  // The view reference of a TLInfoType (1 to 3).
  int& view(TLInfoType type) { return views[type - 1]; }

  unsigned long workerId = 0;  // 1 to 6, 0 when no worker serves it
  TLCard card;
  bool cardPresent = false;
  int views[3] = {-1, -1, -1};
  QString name;

 private:
  quint64 serial_;
};
