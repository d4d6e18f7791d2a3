/*
 * Gives each reader a serial number of its own and puts its views and card snapshot back to the
 * empty state when the card or the reader goes.
 */
#include "reader.h"

#include <atomic>

namespace {
// Starts at 1, so no reader gets 0, the value an unset TLTaskArgs::reader holds.
std::atomic<quint64> g_nextReaderSerial{1};
}  // namespace

QReader::QReader(const QString& name) : name(name), serial_(g_nextReaderSerial.fetch_add(1)) { card.Reset(); }

QReader::~QReader() {
  views[kInfoPersonal - 1] = -1;
  views[kInfoCard - 1] = -1;
  cardPresent = false;
  card.Reset();
}

void QReader::RemoveCard() {
  views[kInfoPersonal - 1] = -1;
  views[kInfoCard - 1] = -1;
  cardPresent = false;
  card.Reset();
}

bool QReader::CanHandleCard() const {
  if (!cardPresent || (card.flags & kCardFlagNotConnected) != 0) return false;
  return card.pinStatus != kPinLocked && card.pinStatus != kPinInvalidId && card.pinStatus != kPinOtherError;
}
