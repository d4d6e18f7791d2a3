/*
 * Counts down the tries of a PIN-like field and turns the outcome into a status word. A match
 * refills the tries, and at zero even the right field is refused until Set or SetTries raises
 * them.
 */
#include "tl/sim/pin.h"

#include <openssl/crypto.h>

namespace tl::sim {

PinCounter::PinCounter(Bytes field, int max_tries)
    : field_(std::move(field)), max_tries_(max_tries), tries_(max_tries) {}

PinCounter::~PinCounter() {
  if (!field_.empty()) OPENSSL_cleanse(field_.data(), field_.size());
}

PinCounter::Result PinCounter::Verify(const Bytes& field) {
  if (tries_ == 0) return Result::kBlocked;
  // The length test comes first, so the compare cannot run past a shorter input.
  const bool same = field.size() == field_.size() &&
                    CRYPTO_memcmp(field.data(), field_.data(), field_.size()) == 0;
  if (same) {
    tries_ = max_tries_;
    return Result::kOk;
  }
  --tries_;
  return tries_ == 0 ? Result::kNowBlocked : Result::kWrong;
}

void PinCounter::Set(const Bytes& field) {
  if (!field_.empty()) OPENSSL_cleanse(field_.data(), field_.size());
  field_ = field;
  tries_ = max_tries_;
}

void PinCounter::SetTries(int tries) {
  tries_ = tries < 0 ? 0 : (tries > max_tries_ ? max_tries_ : tries);
}

uint16_t PinCounter::Sw(Result result, bool open_platform) const {
  switch (result) {
    case Result::kOk:
      return 0x9000;
    case Result::kWrong:
      // With two tries left this gives 6302 or 63C2.
      return static_cast<uint16_t>((open_platform ? 0x6300 : 0x63C0) | (tries_ & 0x0F));
    case Result::kNowBlocked:
    case Result::kBlocked:
      break;
  }
  return 0x6983;
}

}  // namespace tl::sim
