// The card side of the T=1 block protocol (ISO/IEC 7816-3, LRC) for the
// simulated CCID reader: takes each block the host sends and answers one
// block, running complete command APDUs on a tl::sim::Card. Handles
// chaining both ways, IFS, RESYNCH and ABORT requests, retransmission on
// R-blocks, and a few injected faults.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tl/sim/card.h"

namespace tl::sim {

class T1CardSide {
 public:
  // After every ATR: sequence numbers 0, the host's IFSD back to 32.
  void Reset();

  // One block in, one block out. `card` answers complete APDUs.
  Bytes OnBlock(Card& card, const Bytes& block);

  // --- faults ---
  // The next response is preceded by S(WTX request) with this multiplier.
  void RequestWtx(uint8_t multiplier) { wtx_ = multiplier; }
  // The next `count` answer blocks carry a wrong LRC.
  void CorruptLrc(int count) { corrupt_ = count; }
  // The next response is preceded by S(IFS request) with this size.
  void RequestIfs(uint8_t size) { ifs_ = size; }

  // Block with NAD 0 and its LRC.
  static Bytes Block(uint8_t pcb, const Bytes& inf = {});

 private:
  Bytes Send(Bytes block);
  Bytes NextResponseBlock();

  uint8_t card_ns_ = 0;      // N(S) of the card's next I-block
  uint8_t host_ns_ = 0;      // N(S) expected from the host
  uint8_t ifsd_ = 32;        // largest INF the host takes
  Bytes command_;            // chained command parts
  Bytes response_;           // response bytes not yet sent
  size_t last_len_ = 0;      // INF length of the last I-block sent
  bool sending_ = false;     // a response is being chained
  Bytes last_;               // last block sent (for retransmission)
  uint8_t wtx_ = 0;
  uint8_t ifs_ = 0;
  int corrupt_ = 0;
};

}  // namespace tl::sim
