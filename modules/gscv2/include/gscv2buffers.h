// Container buffers of the GSC-IS v2 module: every container keeps its items
// in a tag buffer and a value buffer on the card (each behind a 2-byte
// little-endian length), read and written in blocks and cached in the
// card-data cache; the stored form of one item (flag byte, zlib); static
// credentials and data items. Also key import, key generation and the
// symmetric-key operations of a container. Internal to the module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "gscv2core.h"

namespace tl::gsc {

// ---- wiped byte buffers ------------------------------------------------------

// A byte vector overwritten with 0xFF (after OPENSSL_cleanse) before its
// storage goes; for buffer contents, decoded values and key material.
class WipedBytes {
 public:
  WipedBytes() = default;
  explicit WipedBytes(size_t n) : bytes_(n) {}
  ~WipedBytes() { Wipe(); }
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  WipedBytes(WipedBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  WipedBytes& operator=(WipedBytes&& other) noexcept {
    if (this != &other) {
      Wipe();
      bytes_ = std::move(other.bytes_);
      other.bytes_.clear();
    }
    return *this;
  }
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  uint8_t& operator[](size_t i) { return bytes_[i]; }
  uint8_t operator[](size_t i) const { return bytes_[i]; }
  // Resizes; a shrink wipes the bytes dropped, a growth that moves the
  // storage wipes the old storage.
  void resize(size_t n);
  void assign(const uint8_t* p, size_t n);
  void Wipe();

 private:
  std::vector<uint8_t> bytes_;
};

// ---- container properties -----------------------------------------------------

// The values of a card URL's properties this area needs (absent items keep
// the values set here).
struct ContainerProps {
  uint32_t keySize = 0;     // bytes (0x43 / 0x44 byte 1 times 8)
  uint32_t keyPresent = 0;  // 0x43 / 0x44 byte 2
  uint32_t tagSize = 0;     // 0x42, 2-byte length included
  uint32_t valueSize = 0;
};
// Reads them with GetProperties (the cached answer, else the card).
[[nodiscard]] int32_t ReadContainerProps(DRXCARDContext* ctx, const CARD_URL& url, ContainerProps* out);
// Sets the key-present byte of the card URL's object in the cached
// properties (no command); always 0.
int32_t SetCardURLKeyUsed(DRXCARDContext* ctx, const CARD_URL& url, uint8_t present);

// ---- buffers (buffers.cpp) ----------------------------------------------------

constexpr uint8_t kTagBuffer = 1;
constexpr uint8_t kValueBuffer = 2;
constexpr uint32_t kMaxBufferData = 32768;
constexpr uint32_t kMaxInflated = 32768;
constexpr uint32_t kDefaultUpdateBlockSize = 150;
constexpr uint32_t kDecodedValueBase = CACHE_ID_CARDURL_DATA;  // sub-id tag x 0x100

// A whole buffer (start 0: *length is the data length) or, with a start
// offset (card offset, >= 2), *length bytes from there. The bytes read must
// be exactly those asked for; a part read past the buffer is refused
// (DRXCARD_BADPARAM). Whole reads fill the buffer's cache item.
[[nodiscard]] int32_t ReadBufferOnCard(DRXCARDContext* ctx, const CARD_URL& url, uint8_t kind, uint8_t* out,
                                       uint32_t* length, uint32_t start, bool unchecked);
// Writes the length and the data from data offset `first` on. On success the
// cache item holds the new data; on any failure the buffer's cache item and
// the card URL's decoded values are dropped.
[[nodiscard]] int32_t UpdateBufferOnCard(DRXCARDContext* ctx, const CARD_URL& url, uint8_t kind,
                                         const uint8_t* data, uint32_t length, uint32_t first, bool unchecked);
// Drops the buffer's cache item and the decoded values of every tag the
// cached tag buffer (and extraTags) lists.
void DropBufferCache(DRXCARDContext* ctx, const CARD_URL& url, uint8_t kind, const uint8_t* extraTags = nullptr,
                     uint32_t extraCount = 0);

// Both buffers of a card URL zero-filled, then emptied.
[[nodiscard]] int32_t ClearCardURLBuffer(DRXCARDContext* ctx, const CARD_URL& url);

// Drops the decoded-value items of the given tags (both handles and the
// call's local copy).
void DropDecodedValues(DRXCARDContext* ctx, const CARD_URL& url, const uint8_t* tags, uint32_t count);

// ---- items (buffers_static.cpp) ---------------------------------------------

// Stored form: flag byte then the value, zlib-compressed (flag 1) when the
// value is longer than 10 bytes and the compressed form is not longer.
[[nodiscard]] int32_t EncodeStoredValue(const uint8_t* data, uint32_t length, WipedBytes* out);
// Reverse: flag 1 inflates (at most 32768 bytes), other flags as they are.
[[nodiscard]] int32_t DecodeStoredValue(const uint8_t* item, uint32_t length, WipedBytes* out);

[[nodiscard]] int32_t ReadStaticBuffer(DRXCARDContext* ctx, const CARD_URL& url, uint8_t tag, uint8_t* out,
                                       uint32_t* length, bool raw);
// mode 0 adds or replaces, 1 removes.
[[nodiscard]] int32_t UpdateStaticBuffer(DRXCARDContext* ctx, const CARD_URL& url, uint8_t tag,
                                         const uint8_t* data, uint32_t length, int mode, bool raw);
[[nodiscard]] int32_t ReadStaticValue(DRXCARDContext* ctx, const CARD_URL& url, uint8_t tag, uint8_t* out,
                                      uint32_t* length, bool raw);
[[nodiscard]] int32_t CheckTagPresence(DRXCARDContext* ctx, const CARD_URL& url, uint8_t tag, uint32_t* flag);
[[nodiscard]] int32_t GetStaticCredentialFreeCounter(DRXCARDContext* ctx, const CARD_URL& url, uint8_t* tag);
[[nodiscard]] int32_t ReadCounter(DRXCARDContext* ctx, const CARD_URL& url, uint8_t* out, uint32_t* length);
// The tags of a tag buffer's data, in order; false for an entry cut short.
bool ListTags(const uint8_t* data, uint32_t length, std::vector<uint8_t>* tags);

// ---- keys (keys.cpp) ---------------------------------------------------------

inline constexpr Template kRsaGenerateKey{0x80, 0x46, 0x00, 0x00, 0x00};
inline constexpr Template kRsaPutClearKey{0x80, 0xD8, 0x00, 0x00, 0x00};
inline constexpr Template kDesGetCode{0x80, 0x88, 0x00, 0x00, 0x00};

constexpr uint32_t kMaxChallenge = 255;
constexpr uint32_t kMaxComponent = 251;

// Key size in bytes of a PKI credential type (18-21), 0 for another.
uint32_t RsaKeyBytesOfType(uint32_t type);

[[nodiscard]] int32_t GetCode(DRXCARDContext* ctx, const CARD_URL& url, const uint8_t* challenge, uint32_t length,
                              uint8_t* out, uint32_t* outLength, bool selected);
[[nodiscard]] int32_t UpdateRsaComponent(DRXCARDContext* ctx, const CARD_URL& url, const uint8_t* bytes,
                                         uint32_t length, uint8_t component, bool selected);
[[nodiscard]] int32_t UpdateRSABlob(DRXCARDContext* ctx, const CARD_URL& url, uint32_t type, const uint8_t* blob,
                                    int32_t blobLength, bool selected);
[[nodiscard]] int32_t UpdateKey(DRXCARDContext* ctx, uint8_t tag, uint8_t p1, const CARD_URL& url,
                                const uint8_t* data, uint32_t length, bool selected);
[[nodiscard]] int32_t GenerateKey(DRXCARDContext* ctx, const CARD_URL& url, uint32_t keyBits,
                                  const uint8_t* exponent, uint32_t exponentLength, uint8_t* exponentOut,
                                  uint32_t* exponentOutLength, uint8_t* modulus, uint32_t* modulusLength,
                                  bool selected);

// Key-generation mode (1: keys are generated on the card).
[[nodiscard]] int32_t GetKeyGenerationMode(DRXCARDContext* ctx, uint32_t* mode);
[[nodiscard]] int32_t SetKeyGenerationMode(DRXCARDContext* ctx, uint8_t mode);

// Entry-point bodies of the key operations.
[[nodiscard]] int32_t SmartCardGenerateKey(DRXCARDContext* ctx, uint32_t credentialId, uint32_t keyBits,
                                           const uint8_t* exponent, uint32_t exponentLength, uint8_t* exponentOut,
                                           uint32_t* exponentOutLength, uint8_t* modulus, uint32_t* modulusLength);
[[nodiscard]] int32_t AuthCode(DRXCARDContext* ctx, uint32_t credentialId, const uint8_t* challenge,
                               uint32_t challengeLength, uint8_t* out, uint32_t* length);
[[nodiscard]] int32_t ExternalAuth(DRXCARDContext* ctx, uint8_t keyReference, const uint8_t* key,
                                   uint32_t keyLength);
[[nodiscard]] int32_t AuthCheckCode(DRXCARDContext* ctx, uint8_t keyReference, const uint8_t* cryptogram,
                                    uint32_t length);
[[nodiscard]] int32_t ContainerChallenge(DRXCARDContext* ctx, uint8_t* out, uint32_t* length);

}  // namespace tl::gsc
