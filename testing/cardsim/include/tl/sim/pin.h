// A PIN (or PUK) with its try counter, for applets that verify one.
#pragma once

#include <cstdint>

#include "tl/sim/card.h"

namespace tl::sim {

class PinCounter {
 public:
  enum class Result {
    kOk,          // matched; counter back to the maximum
    kWrong,       // mismatch, tries remain (63 Cx / 63 0x)
    kNowBlocked,  // the try that emptied the counter (69 83)
    kBlocked,     // already blocked, nothing compared (69 83)
  };

  PinCounter(Bytes field, int max_tries);
  ~PinCounter();  // wipes the stored field
  PinCounter(const PinCounter&) = delete;
  PinCounter& operator=(const PinCounter&) = delete;

  Result Verify(const Bytes& field);  // constant-time compare
  void Set(const Bytes& field);       // new value, counter to maximum
  void SetTries(int tries);           // switch `tries n`
  void Block() { tries_ = 0; }        // switch `blocked`
  void Unblock() { tries_ = max_tries_; }
  int Tries() const { return tries_; }
  int MaxTries() const { return max_tries_; }
  bool Blocked() const { return tries_ == 0; }

  // Status word of a result: 90 00, 63 C<tries> (or 63 0<tries> with
  // open_platform), 69 83.
  uint16_t Sw(Result result, bool open_platform = false) const;

 private:
  Bytes field_;
  int max_tries_;
  int tries_;
};

}  // namespace tl::sim
