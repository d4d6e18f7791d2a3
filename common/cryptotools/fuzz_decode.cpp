// Hex and base64 decoding of arbitrary text: the first byte picks the output
// size, the rest is the text. Decoding must never write past the given size,
// and what decodes must encode back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "tlcryptotools.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int outSize = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);  // stops at NUL
  const char* cText = text.c_str();

  // A guard byte after the caller's buffer catches writes past its size.
  std::vector<unsigned char> out(static_cast<size_t>(outSize) + 1, 0xA5);
  int n = outSize;
  if (tliToolHexToBin(cText, out.data(), &n) == TLI_OK) {
    if (n > outSize) std::abort();
    if (n > 0) {
      std::vector<char> hex(2 * static_cast<size_t>(n) + 1);
      int hexSize = static_cast<int>(hex.size());
      if (tliToolBinToHex(out.data(), n, hex.data(), &hexSize) != TLI_OK) std::abort();
      if (strcasecmp(hex.data(), cText) != 0) std::abort();
    }
  }
  if (out[static_cast<size_t>(outSize)] != 0xA5) std::abort();

  n = outSize;
  if (tliToolBase64ToBin(cText, out.data(), &n) == TLI_OK) {
    if (n > outSize) std::abort();
    if (n > 0) {
      int needed = 0;
      if (tliToolBinToBase64(out.data(), n, nullptr, &needed) != TLI_ERR_BUFFER) std::abort();
      std::vector<char> b64(static_cast<size_t>(needed));
      if (tliToolBinToBase64(out.data(), n, b64.data(), &needed) != TLI_OK) std::abort();
      std::vector<unsigned char> back(static_cast<size_t>(n));
      int backSize = n;
      if (tliToolBase64ToBin(b64.data(), back.data(), &backSize) != TLI_OK ||
          backSize != n || std::memcmp(back.data(), out.data(), static_cast<size_t>(n)) != 0) {
        std::abort();
      }
    }
  }
  if (out[static_cast<size_t>(outSize)] != 0xA5) std::abort();
  return 0;
}
