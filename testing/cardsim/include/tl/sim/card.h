// The one interface through which both ways into the simulator (the fake
// PC/SC library and the vpcd bridge) reach a simulated card.
#pragma once

#include <cstdint>
#include <vector>

namespace tl::sim {

using Bytes = std::vector<uint8_t>;

class Card {
 public:
  virtual ~Card() = default;

  // Answer to reset of the card.
  virtual Bytes Atr() const = 0;

  // Protocol the reader negotiated: 0 for T=0, 1 for T=1. Under T=0 long
  // answers come as 61 xx and a wrong Le as 6C xx.
  virtual void SetProtocol(int protocol) = 0;

  // One command APDU in, one answer out (data followed by SW1 SW2).
  virtual Bytes Transmit(const Bytes& command) = 0;

  // Cold or warm reset: every applet deselected, security state cleared.
  virtual void Reset() = 0;

  // True once a fault switch removed the card (the reader then reports it
  // gone until the test inserts it again).
  virtual bool Removed() const { return false; }

  // What the last Transmit did besides answering. kReset: a switch reset the
  // card (the reader reports the reset once, e.g. SCARD_W_RESET_CARD);
  // kMute: the card gave no answer (the reader times out). An empty answer
  // with kNone and !Removed() is a card that answered nothing.
  enum class Fault { kNone, kReset, kMute };
  virtual Fault LastFault() const { return Fault::kNone; }
};

}  // namespace tl::sim
