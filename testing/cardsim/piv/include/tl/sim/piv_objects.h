// Cardholder data objects of the simulated PIV card, laid out as SP 800-73
// has them: BER-TLV items in the object's value (the content of tag 53),
// closed by the error-detection code FE 00. A builder makes any object; the
// cardholder's objects are put on a card in one call:
//
//   tl::sim::PivCardholder holder;            // or change any field
//   tl::sim::AddCardholderObjects(*card.piv, holder);
//
//   Bytes object = tl::sim::PivObjectBuilder().Text(0x01, "TESTER, ANN", 32).Build();
#pragma once

#include <cstdint>
#include <string>

#include "tl/sim/apdu.h"
#include "tl/sim/piv_card.h"

namespace tl::sim {

class PivObjectBuilder {
 public:
  // One item (one-byte tag; BER length of one, two or three bytes).
  PivObjectBuilder& Add(uint8_t tag, const Bytes& value);
  // A text item, padded with zero bytes to width when width is larger.
  PivObjectBuilder& Text(uint8_t tag, const std::string& text, size_t width = 0);
  // The items followed by FE 00.
  Bytes Build() const;

 private:
  Bytes items_;
};

// What the cardholder objects carry.
struct PivCardholder {
  std::string name = "TESTER, ANN";     // printed information tag 01, 32 bytes
  std::string affiliation1 = "Staff";     // tag 02, 20 bytes
  std::string affiliation2 = "Research";  // tag 03, 20 bytes
};

// The printed information (5FC109): name, employee affiliation lines 1 and 2,
// each padded with zero bytes to its field; the card answers it only after
// VERIFY (at most 120 bytes).
Bytes PivPrintedInformation(const PivCardholder& holder);

// Puts the cardholder's objects on the card.
void AddCardholderObjects(PivApplet& piv, const PivCardholder& holder = {});

}  // namespace tl::sim
