/*
 * Handles the PIN side of a token's access control. A request carries a tag such as PIN1; the tag
 * is parsed into a number, the samples are checked, and the request then ends in one call to
 * unverifyPIN, verifyPIN or changePIN. Checks come before the PIN call, so a request refused with
 * a CssmError here has not touched a PIN.
 */
#include "tokend/token.h"

#include <openssl/crypto.h>

#include <cstdlib>

namespace Tokend {

Sample::~Sample() {
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to
  // be freed.
  if (!value.empty()) OPENSSL_cleanse(value.data(), value.size());
}

Token::~Token() = default;

void Token::establish(const char*, char (&)[512]) {}

std::optional<int32_t> PinNumberOfTag(const std::string& tag) {
  if (tag.size() < 4 || tag.compare(0, 3, "PIN") != 0) return std::nullopt;
  char* end = nullptr;
  const long n = std::strtol(tag.c_str() + 3, &end, 10);
  // The whole rest of the tag must be digits that strtol accepts: PINx stops at once and PIN1x
  // stops at the x, and both give nullopt. PIN-1 parses to -1, so callers check the range they
  // need.
  if (end == tag.c_str() + 3 || *end != '\0' || n < INT32_MIN || n > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(n);
}

namespace {

bool IsPassword(uint32_t type) {
  return type == kPasswordSample || type == kPromptedPasswordSample || type == kPasswordKindSample;
}

}  // namespace

void Token::authenticate(uint32_t mode, const AccessCredentials* credentials) {
  const std::optional<int32_t> pin = credentials != nullptr ? PinNumberOfTag(credentials->tag) : std::nullopt;
  if (mode == kAccessUnlock) {
    unverifyPIN(pin.value_or(-1));
    return;
  }
  // A missing or foreign tag is no error, just nothing to do. Null credentials also leave pin
  // empty, so credentials can be dereferenced below.
  if (!pin || *pin < 1) return;
  if (credentials->samples.size() != 1) throw Security::CssmError(cssm::kInvalidSampleValue);
  const Sample& sample = credentials->samples.front();
  if (!IsPassword(sample.type)) throw Security::CssmError(cssm::kSampleValueNotSupported);
  verifyPIN(*pin, sample.value.data(), sample.value.size());
}

void Token::changeAcl(const AccessCredentials& credentials, const AclEdit& edit) {
  switch (edit.mode) {
    case 1: throw Security::CssmError(cssm::kAclAddFailed);
    case 2: throw Security::CssmError(cssm::kAclChangeFailed);
    case 3: break;
    default: throw Security::CssmError(cssm::kInvalidAclEditMode);
  }
  // The PIN number comes from the new entry's tag, not from the credentials' tag; the credentials
  // supply only the old PIN.
  if (edit.newEntry == nullptr) throw Security::CssmError(cssm::kInvalidPointer);
  const std::optional<int32_t> pin = PinNumberOfTag(edit.newEntry->tag);
  if (!pin) throw Security::CssmError(cssm::kInvalidAccessCredentials);
  if (edit.newSample == nullptr || !IsPassword(edit.newSample->type))
    throw Security::CssmError(cssm::kAclEditModeSubject);
  if (credentials.samples.size() != 1 || !IsPassword(credentials.samples.front().type))
    throw Security::CssmError(cssm::kSampleValueNotSupported);
  const Bytes& oldPin = credentials.samples.front().value;
  changePIN(*pin, oldPin.data(), oldPin.size(), edit.newSample->value.data(), edit.newSample->value.size());
}

// Any status other than 0x9000 counts as locked, so 0x6300 does too.
bool Token::isLocked() { return pinStatus(1) != 0x9000; }

}  // namespace Tokend
