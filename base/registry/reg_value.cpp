/*
 * Converts between a caller's typed bytes and the text kept in a ValueSlot. EncodeValue picks the
 * text form by type number; DecodeValue gets the type back from the text's prefix through
 * StoredTextType, since a slot stores no type of its own. Types 1 and 2 therefore both come back
 * as strings, and a string that begins with "hex:" is decoded as binary. NeededSize answers size
 * queries and must agree with what DecodeValue asks for.
 */
#include "reg_value.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "tlcryptotools.h"

namespace tl::registry {
namespace {

// Copies up to the first NUL or to size, whichever comes first, so the data need not be
// terminated.
std::string TextUpToZero(const void* data, uint32_t size) {
  if (data == nullptr || size == 0) return {};
  const char* chars = static_cast<const char*>(data);
  return std::string(chars, strnlen(chars, size));
}

std::string_view AfterColon(std::string_view text) {
  size_t colon = text.find(':');
  return colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
}

std::string WithoutCommas(std::string_view digits) {
  std::string out;
  out.reserve(digits.size());
  for (char c : digits)
    if (c != ',') out += c;
  return out;
}

}  // namespace

Status EncodeValue(uint32_t type, const void* data, uint32_t size,
                   std::optional<std::string>& text) {
  if (data == nullptr) size = 0;
  switch (type) {
    case 0:
      text.reset();
      return Status::kOk;
    case 1:
    case 2:
      text = TextUpToZero(data, size);
      return Status::kOk;
    case 3: {
      // Two digits a byte: anything near a value line's limit cannot be read back.
      if (size >= kValueLineLimit / 2) return Status::kTooLong;
      std::string hex = "hex:";
      if (size > 0) {
        // At most 511 bytes get this far, which is 1022 digits and a terminator, so the buffer is
        // large enough.
        char digits[kValueLineLimit + 1];
        int room = sizeof(digits);
        if (tliToolBinToHex(static_cast<const unsigned char*>(data), static_cast<int>(size),
                            digits, &room) != 0)
          return Status::kBadArgument;
        hex += digits;
      }
      text = std::move(hex);
      return Status::kOk;
    }
    case 4: {
      uint32_t number = 0;
      if (data != nullptr) {
        // Longer data is accepted, and its first four bytes are used.
        if (size < sizeof(number)) return Status::kBadArgument;
        std::memcpy(&number, data, sizeof(number));
      }
      char dword[32];
      // The number is read in host order and printed most significant digit first: 10 becomes
      // "dword:0000000a".
      std::snprintf(dword, sizeof(dword), "dword:%08x", number);
      text = dword;
      return Status::kOk;
    }
    case 7:
      text = "hex(7):" + TextUpToZero(data, size);
      return Status::kOk;
    default:
      return Status::kBadArgument;
  }
}

uint32_t NeededSize(const ValueSlot& slot) {
  if (!slot.text) return 0;
  const std::string& text = *slot.text;
  switch (StoredTextType(text)) {
    case kTypeBinary:
      // Commas do not count as digits: "hex:0a,0B" leaves "0a0B", four digits, so 2 bytes.
      return static_cast<uint32_t>(WithoutCommas(AfterColon(text)).size() / 2);
    case kTypeDword:
      return 4;
    default:
      return static_cast<uint32_t>(text.size() + 1);
  }
}

Status DecodeValue(const ValueSlot& slot, void* out, uint32_t* size) {
  if (!slot.text) return Status::kBadArgument;
  if (out == nullptr) {
    if (size != nullptr) *size = NeededSize(slot);
    return Status::kOk;
  }
  if (size == nullptr) return Status::kBadArgument;
  const std::string& text = *slot.text;
  unsigned char* bytes = static_cast<unsigned char*>(out);
  int type = StoredTextType(text);

  if (type != kTypeBinary && type != kTypeDword) {
    // The room asked for includes the terminator, the size reported on success does not: "card"
    // needs 5 and reports 4. The terminator comes from zeroing the buffer before the copy.
    if (*size < text.size() + 1) {
      *size = static_cast<uint32_t>(text.size() + 1);
      return Status::kTooLong;
    }
    std::memset(bytes, 0, *size);
    std::memcpy(bytes, text.data(), text.size());
    *size = static_cast<uint32_t>(text.size());
    return Status::kOk;
  }

  if (text.find(':') == std::string::npos) return Status::kNoColon;
  std::memset(bytes, 0, *size);
  std::string_view digits = AfterColon(text);
  // Nothing after ":" reads as the zeroed buffer; the size written back is
  // the real one, as the size query answers it (0 bytes, or a dword of 0).
  if (digits.empty()) {
    if (type == kTypeDword && *size < 4) {
      *size = 4;
      return Status::kTooLong;
    }
    *size = NeededSize(slot);
    return Status::kOk;
  }

  if (type == kTypeBinary) {
    std::string plain = WithoutCommas(digits);
    // The converter takes its room as an int, so a larger buffer size is capped instead of turning
    // negative.
    int room = *size > INT_MAX ? INT_MAX : static_cast<int>(*size);
    int rc = tliToolHexToBin(plain.c_str(), bytes, &room);
    // Result 4 is handled as a buffer that is too small, with room then holding the size to pass
    // back.
    if (rc == 4) {
      *size = static_cast<uint32_t>(room);
      return Status::kTooLong;
    }
    if (rc != 0) return Status::kUndecodable;
    *size = static_cast<uint32_t>(room);
    return Status::kOk;
  }

  // dword: big-endian digits, handed over in host order; fewer than eight
  // digits fill the number from its most significant byte.
  if (*size < 4) {
    *size = 4;
    return Status::kTooLong;
  }
  unsigned char be[4] = {0, 0, 0, 0};
  int room = sizeof(be);
  std::string plain(digits);
  if (tliToolHexToBin(plain.c_str(), be, &room) != 0) return Status::kUndecodable;
  // Assembled by shifts so the result does not depend on the host's byte order: 00 00 00 0a gives
  // 10.
  uint32_t number = (uint32_t{be[0]} << 24) | (uint32_t{be[1]} << 16) | (uint32_t{be[2]} << 8) |
                    uint32_t{be[3]};
  std::memcpy(bytes, &number, sizeof(number));
  *size = 4;
  return Status::kOk;
}

}  // namespace tl::registry
