// A fixture for the dialog tests: readers added and removed as the monitor
// would, cards made usable by hand, the DRXH* fake reset, message boxes
// recorded, and a wait on the event loop until a condition holds.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>

#include "application.h"
#include "application_driver.h"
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

  ApplicationDriver driver_;
  MessageRecorder boxes_;
};
