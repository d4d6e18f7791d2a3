/*
 * Keeps a byte array's bytes in a heap block that belongs to a payload counted by its handles. The
 * constructors that take text, bytes or a number start a payload of their own, while copying and
 * assignment only move the count. Changes of content build a complete new block first and then
 * hand it to Replace, the one place where an old block is freed before a new one goes in. Reverse
 * works inside the existing block instead.
 */
#include "byte_array.h"

#include <openssl/bn.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "tlcryptotools.h"

namespace {

// Zeroed memory, which the hex constructor relies on for the bytes after a bad pair. Blocks come
// from calloc, so they must go back through std::free, not delete.
uint8_t* Allocate(uint32_t length) { return static_cast<uint8_t*>(std::calloc(length, 1)); }

}  // namespace

TLByteArray::TLByteArray() : d_(new TLByteArrayData) {}

TLByteArray::TLByteArray(const TLByteArray& other) : d_(other.d_) { ++d_->count; }

TLByteArray::TLByteArray(const char* hex) : d_(new TLByteArrayData) {
  if (hex == nullptr || strcasecmp(hex, "NULL") == 0) return;
  int size = 0;
  // With no buffer the tool only reports the size needed, and 4 is the answer expected for that:
  // "0A1b" gives size 2.
  if (tliToolHexToBin(hex, nullptr, &size) != 4 || size <= 0) return;  // odd, empty or too long
  uint8_t* block = Allocate(static_cast<uint32_t>(size));
  if (block == nullptr) return;
  int written = size;
  (void)tliToolHexToBin(hex, block, &written);  // a bad pair leaves it and the rest zero
  Replace(block, static_cast<uint32_t>(size));
}

TLByteArray::TLByteArray(const uint8_t* bytes, uint32_t length) : d_(new TLByteArrayData) { SetValue(bytes, length); }

TLByteArray::TLByteArray(const TLByteArray* source, bool reverse) : d_(new TLByteArrayData) {
  if (source == nullptr) return;
  SetValue(source->GetValue(), source->GetLen());
  if (reverse && !isEmpty()) (void)Reverse();
}

TLByteArray::TLByteArray(const BIGNUM* number) : d_(new TLByteArrayData) { SetValue(number, 0); }

TLByteArray::~TLByteArray() { Release(); }

TLByteArray& TLByteArray::operator=(const TLByteArray& other) {
  if (other.d_ == d_) return *this;
  // Counting up before Release keeps the incoming payload alive whatever the release deletes.
  ++other.d_->count;
  Release();
  d_ = other.d_;
  return *this;
}

void TLByteArray::Release() {
  if (--d_->count > 0) return;
  std::free(d_->data);
  delete d_;
}

// Takes ownership of block. The payload itself stays, so every handle sharing it sees the new
// bytes.
void TLByteArray::Replace(uint8_t* block, uint32_t length) {
  std::free(d_->data);
  d_->data = block;
  d_->length = block != nullptr ? length : 0;
}

void TLByteArray::SetValue(const uint8_t* bytes, uint32_t length) {
  if (bytes == nullptr || length == 0) {
    Replace(nullptr, 0);
    return;
  }
  // The copy is made before the old block goes: bytes may lie in it.
  uint8_t* block = Allocate(length);
  if (block != nullptr) std::memcpy(block, bytes, length);
  Replace(block, length);
}

void TLByteArray::AddValue(const uint8_t* bytes, uint32_t length) {
  if (bytes == nullptr || length == 0) return;
  const uint32_t old = d_->length;
  // Written as a subtraction because old + length could wrap: 0xFFFFFFFF held and 2 added would
  // give 1.
  if (length > UINT32_MAX - old) return;
  uint8_t* block = Allocate(old + length);
  if (block == nullptr) return;
  if (old > 0) std::memcpy(block, d_->data, old);
  std::memcpy(block + old, bytes, length);
  Replace(block, old + length);
}

void TLByteArray::Empty() { Replace(nullptr, 0); }

int TLByteArray::Reverse() {
  return tliToolInverseByte(d_->data, d_->data, static_cast<int>(d_->length > INT32_MAX ? 0 : d_->length));
}

bool TLByteArray::isEqual(const uint8_t* bytes, uint32_t length) const {
  if (length != d_->length) return false;
  return length == 0 || (bytes != nullptr && std::memcmp(bytes, d_->data, length) == 0);
}

bool TLByteArray::isEqual(const TLByteArray* other) const {
  return other != nullptr && isEqual(other->GetValue(), other->GetLen());
}

bool TLByteArray::isEqual(const TLByteArray& other) const { return isEqual(other.GetValue(), other.GetLen()); }

TLByteArray TLByteArray::operator+(const TLByteArray& other) const {
  TLByteArray sum(GetValue(), GetLen());
  sum.AddValue(other.GetValue(), other.GetLen());
  return sum;
}

void TLByteArray::SetValue(const BIGNUM* number, unsigned width) {
  const int natural = number != nullptr ? BN_num_bytes(number) : 0;
  if (natural <= 0) {
    Replace(nullptr, 0);
    return;
  }
  // For 0x010203, natural is 3; width 2 gives length 2, while width 0 or 7 gives 3. The whole
  // number is still converted first, because the conversion fails when its buffer is too small.
  const uint32_t length = width > 0 && width < static_cast<unsigned>(natural) ? width : static_cast<uint32_t>(natural);
  uint8_t* full = Allocate(static_cast<uint32_t>(natural));
  if (full == nullptr) {
    Replace(nullptr, 0);
    return;
  }
  (void)BN_bn2lebinpad(number, full, natural);
  // Least significant first: the low-order bytes are the first ones.
  SetValue(full, length);
  std::free(full);
}
