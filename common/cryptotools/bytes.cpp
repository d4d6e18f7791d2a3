// XOR, padding and byte reversal.
#include <algorithm>
#include <climits>
#include <cstring>

#include "tlcryptotools.h"

extern "C" int tliToolXor(const unsigned char* a, const unsigned char* b, int length,
                          unsigned char* output) {
  if (a == nullptr || b == nullptr || output == nullptr) return TLI_ERR_NULL;
  if (length <= 0) return TLI_ERR_PARAM;
  // Each output byte depends on just the same index of a and b, so output may be either input
  // buffer itself.
  for (int i = 0; i < length; ++i) output[i] = a[i] ^ b[i];
  return TLI_OK;
}

extern "C" int tliToolPad(const unsigned char* input, int length, int blockSize,
                          unsigned char fill, unsigned char* output, int* size) {
  if (input == nullptr || size == nullptr) return TLI_ERR_NULL;
  if (length <= 0 || blockSize < 2) return TLI_ERR_PARAM;
  // The outer modulo turns a whole missing block into none: length 16 with blockSize 8 gives 8,
  // then 0, while length 5 gives 3.
  const int missing = (blockSize - length % blockSize) % blockSize;
  // Compared by subtraction, because length + missing could overflow int before it was tested.
  if (length > INT_MAX - missing) return TLI_ERR_PARAM;
  const int padded = length + missing;
  // A null output makes this a size query: the needed length goes back through size and nothing is
  // padded.
  if (output == nullptr || *size < padded) {
    *size = padded;
    return TLI_ERR_BUFFER;
  }
  if (output != input) std::memmove(output, input, static_cast<size_t>(length));
  std::memset(output + length, fill, static_cast<size_t>(missing));
  *size = padded;
  return TLI_OK;
}

extern "C" int tliToolPadWithMissingBits(const unsigned char* input, int length,
                                         int blockSize, unsigned char* output, int* size) {
  // The guard avoids dividing by a zero blockSize and leaves the refusal to tliToolPad. Aligned
  // input gets no added byte, so its fill value goes unused.
  const int missing = (length > 0 && blockSize >= 2) ? blockSize - length % blockSize : 0;
  return tliToolPad(input, length, blockSize, static_cast<unsigned char>(missing), output,
                    size);
}

extern "C" int tliToolInverseByte(const unsigned char* input, unsigned char* output,
                                  int length) {
  if (input == nullptr || output == nullptr) return TLI_ERR_NULL;
  if (length < 1) return TLI_ERR_PARAM;
  // Copy first (memmove copes with any overlap), then reverse in place.
  if (output != input) std::memmove(output, input, static_cast<size_t>(length));
  std::reverse(output, output + length);
  return TLI_OK;
}
