// RSA private-key material split into its components and joined again.
#include <openssl/crypto.h>

#include <array>
#include <cstring>
#include <new>

#include "tlkeyblob.h"

namespace {

// A heap copy of key material, wiped before it is freed.
class WipedBuffer {
 public:
  // A zero size still allocates one byte, so a null data_ always means that the allocation failed.
  // The nothrow form turns that failure into ok() == false, which callers must check before using
  // data().
  explicit WipedBuffer(uint64_t size) : size_(size), data_(new (std::nothrow) uint8_t[size == 0 ? 1 : size]) {}
  ~WipedBuffer() {
    if (data_ != nullptr) {
      // OPENSSL_cleanse is used because a plain memset just before the delete could be optimised
      // away.
      OPENSSL_cleanse(data_, size_);
      delete[] data_;
    }
  }
  // Copying would leave two objects freeing the same data_.
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;

  uint8_t* data() { return data_; }
  bool ok() const { return data_ != nullptr; }

 private:
  uint64_t size_;
  uint8_t* data_;
};

// The components in material order.
std::array<TLKEYBLOB_PART*, 7> MaterialOrder(TLKEYBLOB_PARTS* p) {
  return {&p->modulus,   &p->prime1,      &p->prime2,         &p->exponent1,
          &p->exponent2, &p->coefficient, &p->privateExponent};
}

std::array<const TLKEYBLOB_PART*, 7> MaterialOrder(const TLKEYBLOB_PARTS* p) {
  return {&p->modulus,   &p->prime1,      &p->prime2,         &p->exponent1,
          &p->exponent2, &p->coefficient, &p->privateExponent};
}

}  // namespace

extern "C" {

int BlobToPrivateKey(uint32_t bits, const uint8_t* material, uint32_t materialSize, TLKEYBLOB_PARTS* parts) {
  if (material == nullptr || parts == nullptr || materialSize == 0) return TLKEYBLOB_BAD_ARGUMENT;
  const uint64_t whole = bits / 8;
  const uint64_t half = bits / 16;
  // For 1024 bits this is 128 + 5 * 64 = 448 bytes.
  const uint64_t fixed = whole + 5 * half;  // modulus and the five CRT parts
  // Short material leaves no room for the fixed parts: refuse rather than
  // read past it.
  if (materialSize < fixed) return TLKEYBLOB_BAD_ARGUMENT;
  // The private exponent has no width of its own and takes the rest: 576 bytes at 1024 bits leave
  // 576 - 448 = 128.
  const std::array<uint64_t, 7> sizes = {whole, half, half, half, half, half, materialSize - fixed};

  WipedBuffer copy(materialSize);
  if (!copy.ok()) return TLKEYBLOB_NO_MEMORY;
  // Parts are filled from this copy, so an output buffer may overlap the material.
  std::memcpy(copy.data(), material, materialSize);

  uint64_t offset = 0;
  const auto order = MaterialOrder(parts);
  for (size_t i = 0; i < order.size(); ++i) {
    TLKEYBLOB_PART* part = order[i];
    // Parts already handled keep their data and new lengths when a later one is too small. A part
    // with null data skips this check and just gets its length reported.
    if (part->data != nullptr && part->length < sizes[i]) return TLKEYBLOB_TOO_SMALL;
    part->length = static_cast<uint32_t>(sizes[i]);
    if (part->data != nullptr && sizes[i] != 0) std::memcpy(part->data, copy.data() + offset, sizes[i]);
    offset += sizes[i];
  }
  return TLKEYBLOB_OK;
}

int PrivateKeyToBlob(uint32_t, const TLKEYBLOB_PARTS* parts, uint8_t* material, uint32_t* size) {
  if (parts == nullptr || size == nullptr) return TLKEYBLOB_BAD_ARGUMENT;
  const auto order = MaterialOrder(parts);
  uint64_t total = 0;
  for (const TLKEYBLOB_PART* part : order) total += part->length;
  // The size query comes before the data check, so it works on lengths alone.
  if (material == nullptr) {
    if (total > UINT32_MAX) return TLKEYBLOB_BAD_ARGUMENT;
    *size = static_cast<uint32_t>(total);
    return TLKEYBLOB_OK;
  }
  for (const TLKEYBLOB_PART* part : order) {
    if (part->data == nullptr) return TLKEYBLOB_BAD_ARGUMENT;
  }
  if (total > *size) return TLKEYBLOB_TOO_SMALL;

  WipedBuffer work(*size);
  if (!work.ok()) return TLKEYBLOB_NO_MEMORY;
  // Any room behind the parts reaches the caller as zeros, since all *size bytes are copied out
  // below.
  std::memset(work.data(), 0, *size);
  uint64_t offset = 0;
  for (const TLKEYBLOB_PART* part : order) {
    if (part->length != 0) std::memcpy(work.data() + offset, part->data, part->length);
    offset += part->length;
  }
  std::memcpy(material, work.data(), *size);
  return TLKEYBLOB_OK;
}

}  // extern "C"
