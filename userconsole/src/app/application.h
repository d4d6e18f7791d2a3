// TLApplication: the console's application object. It owns the worker pool
// and the reader list, turns the monitor's and workers' events into changes
// of the list and into signals for the windows, and shuts the threads down.
// Everything here runs on the GUI thread, except sendEventToGUI (workers).
#pragma once

#include <QApplication>
#include <QList>
#include <QPointer>
#include <QString>
#include <memory>

#include "console_windows.h"
#include "events.h"
#include "reader.h"
#include "thread_pool.h"

class TLGUITrap;

class TLApplication : public QApplication {
  Q_OBJECT

 public:
  TLApplication(int& argc, char** argv, const TLConsoleTimings& timings = {});
  // Shutdown(), then the QApplication.
  ~TLApplication() override;

  // The readers in arrival order; the list owns them.
  static QList<QReader*> PtrReaderList;

  // Starts the reader and card monitor thread.
  void startReadersMonitor();
  // Worker threads only: posts the event to the receiver as a request of the
  // trap and waits for its answer (-18000 at once when the trap is closed).
  static int sendEventToGUI(TLGUITrap& trap, QObject* receiver, CTLEventParam* event);

  // Stops everything, in this order: the monitor (stop request, wait
  // cancelled, thread joined), every pending GUI trap answered -18000, the
  // pool stopped and joined, the readers deleted. The windows are deleted
  // after this. Safe to call twice.
  void Shutdown();

  QReader* GetReader(const CTLEvent* event) const;
  void UpdateToolMenu();
  TLThreadPool& pool() { return pool_; }
  const TLConsoleTimings& timings() const { return timings_; }

  // The windows that slotGetInfo makes its login dialog with; none: no login.
  void setWindows(TLConsoleWindows* windows, QWidget* mainWindow);

 signals:
  void sigNewReader(QReader* reader);
  void sigNewCard(QReader* reader);
  void sigReaderRemoved(QReader* reader);
  void sigCardRemoved(QReader* reader);
  void sigNewCardInfo(QReader* reader, TLInfoType type);
  void sigCancelCardInfo(QReader* reader, TLInfoType type);
  void sigNewCardInfoLight(int value);
  void sigActivateToolMenu(bool enabled);

 public slots:
  void slotGetInfo(QReader* reader, TLInfoType type);

 protected:
  bool event(QEvent* event) override;

 private:
  void AddCard(CTLEvent* event);
  void RemoveCard(CTLEvent* event);
  void AddReader(CTLEvent* event);
  void RemoveReader(CTLEvent* event);
  void UpdateSmartCardInfo(CTLEvent* event);
  void UpdatePersonalinfo(CTLEvent* event);

  TLConsoleTimings timings_;
  TLThreadPool pool_;
  TLConsoleWindows* windows_ = nullptr;
  QPointer<QWidget> mainWindow_;
  // Login dialogs of personal-information requests, by reader serial;
  // deleted when the request's result arrives.
  QList<std::pair<quint64, QPointer<QObject>>> loginDialogs_;
  bool monitorStarted_ = false;
  bool shutDown_ = false;
};

extern TLApplication* g_Application;
