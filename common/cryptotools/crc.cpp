// Reflected CRC-16 (0xA001) and CRC-32 (0xEDB88320), bit by bit, least
// significant bit first, with no initial or final complement.
#include "tlcryptotools.h"

namespace {

template <typename Crc>
Crc Reflected(Crc crc, Crc polynomial, const unsigned char* data, int length) {
  for (int i = 0; i < length; ++i) {
    unsigned byte = data[i];
    for (int bit = 0; bit < 8; ++bit, byte >>= 1) {
      const bool differ = ((crc ^ byte) & 1U) != 0;
      crc = static_cast<Crc>((crc >> 1) ^ (differ ? polynomial : 0));
    }
  }
  return crc;
}

}  // namespace

extern "C" int tliToolCRC16(const unsigned char* data, int length, uint16_t* crc) {
  if (data == nullptr || crc == nullptr) return TLI_ERR_NULL;
  if (length <= 0) return TLI_ERR_PARAM;
  *crc = Reflected<uint16_t>(*crc, 0xA001, data, length);
  return TLI_OK;
}

extern "C" int tliToolCRC32(const unsigned char* data, int length, uint32_t* crc) {
  if (data == nullptr || crc == nullptr) return TLI_ERR_NULL;
  if (length <= 0) return TLI_ERR_PARAM;
  *crc = Reflected<uint32_t>(*crc, 0xEDB88320U, data, length);
  return TLI_OK;
}
