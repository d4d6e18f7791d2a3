// A fixture for the dialog tests: readers added and removed as the monitor
// would, cards made usable by hand, the DRXH* fake reset, message boxes
// recorded, and a wait on the event loop until a condition holds.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <climits>
#include <functional>
#include <memory>

#include "application.h"
#include "application_driver.h"
#include "card_management.h"
#include "tl/drxh_fake.h"
#include "message_recorder.h"
#include "reader.h"

class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override { tl::drxhfake::Fake().Reset(); }
  // A reader with a usable card (login needed).
  QReader* AddCard(const QString& name, int tries = 3, TLPinPolicy policy = {}) {
    QReader* reader = driver_.AddReader(name);
    reader->cardPresent = true;
    reader->card.pinStatus = kPinLoginNeeded;
    reader->card.pinTries = tries;
    reader->card.pinPolicy = policy;
    return reader;
  }
  // Runs the event loop until the condition holds (no time limit: the
  // test's own time-out ends a hang).
  template <typename Condition>
  static void WaitUntil(Condition condition) {
    while (!condition()) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }

  // Runs the work on a thread of its own with a connected session on the
  // named reader, as a worker would; its answer lands in result_.
  void RunOnWorker(const QString& reader, std::function<int(TLCardManagement&)> work) {
    worker_.reset(QThread::create([this, reader, work] {
      TLCardManagement session(reader);
      (void)session.Connect();
      result_ = work(session);
      (void)session.Disconnect();
      // Wakes the GUI thread's wait.
      QMetaObject::invokeMethod(qApp, [] {}, Qt::QueuedConnection);
    }));
    worker_->start();
  }
  int WaitForWorker() {
    WaitUntil([this] { return worker_->isFinished(); });
    worker_->wait();
    return result_;
  }
  // The user: called whenever the GUI thread is idle, in nested modal runs
  // too, until the test ends.
  void Act(std::function<void()> step) {
    user_ = std::make_unique<QTimer>();
    QObject::connect(user_.get(), &QTimer::timeout, step);
    user_->start(1);
  }

  std::unique_ptr<QThread> worker_;
  std::atomic<int> result_{INT_MIN};
  std::unique_ptr<QTimer> user_;
  ApplicationDriver driver_;
  MessageRecorder boxes_;
};
