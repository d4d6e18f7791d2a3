// Hex and base64 conversion.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "tlcryptotools.h"

namespace {

// Value of a hex digit, or -1.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

}  // namespace

// A null output or a short *size yields TLI_ERR_BUFFER with the byte count in *size, so callers
// can ask first and convert on a second call. On TLI_ERR_DATA the pairs before the bad one are
// already in output, and *size keeps the caller's value.
extern "C" int tliToolHexToBin(const char* hex, unsigned char* output, int* size) {
  if (hex == nullptr || size == nullptr) return TLI_ERR_NULL;
  const size_t digits = std::strlen(hex);
  if (digits % 2 != 0) return TLI_ERR_INTERNAL;
  // Checked before the cast below, which would otherwise narrow a larger count.
  if (digits / 2 > static_cast<size_t>(INT_MAX)) return TLI_ERR_PARAM;
  const int needed = static_cast<int>(digits / 2);
  if (output == nullptr || *size < needed) {
    *size = needed;
    return TLI_ERR_BUFFER;
  }
  for (int i = 0; i < needed; ++i) {
    const int high = HexValue(hex[2 * i]);
    const int low = HexValue(hex[2 * i + 1]);
    if (high < 0 || low < 0) return TLI_ERR_DATA;
    output[i] = static_cast<unsigned char>(high << 4 | low);
  }
  *size = needed;
  return TLI_OK;
}

extern "C" int tliToolBinToHex(const unsigned char* input, int length, char* output,
                               int* size) {
  if (input == nullptr || size == nullptr) return TLI_ERR_NULL;
  // The upper limit keeps 2 * length + 1 within an int: 1073741823 bytes need exactly INT_MAX
  // characters.
  if (length < 1 || length > (INT_MAX - 1) / 2) return TLI_ERR_PARAM;
  const int needed = 2 * length + 1;
  if (output == nullptr || *size < needed) {
    *size = needed;
    return TLI_ERR_BUFFER;
  }
  for (int i = 0; i < length; ++i) {
    // High nibble first, the order tliToolHexToBin reads back: 0xFF becomes "FF" and 0x0A becomes
    // "0A".
    output[2 * i] = kHexDigits[input[i] >> 4];
    output[2 * i + 1] = kHexDigits[input[i] & 0x0F];
  }
  output[2 * length] = '\0';
  *size = needed;
  return TLI_OK;
}

namespace {

struct EncodeCtxFree {
  void operator()(EVP_ENCODE_CTX* ctx) const { EVP_ENCODE_CTX_free(ctx); }
};
using EncodeCtx = std::unique_ptr<EVP_ENCODE_CTX, EncodeCtxFree>;

// Largest input whose encoded size still fits an int.
constexpr int kMaxBase64Input = (INT_MAX / 4) * 3 - 3 * 64;

// Four characters per started group of three bytes, a line feed per full 48-byte line, then two
// for the last line feed and the terminator. For n = 49 that is 68 + 1 + 2 = 71. When n is a
// multiple of 48 the last line is already counted, so the result is one too high.
int Base64EncodedSize(int n) { return 4 * ((n + 2) / 3) + n / 48 + 2; }

}  // namespace

extern "C" int tliToolBinToBase64(const unsigned char* input, int length, char* output,
                                  int* size) {
  if (input == nullptr || size == nullptr) return TLI_ERR_NULL;
  if (length <= 0 || length > kMaxBase64Input) return TLI_ERR_PARAM;
  const int needed = Base64EncodedSize(length);
  if (output == nullptr || *size < needed) {
    *size = needed;
    return TLI_ERR_BUFFER;
  }
  EncodeCtx ctx(EVP_ENCODE_CTX_new());
  if (!ctx) return TLI_ERR_INTERNAL;
  EVP_EncodeInit(ctx.get());
  auto* out = reinterpret_cast<unsigned char*>(output);
  int written = 0;
  // Update emits the full 48-byte lines and keeps the remainder in ctx; Final appends that
  // remainder as a shorter line.
  if (EVP_EncodeUpdate(ctx.get(), out, &written, input, length) != 1) {
    return TLI_ERR_INTERNAL;
  }
  int tail = 0;
  EVP_EncodeFinal(ctx.get(), out + written, &tail);
  written += tail;
  output[written] = '\0';
  *size = written + 1;
  return TLI_OK;
}

extern "C" int tliToolBase64ToBin(const char* text, unsigned char* output, int* size) {
  if (text == nullptr || size == nullptr) return TLI_ERR_NULL;
  const size_t textLength = std::strlen(text);
  // Keeps the multiplication by 3 below, and the int casts, in range.
  if (textLength > static_cast<size_t>(INT_MAX) / 3) return TLI_ERR_PARAM;
  size_t lineFeeds = 0;
  size_t pads = 0;
  for (size_t i = 0; i < textLength; ++i) {
    if (text[i] == '\n') ++lineFeeds;
    if (text[i] == '=') ++pads;
  }
  const size_t estimate = (textLength - lineFeeds) * 3 / 4;
  // Unsigned subtraction would wrap when padding outweighs the estimate: "====" gives 3 against 4
  // pads, so the result is held at 0.
  const int needed = estimate > pads ? static_cast<int>(estimate - pads) : 0;
  if (output == nullptr || *size < needed) {
    *size = needed;
    return TLI_ERR_BUFFER;
  }

  // The estimate above can fall short of what the decoder produces (an "="
  // after the "-" end mark is counted but never decoded), so decode into a
  // buffer sized for the worst case and copy only what fits.
  const size_t bound = textLength / 4 * 3 + 3;
  // With nothrow, a failed allocation becomes a return code instead of an exception leaving a C
  // interface.
  std::unique_ptr<unsigned char[]> decoded(new (std::nothrow) unsigned char[bound]);
  if (!decoded) return TLI_ERR_INTERNAL;
  EncodeCtx ctx(EVP_ENCODE_CTX_new());
  if (!ctx) return TLI_ERR_INTERNAL;
  EVP_DecodeInit(ctx.get());
  int produced = 0;
  int tail = 0;
  int result = TLI_OK;
  // Only a negative result is an error: Update returns 0 when it has met the end of the data.
  // Final rejects an incomplete group of four.
  if (EVP_DecodeUpdate(ctx.get(), decoded.get(), &produced,
                       reinterpret_cast<const unsigned char*>(text),
                       static_cast<int>(textLength)) < 0 ||
      EVP_DecodeFinal(ctx.get(), decoded.get() + produced, &tail) < 0) {
    result = TLI_ERR_DATA;
  } else {
    produced += tail;
    // Output is non-null from here on, since a null one returned at the size check.
    if (produced > *size) {
      *size = produced;
      result = TLI_ERR_BUFFER;
    } else {
      std::memcpy(output, decoded.get(), static_cast<size_t>(produced));
      *size = produced;
    }
  }
  // Wipes the decoded bytes before the heap gets the buffer back, on success and failure alike.
  // The return above for a missing ctx can skip this because nothing has been decoded yet.
  OPENSSL_cleanse(decoded.get(), bound);
  return result;
}
