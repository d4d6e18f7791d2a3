// GENERAL AUTHENTICATE and on-card key generation. A call without an output
// buffer still runs the card operation into a scratch buffer of its own and
// reports the result's length; nothing runs the operation a second time.
#include <openssl/crypto.h>

#include <memory>
#include <new>

#include "pivapi.h"

using namespace tl::pivapi;

namespace {

// Output room of the library's own when the caller gives no buffer; wiped
// before it goes (a decryption's result is a secret).
class Scratch {
 public:
  bool Allocate(uint64_t size) {
    if (size == 0 || size > UINT32_MAX) return false;
    bytes_.reset(new (std::nothrow) uint8_t[size]);
    size_ = bytes_ ? static_cast<uint32_t>(size) : 0;
    return bytes_ != nullptr;
  }
  ~Scratch() {
    if (bytes_) OPENSSL_cleanse(bytes_.get(), size_);
  }
  uint8_t* data() { return bytes_.get(); }
  uint32_t size() const { return size_; }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  uint32_t size_ = 0;
};

// Room for a GENERAL AUTHENTICATE answer by algorithm: the 3DES and AES
// blocks, RSA 1024 and 2048, and symmetric ones as long as the padded input.
uint64_t CryptRoom(uint8_t algorithm, uint32_t inputLength) {
  switch (algorithm) {
    case 0x02:
    case 0x04: return 16;
    case 0x05: return 392;
    case 0x06: return 136;
    case 0x00:
    case 0x01:
    case 0x03: return (uint64_t{inputLength} + 7) / 8 * 8 + 8;
    default: return 264;  // 0x07 and above
  }
}

// Room for a public key by algorithm (RSA 1024, RSA 2048, 3DES-sized).
uint64_t PublicKeyRoom(uint8_t algorithm) {
  switch (algorithm) {
    case 0x05: return 396;
    case 0x07: return 268;
    default: return 140;  // 0x00 and 0x06
  }
}

bool IsGeneratedKeyReference(uint8_t reference) {
  return reference == 0x9A || reference == 0x9C || reference == 0x9D || reference == 0x9E;
}

// PIV_OK for the algorithms a key pair can be made with.
int KeyAlgorithmStatus(uint8_t algorithm) {
  if (algorithm >= 20) return PIV_UNSUPPORTED_CRYPTOGRAPHIC_MECHANISM;
  if (algorithm == 0x00 || (algorithm >= 0x05 && algorithm <= 0x07)) return PIV_OK;
  if (algorithm >= 14) return PIV_INVALID_KEY_OR_KEYALG_COMBINATION;
  return PIV_UNSUPPORTED_CRYPTOGRAPHIC_MECHANISM;
}

}  // namespace

extern "C" {

PIV_API int pivCrypt(uint32_t cardHandle, uint8_t algorithm, uint8_t keyReference, const uint8_t* input,
                     uint32_t inputLength, uint8_t* output, uint32_t* outputLength) {
  DRXHCnxHandle cnx = DRXH_NO_CONNECTION;
  if (int rc = IsValidHandle(cardHandle, &cnx); rc != PIV_OK) return rc;
  if (input == nullptr) return PIV_INPUT_BYTES_MALFORMED;
  // A buffer without a length has no room the card's answer could fit.
  if (output != nullptr && outputLength == nullptr) return PIV_INSUFFICIENT_BUFFER;
  Scratch scratch;
  uint8_t* out = output;
  uint32_t room = outputLength != nullptr ? *outputLength : 0;
  if (output == nullptr) {
    if (!scratch.Allocate(CryptRoom(algorithm, inputLength))) return PIV_INSUFFICIENT_CARD_RESOURCE;
    out = scratch.data();
    room = scratch.size();
  }
  const uint32_t callerRoom = room;
  const int32_t rc = Drxh().generalAuthenticate(cnx, algorithm, keyReference, input, inputLength, out, &room);
  if (rc == DRXH_INSUFFICIENT_BUFFER && outputLength != nullptr) *outputLength = room;
  if (rc != DRXH_OK) return MapDrxhErrorpivCrypt(rc);
  if (outputLength == nullptr) return PIV_INSUFFICIENT_BUFFER;
  *outputLength = room;
  if (output == nullptr) return PIV_OK;  // the size query: the result is dropped
  return callerRoom >= room ? PIV_OK : PIV_INSUFFICIENT_BUFFER;
}

PIV_API int pivGenerateKeyPair(uint32_t cardHandle, uint8_t keyReference, uint8_t algorithm, uint8_t* publicKey,
                               uint32_t* publicKeyLength) {
  DRXHCnxHandle cnx = DRXH_NO_CONNECTION;
  if (int rc = IsValidHandle(cardHandle, &cnx); rc != PIV_OK) return rc;
  if (!IsGeneratedKeyReference(keyReference)) return PIV_INVALID_KEY_OR_KEYALG_COMBINATION;
  if (int rc = KeyAlgorithmStatus(algorithm); rc != PIV_OK) return rc;
  Scratch scratch;
  uint8_t* out = publicKey;
  uint32_t room = publicKeyLength != nullptr ? *publicKeyLength : 0;
  if (publicKey == nullptr) {
    if (!scratch.Allocate(PublicKeyRoom(algorithm))) return PIV_INSUFFICIENT_CARD_RESOURCE;
    out = scratch.data();
    room = scratch.size();
  }
  const uint32_t callerRoom = room;
  const int32_t rc = Drxh().pivGenerateKey(cnx, algorithm, keyReference, nullptr, 0, out, &room);
  if (publicKeyLength != nullptr) *publicKeyLength = room;
  if (rc != DRXH_OK) return MapDrxhErrorpivGenerateKeyPair(rc);
  if (publicKey == nullptr || publicKeyLength == nullptr) return PIV_INSUFFICIENT_BUFFER;
  return callerRoom >= room ? PIV_OK : PIV_INSUFFICIENT_BUFFER;
}

}  // extern "C"
