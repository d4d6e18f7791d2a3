// The card calls of the bridge: connection, PIN operations, CPLC data and
// the raw RSA operation.
#include <cstring>

#include "bridge.h"
#include "tl/paths.h"
#include "tlregistry.h"
#include "tltokend.h"

namespace tl::tokend {
namespace {

// Turns each exported call into one or a few calls through the Drxh() table and folds the layer's
// codes into 1 or 0, with PIN and CPLC results going out as status words. Nothing is kept between
// calls except the connection handle, which the caller passes back in. Pointers that a function
// writes through itself are checked first. Work that may allocate runs inside AtCBoundary, so the
// good-PIN path can write its marker without putting the answer at risk.
constexpr uint32_t kDone = 0x9000;
constexpr uint32_t kWrongPin = 0x6300;
constexpr uint32_t kBlocked = 0x6983;
constexpr uint32_t kUnknown = 0x6F00;
constexpr int32_t kPinFamily = 3;
constexpr int32_t kPinType = 24;
constexpr int32_t kMustChangeAttribute = 217;

// True when the card's one PIN credential says the PIN must be changed.
bool PinMustChange(DRXHCnxHandle handle) {
  // There is room for one id only. A failed call or any count other than 1 ends the check with
  // false, so a card with two PIN credentials never leads to a marker.
  uint32_t id = 0, count = 1;
  if (Drxh().listCredentials(handle, kPinFamily, kPinType, &id, nullptr, nullptr, &count) != 0 || count != 1)
    return false;
  // The attribute counts only as a single byte equal to 1. An absent, longer or differently valued
  // one means that no change is demanded.
  uint8_t flag = 0;
  uint32_t length = 1;
  return Drxh().credentialAttrRead(handle, id, kMustChangeAttribute, &flag, &length) == 0 && length == 1 &&
         flag == 1;
}

}  // namespace
}  // namespace tl::tokend

using namespace tl::tokend;

extern "C" TLTOKEND_API int TLTOKEND_initialize(void) {
  return AtCBoundary(0, [] {
    // UserPath answers a string that has to be allocated, which is what can throw here. The
    // temporary lives until the call returns, so its c_str() stays valid throughout.
    tlRegSetRegFileName(tl::paths::UserPath("tlregtdcard.reg").c_str(), TLREG_SET_CARD_FILE);
    return 1;
  });
}

extern "C" TLTOKEND_API int TLTOKEND_connect(const char* readerName, DRXHCnxHandle* handle) {
  if (readerName == nullptr || handle == nullptr) return 0;
  *handle = DRXH_NO_CONNECTION;
  return Drxh().connect(handle, readerName, static_cast<uint32_t>(std::strlen(readerName)), 0) == 0 ? 1 : 0;
}

extern "C" TLTOKEND_API int TLTOKEND_didDisconnect(DRXHCnxHandle handle) {
  return Drxh().disconnect(handle) == 0 ? 1 : 0;
}

extern "C" TLTOKEND_API int TLTOKEND_verifyPIN(DRXHCnxHandle handle, const char* readerName, int32_t pinNumber,
                                               const uint8_t* pin, uint32_t pinLength, uint32_t* status) {
  if (status == nullptr) return 0;
  const int32_t rc = Drxh().login(handle, pinNumber, pin, pinLength);
  // Every failure other than a locked card becomes 0x6300, a cancelled prompt included. The
  // function still answers 1, because the outcome of the login travels in the status.
  if (rc != 0) {
    *status = rc == DRXH_CARD_LOCKED ? kBlocked : kWrongPin;
    return 1;
  }
  *status = kDone;
  // The PIN-change request never changes the verification's answer, not even
  // when it cannot be written for want of memory.
  if (readerName != nullptr)
    (void)AtCBoundary(0, [&] { return PinMustChange(handle) && WriteChangePinMarker(readerName) ? 1 : 0; });
  return 1;
}

extern "C" TLTOKEND_API int TLTOKEND_unverifyPIN(DRXHCnxHandle handle, int32_t) {
  // The caller's second argument is ignored: PIN 1 is the one logged out, just as
  // TLTOKEND_changePIN sets PIN 1.
  return Drxh().logout(handle, 1) == 0 ? 1 : 0;
}

extern "C" TLTOKEND_API int TLTOKEND_changePIN(DRXHCnxHandle handle, const uint8_t* oldPin, uint32_t oldLength,
                                               const uint8_t* newPin, uint32_t newLength) {
  return Drxh().pinSet(handle, 1, oldPin, oldLength, newPin, newLength, 0) == 0 ? 1 : 0;
}

extern "C" TLTOKEND_API int TLTOKEND_pinStatus(DRXHCnxHandle handle, int32_t pinNumber, uint32_t* status) {
  if (status == nullptr) return 0;
  int32_t tries = 0;
  switch (Drxh().pinVerifiedCheck(handle, pinNumber, &tries)) {
    case 0: *status = kDone; break;
    case DRXH_NOT_INITIALIZED:
    case DRXH_NOT_AUTHENTICATED: *status = kWrongPin; break;
    case DRXH_CARD_LOCKED: *status = kBlocked; break;
    default: *status = kUnknown; break;
  }
  return 1;
}

extern "C" TLTOKEND_API int TLTOKEND_getData(DRXHCnxHandle handle, uint8_t* buffer, uint32_t length,
                                             uint32_t* status) {
  if (status == nullptr) return 0;
  *status = 0xFFFF;
  uint8_t storage[18][kFieldBuffer] = {};
  // 18 is the sum of kGroupFields (5 + 3 + 4 + 3 + 3), so the groups start at fields 0, 5, 8, 12
  // and 15. Both arrays must outlive PlaceCardUid, which reads through these pointers.
  DRXCARD_BUFFER fields[18] = {};
  DRXCARD_BUFFER* groups[5];
  size_t next = 0;
  for (int g = 0; g < 5; ++g) {
    groups[g] = fields + next;
    for (size_t i = 0; i < kGroupFields[g]; ++i, ++next) fields[next] = {storage[next], 0};
  }
  DRXH_CARD_UID_DATA record{};
  for (int g = 0; g < 5; ++g) record.groups[g] = groups[g];
  if (Drxh().cardUidData(handle, &record) != 0 || buffer == nullptr || length < TLTOKEND_CARD_UID_LENGTH) return 0;
  // The bytes are gathered here first, so a field that PlaceCardUid refuses leaves the caller's
  // buffer as it was. Only after that is the whole buffer cleared and its first 42 bytes filled.
  uint8_t placed[TLTOKEND_CARD_UID_LENGTH];
  if (!PlaceCardUid(groups, placed)) return 0;
  std::memset(buffer, 0, length);
  std::memcpy(buffer, placed, sizeof placed);
  *status = kDone;
  return 1;
}

extern "C" TLTOKEND_API int TLTOKEND_sign(DRXHCnxHandle handle, uint32_t credentialId, const uint8_t* input,
                                          uint32_t inputLength, uint8_t* output, uint32_t* outputLength) {
  if (input == nullptr || output == nullptr || outputLength == nullptr) return 0;
  return Drxh().rawSign(handle, credentialId, input, inputLength, output, outputLength) == 0 ? 1 : 0;
}
