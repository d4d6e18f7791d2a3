// The reader watch of the token daemon: a thread in SCardGetStatusChange on a
// context of its own that writes one byte to a pipe per change of the reader.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include <winscard.h>

namespace Tokend {

inline constexpr char kCardPresent = 'P';
inline constexpr char kCardGone = 'E';
// The watch has ended for good (the PC/SC service or the reader went away):
// no card of this reader will be seen again.
inline constexpr char kWatchEnded = 'X';

// The bytes to report for a new event state of the reader, given the last
// byte reported and the previous event state (0 before the first answer). A
// card taken out and put back between two answers (present both times, the
// event count in bits 16-31 moved on) reports its removal, then the card.
std::string WatchReports(char last, uint32_t previous, uint32_t now);

class ReaderWatch {
 public:
  // Each wait lasts at most this long, so that a stop that comes before a
  // wait begins (and which SCardCancel therefore cannot end) is still seen.
  static constexpr std::chrono::milliseconds kWaitSlice{500};

  ~ReaderWatch() { Stop(); }
  // False when PC/SC gives no context.
  bool Start(const std::string& reader, int notify);
  // Ends the thread: at once when it is waiting, else within one slice.
  void Stop();

 private:
  void Run();

  SCARDCONTEXT context_ = 0;
  std::string reader_;
  int notify_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace Tokend
