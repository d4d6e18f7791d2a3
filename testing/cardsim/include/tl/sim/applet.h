// Base class of every simulated applet.
//
// Adding an applet takes a few lines:
//
//   class EchoApplet : public tl::sim::Applet {
//    public:
//     std::string Name() const override { return "echo"; }
//     tl::sim::Answer Process(const tl::sim::Apdu& apdu, tl::sim::Session&) override {
//       if (apdu.ins != 0x10) return tl::sim::Answer::Sw(tl::sim::kSwInsNotSupported);
//       return tl::sim::Answer::Ok(apdu.data);
//     }
//   };
//   card.AddApplet(tl::sim::FromHex("A000000999"), std::make_shared<EchoApplet>());
//
// The engine handles SELECT by AID, GET RESPONSE, 61 xx / 6C xx, chunking of
// long answers, the filler APDU, switches and the log; an applet only sees
// the commands sent to it while it is selected (SELECT by AID comes to
// Select(), every other command, including other SELECT forms, to Process()).
#pragma once

#include <string>

#include "tl/sim/apdu.h"

namespace tl::sim {

class SimCard;

// What an applet may reach of the card while it answers a command.
struct Session {
  SimCard& card;
  int protocol;  // 0 = T=0, 1 = T=1
};

class Applet {
 public:
  virtual ~Applet() = default;

  // Short name for the log ("cm", "piv", "ccc", ...).
  virtual std::string Name() const = 0;

  // SELECT by AID reached this applet. The engine makes it the selected
  // applet when the answer's SW is 90 00, 62 83 or 61 xx, or bare61 is set.
  virtual Answer Select(const Apdu& select, Session& session) {
    (void)select;
    (void)session;
    return Answer::Sw(kSwOk);
  }

  // Another applet was selected (or the card reset): drop what lives only
  // while selected (PIV drops PIN and 9B states here).
  virtual void Deselect() {}

  // Every command but SELECT by AID while this applet is selected.
  virtual Answer Process(const Apdu& apdu, Session& session) = 0;

  // Power-up or reset: drop security state (PIN verified, secure messaging,
  // external authentication); keep buffers, keys, PINs and try counters.
  virtual void Reset() {}
};

}  // namespace tl::sim
