// TLByteArray: the console's byte buffer, a handle over a shared,
// reference-counted payload. Copies share the payload without copy-on-write:
// SetValue, AddValue, Empty and Reverse change what every sharing handle
// sees. An independent copy comes from the (TLByteArray*, bool) constructor
// or from raw bytes. The count is not atomic: handles that share a payload
// are used by one thread at a time.
#pragma once

#include <cstdint>

typedef struct bignum_st BIGNUM;

struct TLByteArrayData {
  uint8_t* data = nullptr;  // owned heap block, or null
  uint32_t length = 0;
  int32_t count = 1;        // handles sharing this payload
};

class TLByteArray {
 public:
  TLByteArray();
  TLByteArray(const TLByteArray& other);
  // Hex text: null and "NULL" (any case) give an empty array, so does a text
  // of odd length; a pair that is not hex, and every pair after it, gives
  // zero bytes.
  explicit TLByteArray(const char* hex);
  TLByteArray(const uint8_t* bytes, uint32_t length);
  // An independent copy of source (empty for null), reversed when asked.
  TLByteArray(const TLByteArray* source, bool reverse);
  // The number's magnitude, least significant byte first (SetValue, width 0).
  explicit TLByteArray(const BIGNUM* number);
  ~TLByteArray();
  TLByteArray& operator=(const TLByteArray& other);

  const uint8_t* GetValue() const { return d_->data; }
  uint32_t GetLen() const { return d_->length; }
  bool isEmpty() const { return d_->length == 0; }

  // Replaces the bytes with a copy (bytes may lie in this array); a failed
  // allocation, or null bytes, leave the array empty.
  void SetValue(const uint8_t* bytes, uint32_t length);
  // Appends a copy; length 0 changes nothing, nor does a failed allocation
  // or a total over 4 GiB.
  void AddValue(const uint8_t* bytes, uint32_t length);
  void Empty();
  // Reverses the bytes in place: 0, or the crypto tool's non-zero code for
  // an empty array (which stays empty).
  int Reverse();
  // SetValue of a BIGNUM stores its magnitude least significant byte first.
  static bool IsIntelByteOrder() { return true; }

  bool isEqual(const uint8_t* bytes, uint32_t length) const;
  bool isEqual(const TLByteArray* other) const;
  bool isEqual(const TLByteArray& other) const;
  TLByteArray operator+(const TLByteArray& other) const;

  // The number's magnitude in (number of bits + 7) / 8 bytes, least
  // significant first; a width between 0 and that length keeps only the
  // width low-order bytes (it never pads). Zero gives an empty array.
  void SetValue(const BIGNUM* number, unsigned width);

  // The payload's share count (for tests of sharing).
  int32_t ShareCount() const { return d_->count; }

 private:
  void Release();
  void Replace(uint8_t* block, uint32_t length);

  TLByteArrayData* d_;
};
