/*
 * Returns a snapshot to its empty state; what Reset leaves alone starts from the defaults in the
 * header.
 */
#include "card.h"

TLCard::TLCard() { Reset(); }

void TLCard::Reset() {
  userName.clear();
  manufacturer.clear();
  model.clear();
  serialNumber.clear();
  atr.clear();
  flags = 0;
  reserved1 = 0;
  reserved2 = 0;
  silent = false;
  facialImageSize = 0;
  demographicList.reset();
  chuid.reset();
  facialImage.reset();
  printedInformation.reset();
  fingerprints.reset();
}
