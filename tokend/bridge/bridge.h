// The bridge's insides: the card-service calls behind a table (the library
// fills it with the real layer, the unit test with a scripted card) and the
// readers of card data, kept apart so they can be fuzzed alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "drxcard.h"
#include "drxhat.h"

namespace tl::tokend {

struct Ports {
  int32_t (*connect)(DRXHCnxHandle*, const char*, uint32_t, uint32_t) = nullptr;
  int32_t (*disconnect)(DRXHCnxHandle) = nullptr;
  int32_t (*isPivCard)(DRXHCnxHandle, uint32_t*) = nullptr;
  int32_t (*isCacCard)(DRXHCnxHandle, uint32_t*) = nullptr;
  int32_t (*listCredentials)(DRXHCnxHandle, int32_t, int32_t, uint32_t*, int32_t*, int32_t*, uint32_t*) = nullptr;
  int32_t (*credentialAttrRead)(DRXHCnxHandle, uint32_t, int32_t, uint8_t*, uint32_t*) = nullptr;
  int32_t (*credentialProperties)(DRXHCnxHandle, uint32_t, int32_t*, int32_t*, DRXH_SERVICE_RIGHT*, uint32_t*,
                                  int32_t*) = nullptr;
  int32_t (*login)(DRXHCnxHandle, int32_t, const uint8_t*, uint32_t) = nullptr;
  int32_t (*logout)(DRXHCnxHandle, int32_t) = nullptr;
  int32_t (*pinSet)(DRXHCnxHandle, int32_t, const uint8_t*, uint32_t, const uint8_t*, uint32_t, uint32_t) = nullptr;
  int32_t (*pinVerifiedCheck)(DRXHCnxHandle, int32_t, int32_t*) = nullptr;
  int32_t (*cardUidData)(DRXHCnxHandle, DRXH_CARD_UID_DATA*) = nullptr;
  int32_t (*rawSign)(DRXHCnxHandle, uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*) = nullptr;
};

// Runs the body of an export that allocates: no exception may cross the C
// boundary and end the caller's process, so a failed allocation (or any
// other standard exception) answers `failure` instead. Whatever the body
// holds is released by its destructors on the way out.
template <typename Body>
int AtCBoundary(int failure, Body&& body) {
  try {
    return body();
  } catch (const std::exception&) {
    return failure;
  }
}

// The real layer (drxh_ports.cpp, the library only).
Ports DefaultPorts();
// The table in use, filled from DefaultPorts() on first use.
Ports& Drxh();

// The label of a credential's attribute 103: the value of the first record
// of type 3 among whole records inside the attribute, "Users's " dropped from
// a longer text, cut at 127 bytes (the label field keeps its terminator).
// Empty when there is none; a record reaching past the end ends the walk.
std::string LabelFromAttribute(const uint8_t* data, size_t length);
constexpr size_t kLabelMax = 127;

// The serial number as its text: 2 or 4 bytes as a big-endian number printed
// with "%d" (a 4-byte value from 0x80000000 up prints negative), any other
// non-empty length in upper-case hexadecimal; false when that does not fit
// 128 bytes.
bool SerialText(const uint8_t* serial, size_t length, char (&out)[128]);

// The five CPLC groups (5, 3, 4, 3, 3 fields) as the layer reported them,
// placed into 42 bytes from the fixed group offsets 0, 10, 18, 26, 34. False
// when a field would pass the end of its group or of its 10-byte buffer.
constexpr uint32_t kFieldBuffer = 10;
constexpr size_t kGroupFields[5] = {5, 3, 4, 3, 3};
bool PlaceCardUid(const DRXCARD_BUFFER* const groups[5], uint8_t (&out)[42]);

// The name of the ChangePIN marker in the user's own folder.
std::string ChangePinPath();
// Writes the reader name as the ChangePIN marker: a new file (no link
// followed, never an existing one) renamed over the marker. False when it
// could not be written; nothing else is touched then.
bool WriteChangePinMarker(const std::string& readerName);

}  // namespace tl::tokend
