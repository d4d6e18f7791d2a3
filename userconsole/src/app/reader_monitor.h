// The reader and card monitor thread: watches the PC/SC readers through the
// card-service layer's monitor calls and posts CEventPlugg events (1000 to
// 1003) to the application object when a reader comes or goes and when a
// card is inserted or removed. It also arms the keychain wait.
#pragma once

#include <QMutex>
#include <QObject>
#include <QThread>
#include <atomic>
#include <string>
#include <vector>

#include "drxhat.h"
#include "thread_pool.h"

// The monitor's picture of the readers (monitor thread only).
class CDeviceState {
 public:
  explicit CDeviceState(QObject* receiver) : receiver_(receiver) {}

  // Compares the known readers with the layer's list and posts the
  // differences: 0 nothing changed, 5 something changed, else the failing
  // call's code (1 when memory ran out).
  int UpdateReaderState();
  // Turns the known readers' current states into card events.
  int UpdateCardState();
  // Takes the wait's answer: current and event state, ATR.
  void TakeWaitResult(size_t index, const DRXH_READERSTATE& state);
  size_t count() const { return readers_.size(); }
  const std::string& name(size_t index) const { return readers_[index].name; }
  const DRXH_READERSTATE& state(size_t index) const { return readers_[index].state; }
  void ResetState() { readers_.clear(); }

 private:
  struct Known {
    std::string name;
    DRXH_READERSTATE state{};  // szReader unused here
    int lastCardState = 0;     // 0 start, 32 present, 16 empty, 0 neither
  };
  void Post(int type, const std::string& name);

  QObject* receiver_;
  std::vector<Known> readers_;
};

class ThreadUpdateDevice : public QThread {
 public:
  ThreadUpdateDevice(QObject* receiver, const TLConsoleTimings& timings);
  // Cancels the pending reader-state wait; the stop request must be set.
  void stop();

 protected:
  void run() override;

 private:
  bool StopRequested();
  // Sleeps the poll time, or less when the stop request comes.
  void Pause();

  QObject* receiver_;
  TLConsoleTimings timings_;
};

extern QMutex glb_MonitorMutex;
extern std::atomic<bool> glb_MonitorStop;
extern std::atomic<int32_t> glb_hMonitorContext;

// Starts the monitor thread posting to the receiver; stops and joins it.
void StartReadersMonitor(QObject* receiver, const TLConsoleTimings& timings);
void StopReadersMonitor();
