// The worker pool: six worker threads (ids 1 to 6), each with its own card
// session, serving one reader at a time. The GUI thread queues requests to
// the worker of a reader; the worker runs them in order and posts each
// result to the requester. Id 0 stands for no worker: its object is never
// started, so what is queued to it never runs.
#pragma once

#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QSemaphore>
#include <QString>
#include <QThread>
#include <QWaitCondition>
#include <atomic>
#include <memory>

#include "card_management.h"

class TLLoginDialog;
struct sREQUEST;

// The time-outs of the console, changed only by tests.
struct TLConsoleTimings {
  int keychainWaitMs = 17000;  // card-properties task, after a card change
  int monitorWaitMs = 30000;   // one reader-state wait of the monitor
  int monitorPollMs = 1000;    // monitor pass without readers, and set-up retry
  int progressMs = 50;         // the main window's progress poll
};

// One kind of task.
struct sTASK {
  void (*procedure)(TLCardManagement& session, sREQUEST& request);
  bool counted;  // counts in g_Semaphore while it runs
  // Reports a request that its reader's removal dropped unrun, so that its
  // requester does not wait for ever; none: nothing to report.
  void (*dropped)(sREQUEST& request) = nullptr;
};

extern const sTASK CardPropertiesTask;  // arguments: reader
extern const sTASK PersonalInfoTask;    // reader, login dialog
extern const sTASK ChangePinTask;       // reader, current and new PIN

// A task's arguments, owned by the request. PINs are wiped when the
// request goes, run or dropped.
struct TLTaskArgs {
  quint64 reader = 0;                 // QReader::serial()
  TLLoginDialog* loginDialog = nullptr;  // kept alive by the GUI until the task's result arrives
  QString currentPin;
  QString newPin;
};

// One queued piece of work.
struct sREQUEST {
  sREQUEST(const sTASK* task, unsigned long workerId, QObject* requester, TLTaskArgs args);
  ~sREQUEST();
  sREQUEST(const sREQUEST&) = delete;
  sREQUEST& operator=(const sREQUEST&) = delete;

  const sTASK* task;
  unsigned long workerId;
  QObject* requester;  // lives until the pool stops (the application, a window)
  TLTaskArgs args;
  const TLConsoleTimings* timings = nullptr;  // the pool's
};

class TLThread : public QThread {
 public:
  TLThread(unsigned long id, const TLConsoleTimings& timings);
  ~TLThread() override;  // drops the queue; the thread has ended

  bool enqueueTask(std::unique_ptr<sREQUEST> request);
  // Unbinds the reader and drops the queue, reporting each dropped request.
  void Detach();
  // Drops the queue and ends the thread after the running request.
  void stop();
  // Binds an idle, unattached worker to the reader; false otherwise.
  bool Attach(const QString& reader);

  unsigned long id() const { return id_; }
  bool isIdle();
  bool isAttached();

 protected:
  void run() override;

 private:
  void clearRequestList(bool reportDropped);  // with the lock held

  QWaitCondition wake_;
  TLCardManagement session_;
  QMutex lock_;
  unsigned long id_;
  QList<sREQUEST*> queue_;
  bool idle_ = true;
  bool attached_ = false;
  std::atomic<bool> stop_{false};
  const TLConsoleTimings& timings_;
};

class TLThreadPool {
 public:
  explicit TLThreadPool(const TLConsoleTimings& timings = {});
  ~TLThreadPool();  // stop()
  TLThreadPool(const TLThreadPool&) = delete;
  TLThreadPool& operator=(const TLThreadPool&) = delete;

  static constexpr unsigned long kWorkers = 6;

  // Binds the first free worker (1 to 6, not attached and idle) to the
  // reader; 0 when none is free. GUI thread.
  unsigned long getThreadHandle(const QString& reader);
  // Queues the task; false when no worker has the id or the pool stopped.
  bool enqueueTask(unsigned long id, QObject* requester, const sTASK* task, TLTaskArgs args = {});
  // Unbinds the worker and drops its queue (reported as dropped).
  void ReleaseThreadHandle(unsigned long id);
  // Stops workers 1 to 6, waits for each (the running request ends first)
  // and deletes them. Safe to call twice.
  void stop();
  TLThread* getThread(unsigned long id) const;
  const TLConsoleTimings& timings() const { return timings_; }

 private:
  TLConsoleTimings timings_;
  QMap<unsigned long, TLThread*> threads_;
};

// The number of card-properties and personal-information tasks running.
extern QSemaphore g_Semaphore;
