/*
 * Runs card work off the GUI thread, with one queue and one card session per worker. A reader is
 * bound to a free worker, requests are queued under that worker's id, and its thread takes them in
 * order and runs each procedure on the session. One lock per worker covers the queue and the idle
 * and attached flags. Stopping ends the threads before their objects are deleted.
 */
#include "thread_pool.h"

#include <QMutexLocker>

#include "secret_text.h"

QSemaphore g_Semaphore(0);

sREQUEST::sREQUEST(const sTASK* task, unsigned long workerId, QObject* requester, TLTaskArgs args)
    : task(task), workerId(workerId), requester(requester), args(std::move(args)) {}

sREQUEST::~sREQUEST() {
  TLWipePin(args.currentPin);
  TLWipePin(args.newPin);
}

TLThread::TLThread(unsigned long id, const TLConsoleTimings& timings) : id_(id), timings_(timings) {}

TLThread::~TLThread() {
  QMutexLocker lock(&lock_);
  clearRequestList(false);
}

bool TLThread::enqueueTask(std::unique_ptr<sREQUEST> request) {
  QMutexLocker lock(&lock_);
  // After a stop the request is destroyed on return, which wipes its PINs.
  if (stop_.load()) return false;
  request->timings = &timings_;
  queue_.append(request.release());
  wake_.wakeOne();
  return true;
}

void TLThread::Detach() {
  QMutexLocker lock(&lock_);
  // A request already running is not interrupted; idle_ stays false meanwhile, so Attach refuses
  // this worker until it has finished.
  attached_ = false;
  clearRequestList(true);
}

void TLThread::stop() {
  QMutexLocker lock(&lock_);
  stop_.store(true);
  clearRequestList(false);
  wake_.wakeAll();
}

bool TLThread::Attach(const QString& reader) {
  QMutexLocker lock(&lock_);
  if (attached_ || !idle_ || stop_.load()) return false;
  attached_ = true;
  // The session may be changed from here because an idle worker is not using it.
  session_.setReader(reader);
  return true;
}

bool TLThread::isIdle() {
  QMutexLocker lock(&lock_);
  return idle_;
}

bool TLThread::isAttached() {
  QMutexLocker lock(&lock_);
  return attached_;
}

void TLThread::clearRequestList(bool reportDropped) {
  for (sREQUEST* request : queue_) {
    // The callback runs with lock_ held, and QMutex is not recursive, so it must not call back
    // into this worker.
    if (reportDropped && request->task->dropped != nullptr) request->task->dropped(*request);
    delete request;
  }
  queue_.clear();
}

void TLThread::run() {
  for (;;) {
    std::unique_ptr<sREQUEST> request;
    {
      QMutexLocker lock(&lock_);
      while (!stop_.load() && queue_.isEmpty()) {
        idle_ = true;
        wake_.wait(&lock_);
      }
      if (stop_.load()) return;
      request.reset(queue_.takeFirst());
      // Cleared before the lock is released; otherwise Attach could rebind the session while the
      // procedure uses it.
      idle_ = false;
    }
    // Runs without the lock, so other threads can queue, detach or stop meanwhile.
    request->task->procedure(session_, *request);
  }
}

TLThreadPool::TLThreadPool(const TLConsoleTimings& timings) : timings_(timings) {
  for (unsigned long id = 0; id <= kWorkers; ++id) {
    auto* thread = new TLThread(id, timings_);
    threads_.insert(id, thread);
    if (id != 0) thread->start();
  }
}

TLThreadPool::~TLThreadPool() { stop(); }

unsigned long TLThreadPool::getThreadHandle(const QString& reader) {
  for (unsigned long id = 1; id <= kWorkers; ++id) {
    TLThread* thread = threads_.value(id);
    if (thread != nullptr && thread->Attach(reader)) return id;
  }
  return 0;
}

bool TLThreadPool::enqueueTask(unsigned long id, QObject* requester, const sTASK* task, TLTaskArgs args) {
  TLThread* thread = threads_.value(id);
  if (thread == nullptr || task == nullptr) return false;
  return thread->enqueueTask(std::make_unique<sREQUEST>(task, id, requester, std::move(args)));
}

void TLThreadPool::ReleaseThreadHandle(unsigned long id) {
  if (TLThread* thread = threads_.value(id)) thread->Detach();
}

void TLThreadPool::stop() {
  // All workers are told to stop before any is waited for, so their last requests finish side by
  // side.
  for (unsigned long id = 1; id <= kWorkers; ++id) {
    if (TLThread* thread = threads_.value(id)) thread->stop();
  }
  for (unsigned long id = 0; id <= kWorkers; ++id) {
    if (TLThread* thread = threads_.value(id)) {
      thread->wait();
      delete thread;
    }
  }
  threads_.clear();
}

TLThread* TLThreadPool::getThread(unsigned long id) const { return threads_.value(id); }
