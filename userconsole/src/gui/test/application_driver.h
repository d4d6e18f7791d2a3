// Drives the program's TLApplication with the events that the monitor and
// the card tasks post, delivered at once; removes the readers it added.
#pragma once

#include <QCoreApplication>
#include <QString>

#include "application.h"
#include "card.h"
#include "events.h"
#include "reader.h"

class ApplicationDriver {
 public:
  ApplicationDriver() = default;
  ~ApplicationDriver() {
    while (!TLApplication::PtrReaderList.isEmpty()) RemoveReader(TLApplication::PtrReaderList.first()->name);
  }
  ApplicationDriver(const ApplicationDriver&) = delete;
  ApplicationDriver& operator=(const ApplicationDriver&) = delete;

  static QReader* Find(const QString& name) {
    for (QReader* reader : TLApplication::PtrReaderList) {
      if (reader->name == name) return reader;
    }
    return nullptr;
  }
  // Event 1002; answers the reader.
  QReader* AddReader(const QString& name) {
    Plugg(kEventReaderAdded, name);
    return Find(name);
  }
  void RemoveReader(const QString& name) { Plugg(kEventReaderRemoved, name); }
  void RemoveCard(const QString& name) { Plugg(kEventCardRemoved, name); }
  // A card in the reader (no task queued) and its properties (1005).
  void CardProperties(QReader* reader, int flags, int pinStatus = kPinVerified, const QString& userName = {}) {
    reader->cardPresent = true;
    CTLEvent event(kEventCardProperties, reader->serial());
    event.card.flags = flags;
    event.card.pinStatus = pinStatus;
    event.card.userName = userName;
    QCoreApplication::sendEvent(g_Application, &event);
  }
  // The personal-information task's result (1007).
  void PersonalInfo(QReader* reader, int result) {
    CTLEvent event(kEventPersonalInfo, reader->serial());
    event.result = result;
    QCoreApplication::sendEvent(g_Application, &event);
  }

 private:
  static void Plugg(int type, const QString& name) {
    CEventPlugg event(type, name);
    QCoreApplication::sendEvent(g_Application, &event);
  }
};
