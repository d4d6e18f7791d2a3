// Byte handling without Java: wiped buffers, authenticator records, the
// reader multi-string and hexadecimal text.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "bsibridge.h"

namespace tl::bsi {

// Old content is wiped first, so a buffer can be reused. Size 0 still allocates one byte: the
// result is then true with size() 0, and false means only that memory was short.
bool WipedBuffer::Allocate(size_t size) {
  Release();
  bytes_ = static_cast<uint8_t*>(std::calloc(size != 0 ? size : 1, 1));
  size_ = bytes_ != nullptr ? size : 0;
  return bytes_ != nullptr;
}

void WipedBuffer::Release() {
  if (bytes_ != nullptr) {
    // The wipe needs the old size_ and must come before the free; the members are reset only
    // afterwards, which makes a second Release harmless.
    OPENSSL_cleanse(bytes_, size_);
    std::free(bytes_);
  }
  bytes_ = nullptr;
  size_ = 0;
}

bool FillAuthenticatorRecord(uint32_t accessMethodType, uint32_t keyIdOrReference, const uint8_t* value,
                             size_t valueLength, AuthenticatorRecord* record) {
  // Clearing the whole record first leaves it empty on the false return and puts the zero byte
  // after any accepted text.
  std::memset(record, 0, sizeof *record);
  if (valueLength > kMaxAuthValue) return false;
  record->accessMethodType = accessMethodType;
  record->keyIdOrReference = keyIdOrReference;
  if (value != nullptr && valueLength != 0) {
    // As text: up to the first zero byte; the rest of the field stays zero.
    const void* zero = std::memchr(value, 0, valueLength);
    const size_t text = zero != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - value) : valueLength;
    std::memcpy(record->value, value, text);
    // This is the length given, not the length copied: for the bytes 31 32 00 33 two bytes are
    // copied and valueLength is 4.
    record->valueLength = static_cast<uint32_t>(valueLength);
  }
  return true;
}

std::vector<std::string> ReaderNames(const uint8_t* list, size_t length) {
  std::vector<std::string> names;
  // Below 3 no name can start before length - 2, and for 0 or 1 that unsigned subtraction would
  // wrap to a huge bound.
  if (list == nullptr || length < 3) return names;
  // Example: "A", 0, "B", 0, 0 has length 5 and bound 3. Names start at 0 and 2; the next start,
  // 4, ends the loop before the closing zero byte is taken for an empty name.
  for (size_t at = 0; at < length - 2;) {
    const void* zero = std::memchr(list + at, 0, length - at);
    const size_t end = zero != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - list) : length;
    names.emplace_back(reinterpret_cast<const char*>(list + at), end - at);
    at = end + 1;
  }
  return names;
}

std::string HexText(const uint8_t* bytes, size_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * length + 1);
  for (size_t i = 0; i < length; ++i) {
    // High half first: 0x3A becomes "3a".
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

}  // namespace tl::bsi
