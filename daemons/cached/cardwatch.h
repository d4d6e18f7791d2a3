// The card watch: empties the cache when the card in the first reader goes
// away. It talks to PC/SC through pcsc-lite's SCard* ABI (the real library
// in the daemon, the fake one in tests) and reports through a sink.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "tl/readerstate.h"

namespace tl::cached {

using tl::pcsc::ClassifyReaderState;
using tl::pcsc::ReaderState;

class CardWatchSink {
 public:
  virtual ~CardWatchSink() = default;
  // The card that was in the first reader is gone (taken out, or the
  // reader itself went away).
  virtual void OnCardGone() = 0;
};

struct CardWatchTiming {
  std::chrono::milliseconds startDelay{5000};
  std::chrono::milliseconds failurePause{5000};     // after a PC/SC failure
  std::chrono::milliseconds noReaderPause{2000};    // after "no reader"
  std::chrono::milliseconds neitherPause{250};      // reader neither full nor empty
  std::chrono::milliseconds changeWait{5000};       // one blocking status wait
};

class CardWatch {
 public:
  CardWatch(CardWatchSink& sink, CardWatchTiming timing);
  ~CardWatch();  // Stop()
  CardWatch(const CardWatch&) = delete;
  CardWatch& operator=(const CardWatch&) = delete;

  void Start();
  // Ends the watch and waits for its thread.
  void Stop();
  // Rounds of the watch loop completed (tests poll it).
  int rounds() const { return rounds_.load(); }

 private:
  // Answers of one reading of the first reader's state.
  enum Status { kCardPresent = 0, kFailure = 1, kNoReader = 2, kReaderEmpty = 3, kStopped = 4 };

  void Run();
  Status GetCardStatus(bool firstCall);
  // Sleeps unless stopped; false when stopped.
  bool Pause(std::chrono::milliseconds duration);
  bool stopping() const { return stopping_.load(); }

  CardWatchSink& sink_;
  CardWatchTiming timing_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<intptr_t> context_{0};
  std::atomic<bool> haveContext_{false};
  std::atomic<int> rounds_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;  // guarded by mutex_
  Status last_ = kFailure;
};

}  // namespace tl::cached
