// What the authentication and logout drivers share: the PIN-cache request
// they build, the key-reference and usage rules, and the callbacks the PIN
// cache calls back into the layer with.
#pragma once

#include <stdint.h>

#include "layer.h"
#include "pincache.h"

namespace tl::drxh {

// The longest PIN the layer passes on (the PIN cache cannot keep more).
inline constexpr uint32_t kMaxPin = kMaxCachedPin;

// A given PIN longer than kMaxPin: refused (DRXH_PIN_INVALID_LENGTH) before
// a byte of it is read.
inline bool PinTooLong(const uint8_t* pin, uint32_t length) { return pin != nullptr && length > kMaxPin; }

// One PIN-cache request: a preference object with the empty text (0) and
// the connection's card identifier (6) set, destroyed on every path. The
// first failure of making or filling it is kept (later setters do nothing)
// and answered by status().
class PinRequest {
 public:
  explicit PinRequest(int32_t cnx);
  ~PinRequest();
  PinRequest(const PinRequest&) = delete;
  PinRequest& operator=(const PinRequest&) = delete;
  PinRequest& Dword(uint32_t number, uint32_t value);
  PinRequest& Bool(uint32_t number, bool value);
  PinRequest& Pointer(uint32_t number, void* value);
  PinRequest& Text(uint32_t number, const uint8_t* bytes, uint32_t length);
  // 0, or the first PIN-cache failure (not yet mapped).
  [[nodiscard]] int32_t status() const { return status_; }
  [[nodiscard]] uint32_t object() const { return object_; }

 private:
  uint32_t object_ = 0;
  bool made_ = false;
  int32_t status_ = 0;
};

// The cache usage as the PIN cache takes it: 0 to 3 as they are, any other 4.
uint32_t PinCacheUsage(int32_t usage);
// Whether a card checks a PIN of this key reference. The card modules answer
// their PIN number 2 (key references 0 and 2) without any card command, so
// such a PIN is never kept in the PIN cache.
bool CardChecksPin(int32_t keyRef);

// The PIN cache's callbacks (ZNVVerifyCallback). The argument block is the
// driver's: its first word is the connection handle.
// Policy checks (unless switched off; none for key reference 2), exactly one
// PIN credential (not for key reference 2), then the module's login; a
// refused or locked PIN is logged out again on the card.
int32_t AuthCallBackVerifyPin(void* arguments, const uint8_t* cardId, uint32_t cardIdLength, uint32_t keyRef,
                              const uint8_t* pin, uint32_t pinLength);
// Logs the card out through the first usable connection of this process
// that holds it (login data dropped).
int32_t AuthCallBackLogout(void* arguments, const uint8_t* cardId, uint32_t cardIdLength, uint32_t keyRef,
                           const uint8_t* pin, uint32_t pinLength);
// The same with the login data kept, or, when no connection of this process
// can, through a temporary connection to the reader that holds the card.
int32_t AuthCallBackInternalLogout(void* arguments, const uint8_t* cardId, uint32_t cardIdLength, uint32_t keyRef,
                                   const uint8_t* pin, uint32_t pinLength);

}  // namespace tl::drxh
